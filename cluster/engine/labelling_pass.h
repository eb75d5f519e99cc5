#pragma once

#include <tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "cluster/engine/centre_distances.h"
#include "core/engine/row_blocks.h"
#include "core/interrupt.h"

// One labelling pass of the package's k-means over fixed blocks of rows, shared by its
// assignments (a scan of block scores, Elkan's or Hamerly's bounds, kept labels).

namespace dorquin::labelling {

// A block of rows and its table of scores (block_rows x (n_features + k) doubles) stay within
// about this much of a core's cache between the product and the scans that read it.
constexpr std::size_t kBlockBytes = std::size_t{256} << 10;
constexpr std::size_t kMinBlockRows = 32;
// Rows per task: enough that splitting and merging the partial sums cost little.
constexpr std::size_t kRowsPerTask = 4096;

/// The fixed blocks of every pass of a run; the centre sums are formed in this order.
struct Partition {
    std::size_t block_rows;
    std::size_t blocks_per_task;
};

inline Partition partition_for(std::size_t n, std::size_t p, std::size_t k) {
    const std::size_t rows = rows_per_block(n, p + k, kBlockBytes, kMinBlockRows);
    return {rows, std::max<std::size_t>(1, kRowsPerTask / rows)};
}

/// What one pass over the samples accumulates.
struct PassTotals {
    std::vector<double> sums;     ///< k x n_features: sum of w_i x_i per cluster (update only)
    std::vector<double> weights;  ///< k: sum of w_i per cluster (update only)
    unsigned long long changed = 0;
    unsigned long long evaluations = 0;
    unsigned long long unsettled = 0;  ///< samples whose bounds left every centre to evaluate
    double inertia = 0.0;
    bool norms_finite = true;  ///< every centred norm computed in the pass was finite

    void merge(const PassTotals& right) {
        for (std::size_t v = 0; v < sums.size(); ++v) {
            sums[v] += right.sums[v];
        }
        for (std::size_t j = 0; j < weights.size(); ++j) {
            weights[j] += right.weights[j];
        }
        changed += right.changed;
        evaluations += right.evaluations;
        unsettled += right.unsettled;
        inertia += right.inertia;
        norms_finite = norms_finite && right.norms_finite;
    }
};

/// Per-thread buffers of a pass.
struct Scratch {
    std::vector<double> rows;   ///< the block's rows, row-major, when X is column-major
    std::vector<double> table;  ///< block_rows x k scores
    std::vector<std::size_t> labels;
    std::vector<double> exact;           ///< exact squared distance to the label, or -1
    std::vector<double> norms;           ///< the block's centred norms, when the data holds none
    std::vector<double> windows;         ///< 2 x each row's score margin
    std::vector<unsigned char> settled;  ///< whether a row's scores alone decided its label
    std::vector<std::size_t> pending;    ///< rows of the block that bounds did not settle
    std::vector<double> gathered;        ///< those rows, row-major
};

using ScratchSpace = tbb::enumerable_thread_specific<Scratch>;

struct PassSettings {
    bool update = false;   ///< accumulate the centre sums and weights
    bool inertia = false;  ///< accumulate w_i ||x_i - c_label||^2
};

/// The centred norms of rows first .. first + count - 1: the data's own, or computed into
/// `buffer` for data that holds none.
inline const double* centred_norms(const KMeansData& data, std::size_t first, std::size_t count,
                                   const double* rows, std::vector<double>& buffer) {
    if (!data.centred_norms.empty()) {
        return data.centred_norms.data() + first;
    }
    buffer.resize(count);
    exact_squared_distances(rows, count, data.shift.data(), data.n_features(), buffer.data());
    return buffer.data();
}

/// One pass over the samples: `assign(first, count, rows, scratch, totals)` fills
/// scratch.labels and scratch.exact for the block; the pass records the labels (counting the
/// changed ones), and accumulates what `settings` asks for, block by block in a fixed order.
template <class Assign>
PassTotals labelling_pass(const KMeansData& data, const std::vector<double>& centres, std::size_t k,
                          const Partition& partition, PassSettings settings,
                          std::vector<int>& labels, ScratchSpace& scratch, const Assign& assign) {
    const std::size_t p = data.n_features();
    const auto make = [&] {
        PassTotals totals;
        if (settings.update) {
            totals.sums.assign(k * p, 0.0);
            totals.weights.assign(k, 0.0);
        }
        return totals;
    };
    const auto visit = [&](std::size_t first, std::size_t count, PassTotals& totals) {
        check_interrupt();
        Scratch& local = scratch.local();
        const double* rows = row_block(data.X, first, count, local.rows);
        local.labels.resize(count);
        local.exact.resize(count);
        assign(first, count, rows, local, totals);
        for (std::size_t r = 0; r < count; ++r) {
            const std::size_t i = first + r;
            const int label = static_cast<int>(local.labels[r]);
            if (labels[i] != label) {
                ++totals.changed;
                labels[i] = label;
            }
            if (settings.inertia) {
                double d = local.exact[r];
                if (d < 0.0) {
                    d = exact_squared_distance(rows + r * p, centres.data() + local.labels[r] * p,
                                               p);
                    ++totals.evaluations;
                }
                totals.inertia += data.weight(i) * d;
            }
        }
        if (settings.update) {
            // Sample by sample, so each sum sees its additions in sample order in any layout.
            // Sums around the column means (as scikit-learn centres X): a cluster of equal
            // rows then averages to its row exactly, whatever the rounding of the sum.
            const double* shift = data.shift.data();
            for (std::size_t r = 0; r < count; ++r) {
                const double w = data.weight(first + r);
                const std::size_t label = local.labels[r];
                const double* row = rows + r * p;
                double* sum = totals.sums.data() + label * p;
                totals.weights[label] += w;
                for (std::size_t f = 0; f < p; ++f) {
                    sum[f] += w * (row[f] - shift[f]);
                }
            }
        }
    };
    return reduce_row_blocks<PassTotals>(
        data.n_samples(), partition.block_rows, partition.blocks_per_task, make, visit,
        [](PassTotals& left, const PassTotals& right) { left.merge(right); });
}

}  // namespace dorquin::labelling
