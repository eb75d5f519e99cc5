#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "core/checks.h"

namespace dorquin {

/// Logistic function 1 / (exp(-s) + 1), by this direct formula: no clipping and no branch on
/// the sign of s, so every caller gets the same bits for the same score.
inline double sigmoid(double score) {
    return 1.0 / (std::exp(-score) + 1.0);
}

/// 1 / (1 + exp(-z)) without overflow, from e = exp(-|z|), which callers often need anyway.
inline double sigmoid_from(double z, double e) {
    return z >= 0.0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
}

/// 1 / (1 + exp(-z)) without overflow for any z.
inline double stable_sigmoid(double z) {
    return sigmoid_from(z, std::exp(-std::fabs(z)));
}

/// Two-class probability rows from decision scores: n x 2, row-major, [1 - p, p] per score
/// with p = sigmoid(score).
inline std::vector<double> probability_rows(const std::vector<double>& scores) {
    std::vector<double> rows(
        checked_buffer_size("probability_rows", "2 * n_samples", {2, scores.size()}));
    for (std::size_t i = 0; i < scores.size(); ++i) {
        const double p = sigmoid(scores[i]);
        rows[2 * i] = 1.0 - p;
        rows[2 * i + 1] = p;
    }
    return rows;
}

}  // namespace dorquin
