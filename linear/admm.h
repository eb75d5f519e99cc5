#pragma once

#include <vector>

#include "linear/sparse_objective.h"

namespace dorquin {

/// Scaled-form ADMM from x = z = u = 0 on `objective`, splitting theta = x (smooth part) = z
/// (L1 part) with the fixed penalty settings.admm_rho. A: augmented design matrix,
/// n_samples x n_columns (bias column last), column-major; y: n_samples targets.
/// A^T A + (l2 + rho) I is factored once (through the n_samples x n_samples system
/// A A^T + (l2 + rho) I when there are fewer rows than columns) and every iteration reuses the
/// factor.
/// Stops when both the primal residual ||x - z|| and the dual residual |rho| ||z - z_prev|| are
/// below settings.tol, or after settings.max_iter iterations. Returns z (n_columns values), so
/// entries in the dead zone of the soft-threshold are exact zeros.
/// Throws std::runtime_error "Cholesky factorization failed in ADMM" or
/// "Solving linear system failed in ADMM".
std::vector<double> admm(const std::vector<double>& A, int n_samples, int n_columns,
                         const double* y, const SparseObjective& objective,
                         const SparseSolverSettings& settings,
                         const SparseStopRule& stop = nullptr);

}  // namespace dorquin
