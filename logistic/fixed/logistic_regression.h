#pragma once

#include <cstddef>
#include <vector>

#include "core/fixed/estimator.h"

namespace dorquin {

/// Training procedure run by LogisticRegression::fit.
enum class LogisticRegressionSolverType : int {
    LBFGS = 0,   ///< limited-memory BFGS with Armijo backtracking
    NEWTON = 1,  ///< truncated Newton: conjugate-gradient inner solves, Armijo backtracking
    CD = 2,      ///< no procedure of its own: trains exactly like LBFGS
};

/// Two-class logistic regression (labels 0 and 1) minimising the summed log-loss plus
/// (lambda / 2) * ||theta||^2, where theta = weights followed by bias: the bias is penalised
/// like every weight. Hyper-parameters are fixed at construction and not validated.
class LogisticRegression : public ClassificationBase {
  public:
    /// solver: training procedure; lambda: L2 strength; tol: stop when ||gradient|| <= tol;
    /// max_iter (Python keyword maxIter): outer-iteration limit (<= 0 leaves theta = 0);
    /// ls_alpha_init, ls_rho, ls_c:
    /// first step, shrink factor and sufficient-decrease constant of every line search;
    /// history_size: correction pairs kept by L-BFGS (0 keeps none: steepest descent);
    /// lbfgs_k: stored, read by nothing.
    explicit LogisticRegression(
        LogisticRegressionSolverType solver = LogisticRegressionSolverType::LBFGS,
        double lambda = 1.0, double tol = 1e-6, int max_iter = 100, double ls_alpha_init = 1.0,
        double ls_rho = 0.5, double ls_c = 1e-4, int history_size = 10, int lbfgs_k = 1);

    /// X: n_samples x n_features, column-major; y: n_samples labels (0/1, used as given).
    /// Dispatches on `solver`. Throws before touching the model, so a failed fit keeps the
    /// previous weights and bias.
    void fit(const std::vector<double>& X, const std::vector<double>& y, std::size_t n_samples,
             std::size_t n_features) override;

    /// The L-BFGS procedure (solver LBFGS and CD); arguments as fit.
    void fit_lbfgs(const std::vector<double>& X, const std::vector<double>& y,
                   std::size_t n_samples, std::size_t n_features);

    /// The Newton-CG procedure (solver NEWTON); arguments as fit.
    void fit_newton(const std::vector<double>& X, const std::vector<double>& y,
                    std::size_t n_samples, std::size_t n_features);

    /// n_samples labels: 1.0 where X * weights + bias >= 0, else 0.0.
    /// Throws std::invalid_argument before any fit or when n_features differs from the fit.
    std::vector<double> predict(const std::vector<double>& X, std::size_t n_samples,
                                std::size_t n_features) override;

    /// n_samples x 2, row-major: [P(label 0), P(label 1)] per sample. Same checks as predict.
    std::vector<double> predict_proba(const std::vector<double>& X, std::size_t n_samples,
                                      std::size_t n_features) override;

    /// One weight per feature, in feature order; empty before the first fit.
    const std::vector<double>& get_weights() const { return weights_; }
    /// The intercept; 0.0 before the first fit.
    double get_bias() const { return bias_; }

  private:
    /// Splits theta (n_features + 1 values, bias last) into weights and bias.
    void store_coefficients(const std::vector<double>& theta, std::size_t n_features);

    /// Refuses X that the fitted coefficients cannot score, before anything is read.
    void check_predict_input(const std::vector<double>& X, std::size_t n_samples,
                             std::size_t n_features, const char* operation) const;

    std::vector<double> weights_;  ///< one per feature; empty until the first successful fit
    double bias_ = 0.0;
    LogisticRegressionSolverType solver_;
    double lambda_;
    double tol_;
    int max_iter_;
    double ls_alpha_init_;
    double ls_rho_;
    double ls_c_;
    int history_size_;
    int lbfgs_k_;
    /// Set by the first successful fit: a model fitted on zero features also has empty weights.
    bool fitted_ = false;
};

}  // namespace dorquin
