#pragma once

#include <cstddef>
#include <vector>

#include "core/estimator.h"

namespace dorquin {

/// L2-regularised least squares on the bias-augmented matrix, one Cholesky solve per fit.
/// Minimises ||y - A theta||^2 + lambda * (||weights||^2 + [penalize_bias] bias^2), with no
/// scaling of lambda by n_samples.
class RidgeRegression : public RegressionBase {
  public:
    /// Throws std::invalid_argument "lambda must be > 0" unless lambda > 0 (NaN refused).
    explicit RidgeRegression(double lambda, bool penalize_bias = false);

    /// X: n_samples x n_features, column-major; y: n_samples targets.
    /// A failed fit leaves weights and bias as they were.
    void fit(const std::vector<double>& X, const std::vector<double>& y, std::size_t n_samples,
             std::size_t n_features) override;

    /// n_samples predictions X * weights + bias; leaves the object unchanged.
    std::vector<double> predict(const std::vector<double>& X, std::size_t n_samples,
                                std::size_t n_features) override;

    /// A = [X | 1]: n_samples x (n_features + 1), column-major, a fresh matrix.
    std::vector<double> augmentWithBias(const double* X, int n_samples, int n_features);

    const std::vector<double>& get_weights() const { return weights_; }
    double get_bias() const { return bias_; }

  private:
    double lambda_;  ///< > 0, added unscaled to the penalised diagonal entries of A^T A
    bool penalize_bias_;
    std::vector<double> weights_;  ///< one per feature; empty until the first successful fit
    double bias_ = 0.0;
};

}  // namespace dorquin
