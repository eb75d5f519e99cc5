/*
 * Builds the exponential kernel for each vector level and forwards calls to the active one.
 */
#include "core/vector_exp.h"

#define DORQUIN_SIMD_BODY "core/vector_exp_kernels.inc"
#include "core/simd/for_each_level.h"

namespace dorquin {

void exp_values(const double* x, std::size_t n, double* out) {
    DORQUIN_SIMD_PICK(exp_values)(x, n, out);
}

}  // namespace dorquin
