#pragma once

#include <vector>

#include "core/matrix_view.h"
#include "linear/engine/centred_problem.h"

namespace dorquin {

/// A fitted linear model y = coef * x + intercept for every target.
struct LinearFit {
    std::vector<double> coef;       ///< n_targets x n_features, row-major
    std::vector<double> intercept;  ///< n_targets values (zeros without an intercept)
    /// min(n_samples, n_features) singular values of the centred, weighted X, descending.
    std::vector<double> singular;
    int rank = 0;  ///< singular values above tol * the largest one
};

/// Minimum-norm weighted least squares, the answer of LAPACK's xGELSD (scipy.linalg.lstsq) on
/// the centred, weighted problem with singular values at or below tol * the largest treated as
/// zero; the intercept is y_mean - coef * x_mean.
///
/// X is read in place in either layout; nothing of size n_samples x n_features is allocated.
/// Paths, with p = n_features, k = n_targets, m = p + k and b = sample_block_rows(m):
/// - n_samples > p: one pass builds the means and the augmented Gram matrix (centred_gram()),
///   its eigenvalues give the singular values, and a Cholesky solve follows when the Gram
///   matrix is well conditioned (every singular value clearly above the cut-off, and the
///   Gram matrix scaled to unit diagonal conditioned well enough that the normal equations
///   lose nothing at 1e-8). Otherwise a second pass builds R of [Xc | Yc] = QR
///   block by block (DTPQRT) and solves through the SVD of R.
///   Extra memory: b x m + 3 m^2 doubles, plus n_samples for weights.
/// - n_samples <= p: the means by BLAS, R of Xc^T = QR over feature blocks, the SVD of R, and
///   the coefficients as Xc^T z in a second pass. Extra memory: about 2 MiB of block +
///   3 n_samples^2 + n_samples x k doubles.
/// Ridge regression adds alpha to the diagonal of the same Gram matrix before the Cholesky
/// solve.
/// Polls check_interrupt() once per block.
LinearFit fit_least_squares(const LeastSquaresProblem& problem, double tol);

/// out = X * coef^T + intercept: X n_samples x n_features (either layout, read in place),
/// coef n_targets x n_features row-major, intercept n_targets values, out n_samples x n_targets
/// row-major. Returns whether every value is finite (false for any NaN or infinity in X; see
/// affine_row_scores). Throws std::invalid_argument when the shapes disagree.
bool predict_linear(MatrixView X, const double* coef, const double* intercept,
                    std::size_t n_targets, MutableMatrixView out);

}  // namespace dorquin
