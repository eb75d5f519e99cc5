#pragma once

#include <cstddef>

namespace dorquin {

/// Proximal map of threshold * |v|: v - threshold above threshold, v + threshold below
/// -threshold, and 0 in between. Both boundary values give exactly 0.
inline double soft_threshold(double value, double threshold) {
    if (value > threshold) {
        return value - threshold;
    }
    if (value < -threshold) {
        return value + threshold;
    }
    return 0.0;
}

/// Proximal map of the L1 term on theta (n_features weights, then the bias at index
/// n_features): writes n_features + 1 values to `out`. Every weight is soft-thresholded; the bias
/// only when `penalize_bias`, otherwise it is copied unchanged. `in` and `out` may alias.
inline void shrink_coefficients(const double* in, double* out, std::size_t n_features,
                                double threshold, bool penalize_bias) {
    for (std::size_t j = 0; j < n_features; ++j) {
        out[j] = soft_threshold(in[j], threshold);
    }
    out[n_features] = penalize_bias ? soft_threshold(in[n_features], threshold) : in[n_features];
}

}  // namespace dorquin
