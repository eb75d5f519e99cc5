/*
 * Gates and forwards products for few outputs: callers ask few_output_products_available() first,
 * since few_output_products() hands m to the picked kernel without checking it against
 * kMaxFewOutputs.
 */
#include "core/engine/few_output_products.h"

#include <array>
#include <utility>

#define DORQUIN_SIMD_BODY "core/engine/few_output_products_kernels.inc"
#include "core/simd/for_each_level.h"

namespace dorquin {

bool few_output_products_available(std::size_t m) {
    return m >= 1 && m <= kMaxFewOutputs && simd::fuses_multiply_add(simd::active_level());
}

void few_output_products(const double* R, std::size_t count, std::size_t p, const double* A,
                         const double* a, std::size_t m, double* Z) {
    DORQUIN_SIMD_PICK(few_output_products)(R, count, p, A, a, m, Z);
}

}  // namespace dorquin
