#pragma once

#include <cstddef>

namespace dorquin {

/// Sign of ||x - a||^2 - ||x - b||^2 in exact arithmetic on the given doubles: -1 when a is
/// nearer to x, 1 when b is, 0 when both are at exactly the same distance. `da` and `db` are the
/// rounded sums of squares (exact_squared_distance) of the two pairs: when they differ by more
/// than their rounding can explain they decide; otherwise the difference is summed without
/// rounding (a floating-point expansion, as in Shewchuk's robust predicates). Assumes no
/// product underflows to subnormal numbers. All rows hold n_features values.
int compare_distances(const double* x, const double* a, double da, const double* b, double db,
                      std::size_t n_features);

}  // namespace dorquin
