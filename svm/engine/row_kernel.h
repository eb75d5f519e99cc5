#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "core/matrix_view.h"
#include "svm/kernels.h"

namespace dorquin {

/// Kernel values between rows of a data matrix read in place, for the working-set solver.
///
/// X is n_rows x n_features in either layout, or with `precomputed` the n x n kernel matrix
/// itself (scikit-learn's kernel="precomputed"), whose entries are then read directly. Rows come
/// in any order (the solver permutes its variables), so each dot product reads its row where it
/// lies: in place for row-major X, from a small gathered block for column-major X (never a copy
/// of X). A BLAS call per block would first need that gather for row-major X too, which costs
/// as much as the products themselves at a few tens of features. Every dot product is the same
/// fixed-order sum (dot_unrolled) whatever the layout, block or thread, so C- and F-ordered X
/// give bit-identical kernels. The squared norms rbf needs are computed once at construction.
class RowKernel {
  public:
    RowKernel(MatrixView X, const KernelParams& params, bool precomputed);

    std::size_t n_rows() const { return X_.n_rows; }
    const KernelParams& params() const { return params_; }

    /// K(row, row).
    double diagonal(std::size_t row) const;

    /// Calls sink(first, values, count) for consecutive blocks of `rows` (first, first + count)
    /// covering [0, n): values[k] = K(row, rows[first + k]), as doubles in a buffer owned by the
    /// call. Blocks are fixed by n and the feature count alone and may be handed to sink from
    /// several threads at once (each block once); every value is computed the same way whatever
    /// the blocks or threads, so callers get reproducible results.
    template <class Sink>
    void for_blocks(std::size_t row, const std::size_t* rows, std::size_t n, Sink&& sink) const;

  private:
    /// values[k] = K(row, rows[k]) for k < count; `buffer` holds block_rows_ x n_features
    /// (used for column-major X only) and `norms` block_rows_ values.
    void block(std::size_t row, const double* x_row, const std::size_t* rows, std::size_t count,
               double* values, double* buffer, double* norms) const;
    /// Row `row` of X as a contiguous pointer: X itself when row-major, else `scratch`.
    const double* row_pointer(std::size_t row, std::vector<double>& scratch) const;

    MatrixView X_;
    KernelParams params_;
    bool precomputed_;
    std::vector<double> sq_norms_;  // per row, for rbf only
    std::size_t block_rows_;
    std::size_t min_parallel_rows_;  // below this many rows a call is not worth waking threads
};

template <class Sink>
void RowKernel::for_blocks(std::size_t row, const std::size_t* rows, std::size_t n,
                           Sink&& sink) const {
    const std::size_t n_blocks = (n + block_rows_ - 1) / block_rows_;
    std::vector<double> row_scratch;
    const double* x_row = row_pointer(row, row_scratch);
    auto run = [&](std::size_t first_block, std::size_t last_block) {
        // Scratch without zero-filling: every entry read is written first.
        const bool gathers = !precomputed_ && X_.layout == Layout::ColMajor;
        std::unique_ptr<double[]> scratch(
            new double[block_rows_ * (2 + (gathers ? X_.n_cols : 0))]);
        double* values = scratch.get();
        double* norms = values + block_rows_;
        double* buffer = norms + block_rows_;
        for (std::size_t b = first_block; b < last_block; ++b) {
            const std::size_t first = b * block_rows_;
            const std::size_t count = std::min(block_rows_, n - first);
            block(row, x_row, rows + first, count, values, buffer, norms);
            sink(first, static_cast<const double*>(values), count);
        }
    };
    if (n < min_parallel_rows_) {
        run(0, n_blocks);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_blocks, 2),
                      [&](const tbb::blocked_range<std::size_t>& r) { run(r.begin(), r.end()); });
}

}  // namespace dorquin
