/*
 * Runs k-means by labelling samples block by block, summing their rows per cluster and averaging
 * the sums into new centres, until no label changes, the centres hardly move or the iterations run
 * out. One object per run holds the bounds, the thread buffers and the last centre shifts, and
 * chooses between a full scan of scores and a pass that relies on bounds. Both read or write the
 * labels in the run's result, which link one pass to the next. Empty clusters are refilled before
 * averaging, and shifts are recorded before the next pass uses the bounds. Several starts run in
 * turn with the best kept, and two further functions label or measure new data against fixed
 * centres with the same block scores.
 */
#include "cluster/engine/lloyd_blocked.h"

#include <tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>

#include "cluster/engine/greedy_seeding.h"
#include "cluster/engine/kmeans_bounds.h"
#include "cluster/engine/labelling_pass.h"
#include "cluster/engine/score_scan.h"
#include "core/engine/blas_threads.h"
#include "core/engine/prefetch.h"
#include "core/engine/row_blocks.h"
#include "core/interrupt.h"

namespace dorquin {

namespace {

using labelling::centred_norms;
using labelling::labelling_pass;
using labelling::Partition;
using labelling::partition_for;
using labelling::PassSettings;
using labelling::PassTotals;
using labelling::Scratch;
using labelling::ScratchSpace;

/// Lloyd's assignment of a block: scores by one product, close calls compared exactly. With
/// `bounds`, also sets the samples' bounds from the scores.
auto scan_assignment(const KMeansData& data, const ShiftedPoints& centres, DistanceBounds* bounds) {
    // The returned function refers to `data` and `centres` and keeps the `bounds` pointer, so
    // these objects must outlive the pass that calls it.
    return [&data, &centres, bounds](std::size_t first, std::size_t count, const double* rows,
                                     Scratch& local, PassTotals& totals) {
        const std::size_t k = centres.count, p = data.n_features(), n = data.n_samples();
        local.table.resize(count * k);
        block_scores(rows, count, centres, local.table.data());
        // Each score counts as an evaluation, whether or not an exact distance follows: 32 rows
        // and 10 centres add 320.
        totals.evaluations += count * k;
        // While the rows are scanned, memory would sit idle: bring in the next block's rows,
        // spread over the scan so the requests never pile up.
        const std::size_t next_first = std::min(first + count, n);
        // In row-major data the next block is one contiguous range that can be fetched ahead; for
        // other layouts the null pointer turns this off.
        const char* next = data.X.layout == Layout::RowMajor
                               ? reinterpret_cast<const char*>(data.X.data + next_first * p)
                               : nullptr;
        // Limits the requests to rows that exist. With n = 100 and a block of 32 rows from 64,
        // next_first is 96 and 4 rows are left; after the last block it is 0.
        const std::size_t next_bytes = std::min(count, n - next_first) * p * sizeof(double);
        const std::size_t step = p * sizeof(double);
        const double* norms = centred_norms(data, first, count, rows, local.norms);
        local.windows.resize(count);
        local.settled.resize(count);
        for (std::size_t r = 0; r < count; ++r) {
            // A score can be off by the margin either way, so two scores are surely ordered only
            // when they differ by more than twice the margin. With a margin of 0.5, scores 1 and
            // 2.5 are, 1 and 1.8 are not.
            local.windows[r] = 2.0 * score_margin(norms[r], centres);
        }
        settle_score_rows(local.table.data(), count, k, local.windows.data(), local.labels.data(),
                          local.settled.data());
        for (std::size_t r = 0; r < count; ++r) {
            if (next != nullptr && r * step < next_bytes) {
                prefetch_range_l2(next + r * step, std::min(step, next_bytes - r * step));
            }
            const double* row = rows + r * p;
            const double* scores = local.table.data() + r * k;
            const double norm = norms[r];
            if (!std::isfinite(norm)) {
                totals.norms_finite = false;
            }
            const double margin = score_margin(norm, centres);
            if (local.settled[r]) {
                // No exact distance was needed for this label. The pass measures it later if the
                // inertia is asked for.
                local.exact[r] = -1.0;
            } else {
                local.labels[r] = nearest_by_scores(scores, row, margin, centres, local.exact[r],
                                                    totals.evaluations);
            }
            const std::size_t label = local.labels[r];
            if (bounds != nullptr) {
                // initialise() derives the label's bounds from its exact distance, so a row
                // settled by scores alone is measured here. The inertia can then reuse the value.
                if (local.exact[r] < 0.0) {
                    local.exact[r] = exact_squared_distance(row, centres.point(label), p);
                    ++totals.evaluations;
                }
                bounds->initialise(first + r, label, local.exact[r], scores, norm, margin);
            }
        }
    };
}

/// Elkan's or Hamerly's assignment of a block from the samples' bounds. With `prepared` (the
/// current centres, Hamerly only), the rows whose bounds fail go through one blocked product and
/// the scan of their scores together, which then set their bounds, instead of each computing its
/// distances to every centre one at a time.
auto bounded_assignment(const KMeansData& data, const std::vector<double>& centres,
                        const std::vector<int>& labels, const CentreGeometry& geometry,
                        const CentreShifts& shifts, DistanceBounds& bounds,
                        const ShiftedPoints* prepared) {
    // `prepared` is a pointer parameter that ends with this call, so it is captured by value. The
    // other captures refer to the caller's objects, which must outlive the pass.
    return [&, prepared, p = data.n_features()](std::size_t first, std::size_t count,
                                                const double* rows, Scratch& local,
                                                PassTotals& totals) {
        if (prepared == nullptr) {
            for (std::size_t r = 0; r < count; ++r) {
                const std::size_t i = first + r;
                // labels[i] still holds the label from the pass before: labelling_pass() stores
                // the new ones after this function has returned for the block. The bounds belong
                // to that old label.
                local.labels[r] =
                    bounds.nearest(i, static_cast<std::size_t>(labels[i]), rows + r * p, centres,
                                   geometry, shifts, local.exact[r], totals.evaluations);
            }
            return;
        }
        // The buffer belongs to the thread and still holds the rows of the last block it worked
        // on.
        local.pending.clear();
        for (std::size_t r = 0; r < count; ++r) {
            const std::size_t i = first + r, label = static_cast<std::size_t>(labels[i]);
            if (bounds.keeps_label(i, label, rows + r * p, centres, geometry, shifts,
                                   local.exact[r], totals.evaluations)) {
                local.labels[r] = label;
            } else {
                local.pending.push_back(r);
            }
        }
        const std::size_t m = local.pending.size(), k = prepared->count;
        // RunPasses::assign() reads this total to decide whether the next pass should scan
        // instead.
        totals.unsettled += m;
        if (m == 0) {
            return;
        }
        local.gathered.resize(m * p);
        for (std::size_t q = 0; q < m; ++q) {
            // Packs the failed rows together for the product, so table row q belongs to block row
            // pending[q]. With pending = {3, 7}, the scores of block row 7 start at table + k.
            std::copy_n(rows + local.pending[q] * p, p, local.gathered.data() + q * p);
        }
        local.table.resize(m * k);
        block_scores(local.gathered.data(), m, *prepared, local.table.data());
        // Taken for the whole block, so the norms are indexed by the block row r and not by q.
        const double* norms = centred_norms(data, first, count, rows, local.norms);
        totals.evaluations += m * k;
        for (std::size_t q = 0; q < m; ++q) {
            const std::size_t r = local.pending[q], i = first + r;
            const double* row = rows + r * p;
            const double* scores = local.table.data() + q * k;
            const double norm = norms[r];
            const double margin = score_margin(norm, *prepared);
            double exact = -1.0;
            const std::size_t label =
                nearest_by_scores(scores, row, margin, *prepared, exact, totals.evaluations);
            if (exact < 0.0) {
                exact = exact_squared_distance(row, prepared->point(label), p);
                ++totals.evaluations;
            }
            // Replaces the bounds that keeps_label() moved and found too weak, so the next pass
            // starts from fresh ones for the current centres.
            bounds.initialise(i, label, exact, scores, norm, margin);
            local.labels[r] = label;
            local.exact[r] = exact;
        }
    };
}

/// Keeps every label (for the inertia of converged labels).
auto kept_assignment(const std::vector<int>& labels) {
    return [&labels](std::size_t first, std::size_t count, const double*, Scratch& local,
                     PassTotals&) {
        for (std::size_t r = 0; r < count; ++r) {
            local.labels[r] = static_cast<std::size_t>(labels[first + r]);
            // Makes the pass measure the distance itself, which costs one evaluation per sample
            // when the inertia is on.
            local.exact[r] = -1.0;
        }
    };
}

/// Moves each empty cluster (weight 0) to one of the samples farthest from their centre, as
/// scikit-learn's _relocate_empty_clusters_dense: the sample's weighted row leaves its cluster's
/// sum and becomes the empty cluster's. Farthest first, the lowest index among equal distances.
void relocate_empty_clusters(const KMeansData& data, const std::vector<double>& old_centres,
                             const std::vector<int>& labels, PassTotals& totals, std::size_t k) {
    std::vector<std::size_t> empty;
    for (std::size_t j = 0; j < k; ++j) {
        // Judged by weight and not by membership: a cluster whose samples all have weight 0 counts
        // as empty too.
        if (totals.weights[j] == 0.0) {
            empty.push_back(j);
        }
    }
    if (empty.empty()) {
        return;
    }
    const std::size_t n = data.n_samples(), p = data.n_features();
    // Measured against the centres these labels were found with; the new averages do not exist
    // yet.
    std::vector<double> distance(n);
    for_each_row_block(data.X, partition_for(n, p, k).block_rows,
                       [&](std::size_t first, std::size_t count, const double* rows) {
                           for (std::size_t r = 0; r < count; ++r) {
                               const std::size_t label =
                                   static_cast<std::size_t>(labels[first + r]);
                               distance[first + r] = exact_squared_distance(
                                   rows + r * p, old_centres.data() + label * p, p);
                           }
                       });
    // Each sample is moved at most once. With 5 empty clusters and 3 samples, 3 are filled and the
    // other 2 are left to average_centres().
    const std::size_t n_far = std::min(empty.size(), n);
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n_far),
                      order.end(), [&](std::size_t a, std::size_t b) {
                          // The index breaks ties, so the choice does not depend on how the sort
                          // treats equal elements: distances 4, 9, 9 give the order 1, 2, 0.
                          return distance[a] > distance[b] || (distance[a] == distance[b] && a < b);
                      });
    // More clusters than distinct samples: every sample sits on its centre, nothing to move.
    if (distance[order[0]] == 0.0) {
        return;
    }
    for (std::size_t e = 0; e < n_far; ++e) {
        const std::size_t far = order[e], target = empty[e];
        const std::size_t source = static_cast<std::size_t>(labels[far]);
        const double w = data.weight(far);
        for (std::size_t f = 0; f < p; ++f) {
            // Must have the same form as the terms added by the pass, weighted and taken around
            // the shift, or the subtraction would leave part of the row in the source cluster.
            const double value = (data.X(far, f) - data.shift[f]) * w;
            totals.sums[source * p + f] -= value;
            // Assigned rather than subtracted or added, because a cluster without weight has
            // nothing in its sum worth keeping.
            totals.sums[target * p + f] = value;
        }
        totals.weights[target] = w;
        // The source may lose its last weight here and become empty itself; average_centres() then
        // gives it a centre.
        totals.weights[source] -= w;
    }
}

