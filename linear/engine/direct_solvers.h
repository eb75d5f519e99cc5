#pragma once

#include <cstddef>
#include <vector>

#include "linear/engine/centred_problem.h"

namespace dorquin {

// Direct solvers of the centred, weighted least-squares problem with an optional ridge penalty,
//   min_B ||Yc - Xc B||^2 + sum_t alpha_t ||B_t||^2,
// shared by least squares (alpha = 0, minimum-norm answer) and ridge regression. Xc and Yc are
// never formed: the solvers read X in place through the Centring (centred_problem.h).
// Coefficients are p x k column-major (which is k x p row-major), p = n_features,
// k = n_targets.

/// Which singular directions an SVD solve keeps and how it weighs them: direction i of target
/// t gets the weight 1 / (s_i^2 + alpha_t) when s_i > max(relative_cutoff * s_0,
/// absolute_cutoff), and 0 otherwise (s_0 the largest singular value).
struct SpectralFilter {
    std::vector<double> alpha;  ///< n_targets penalties; empty for none (least squares)
    double relative_cutoff = 0.0;
    double absolute_cutoff = 0.0;
};

/// Solves (Xc^T Xc + shift I) B = Xc^T Yc for targets [first_target, first_target + count) from
/// the augmented Gram matrix of centred_gram() (m x m, m = p + k, lower triangle) by Cholesky.
/// Writes p x count column-major values to `coef`; false when the factorisation fails or its
/// factor shows a matrix singular to rounding (squared diagonal ratio below 1e-15), whose solve
/// would be noise. Extra memory: p^2 doubles.
bool gram_cholesky_solve(const std::vector<double>& gram, std::size_t p, std::size_t k,
                         double shift, std::size_t first_target, std::size_t count, double* coef);

/// Tall solve (n_samples > n_features): R of [Xc | Yc] = QR row block by row block (TSQR,
/// tall_r_factor()), the SVD R_x = U diag(s) V^T of its top-left p x p block, and
/// coef = V diag(s f(s)) U^T C with C = Q^T Yc its top-right block and f the filter.
/// `singular` receives s, descending. Extra memory: one sample block of about 2 MiB per thread, m^2
/// doubles per task in flight
/// + 5 m^2 doubles.
std::vector<double> tall_svd_solve(const LeastSquaresProblem& problem, const Centring& centring,
                                   const SpectralFilter& filter, std::vector<double>& singular);

/// Wide solve (n_samples <= n_features): R of Xc^T = QR over feature blocks (TSQR),
/// R = U diag(s) V^T, so Xc = V diag(s) (QU)^T and coef = Xc^T z with
/// z = V diag(f(s)) V^T Yc, computed in a second pass over the same feature blocks; Q is never
/// formed. `singular` receives s. Extra memory: one feature block of about 2 MiB per thread,
/// n_samples^2 doubles per task in flight + 4 n_samples^2 + 3 n_samples x k doubles.
std::vector<double> wide_svd_solve(const LeastSquaresProblem& problem, const Centring& centring,
                                   const SpectralFilter& filter, std::vector<double>& singular);

/// Kernel solve (n_samples <= n_features) of ridge: K = Xc Xc^T (n x n) over feature blocks
/// (DSYRK), then per penalty (K + alpha_t I) Z = Yc by Cholesky and coef = Xc^T Z in a second
/// pass. `alpha` holds n_targets penalties. False when a factorisation fails (as for
/// gram_cholesky_solve()).
/// Extra memory: one feature block of about 2 MiB + 2 n_samples^2 + 2 n_samples x k doubles.
bool kernel_cholesky_solve(const LeastSquaresProblem& problem, const Centring& centring,
                           const std::vector<double>& alpha, std::vector<double>& coef);

/// Intercepts y_mean_t - coef_t . x_mean for coef p x k column-major; zeros without an
/// intercept.
std::vector<double> intercepts(const LeastSquaresProblem& problem, const Centring& centring,
                               const std::vector<double>& coef);

}  // namespace dorquin
