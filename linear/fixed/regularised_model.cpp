/*
 * Validates training input, then keeps and applies the coefficients of a fitted linear model. A
 * subclass's fit can train on the matrix from augmentWithBias, then hands theta to
 * store_coefficients, which sets the weights and bias that predict reads.
 */
#include "linear/fixed/regularised_model.h"

#include <stdexcept>

#include "core/checks.h"
#include "core/feature_matrix.h"
#include "core/fixed/linear_algebra.h"
#include "linear/fixed/bias_augmentation.h"

namespace dorquin {

DesignShape check_fit_arguments(const std::vector<double>& X, const std::vector<double>& y,
                                std::size_t n_samples, std::size_t n_features) {
    if (n_samples == 0 || n_features == 0) {
        throw std::invalid_argument("Invalid dimensions for X");
    }
    // With n_samples = 3 and n_features = 2, X must hold 6 values and y 3.
    if (X.size() != checked_product("fit", "n_samples * n_features", {n_samples, n_features}) ||
        y.size() != n_samples) {
        throw std::invalid_argument("Input size does not match dimensions");
    }
    // The bias column makes n_features + 1 columns; that count must fit as well.
    to_lapack_int(n_features + 1, "n_features + 1");
    // n_features + 1 has already passed to_lapack_int, so the smaller n_features fits an int and a
    // plain cast is enough.
    return {to_lapack_int(n_samples, "n_samples"), static_cast<int>(n_features)};
}

std::vector<double> RegularisedRegression::predict(const std::vector<double>& X,
                                                   std::size_t n_samples, std::size_t n_features) {
    if (n_samples == 0 || n_features == 0) {
        throw std::invalid_argument("Invalid dimensions for X");
    }
    // Zero features were refused above, so an unfitted model, whose weights_ is empty, always
    // fails here.
    if (n_features != weights_.size()) {
        throw std::invalid_argument("Feature dimension does not match the trained model");
    }
    return affine_scores(X, n_samples, n_features, weights_.data(), bias_);
}

std::vector<double> RegularisedRegression::augmentWithBias(const double* X, int n_samples,
                                                           int n_features) {
    return bias_column_appended(X, static_cast<std::size_t>(n_samples),
                                static_cast<std::size_t>(n_features));
}

void RegularisedRegression::store_coefficients(const std::vector<double>& theta) {
    // theta must not be empty; (0.5, -2, 3) becomes weights (0.5, -2) and bias 3.
    weights_.assign(theta.begin(), theta.end() - 1);
    bias_ = theta.back();
}

}  // namespace dorquin
