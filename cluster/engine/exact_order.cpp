#include "cluster/engine/exact_order.h"

#include <cfloat>
#include <cmath>
#include <vector>

namespace dorquin {

namespace {

/// a + b = sum + error exactly (Knuth's TwoSum).
inline void two_sum(double a, double b, double& sum, double& error) {
    sum = a + b;
    const double b_virtual = sum - a;
    const double a_virtual = sum - b_virtual;
    error = (a - a_virtual) + (b - b_virtual);
}

/// Adds `value` to a nonoverlapping expansion (components by increasing magnitude), exactly,
/// dropping zero components (Shewchuk's GROW-EXPANSION with zero elimination).
void grow_expansion(std::vector<double>& expansion, double value) {
    std::size_t kept = 0;
    double q = value;
    for (const double component : expansion) {
        double sum = 0.0, error = 0.0;
        two_sum(q, component, sum, error);
        q = sum;
        if (error != 0.0) {
            expansion[kept++] = error;
        }
    }
    expansion.resize(kept);
    if (q != 0.0) {
        expansion.push_back(q);
    }
}

/// Adds sign * (x - c)^2 to the expansion exactly: x - c = hi + lo without rounding, and each
/// of hi^2, 2 hi lo and lo^2 is a product split into two doubles by a fused multiply-add.
void add_square_of_difference(std::vector<double>& expansion, double x, double c, double sign) {
    double hi = 0.0, lo = 0.0;
    two_sum(x, -c, hi, lo);
    const double factors[3][2] = {{hi, hi}, {2.0 * hi, lo}, {lo, lo}};
    for (const auto& factor : factors) {
        const double product = factor[0] * factor[1];
        const double error = std::fma(factor[0], factor[1], -product);
        grow_expansion(expansion, sign * error);
        grow_expansion(expansion, sign * product);
    }
}

}  // namespace

int compare_distances(const double* x, const double* a, double da, const double* b, double db,
                      std::size_t n_features) {
    // A rounded sum of n squares is within (n + 2) units of rounding of the exact one.
    const double slack = 2.0 * static_cast<double>(n_features + 4) * DBL_EPSILON *
                         (std::fabs(da) > std::fabs(db) ? std::fabs(da) : std::fabs(db));
    if (da < db - slack) {
        return -1;
    }
    if (db < da - slack) {
        return 1;
    }
    std::vector<double> expansion;
    for (std::size_t f = 0; f < n_features; ++f) {
        add_square_of_difference(expansion, x[f], a[f], 1.0);
        add_square_of_difference(expansion, x[f], b[f], -1.0);
    }
    // The largest component carries the sign of a nonoverlapping expansion.
    if (expansion.empty()) {
        return 0;
    }
    return expansion.back() < 0.0 ? -1 : 1;
}

}  // namespace dorquin
