#pragma once

#include <vector>

#include "linear/sparse_objective.h"

namespace dorquin {

/// Largest eigenvalue of a symmetric order x order matrix (order >= 1; column-major, upper
/// triangle read; taken by value because LAPACKE_dsyev overwrites it), the maximum taken over
/// every eigenvalue dsyev returns.
/// Throws std::runtime_error "Eigenvalue computation failed in computeLipschitzConstant".
double computeLipschitzConstant(std::vector<double> gram, int order);

/// Lipschitz constant of the gradient of 1/2 ||y - A theta||^2 + 1/2 l2 ||theta||^2:
/// the largest eigenvalue of A^T A, plus l2. A is n_samples x n_columns, column-major.
double lipschitz_constant(const std::vector<double>& A, int n_samples, int n_columns, double l2);

/// Accelerated proximal gradient (FISTA) from theta = 0 on `objective`.
/// A: augmented design matrix, n_samples x n_columns (bias column last), column-major;
/// y: n_samples targets. Stops when the Euclidean length of a step falls below settings.tol or
/// after settings.max_iter steps; returns the last proximal point (n_columns values).
std::vector<double> fista(const std::vector<double>& A, int n_samples, int n_columns,
                          const double* y, const SparseObjective& objective,
                          const SparseSolverSettings& settings,
                          const SparseStopRule& stop = nullptr);

}  // namespace dorquin