/// New centres from the sums around `shift`: weighted means; a cluster still without weight
/// takes the centre of the heaviest cluster (the first of equal weights).
std::vector<double> average_centres(const PassTotals& totals, const std::vector<double>& shift,
                                    std::size_t k, std::size_t p) {
    std::vector<double> centres(k * p);
    const std::size_t heaviest = static_cast<std::size_t>(
        std::max_element(totals.weights.begin(), totals.weights.end()) - totals.weights.begin());
    for (std::size_t j = 0; j < k; ++j) {
        if (totals.weights[j] > 0.0) {
            const double scale = 1.0 / totals.weights[j];
            for (std::size_t f = 0; f < p; ++f) {
                // The sums were taken around the shift, so it is added back: a shift of 10, a sum
                // of 2 and a weight of 4 give 10.5.
                centres[j * p + f] = shift[f] + totals.sums[j * p + f] * scale;
            }
        }
    }
    // A second loop, because the heaviest cluster may come after j and its centre has to be
    // finished before it is copied. The negated test also catches a weight that subtraction left
    // slightly below zero.
    for (std::size_t j = 0; j < k; ++j) {
        if (!(totals.weights[j] > 0.0)) {
            std::copy_n(centres.data() + heaviest * p, p, centres.data() + j * p);
        }
    }
    return centres;
}

