#pragma once

#include <cstddef>

namespace dorquin {

/// The elastic net in the summed scaling every solver of this family works in:
///   P(b) = 1/2 ||y' - X' b||^2 + l1 ||b||_1 + 1/2 l2 ||b||^2
/// with X', y' the centred data with rows scaled by the square roots of the sample weights.
/// scikit-learn's ElasticNet(alpha, l1_ratio) with weights summing to W is l1 = alpha * l1_ratio
/// * W, l2 = alpha * (1 - l1_ratio) * W, its objective P / W.
struct ElasticNetPenalty {
    double l1 = 0.0;        ///< >= 0
    double l2 = 0.0;        ///< >= 0
    bool positive = false;  ///< coefficients constrained to >= 0
};

/// Duality gap of the elastic net at b and the dual norm that goes with it.
struct DualityGap {
    double gap = 0.0;
    double dual_norm = 0.0;  ///< ||X'^T r - l2 b||_inf (its largest entry with `positive`)
};

/// The gap at b as scikit-learn's coordinate descent measures it, from the residual
/// r = y' - X' b summarised by ||r||^2, r . y' and X'^T r:
/// - l1 > 0: the dual point r scaled into ||X'^T v - l2 b||_inf <= l1 (formulation A);
/// - l1 = 0 < l2: the unconstrained dual of the ridge problem (formulation B);
/// - l1 = l2 = 0: ||X'^T r||^2, the first-order condition of least squares.
/// `correlation` holds X'^T r on entry (n_features values) and X'^T r - l2 b on return, which
/// the screening rule reuses.
DualityGap elastic_net_gap(const double* coef, std::size_t n_features,
                           const ElasticNetPenalty& penalty, double residual_norm2,
                           double residual_dot_y, double* correlation);

}  // namespace dorquin
