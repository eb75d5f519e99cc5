#pragma once

#include <cstddef>
#include <vector>

#include "core/fixed/estimator.h"

namespace dorquin {

/// Direct solver used by LinearRegression::fit.
enum class LinearDecompositionMode : int {
    LU = 0,   ///< Cholesky of the normal equations A^T A theta = A^T y
    QR = 1,   ///< Householder QR of A, then Q^T y and a triangular solve
    SVD = 2,  ///< thin SVD of A, singular values <= 1e-12 dropped (minimum-norm solution)
};

/// Ordinary least squares with a separate intercept, solved on the bias-augmented matrix.
class LinearRegression : public RegressionBase {
  public:
    explicit LinearRegression(LinearDecompositionMode mode = LinearDecompositionMode::LU);

    /// X: n_samples x n_features, column-major; y: n_samples targets.
    /// A failed fit leaves weights and bias as they were.
    void fit(const std::vector<double>& X, const std::vector<double>& y, std::size_t n_samples,
             std::size_t n_features) override;

    /// n_samples predictions X * weights + bias. Rebuilds `augmented`.
    std::vector<double> predict(const std::vector<double>& X, std::size_t n_samples,
                                std::size_t n_features) override;

    /// A = [X | 1] in the member buffer; block copies run in parallel above 9 features.
    std::vector<double>& augmentWithBias(const double* X, int n_samples, int n_features);

    const std::vector<double>& get_weights() const { return weights_; }
    double get_bias() const { return bias_; }

  private:
    /// Augments, dispatches on `mode` and stores weights and bias.
    void solve(const double* X, int n_samples, int n_features, const double* y);

    LinearDecompositionMode mode_;
    std::vector<double> weights_;  ///< one per feature; empty until the first successful fit
    double bias_ = 0.0;
    /// Work buffer reused by fit and predict; never read across calls (a QR fit leaves its
    /// factors here).
    std::vector<double> augmented_;
};

}  // namespace dorquin
