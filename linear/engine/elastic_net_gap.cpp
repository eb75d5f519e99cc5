/*
 * Measures how far coefficients are from optimal using only residual summaries, without reading
 * the design matrix. Without an l1 penalty the gap has a closed form; otherwise the residual is
 * scaled into a feasible dual point and the primal and dual values are subtracted.
 */
#include "linear/engine/elastic_net_gap.h"

#include <algorithm>
#include <cmath>

namespace dorquin {

DualityGap elastic_net_gap(const double* coef, std::size_t n_features,
                           const ElasticNetPenalty& penalty, double residual_norm2,
                           double residual_dot_y, double* correlation) {
    const double l1 = penalty.l1, l2 = penalty.l2;
    double coef_norm2 = 0.0, coef_norm1 = 0.0;
    for (std::size_t j = 0; j < n_features; ++j) {
        coef_norm2 += coef[j] * coef[j];
        coef_norm1 += std::abs(coef[j]);
    }
    DualityGap result;
    if (l1 == 0.0) {
        double correlation_norm2 = 0.0;
        for (std::size_t j = 0; j < n_features; ++j) {
            correlation_norm2 += correlation[j] * correlation[j];
        }
        result.dual_norm = correlation_norm2;
        // The ridge form divides by l2, so l2 = 0 needs its own case.
        result.gap = l2 == 0.0 ? correlation_norm2
                               : residual_norm2 + 0.5 * l2 * coef_norm2 - residual_dot_y +
                                     correlation_norm2 / (2.0 * l2);
        return result;
    }
    // Starting from minus infinity lets `positive` report a negative maximum when every entry is
    // negative.
    double dual_norm = n_features > 0 ? -HUGE_VAL : 0.0;
    for (std::size_t j = 0; j < n_features; ++j) {
        correlation[j] -= l2 * coef[j];
        dual_norm =
            std::max(dual_norm, penalty.positive ? correlation[j] : std::abs(correlation[j]));
    }
    const double quadratic = residual_norm2 + l2 * coef_norm2;
    const double primal = 0.5 * quadratic + l1 * coef_norm1;
    // With l1 = 1, a dual norm of 4 shrinks the residual by 0.25; a norm of at most l1 is already
    // feasible and keeps scale 1, which also avoids dividing by zero.
    const double scale = dual_norm > l1 ? l1 / dual_norm : 1.0;
    const double dual = -0.5 * scale * scale * quadratic + scale * residual_dot_y;
    result.gap = primal - dual;
    result.dual_norm = dual_norm;
    return result;
}

}  // namespace dorquin
