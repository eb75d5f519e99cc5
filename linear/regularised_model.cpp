/*
 * Stops malformed shapes and sizes with exceptions before a model touches its data, and hands fit
 * the extents as the int values that CBLAS and LAPACKE expect.
 */
#include "linear/regularised_model.h"

#include <stdexcept>

#include "core/feature_matrix.h"

namespace dorquin {

DesignShape check_fit_arguments(const std::vector<double>& X, const std::vector<double>& y,
                                std::size_t n_samples, std::size_t n_features) {
    if (n_samples == 0 || n_features == 0) {
        throw std::invalid_argument("Invalid dimensions for X");
    }
    if (X.size() != n_samples * n_features || y.size() != n_samples) {
        throw std::invalid_argument("Input size does not match dimensions");
    }
    // The bias column makes n_features + 1 columns; that count must fit as well.
    to_lapack_int(n_features + 1, "n_features + 1");
    // The plain cast of n_features cannot truncate, because the larger n_features + 1 has just
    // passed the same narrowing check.
    return {to_lapack_int(n_samples, "n_samples"), static_cast<int>(n_features)};
}

void check_predict_arguments(std::size_t n_samples, std::size_t n_features,
                             std::size_t n_fitted_features) {
    if (n_samples == 0 || n_features == 0) {
        throw std::invalid_argument("Invalid dimensions for X");
    }
    // An unfitted model has 0 weights, and n_features is nonzero here, so it fails this test.
    if (n_features != n_fitted_features) {
        throw std::invalid_argument("Feature dimension does not match the trained model");
    }
}

}  // namespace dorquin