/// X with distances formed around the centres' mean (k x n_features centres, row-major), for
/// calls on new data: no pass over X is needed for a shift, the centred norms come per block.
KMeansData data_around_centres(MatrixView X, const double* sample_weight,
                               const std::vector<double>& centres, std::size_t k) {
    const std::size_t p = X.n_cols;
    KMeansData data;
    data.X = X;
    data.sample_weight = sample_weight;
    data.shift.assign(p, 0.0);
    for (std::size_t j = 0; j < k; ++j) {
        for (std::size_t f = 0; f < p; ++f) {
            // Dividing each term before adding keeps the running sum in the range of the centres,
            // so large values do not overflow it. Centres at 1 and 3 give 0.5 + 1.5 = 2.
            data.shift[f] += centres[j * p + f] / static_cast<double>(k);
        }
    }
    data.shift_norm = std::sqrt(
        std::inner_product(data.shift.begin(), data.shift.end(), data.shift.begin(), 0.0));
    return data;
}

// Lloyd maps to Hamerly's bounds as well, which RunPasses creates for it only when k is large
// enough.
BoundKind bound_kind(KMeansMethod method) {
    return method == KMeansMethod::Elkan ? BoundKind::Elkan : BoundKind::Hamerly;
}

}  // namespace

// The match is exact and case-sensitive: "Lloyd" throws.
KMeansMethod parse_kmeans_method(const std::string& name) {
    if (name == "lloyd") {
        return KMeansMethod::Lloyd;
    }
    if (name == "elkan") {
        return KMeansMethod::Elkan;
    }
    if (name == "hamerly") {
        return KMeansMethod::Hamerly;
    }
    throw std::invalid_argument("algorithm = '" + name +
                                "' is not one of 'lloyd', 'elkan', 'hamerly'");
}

