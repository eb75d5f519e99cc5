/*
 * Picks k-means starting centres from the samples themselves, one weighted draw for the first and
 * then a contest among several drawn candidates for each further one. Each round turns the uniform
 * draws into targets on the running sum of weight times closest distance, looks up the candidates,
 * measures every sample against them in parallel blocks and keeps the candidate with the lowest
 * potential. The array of closest distances and its potential carry over from round to round and
 * must be updated together, because the next targets are scaled by that potential.
 */
#include "cluster/engine/greedy_seeding.h"

#include <tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>

#include "core/engine/blas_threads.h"
#include "core/interrupt.h"
#include "core/engine/row_blocks.h"

namespace dorquin {

namespace {

constexpr std::size_t kBlockBytes = std::size_t{256} << 10;
constexpr std::size_t kMinBlockRows = 64;
constexpr std::size_t kBlocksPerTask = 4;

/// First index whose running sum of values[i] is >= target (NumPy's searchsorted on the
/// sequential cumsum, side "left"), for each target; n - 1 when the sum falls short. The
/// sums run sample by sample as np.cumsum does, so the boundaries are NumPy's.
std::vector<std::size_t> search_cumulative(const KMeansData& data,
                                           const std::vector<double>& closest,
                                           const std::vector<double>& targets) {
    const std::size_t n = data.n_samples();
    std::vector<std::size_t> order(targets.size());
    std::iota(order.begin(), order.end(), 0);
    // Visiting the targets in ascending order lets one pass over the samples answer them all;
    // results still go back to each target's own position.
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return targets[a] < targets[b]; });
    // The potential behind the targets is added up block by block but the running sum sample by
    // sample, so rounding can leave a target just above the final sum. Such a target keeps n - 1.
    std::vector<std::size_t> found(targets.size(), n - 1);
    std::size_t next = 0;
    double running = 0.0;
    for (std::size_t i = 0; i < n && next < order.size(); ++i) {
        running += data.weight(i) * closest[i];
        // One sample can satisfy several targets, so candidates may repeat. With products 2, 0, 3,
        // the targets 2 and 4 find samples 0 and 2: the sum reaches 2 at once, stays there, then
        // becomes 5.
        while (next < order.size() && targets[order[next]] <= running) {
            found[order[next++]] = i;
        }
    }
    return found;
}

/// The first centre: searchsorted(cumsum(w / sum(w)) / its last value, u, side "right"), as
/// NumPy's RandomState.choice with probabilities.
std::size_t first_centre(const KMeansData& data, double u) {
    const std::size_t n = data.n_samples();
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        total += data.weight(i);
    }
    // Added in the same order as the running sum below, so the final ratio is exactly 1 and a draw
    // below 1 finds a sample whenever the weights have a positive finite total.
    double last = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        last += data.weight(i) / total;
    }
    double running = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        running += data.weight(i) / total;
        // Strict, so a draw on a boundary goes to the next sample: weights 1, 1, 2 with u = 0.25
        // give ratios 0.25, 0.5, 1 and pick index 1.
        if (running / last > u) {
            return i;
        }
    }
    return n - 1;
}

std::vector<double> sample_rows(const KMeansData& data, const std::vector<std::size_t>& indices) {
    const std::size_t p = data.n_features();
    std::vector<double> rows(indices.size() * p);
    for (std::size_t t = 0; t < indices.size(); ++t) {
        for (std::size_t f = 0; f < p; ++f) {
            rows[t * p + f] = data.X(indices[t], f);
        }
    }
    return rows;
}

struct Scratch {
    std::vector<double> rows;
    std::vector<double> table;
};

