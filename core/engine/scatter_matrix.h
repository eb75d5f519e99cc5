#pragma once

#include <cstddef>
#include <vector>

#include "core/matrix_view.h"

namespace dorquin {

/// The rows of [X | Y] for scatter_matrix(): X n x p and Y n x k (k may be 0), each in either
/// layout and read in place, with optional weights.
struct ScatterInput {
    MatrixView X;
    MatrixView Y;
    const double* weights = nullptr;       ///< n values >= 0, or null for ones
    const double* sqrt_weights = nullptr;  ///< their square roots, when weights are given
    bool centred = true;                   ///< about the weighted mean; else about zero
    bool tiled_kernel = true;              ///< false: the BLAS paths only, as on other CPUs
};

/// Weighted scatter of the rows z_i of [X | Y]: sum_i w_i (z_i - mean)(z_i - mean)^T.
struct Scatter {
    std::vector<double> matrix;  ///< m x m (m = p + k), column-major, lower triangle only
    std::vector<double> mean;    ///< m weighted column means; zeros when not centred
};

/// One pass over X in fixed blocks of rows. Where the register-tiled kernel serves m columns
/// (core/engine/row_gram.h), each block's rows are shifted by the mean of its first few rows, a few at
/// a time in L1, and folded in with their sums; the scatter about the block's mean then follows
/// exactly enough, as the shift lies within a few standard deviations of it. Elsewhere an
/// unweighted block whose means are small against their spread is folded in by DSYRK on X in
/// place. Any other block (or one whose shift was an outlier) is copied, centred on its own
/// weighted mean and folded in. The blocks are merged with the pairwise update of Chan, Golub
/// and LeVeque, so large means cost no accuracy. Runs of blocks are reduced in parallel
/// (single-threaded BLAS in each task) and merged in a fixed tree, so the result does not
/// depend on the thread count, nor on X's layout where the kernel serves. Any NaN or infinity
/// in X or Y (at any weight) throws NonFiniteInputError(non_finite_message): it shows on the
/// diagonal, so no separate pass looks for it. One check_interrupt() per block. Extra memory:
/// one block (about 2 MiB) per thread and m^2 doubles per partial in flight.
Scatter scatter_matrix(const ScatterInput& input, const char* non_finite_message);

/// Rows per block for blocks of `n_columns` columns: about 2 MiB of doubles, so a block stays
/// in cache between the copy and the BLAS call that reads it.
std::size_t scatter_block_rows(std::size_t n_columns);

}  // namespace dorquin
