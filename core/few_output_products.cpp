#include "core/few_output_products.h"

#include <immintrin.h>

#include <array>
#include <utility>

#include "core/cpu_features.h"

namespace dorquin {

namespace {

/// M accumulators of eight lanes per row: the row is loaded once per eight features and each
/// weight vector's eight values come from L1.
template <std::size_t M>
DORQUIN_AVX512 void rows_times_weights(const double* R, std::size_t count, std::size_t p,
                                       const double* A, const double* a, double* Z) {
    const std::size_t full = p / 8 * 8;
    const __mmask8 tail = static_cast<__mmask8>((1u << (p - full)) - 1u);
    for (std::size_t r = 0; r < count; ++r) {
        const double* x = R + r * p;
        __m512d acc[M];
        for (std::size_t j = 0; j < M; ++j) {
            acc[j] = _mm512_setzero_pd();
        }
        for (std::size_t f = 0; f < full; f += 8) {
            const __m512d xv = _mm512_loadu_pd(x + f);
            for (std::size_t j = 0; j < M; ++j) {
                acc[j] = _mm512_fmadd_pd(xv, _mm512_loadu_pd(A + j * p + f), acc[j]);
            }
        }
        if (tail != 0) {
            const __m512d xv = _mm512_maskz_loadu_pd(tail, x + full);
            for (std::size_t j = 0; j < M; ++j) {
                acc[j] = _mm512_fmadd_pd(xv, _mm512_maskz_loadu_pd(tail, A + j * p + full), acc[j]);
            }
        }
        for (std::size_t j = 0; j < M; ++j) {
            Z[r * M + j] = (a != nullptr ? a[j] : 0.0) + _mm512_reduce_add_pd(acc[j]);
        }
    }
}

using Kernel = void (*)(const double*, std::size_t, std::size_t, const double*, const double*,
                        double*);

template <std::size_t... M>
constexpr auto kernel_table(std::index_sequence<M...>) {
    return std::array<Kernel, sizeof...(M)>{&rows_times_weights<M + 1>...};
}

// kKernels[m - 1] serves m outputs: the count is a template argument so the accumulators stay
// in registers.
constexpr auto kKernels = kernel_table(std::make_index_sequence<kMaxFewOutputs>{});

}  // namespace

bool few_output_products_available(std::size_t m) {
    return m >= 1 && m <= kMaxFewOutputs && cpu_has_avx512();
}

void few_output_products(const double* R, std::size_t count, std::size_t p, const double* A,
                         const double* a, std::size_t m, double* Z) {
    kKernels[m - 1](R, count, p, A, a, Z);
}

}  // namespace dorquin
