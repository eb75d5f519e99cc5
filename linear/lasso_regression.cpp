#include "linear/lasso_regression.h"

#include <stdexcept>
#include <utility>

#include "linear/bias_augmentation.h"
#include "linear/regularised_model.h"

namespace dorquin {

LassoRegression::LassoRegression(double lambda, int max_iter, double tol, LassoSolverMode mode,
                                 double admm_rho, bool penalize_bias)
    : lambda(lambda),
      max_iter(max_iter),
      tol(tol),
      mode(mode),
      admm_rho(admm_rho),
      penalize_bias(penalize_bias) {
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
    std::vector<double> theta =
        fit_sparse_model(X, shape, y.data(), static_cast<int>(mode), {lambda, 0.0, penalize_bias},
                         {max_iter, tol, admm_rho});
    weights.assign(theta.begin(), theta.end() - 1);
    bias = theta.back();
    coefficients = std::move(theta);
}

std::vector<double> LassoRegression::predict(const std::vector<double>& X, std::size_t n_samples,
                                             std::size_t n_features) {
    const DesignShape shape = check_predict_arguments(n_samples, n_features, weights.size());
    return predict_affine(X, shape, coefficients.data(), coefficients.back());
}

}  // namespace dorquin
