#include "core/checks.h"

#include <limits>
#include <string>

namespace dorquin {

namespace {

std::string shape_text(std::size_t n_samples, std::size_t n_features) {
    return std::to_string(n_samples) + " * " + std::to_string(n_features);
}

/// n_samples * n_features, refused when it wraps: 2^63 x 2 would otherwise pass as 0 values.
std::size_t value_count(const char* operation, std::size_t n_samples, std::size_t n_features) {
    if (n_features != 0 && n_samples > std::numeric_limits<std::size_t>::max() / n_features) {
        throw std::invalid_argument(std::string(operation) +
                                    ": n_samples * n_features overflows (" +
                                    shape_text(n_samples, n_features) + ")");
    }
    return n_samples * n_features;
}

}  // namespace

void check_fitted(bool fitted, const char* operation, const char* reason) {
    if (!fitted) {
        throw NotFittedError(std::string(operation) + ": " + reason);
    }
}

void check_matrix_size(const char* operation, std::size_t size, std::size_t n_samples,
                       std::size_t n_features) {
    if (size != value_count(operation, n_samples, n_features)) {
        throw std::invalid_argument(
            std::string(operation) + ": X holds " + std::to_string(size) +
            " values, expected n_samples * n_features = " + shape_text(n_samples, n_features));
    }
}

void check_matrix_covers(const char* operation, std::size_t size, std::size_t n_samples,
                         std::size_t n_features) {
    if (size < value_count(operation, n_samples, n_features)) {
        throw std::invalid_argument(
            std::string(operation) + ": X holds " + std::to_string(size) +
            " values, fewer than n_samples * n_features = " + shape_text(n_samples, n_features));
    }
}

void check_target_size(const char* operation, std::size_t size, std::size_t n_samples) {
    if (size < n_samples) {
        throw std::invalid_argument(std::string(operation) + ": y has " + std::to_string(size) +
                                    " values but X has " + std::to_string(n_samples) + " rows");
    }
}

void check_feature_count(const char* operation, std::size_t n_features, std::size_t n_fitted,
                         const char* fitted_by) {
    if (n_features != n_fitted) {
        throw std::invalid_argument(std::string(operation) + ": X has " +
                                    std::to_string(n_features) + " features, but " + fitted_by +
                                    " was fitted with " + std::to_string(n_fitted));
    }
}

}  // namespace dorquin
