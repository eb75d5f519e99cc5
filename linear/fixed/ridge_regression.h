#pragma once

#include <cstddef>
#include <vector>

#include "linear/fixed/regularised_model.h"

namespace dorquin {

/// L2-regularised least squares on the bias-augmented matrix, one Cholesky solve per fit.
/// Minimises ||y - A theta||^2 + lambda * (||weights||^2 + [penalize_bias] bias^2), with no
/// scaling of lambda by n_samples.
class RidgeRegression : public RegularisedRegression {
  public:
    /// Throws std::invalid_argument "lambda must be > 0" unless lambda > 0 (NaN refused).
    explicit RidgeRegression(double lambda, bool penalize_bias = false);

    /// X: n_samples x n_features, column-major; y: n_samples targets.
    /// A failed fit leaves weights and bias as they were.
    void fit(const std::vector<double>& X, const std::vector<double>& y, std::size_t n_samples,
             std::size_t n_features) override;

  private:
    double lambda_;  ///< > 0, added unscaled to the penalised diagonal entries of A^T A
    bool penalize_bias_;
};

}  // namespace dorquin
