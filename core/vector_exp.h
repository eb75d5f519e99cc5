#pragma once

#include <cstddef>

// The exponential of many values at once, for passes that take one per output (softmax rows,
// rbf kernel values): one at a time, the library call costs more than the products that make
// the scores.

namespace dorquin {

/// out[i] = exp(x[i]) for n values (out may be x), within two units in the last place of
/// std::exp on levels with FMA and three on the portable one (NaN stays NaN, exp(-inf) = 0,
/// overflow gives +inf, gradual underflow), on the active vector level.
void exp_values(const double* x, std::size_t n, double* out);

}  // namespace dorquin
