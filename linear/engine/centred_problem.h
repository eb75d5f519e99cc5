#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/interrupt.h"
#include "core/matrix_view.h"

namespace dorquin {

/// Inputs of a weighted least-squares problem, read in place and never written.
struct LeastSquaresProblem {
    MatrixView X;                           ///< n_samples x n_features, either layout
    MatrixView Y;                           ///< n_samples x n_targets, either layout
    const double* sample_weight = nullptr;  ///< n_samples non-negative weights, or null for ones
    bool fit_intercept = true;

    std::size_t n_samples() const { return X.n_rows; }
    std::size_t n_features() const { return X.n_cols; }
    std::size_t n_targets() const { return Y.n_cols; }
};

/// What turns the raw problem into the centred, weighted one every solver works on:
/// row i of Xc is sqrt(w_i) * (x_i - x_mean), likewise for Yc. Without an intercept the means
/// are zero; without weights `sqrt_weight` is empty (all ones).
struct Centring {
    std::vector<double> x_mean;       ///< n_features weighted column means of X
    std::vector<double> y_mean;       ///< n_targets weighted column means of Y
    std::vector<double> sqrt_weight;  ///< n_samples square roots of the weights, or empty
    double weight_sum = 0.0;
};

/// Checks the shapes (std::invalid_argument naming the offending sizes), negative or
/// non-finite weights and, with an intercept, a zero weight sum; then computes the weighted
/// means with two BLAS matrix-vector products over X and Y in place.
/// Extra memory: O(n_samples + n_features).
Centring centre(const LeastSquaresProblem& problem);

/// The centring and the augmented Gram matrix [Xc | Yc]^T [Xc | Yc] from one pass over X.
struct CentredGram {
    Centring centring;
    /// (n_features + n_targets) squared, column-major, lower triangle only (the upper one is
    /// left zero). Its top-left block is Xc^T Xc, its bottom-left block Yc^T Xc.
    std::vector<double> gram;
};

/// Same checks as centre(), then one pass over sample blocks: each block is centred on its own
/// weighted mean and folded in by DSYRK, and the blocks are merged with the pairwise update
/// (Chan, Golub and LeVeque), so X is read once and large means cost no accuracy. Runs of
/// blocks are reduced in parallel (single-threaded BLAS in each task) and merged in a fixed
/// tree; blocks and runs are fixed by the shape alone, so the result does not depend on the
/// thread count. One check_interrupt() per block. Extra memory: one sample block per thread,
/// m^2 doubles per partial in flight, O(n_samples) for the weights.
CentredGram centred_gram(const LeastSquaresProblem& problem);

/// Rows [first, first + count) of the centred, weighted [Xc | Yc] into `block`:
/// count x (n_features + n_targets), column-major, leading dimension `ld` >= count.
void fill_sample_block(const LeastSquaresProblem& problem, const Centring& centring,
                       std::size_t first, std::size_t count, double* block, std::size_t ld);

/// Rows [first, first + count) of the centred, weighted Yc into `block`: count x n_targets,
/// column-major, leading dimension `ld` >= count.
void fill_target_block(const LeastSquaresProblem& problem, const Centring& centring,
                       std::size_t first, std::size_t count, double* block, std::size_t ld);

/// Column `target` of the centred, weighted Yc into out[0 .. n_samples).
void fill_target_column(const LeastSquaresProblem& problem, const Centring& centring,
                        std::size_t target, double* out);

/// Features [first, first + count) of the centred, weighted Xc, transposed, into `block`:
/// count x n_samples, column-major, leading dimension `ld` >= count (row f is feature first + f).
void fill_feature_block(const LeastSquaresProblem& problem, const Centring& centring,
                        std::size_t first, std::size_t count, double* block, std::size_t ld);

/// Rows per sample block for a block of `n_columns` columns: about 2 MiB of doubles, so a
/// block stays in cache between the copy and the BLAS call that reads it.
std::size_t sample_block_rows(std::size_t n_columns);

/// Calls body(first, count, block, ld) for consecutive runs of features, each filled by
/// fill_feature_block() into one reused block of sample_block_rows(n_samples) rows (`ld`),
/// with one check_interrupt() per block.
template <class Body>
void for_each_feature_block(const LeastSquaresProblem& problem, const Centring& centring,
                            const Body& body) {
    const std::size_t n = problem.n_samples(), p = problem.n_features();
    const std::size_t rows = std::min(p, sample_block_rows(n));
    std::vector<double> block(rows * n);
    for (std::size_t first = 0; first < p; first += rows) {
        check_interrupt();
        const std::size_t count = std::min(rows, p - first);
        fill_feature_block(problem, centring, first, count, block.data(), rows);
        body(first, count, static_cast<const double*>(block.data()), rows);
    }
}

/// How centred_transpose_times() forms its product.
enum class CentredProduct {
    /// Over centred feature blocks (fill_feature_block()): as accurate whatever the means.
    CentreFirst,
    /// X^T V - x_mean (1^T V) for V = sqrt_weight * U, one BLAS matrix-vector product per
    /// column on X in place: cheaper, but loses about log2(|mean| / spread) bits of a column.
    InPlace,
};

/// out = Xc^T U: U n_samples x k column-major in the centred, weighted sample space (rows of
/// Yc, residuals), out n_features x k column-major. Extra memory: CentreFirst one feature
/// block of about 2 MiB; InPlace n_samples doubles.
void centred_transpose_times(const LeastSquaresProblem& problem, const Centring& centring,
                             const double* U, std::size_t k, CentredProduct how, double* out);

}  // namespace dorquin