/// Squared distances of every sample to each of the points, clipped at 0, into
/// distances[i * count + t], and the weighted potentials sum_i w_i min(closest_i, d_it)
/// (all of `closest` when it is empty), reduced in a fixed order.
std::vector<double> distances_and_potentials(const KMeansData& data, const ShiftedPoints& points,
                                             const std::vector<double>& closest,
                                             std::vector<double>& distances) {
    const std::size_t n = data.n_samples(), p = data.n_features(), T = points.count;
    // A row is counted with its T results, since a block reads p values and writes T for each row.
    const std::size_t rows = rows_per_block(n, p + T, kBlockBytes, kMinBlockRows);
    tbb::enumerable_thread_specific<Scratch> scratch;
    return reduce_row_blocks<std::vector<double>>(
        n, rows, kBlocksPerTask, [T] { return std::vector<double>(T, 0.0); },
        [&](std::size_t first, std::size_t count, std::vector<double>& potentials) {
            check_interrupt();
            Scratch& local = scratch.local();
            const double* block = row_block(data.X, first, count, local.rows);
            // Scores go straight into the caller's array and become distances there; blocks cover
            // separate rows, so tasks need no lock.
            double* table = distances.data() + first * T;
            block_scores(block, count, points, table);
            for (std::size_t r = 0; r < count; ++r) {
                const std::size_t i = first + r;
                const double w = data.weight(i);
                for (std::size_t t = 0; t < T; ++t) {
                    double& d = table[r * T + t];
                    // Rounding can take the sum slightly below zero for a sample lying on a point,
                    // and a negative distance would make the running sums decrease.
                    d = std::max(0.0, data.centred_norms[i] + d);
                    const double kept = closest.empty() ? d : std::min(closest[i], d);
                    potentials[t] += w * kept;
                }
            }
        },
        [](std::vector<double>& left, const std::vector<double>& right) {
            for (std::size_t t = 0; t < left.size(); ++t) {
                left[t] += right[t];
            }
        });
}

}  // namespace

Seeding greedy_kmeans_plus_plus(const KMeansData& data, std::size_t n_clusters,
                                std::size_t n_local_trials, const std::vector<double>& uniforms) {
    const std::size_t n = data.n_samples();
    if (n_clusters == 0 || n_clusters > n) {
        throw std::invalid_argument("k-means++: n_clusters = " + std::to_string(n_clusters) +
                                    " must be between 1 and n_samples = " + std::to_string(n));
    }
    const std::size_t T = std::max<std::size_t>(n_local_trials, 1);
    // One draw for the first centre and T for each later one: 3 clusters with 4 trials need 9.
    if (uniforms.size() != 1 + (n_clusters - 1) * T) {
        throw std::invalid_argument("k-means++: " + std::to_string(uniforms.size()) +
                                    " uniform draws given, " +
                                    std::to_string(1 + (n_clusters - 1) * T) + " needed");
    }
    const SingleThreadedBlas single_threaded_blas;
    Seeding seeding;
    seeding.indices.push_back(first_centre(data, uniforms[0]));
    std::vector<double> closest(n);
    // With a single point the distance table has one column, so it can be written directly into
    // closest. The empty argument makes the potential count these distances alone.
    const ShiftedPoints first(sample_rows(data, seeding.indices).data(), 1, data);
    double potential = distances_and_potentials(data, first, {}, closest)[0];

    std::vector<double> candidates_distances(n * T);
    for (std::size_t c = 1; c < n_clusters; ++c) {
        check_interrupt();
        std::vector<double> targets(T);
        for (std::size_t t = 0; t < T; ++t) {
            // Round c starts at draw 1 + (c - 1) * T, so with T = 4 the second round reads draws 5
            // to 8. A potential of 0 makes every target 0.
            targets[t] = uniforms[1 + (c - 1) * T + t] * potential;
        }
        const std::vector<std::size_t> candidates = search_cumulative(data, closest, targets);
        const ShiftedPoints points(sample_rows(data, candidates).data(), T, data);
        const std::vector<double> potentials =
            distances_and_potentials(data, points, closest, candidates_distances);
        const std::size_t best = static_cast<std::size_t>(
            std::min_element(potentials.begin(), potentials.end()) - potentials.begin());
        // This potential already includes the minimum with the old closest distances, so it
        // matches the array once the loop below has lowered it with the same candidate's column.
        potential = potentials[best];
        for (std::size_t i = 0; i < n; ++i) {
            closest[i] = std::min(closest[i], candidates_distances[i * T + best]);
        }
        seeding.indices.push_back(candidates[best]);
    }
    seeding.centres = sample_rows(data, seeding.indices);
    return seeding;
}

}  // namespace dorquin
