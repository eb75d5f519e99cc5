#pragma once

#include <cstddef>
#include <vector>

#include "core/estimator.h"
#include "linear/sparse_objective.h"

namespace dorquin {

/// Solver of ElasticnetRegression::fit.
enum class ElasticNetSolverMode : int {
    FISTA = 0,  ///< accelerated proximal gradient
    ADMM = 1,   ///< scaled-form ADMM with one cached Cholesky factor
};

/// L1 plus L2 penalised least squares: minimises
/// 1/2 ||y - A theta||^2 + lambda1 * (||weights||_1 + [penalize_bias] |bias|)
///                       + 1/2 * lambda2 * ||theta||^2,
/// no division by n; the quadratic term covers the bias whatever `penalize_bias` says.
class ElasticnetRegression : public RegressionBase {
  public:
    /// Validates in this order (std::invalid_argument): "max_iter must be > 0",
    /// "tol must be > 0". lambda1, lambda2, `mode` and `admm_rho` are stored unchecked; a mode
    /// outside the enumeration fails at fit with "Unsupported solver mode".
    ElasticnetRegression(double lambda1, double lambda2, int max_iter, double tol,
                         ElasticNetSolverMode mode = ElasticNetSolverMode::FISTA,
                         double admm_rho = 1.0, bool penalize_bias = false);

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
    double lambda1_;
    double lambda2_;
    int max_iter_;  ///< >= 1
    double tol_;    ///< > 0
    ElasticNetSolverMode mode_;
    double admm_rho_;  ///< used by ADMM only, unchecked
    bool penalize_bias_;
    std::vector<double> coefficients_;  ///< weights then bias (n_features + 1); empty until fitted
    std::vector<double> weights_;       ///< coefficients without the bias
    double bias_ = 0.0;
};

}  // namespace dorquin