namespace {

/// The labelling passes of one run. Beyond the rows settled in bulk, Lloyd's passes keep
/// Hamerly's bounds too and skip the samples whose bounds prove their label: the labels are
/// the same exact nearest centres, found with fewer products. A pass whose bounds settle less
/// than half the samples is followed by a plain scan, which sets the bounds again from its
/// scores.
class RunPasses {
  public:
    // Lloyd's method with at most kMaxBulkScores clusters gets no bounds and scans in each pass.
    // The initialisers of partition_ and lloyd_bounds_ read k_, so k_ must stay declared before
    // them.
    RunPasses(const KMeansData& data, const KMeansOptions& options, KMeansRun& run)
        : data_(data),
          k_(options.n_clusters),
          partition_(partition_for(data.n_samples(), data.n_features(), k_)),
          lloyd_bounds_(options.method == KMeansMethod::Lloyd && k_ > kMaxBulkScores),
          kind_(bound_kind(options.method)),  // Hamerly's for Lloyd
          run_(run) {
        if (options.method != KMeansMethod::Lloyd || lloyd_bounds_) {
            bounds_ = std::make_unique<DistanceBounds>(kind_, data.n_samples(), k_,
                                                       data.n_features());
        }
    }

    bool keeps_bounds() const { return bounds_ != nullptr; }

