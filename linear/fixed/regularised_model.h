#pragma once

#include <cstddef>
#include <vector>

#include "core/fixed/estimator.h"

// What RidgeRegression, LassoRegression and ElasticnetRegression share: their input checks,
// with the same messages for all three, and everything of a fitted model but the training.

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

/// A penalised least-squares model on theta = (weights, bias): prediction, the bias
/// augmentation and the getters. Subclasses train and hand theta to store_coefficients.
class RegularisedRegression : public RegressionBase {
  public:
    /// n_samples predictions X * weights + bias for X n_samples x n_features, column-major;
    /// leaves the object unchanged. Throws std::invalid_argument "Invalid dimensions for X"
    /// when an extent is 0, then "Feature dimension does not match the trained model" when
    /// n_features differs from the fitted weight count (also when unfitted).
    std::vector<double> predict(const std::vector<double>& X, std::size_t n_samples,
                                std::size_t n_features) override;

    /// A = [X | 1]: n_samples x (n_features + 1), column-major, a fresh matrix.
    std::vector<double> augmentWithBias(const double* X, int n_samples, int n_features);

    const std::vector<double>& get_weights() const { return weights_; }
    double get_bias() const { return bias_; }

  protected:
    /// Keeps theta = (weights, bias): n_features + 1 values, the bias last.
    void store_coefficients(const std::vector<double>& theta);

  private:
    std::vector<double> weights_;  ///< one per feature; empty until the first successful fit
    double bias_ = 0.0;
};

}  // namespace dorquin
