#pragma once

#include <cstddef>
#include <vector>

#include "linear/sparse_objective.h"

// Pieces shared by RidgeRegression, LassoRegression and ElasticnetRegression: their input
// checks (same messages for all three) and the sparse solver dispatch.

namespace dorquin {

/// Shape of a validated design: both extents already narrowed for CBLAS/LAPACKE.
struct DesignShape {
    int n_samples;
    int n_features;
};

/// fit-time checks, in order: "Invalid dimensions for X" when an extent is 0, then
/// "Input size does not match dimensions" unless X holds n_samples * n_features values and y
/// n_samples (both std::invalid_argument). Also refuses extents the 32-bit routines cannot take.
DesignShape check_fit_arguments(const std::vector<double>& X, const std::vector<double>& y,
                                std::size_t n_samples, std::size_t n_features);

/// predict-time checks: "Invalid dimensions for X" when an extent is 0, then
/// "Feature dimension does not match the trained model" when n_features differs from the
/// fitted weight count (also when unfitted).
void check_predict_arguments(std::size_t n_samples, std::size_t n_features,
                             std::size_t n_fitted_features);

/// Solver selected by the integer value of LassoSolverMode / ElasticNetSolverMode.
enum class SparseSolver : int { FISTA = 0, ADMM = 1 };

/// Trains the lasso / elastic net: throws std::runtime_error "Unsupported solver mode" for a
/// `solver` value other than 0 or 1, otherwise augments X (shape already checked) and runs
/// FISTA or ADMM. Returns theta: shape.n_features weights followed by the bias.
std::vector<double> fit_sparse_model(const std::vector<double>& X, DesignShape shape,
                                     const double* y, int solver, const SparseObjective& objective,
                                     const SparseSolverSettings& settings);

}  // namespace dorquin