    /// Labels every sample with its nearest centre.
    PassTotals assign(const std::vector<double>& centres, PassSettings settings) {
        // The first pass comes here because there are no bounds to rely on yet. A scan sets the
        // bounds directly for the centres it is given, so it needs no shifts.
        if (!bounds_ || scan_next_) {
            const ShiftedPoints prepared(centres.data(), k_, data_);
            PassTotals totals =
                labelling_pass(data_, centres, k_, partition_, settings, run_.labels, scratch_,
                               scan_assignment(data_, prepared, bounds_.get()));
            scan_next_ = false;
            return totals;
        }
        // Rebuilt for each pass that uses bounds, since half distances of earlier centres would
        // prove nothing about these. Their cost is counted apart from the sample distances.
        const CentreGeometry geometry =
            centre_geometry(centres, k_, data_.n_features(), kind_, run_.centre_distances);
        std::optional<ShiftedPoints> prepared;
        // Only Hamerly's pass gathers its failed rows into a product. Elkan's gets a null pointer
        // and measures centre by centre.
        if (kind_ == BoundKind::Hamerly) {
            prepared.emplace(centres.data(), k_, data_);
        }
        PassTotals totals =
            labelling_pass(data_, centres, k_, partition_, settings, run_.labels, scratch_,
                           bounded_assignment(data_, centres, run_.labels, geometry, shifts_,
                                              *bounds_, prepared ? &*prepared : nullptr));
        // With 1000 samples, 501 unsettled ones bring a scan next and 500 do not. Runs that asked
        // for Elkan or Hamerly never switch back.
        scan_next_ = lloyd_bounds_ && 2 * totals.unsettled > data_.n_samples();
        return totals;
    }

    /// The inertia of the current labels, kept as they are.
    PassTotals inertia_of_labels(const std::vector<double>& centres) {
        return labelling_pass(data_, centres, k_, partition_, {false, true}, run_.labels, scratch_,
                              kept_assignment(run_.labels));
    }

    /// Records the centres' move for the bounds.
    void centres_moved(const std::vector<double>& from, const std::vector<double>& to) {
        // Overwrites the previous shifts, so a pass must come between two calls. Otherwise the
        // bounds would miss the first move and could wrongly rule out a centre.
        shifts_ = centre_shifts(from, to, k_, data_.n_features());
    }

  private:
    const KMeansData& data_;
    const std::size_t k_;
    const Partition partition_;
    const bool lloyd_bounds_;
    const BoundKind kind_;
    // Its labels are the output of one pass and the input of the next, so the run must outlive
    // this object and nothing else should change them in between.
    KMeansRun& run_;
    ScratchSpace scratch_;
    // On the heap rather than in a std::optional, whose emplace GCC 12 wrongly reports as
    // reading uninitialised memory under the sanitizers.
    std::unique_ptr<DistanceBounds> bounds_;
    bool scan_next_ = true;
    CentreShifts shifts_;
};

}  // namespace

