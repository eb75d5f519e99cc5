#pragma once

#include <cstddef>

#include "core/vector_ops.h"

namespace dorquin {

/// Squared distances from `count` consecutive samples of a column-major feature matrix to
/// `n_points` points stored feature-major.
///
/// X: n_samples x n_features, column-major; the samples are first, first + 1, ...,
/// first + count - 1. points: coordinate f of point j at points[j + f * point_stride] (for the
/// centres of KMeans point_stride = k; a single sample w of X is points = X + w with
/// point_stride = n_samples). out: n_points x count, out[j * count + r] for sample first + r.
///
/// Each value is accumulated feature by feature in increasing f, starting from 0, exactly as a
/// per-sample loop would; the loops run along the samples so that they vectorise.
inline void squared_distances_to_points(const double* X, std::size_t n_samples,
                                        std::size_t n_features, std::size_t first,
                                        std::size_t count, const double* points,
                                        std::size_t n_points, std::size_t point_stride,
                                        double* out) {
    for (std::size_t k = 0; k < n_points * count; ++k) {
        out[k] = 0.0;
    }
    for (std::size_t f = 0; f < n_features; ++f) {
        const double* __restrict column = X + first + f * n_samples;
        for (std::size_t j = 0; j < n_points; ++j) {
            const double centre = points[j + f * point_stride];
            double* __restrict row = out + j * count;
            for (std::size_t r = 0; r < count; ++r) {
                const double d = column[r] - centre;
                row[r] += d * d;
            }
        }
    }
}

}  // namespace dorquin
