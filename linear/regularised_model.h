#pragma once

#include <cstddef>
#include <vector>

// Pieces shared by RidgeRegression, LassoRegression and ElasticnetRegression: their input
// checks, with the same messages for all three.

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

}  // namespace dorquin
