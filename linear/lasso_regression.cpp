/*
 * Fits and applies an L1-penalised linear model. The constructor stores the settings that fit
 * later hands to fit_sparse_model; fit keeps the resulting theta both whole, for predict, and
 * split into weights and bias, for the getters.
 */
#include "linear/lasso_regression.h"

#include <stdexcept>
#include <utility>

#include "core/linear_algebra.h"
#include "linear/bias_augmentation.h"
#include "linear/regularised_model.h"

namespace dorquin {

LassoRegression::LassoRegression(double lambda, int max_iter, double tol, LassoSolverMode mode,
                                 double admm_rho, bool penalize_bias)
    : lambda_(lambda),
      max_iter_(max_iter),
      tol_(tol),
      mode_(mode),
      admm_rho_(admm_rho),
      penalize_bias_(penalize_bias) {
    if (lambda < 0.0) {
        throw std::invalid_argument("lambda must be >= 0");
    }
    if (max_iter < 1) {
        throw std::invalid_argument("max_iter must be > 0");
    }
    if (tol <= 0.0) {
        throw std::invalid_argument("tol must be > 0");
    }
}

std::vector<double> LassoRegression::augmentWithBias(const double* X, int n_samples,
                                                     int n_features) {
    return augment_with_bias(X, static_cast<std::size_t>(n_samples),
                             static_cast<std::size_t>(n_features));
}

void LassoRegression::fit(const std::vector<double>& X, const std::vector<double>& y,
                          std::size_t n_samples, std::size_t n_features) {
    const DesignShape shape = check_fit_arguments(X, y, n_samples, n_features);
    // The 0.0 is the L2 strength, leaving only the L1 penalty. No member changes until this call
    // returns, so a throw keeps the previous fit.
    std::vector<double> theta =
        fit_sparse_model(X, shape, y.data(), static_cast<int>(mode_),
                         {lambda_, 0.0, penalize_bias_}, {max_iter_, tol_, admm_rho_});
    // Both copies must be taken before theta is moved from below.
    weights_.assign(theta.begin(), theta.end() - 1);
    bias_ = theta.back();
    coefficients_ = std::move(theta);
}

std::vector<double> LassoRegression::predict(const std::vector<double>& X, std::size_t n_samples,
                                             std::size_t n_features) {
    // The feature count comes from weights_, as coefficients_ holds one value more. This check
    // precedes back(), which needs a non-empty vector.
    check_predict_arguments(n_samples, n_features, weights_.size());
    // With coefficients_ (0.5, -2, 3) and two features, the pointer supplies 0.5 and -2, and
    // back() the bias 3.
    return affine_scores(X, n_samples, n_features, coefficients_.data(), coefficients_.back());
}

}  // namespace dorquin
