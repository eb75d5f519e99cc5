#pragma once

#include <cstddef>
#include <vector>

#include "core/estimator.h"
#include "linear/sparse_objective.h"

namespace dorquin {

/// Solver of LassoRegression::fit.
enum class LassoSolverMode : int {
    FISTA = 0,  ///< accelerated proximal gradient
    ADMM = 1,   ///< scaled-form ADMM with one cached Cholesky factor
};

/// L1-penalised least squares: minimises
/// 1/2 ||y - A theta||^2 + lambda * (||weights||_1 + [penalize_bias] |bias|), no division by n.
class LassoRegression : public RegressionBase {
  public:
    /// Validates in this order (std::invalid_argument): "lambda must be >= 0",
    /// "max_iter must be > 0", "tol must be > 0". `mode` and `admm_rho` are stored unchecked; a
    /// mode outside the enumeration fails at fit with "Unsupported solver mode".
    LassoRegression(double lambda, int max_iter, double tol,
                    LassoSolverMode mode = LassoSolverMode::FISTA, double admm_rho = 1.0,
                    bool penalize_bias = false);

    /// X: n_samples x n_features, column-major; y: n_samples targets. Starts from zero
    /// coefficients; a failed fit leaves the previous fitted state as it was.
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
    double lambda_;  ///< >= 0
    int max_iter_;   ///< >= 1
    double tol_;     ///< > 0
    LassoSolverMode mode_;
    double admm_rho_;  ///< used by ADMM only, unchecked
    bool penalize_bias_;
    std::vector<double> coefficients_;  ///< weights then bias (n_features + 1); empty until fitted
    std::vector<double> weights_;       ///< coefficients without the bias
    double bias_ = 0.0;
};

}  // namespace dorquin