KMeansRun run_kmeans(const KMeansData& data, std::vector<double> centres,
                     const KMeansOptions& options) {
    const std::size_t n = data.n_samples(), p = data.n_features(), k = options.n_clusters;
    // Checked first because later steps index the centres as k rows of p values without looking at
    // the size again.
    if (k == 0 || centres.size() != k * p) {
        throw std::invalid_argument("k-means: the initial centres hold " +
                                    std::to_string(centres.size()) + " values, expected " +
                                    std::to_string(k) + " x " + std::to_string(p));
    }
    const SingleThreadedBlas single_threaded_blas;
    KMeansRun run;
    // -1 matches no cluster, so the first pass counts each sample as changed and cannot be taken
    // for convergence.
    run.labels.assign(n, -1);
    RunPasses passes(data, options, run);
    for (int iteration = 0; iteration < options.max_iter; ++iteration) {
        check_interrupt();
        PassTotals totals = passes.assign(centres, {true, false});
        run.sample_distances += totals.evaluations;
        // Comes before averaging because it edits the sums and weights, and is given the old
        // centres because the labels refer to them.
        relocate_empty_clusters(data, centres, run.labels, totals, k);
        std::vector<double> updated = average_centres(totals, data.shift, k, p);
        double total_shift = 0.0;
        for (std::size_t j = 0; j < k; ++j) {
            // A sum of squared moves, and that is what tol is compared with: two centres moving by
            // 0.1 and 0.2 give 0.01 + 0.04 = 0.05.
            total_shift +=
                exact_squared_distance(centres.data() + j * p, updated.data() + j * p, p);
        }
        // Must happen before the swap, while `centres` still holds the old positions, and before
        // either break, since the final pass may use the bounds. The shifts are taken from the
        // finished centres, so the jump of a refilled cluster is included.
        if (passes.keeps_bounds()) {
            passes.centres_moved(centres, updated);
        }
        centres.swap(updated);
        run.n_iter = iteration + 1;
        // Tested before the tolerance, so a run that meets both conditions keeps its labels and is
        // not labelled again.
        if (totals.changed == 0) {
            run.converged_strictly = true;
            break;
        }
        if (total_shift <= options.tol) {
            break;
        }
    }
    // The labels of the last update belong to the centres before it: label again, as
    // scikit-learn does, unless they had stopped changing.
    const PassTotals final_totals = run.converged_strictly || run.n_iter == 0
                                        ? passes.inertia_of_labels(centres)
                                        : passes.assign(centres, {false, true});
    // The final pass adds to the distance count but not to n_iter.
    run.sample_distances += final_totals.evaluations;
    run.inertia = final_totals.inertia;
    // Moved out last, because the final pass still reads the centres.
    run.centres = std::move(centres);
    return run;
}

bool same_clustering(const std::vector<int>& a, const std::vector<int>& b, std::size_t k) {
    // Remembers for each label in `a` the label in `b` it was first seen with, and fails when a
    // later sample disagrees. For a = 0 0 1 and b = 2 2 0 it stores 0 to 2 and 1 to 0 and returns
    // true; a = 0 0 and b = 0 1 fail at the second sample. Labels in `a` must lie in 0 .. k - 1,
    // and `b` must be at least as long as `a`.
    std::vector<int> mapping(k, -1);
    for (std::size_t i = 0; i < a.size(); ++i) {
        int& target = mapping[static_cast<std::size_t>(a[i])];
        if (target == -1) {
            target = b[i];
        } else if (target != b[i]) {
            return false;
        }
    }
    return true;
}

KMeansRun fit_kmeans(const KMeansData& data, const KMeansStarts& starts,
                     const KMeansOptions& options, std::vector<double>& run_inertias) {
    if (starts.count() == 0) {
        throw std::invalid_argument("k-means: at least one initialisation is needed");
    }
    KMeansRun best;
    // Ends up with one inertia per start, in the order of the starts, including those of runs that
    // are not kept.
    run_inertias.clear();
    for (std::size_t r = 0; r < starts.count(); ++r) {
        // Given centres take precedence over seeding. They are copied, so the run can swap its own
        // without changing `starts`.
        std::vector<double> centres =
            starts.centres.empty()
                ? greedy_kmeans_plus_plus(data, options.n_clusters, options.n_local_trials,
                                          starts.uniforms[r])
                      .centres
                : starts.centres[r];
        KMeansRun run = run_kmeans(data, std::move(centres), options);
        run_inertias.push_back(run.inertia);
        // A lower inertia alone is not enough: if the clusters are the same under other numbers,
        // the earlier run stays, so small differences in the sum do not change which result is
        // returned.
        if (r == 0 || (run.inertia < best.inertia &&
                       !same_clustering(run.labels, best.labels, options.n_clusters))) {
            best = std::move(run);
        }
    }
    return best;
}

