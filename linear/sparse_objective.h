#pragma once

#include <functional>
#include <vector>

namespace dorquin {

/// Objective shared by the lasso and the elastic net, on theta = (weights, bias):
///   1/2 ||y - A theta||^2 + l1 * (sum_{j<m} |theta_j| + [penalize_bias] |theta_m|)
///                         + 1/2 * l2 * sum_{j<=m} theta_j^2
/// No division by n_samples. The quadratic term covers the bias whatever `penalize_bias` says;
/// the lasso is the case l2 = 0.
struct SparseObjective {
    double l1 = 0.0;
    double l2 = 0.0;
    bool penalize_bias = false;
};

/// Iteration budget of FISTA and ADMM.
struct SparseSolverSettings {
    int max_iter = 1;       ///< at least 1 (checked by the estimators' constructors)
    double tol = 1e-6;      ///< > 0; compared strictly (0 turns the solvers' own rule off)
    double admm_rho = 1.0;  ///< ADMM penalty parameter, used unscaled and unchecked
};

/// Optional extra stopping rule of FISTA and ADMM, called after every iteration (numbered from
/// 0) with the iterate the solver would return; true ends the iteration.
using SparseStopRule = std::function<bool(const std::vector<double>& theta, int iteration)>;

}  // namespace dorquin
