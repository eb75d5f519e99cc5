#include "core/vector_exp.h"

#include <immintrin.h>

#include <cmath>

#include "core/cpu_features.h"

namespace dorquin {

namespace {

/// exp of eight values: x = n ln 2 + r with |r| <= ln 2 / 2 (ln 2 in two parts, so n ln 2 is
/// exact), e^r by its Taylor series to r^13 (truncation below 1e-17), then scaled by 2^n, which
/// also gives the overflow to infinity and the gradual underflow to zero.
DORQUIN_AVX512 inline __m512d exp8(__m512d x) {
    // Outside these e^x is +inf or 0 anyway; max(lo, x) and min(hi, .) keep a NaN.
    x = _mm512_min_pd(_mm512_set1_pd(710.0), _mm512_max_pd(_mm512_set1_pd(-746.0), x));
    const __m512d n = _mm512_roundscale_pd(_mm512_mul_pd(x, _mm512_set1_pd(1.4426950408889634)),
                                           _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512d r = _mm512_fnmadd_pd(n, _mm512_set1_pd(6.93147180369123816490e-01), x);
    r = _mm512_fnmadd_pd(n, _mm512_set1_pd(1.90821492927058770002e-10), r);
    // 1/13!, 1/12!, ..., 1/2!, 1/1!, 1/0!
    constexpr double kCoefficients[] = {1.0 / 6227020800.0,
                                        1.0 / 479001600.0,
                                        1.0 / 39916800.0,
                                        1.0 / 3628800.0,
                                        1.0 / 362880.0,
                                        1.0 / 40320.0,
                                        1.0 / 5040.0,
                                        1.0 / 720.0,
                                        1.0 / 120.0,
                                        1.0 / 24.0,
                                        1.0 / 6.0,
                                        0.5,
                                        1.0,
                                        1.0};
    __m512d p = _mm512_set1_pd(kCoefficients[0]);
    for (std::size_t i = 1; i < sizeof(kCoefficients) / sizeof(double); ++i) {
        p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(kCoefficients[i]));
    }
    return _mm512_scalef_pd(p, n);
}

}  // namespace

DORQUIN_AVX512 void exp_values_avx512(const double* x, std::size_t n, double* out) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm512_storeu_pd(out + i, exp8(_mm512_loadu_pd(x + i)));
    }
    if (i < n) {
        const __mmask8 tail = static_cast<__mmask8>((1u << (n - i)) - 1u);
        _mm512_mask_storeu_pd(out + i, tail, exp8(_mm512_maskz_loadu_pd(tail, x + i)));
    }
}

void exp_values(const double* x, std::size_t n, double* out) {
    if (cpu_has_avx512()) {
        exp_values_avx512(x, n, out);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = std::exp(x[i]);
    }
}

}  // namespace dorquin
