/*
 * Fits a linear model with L1 and L2 penalties and predicts from it. Fitting checks the arguments,
 * leaves the solving to fit_sparse_model, then stores the solution twice: whole with the bias
 * last, which prediction reads, and split into weights and bias for the getters. Prediction
 * therefore depends on an earlier successful fit.
 */
#include "linear/elasticnet_regression.h"

#include <stdexcept>
#include <utility>

#include "core/linear_algebra.h"
#include "linear/bias_augmentation.h"
#include "linear/regularised_model.h"

namespace dorquin {

ElasticnetRegression::ElasticnetRegression(double lambda1, double lambda2, int max_iter, double tol,
                                           ElasticNetSolverMode mode, double admm_rho,
                                           bool penalize_bias)
    : lambda1_(lambda1),
      lambda2_(lambda2),
      max_iter_(max_iter),
      tol_(tol),
      mode_(mode),
      admm_rho_(admm_rho),
      penalize_bias_(penalize_bias) {
    if (max_iter < 1) {
        throw std::invalid_argument("max_iter must be > 0");
    }
    if (tol <= 0.0) {
        throw std::invalid_argument("tol must be > 0");
    }
}

std::vector<double> ElasticnetRegression::augmentWithBias(const double* X, int n_samples,
                                                          int n_features) {
    return augment_with_bias(X, static_cast<std::size_t>(n_samples),
                             static_cast<std::size_t>(n_features));
}

void ElasticnetRegression::fit(const std::vector<double>& X, const std::vector<double>& y,
                               std::size_t n_samples, std::size_t n_features) {
    const DesignShape shape = check_fit_arguments(X, y, n_samples, n_features);
    // The brace lists are positional: penalties first, then iteration limit, tolerance and ADMM
    // penalty, so their order must follow the fields of the structs they fill.
    std::vector<double> theta =
        fit_sparse_model(X, shape, y.data(), static_cast<int>(mode_),
                         {lambda1_, lambda2_, penalize_bias_}, {max_iter_, tol_, admm_rho_});
    // Both copies must precede the move, which takes the values out of theta. With theta = {2, -1,
    // 0.5}, weights_ becomes {2, -1} and bias_ 0.5.
    weights_.assign(theta.begin(), theta.end() - 1);
    bias_ = theta.back();
    coefficients_ = std::move(theta);
}

std::vector<double> ElasticnetRegression::predict(const std::vector<double>& X,
                                                  std::size_t n_samples, std::size_t n_features) {
    check_predict_arguments(n_samples, n_features, weights_.size());
    return affine_scores(X, n_samples, n_features, coefficients_.data(), coefficients_.back());
}

}  // namespace dorquin
