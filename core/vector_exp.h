#pragma once

#include <cstddef>

// The exponential of many values at once, for passes that take one per output (softmax rows):
// one at a time, the library call costs more than the products that make the scores.

namespace dorquin {

/// out[i] = exp(x[i]) for n values (out may be x), within two units in the last place of
/// std::exp (NaN stays NaN, exp(-inf) = 0, overflow gives +inf). By the vector unit where the
/// CPU has AVX-512, else std::exp itself.
void exp_values(const double* x, std::size_t n, double* out);

/// The vector path of exp_values(), for tests; only where cpu_has_avx512().
void exp_values_avx512(const double* x, std::size_t n, double* out);

}  // namespace dorquin
