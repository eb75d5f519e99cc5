#pragma once

#include <vector>

#include "linear/engine/centred_problem.h"

namespace dorquin {

/// How fit_ridge() solves the penalised normal equations.
enum class RidgeMethod {
    Cholesky,  ///< Gram matrix (n_samples > n_features) or kernel matrix, by Cholesky
    Svd,       ///< SVD of the triangular factor of the centred data
};

/// A fitted ridge model for every target.
struct RidgeFit {
    std::vector<double> coef;                    ///< n_targets x n_features, row-major
    std::vector<double> intercept;               ///< n_targets values (zeros without an intercept)
    RidgeMethod method = RidgeMethod::Cholesky;  ///< Svd when a Cholesky factorisation failed
};

/// Weighted ridge regression, target t minimising
///   sum_i w_i (y_it - x_i . b_t - c_t)^2 + alpha_t ||b_t||^2
/// with the intercept c_t unpenalised (handled by centring), as scikit-learn's Ridge.
/// `alpha` holds n_targets finite values >= 0 (std::invalid_argument otherwise).
///
/// X is read in place in either layout. Paths, with p = n_features, k = n_targets, m = p + k:
/// - Cholesky, n_samples >= p: the augmented Gram matrix in one pass (centred_gram()), alpha on
///   its diagonal, one factorisation per distinct penalty. Extra memory: a sample block of
///   about 2 MiB + m^2 + p^2 doubles.
/// - Cholesky, n_samples < p: the kernel form Xc^T (Xc Xc^T + alpha I)^-1 Yc
///   (kernel_cholesky_solve()). Extra memory: about 2 MiB + 2 n_samples^2 doubles.
/// - Svd, or a Cholesky factorisation that fails or shows a matrix singular to rounding
///   (alpha = 0 with a singular Gram matrix, where scikit-learn returns noise with a warning): the
///   SVD solves of direct_solvers.h with singular values at or below 1e-15 left out, as
///   scipy.linalg.pinv and scikit-learn's "svd" solver do.
/// Polls check_interrupt() once per block.
RidgeFit fit_ridge(const LeastSquaresProblem& problem, const std::vector<double>& alpha,
                   RidgeMethod method);

}  // namespace dorquin