std::vector<int> nearest_centres(MatrixView X, const double* sample_weight,
                                 const std::vector<double>& centres, std::size_t k, double* inertia,
                                 bool* finite, ScoreKernel score_kernel) {
    const std::size_t n = X.n_rows, p = X.n_cols;
    std::vector<int> labels(n, -1);
    // Without samples no pass is run, but both optional outputs are still set.
    if (n == 0) {
        if (inertia != nullptr) {
            *inertia = 0.0;
        }
        if (finite != nullptr) {
            *finite = true;
        }
        return labels;
    }
    KMeansData data = data_around_centres(X, sample_weight, centres, k);
    // Set before `prepared` is constructed from this data.
    data.score_kernel = score_kernel;
    const SingleThreadedBlas single_threaded_blas;
    ScratchSpace scratch;
    const ShiftedPoints prepared(centres.data(), k, data);
    // The null bounds mean that rows settled by their scores get no exact distance unless the
    // inertia is wanted. The sample weights matter for the inertia alone and do not affect the
    // labels.
    const PassTotals totals =
        labelling_pass(data, centres, k, partition_for(n, p, k), {false, inertia != nullptr},
                       labels, scratch, scan_assignment(data, prepared, nullptr));
    if (inertia != nullptr) {
        *inertia = totals.inertia;
    }
    if (finite != nullptr) {
        *finite = totals.norms_finite;
    }
    return labels;
}

bool centre_distances(MatrixView X, const std::vector<double>& centres, std::size_t k,
                      MutableMatrixView out) {
    const std::size_t n = X.n_rows, p = X.n_cols;
    // The layout has to be row-major because the blocks write their scores straight into this
    // buffer. The check comes before the one for no rows, so a wrong shape throws for empty input
    // as well.
    if (out.n_rows != n || out.n_cols != k || out.layout != Layout::RowMajor) {
        throw std::invalid_argument("the distance buffer must be a row-major " + std::to_string(n) +
                                    " x " + std::to_string(k) + " matrix");
    }
    if (n == 0) {
        return true;
    }
    const KMeansData data = data_around_centres(X, nullptr, centres, k);
    const SingleThreadedBlas single_threaded_blas;
    const ShiftedPoints prepared(centres.data(), k, data);
    // Written by any block that meets a non-finite sample; only ever cleared.
    std::atomic<bool> finite{true};
    for_each_row_block(X, partition_for(n, p, k).block_rows,
                       [&](std::size_t first, std::size_t count, const double* rows) {
                           // Each block owns the k columns of its own rows, so blocks do not
                           // overlap in the output.
                           double* table = out.data + first * k;
                           block_scores(rows, count, prepared, table);
                           // One buffer per thread, kept between blocks and calls to save
                           // allocations; resize() fits it to the current block.
                           thread_local std::vector<double> norms;
                           norms.resize(count);
                           exact_squared_distances(rows, count, data.shift.data(), p, norms.data());
                           for (std::size_t r = 0; r < count; ++r) {
                               const double norm = norms[r];
                               if (!std::isfinite(norm)) {
                                   // Relaxed order is enough, since no other data is read on the
                                   // strength of this flag.
                                   finite.store(false, std::memory_order_relaxed);
                               }
                               for (std::size_t j = 0; j < k; ++j) {
                                   // Turns the score into a distance in place: a norm of 25 and a
                                   // score of -9 give 4. Rounding can push the sum just below 0,
                                   // hence the clamp. std::max also returns 0 for a NaN sum, so
                                   // bad rows are reported by the returned flag and not by the
                                   // table.
                                   table[r * k + j] =
                                       std::sqrt(std::max(0.0, norm + table[r * k + j]));
                               }
                           }
                       });
    return finite.load();
}

}  // namespace dorquin
