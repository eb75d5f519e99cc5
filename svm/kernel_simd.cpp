/*
 * Computes row dot products, exponentials and the inner passes of the working-set solver eight
 * doubles at a time with AVX-512 intrinsics. The loops go through blocks of eight and use a lane
 * mask for a final short block, so nothing past the given range is read or written. In the two
 * selection passes each lane keeps its own running best value and index, and a scalar step at the
 * end merges the eight. A process-wide switch, combined with the CPU check, tells callers whether
 * to come here; the numeric functions do not test it themselves, so that question has to be asked
 * first.
 */
#include "svm/kernel_simd.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/cpu_features.h"

// GCC 12's AVX-512 headers set some intrinsics' unused pass-through operand to an undefined
// value, which -W(maybe-)uninitialized reports inside the header (GCC bug 105593).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace dorquin {

namespace {

/// Sum of the 8 lanes: halves, then quarters, then the pair.
DORQUIN_AVX512 inline double lane_sum(__m512d v) {
    // Lane i is added to lane i + 4, then to i + 2, then the last two are added: lanes 1 to 8 give
    // 6, 8, 10, 12, then 16, 20, then 36. The order fixes the rounding, so rows taken singly and
    // rows taken in fours must both end here to agree bit for bit.
    const __m256d half = _mm256_add_pd(_mm512_castpd512_pd256(v), _mm512_extractf64x4_pd(v, 1));
    const __m128d quarter =
        _mm_add_pd(_mm256_castpd256_pd128(half), _mm256_extractf128_pd(half, 1));
    return _mm_cvtsd_f64(_mm_add_sd(quarter, _mm_unpackhi_pd(quarter, quarter)));
}

/// Row r's product with x: 8-lane partial sums over the features, the last chunk masked.
DORQUIN_AVX512 inline __m512d row_products(const double* x, const double* row, std::size_t full,
                                           __mmask8 tail, __m512d sum) {
    for (std::size_t c = 0; c < full; ++c) {
        sum = _mm512_fmadd_pd(_mm512_loadu_pd(x + 8 * c), _mm512_loadu_pd(row + 8 * c), sum);
    }
    // The zeroing mask reads just the p % 8 remaining values and puts 0 in the other lanes, which
    // adds nothing to the sum. Masked-out elements are not accessed, so a row may end exactly at
    // the end of its buffer.
    if (tail) {
        sum = _mm512_fmadd_pd(_mm512_maskz_loadu_pd(tail, x + 8 * full),
                              _mm512_maskz_loadu_pd(tail, row + 8 * full), sum);
    }
    return sum;
}

/// Lanes of the 8 variables from `k`, `mask` selecting those below `end`.
DORQUIN_AVX512 inline __mmask8 lanes_below(std::size_t k, std::size_t end) {
    // Expects k < end, as the loops guarantee: the difference is unsigned and would wrap for a
    // larger k. With k = 8 and end = 11, three lanes remain and (1 << 3) - 1 gives binary 111.
    return end - k >= 8 ? static_cast<__mmask8>(0xff)
                        : static_cast<__mmask8>((1u << (end - k)) - 1u);
}

/// The bytes of the 8 variables from k (zero past `end`), without reading past it.
DORQUIN_AVX512 inline __m128i load_bytes(const void* bytes, std::size_t k, std::size_t end) {
    // `bytes` already points at variable k; k and end serve just to count what is left.
    if (end - k >= 8) {
        return _mm_loadl_epi64(static_cast<const __m128i*>(bytes));
    }
    // Callers rely on the zero padding: a padded flag byte has no bit set, so lanes_with() does
    // not select lanes past `end`.
    alignas(16) unsigned char tail[16] = {};
    std::memcpy(tail, bytes, end - k);
    return _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
}

/// Labels (+1 / -1 bytes) as doubles.
DORQUIN_AVX512 inline __m512d labels_of(__m128i bytes) {
    // The bytes must be sign-extended, because -1 is stored as 0xff and would become 255 with zero
    // extension.
    return _mm512_cvtepi32_pd(_mm256_cvtepi8_epi32(bytes));
}

/// Lanes whose flag byte has `bit` set.
DORQUIN_AVX512 inline __mmask8 lanes_with(__m128i flag_bytes, std::uint8_t bit) {
    // A lane is chosen when its flag byte ANDed with `bit` is non-zero, whatever other bits the
    // byte carries.
    return _mm512_test_epi64_mask(_mm512_cvtepu8_epi64(flag_bytes), _mm512_set1_epi64(bit));
}

/// The indices begin, begin + 1, ..., begin + 7 of the eight lanes.
DORQUIN_AVX512 inline __m512i lane_indices(std::size_t begin) {
    // _mm512_set_epi64 takes the highest lane first, so lane 0 holds `begin`.
    return _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(begin)),
                            _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0));
}

/// The lane with the extreme value (largest when `largest`), the largest index among equal.
DORQUIN_AVX512 inline SimdExtreme reduce_lanes(__m512d values, __m512i indices, bool largest) {
    alignas(64) double v[8];
    alignas(64) std::uint64_t idx[8];
    _mm512_store_pd(v, values);
    _mm512_store_si512(reinterpret_cast<__m512i*>(idx), indices);
    SimdExtreme best{v[0], idx[0]};
    for (int l = 1; l < 8; ++l) {
        const bool better = largest ? v[l] > best.value : v[l] < best.value;
        // The tie rule has to match the passes, which keep the later index within a lane: equal
        // values at indices 4 and 9 return 9. If no lane accepted a candidate, all eight still
        // hold the starting infinity and index -1, which comes out as SIZE_MAX.
        if (better || (v[l] == best.value && idx[l] > best.index)) {
            best = {v[l], idx[l]};
        }
    }
    return best;
}

}  // namespace

namespace {

// Starts on, so the CPU check alone decides until enable_simd_kernels() is called.
std::atomic<bool> simd_enabled{true};

}  // namespace

bool simd_kernels_available() {
    // Relaxed ordering is enough because the flag publishes no other data.
    return cpu_has_avx512() && simd_enabled.load(std::memory_order_relaxed);
}

bool enable_simd_kernels(bool enabled) {
    // exchange() reads and sets in one atomic step, so the returned setting can be passed back
    // later to restore it. Passing true on a CPU without AVX-512 still leaves
    // simd_kernels_available() false.
    return simd_enabled.exchange(enabled);
}

DORQUIN_AVX512 void simd_row_dots(const double* x, const double* X, std::size_t p,
                                  const std::size_t* rows, std::size_t count, double* out) {
    // With p = 11, `full` is 1 and `tail` is binary 111: one whole block covers features 0 to 7
    // and the masked load covers 8 to 10.
    const std::size_t full = p / 8;
    const __mmask8 tail = static_cast<__mmask8>((1u << (p % 8)) - 1u);
    std::size_t k = 0;
    // Four rows at a time share the loads of x.
    for (; k + 4 <= count; k += 4) {
        // Each of the four rows has its own accumulator and goes through the same fused operations
        // as in row_products(), so its result does not depend on whether it lands in a group of
        // four or in the remainder loop.
        __m512d s0 = _mm512_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
        const double* r0 = X + (rows ? rows[k] : k) * p;
        const double* r1 = X + (rows ? rows[k + 1] : k + 1) * p;
        const double* r2 = X + (rows ? rows[k + 2] : k + 2) * p;
        const double* r3 = X + (rows ? rows[k + 3] : k + 3) * p;
        for (std::size_t c = 0; c < full; ++c) {
            const __m512d xv = _mm512_loadu_pd(x + 8 * c);
            s0 = _mm512_fmadd_pd(xv, _mm512_loadu_pd(r0 + 8 * c), s0);
            s1 = _mm512_fmadd_pd(xv, _mm512_loadu_pd(r1 + 8 * c), s1);
            s2 = _mm512_fmadd_pd(xv, _mm512_loadu_pd(r2 + 8 * c), s2);
            s3 = _mm512_fmadd_pd(xv, _mm512_loadu_pd(r3 + 8 * c), s3);
        }
        if (tail) {
            const __m512d xv = _mm512_maskz_loadu_pd(tail, x + 8 * full);
            s0 = _mm512_fmadd_pd(xv, _mm512_maskz_loadu_pd(tail, r0 + 8 * full), s0);
            s1 = _mm512_fmadd_pd(xv, _mm512_maskz_loadu_pd(tail, r1 + 8 * full), s1);
            s2 = _mm512_fmadd_pd(xv, _mm512_maskz_loadu_pd(tail, r2 + 8 * full), s2);
            s3 = _mm512_fmadd_pd(xv, _mm512_maskz_loadu_pd(tail, r3 + 8 * full), s3);
        }
        out[k] = lane_sum(s0);
        out[k + 1] = lane_sum(s1);
        out[k + 2] = lane_sum(s2);
        out[k + 3] = lane_sum(s3);
    }
    // Takes the up to three rows left over, such as rows 8 and 9 when count is 10.
    for (; k < count; ++k) {
        out[k] = lane_sum(
            row_products(x, X + (rows ? rows[k] : k) * p, full, tail, _mm512_setzero_pd()));
    }
}

DORQUIN_AVX512 void simd_exp(double* v, std::size_t n) {
    // exp(x) = 2^m exp(r) with m = round(x / ln 2) and |r| <= ln(2) / 2, r computed in two
    // parts (Cody and Waite); exp(r) by its Taylor series to r^13, whose truncation error is
    // below 1e-17 on that interval.
    const __m512d lo = _mm512_set1_pd(-700.0), hi = _mm512_set1_pd(709.0);
    const __m512d log2e = _mm512_set1_pd(1.4426950408889634);
    const __m512d ln2_hi = _mm512_set1_pd(6.93147180369123816490e-01);
    const __m512d ln2_lo = _mm512_set1_pd(1.90821492927058770002e-10);
    static const double inverse_factorials[14] = {1.0,
                                                  1.0,
                                                  1.0 / 2,
                                                  1.0 / 6,
                                                  1.0 / 24,
                                                  1.0 / 120,
                                                  1.0 / 720,
                                                  1.0 / 5040,
                                                  1.0 / 40320,
                                                  1.0 / 362880,
                                                  1.0 / 3628800,
                                                  1.0 / 39916800,
                                                  1.0 / 479001600,
                                                  1.0 / 6227020800};
    std::size_t k = 0;
    for (; k < n; k += 8) {
        const __mmask8 mask =
            n - k >= 8 ? static_cast<__mmask8>(0xff) : static_cast<__mmask8>((1u << (n - k)) - 1u);
        __m512d x = _mm512_maskz_loadu_pd(mask, v + k);
        // Clamping keeps the result a finite normal double: exp(709) is about 8.2e307 and
        // exp(-700) about 1e-304. Arguments above 709 therefore give exp(709) and not infinity.
        x = _mm512_min_pd(_mm512_max_pd(x, lo), hi);
        // For x = 1, m = round(1.4427) = 1 and r = 1 - 0.6931 = 0.3069; the series gives exp(r) =
        // 1.3591, and scaling by 2^1 gives 2.7183.
        const __m512d m = _mm512_roundscale_pd(_mm512_mul_pd(x, log2e), _MM_FROUND_TO_NEAREST_INT);
        __m512d r = _mm512_fnmadd_pd(m, ln2_hi, x);
        r = _mm512_fnmadd_pd(m, ln2_lo, r);
        __m512d poly = _mm512_set1_pd(inverse_factorials[13]);
        // Horner's scheme from the highest power down, ending with the constant term 1.
        for (int d = 12; d >= 0; --d) {
            poly = _mm512_fmadd_pd(poly, r, _mm512_set1_pd(inverse_factorials[d]));
        }
        // scalef applies 2^m directly, and the mask leaves the values after v[n - 1] untouched.
        _mm512_mask_storeu_pd(v + k, mask, _mm512_scalef_pd(poly, m));
    }
}

DORQUIN_AVX512 SimdExtreme simd_max_violation(const signed char* y, const double* G,
                                              const std::uint8_t* flags, std::uint8_t up_bit,
                                              std::size_t begin, std::size_t end) {
    const __m512d minus_inf = _mm512_set1_pd(-__builtin_inf());
    __m512d best = minus_inf;
    __m512i best_index = _mm512_set1_epi64(-1);  // SIZE_MAX
    __m512i index = lane_indices(begin);
    const __m512i step = _mm512_set1_epi64(8);
    for (std::size_t k = begin; k < end; k += 8) {
        const __mmask8 in_range = lanes_below(k, end);
        // Lanes past `end` have zero flag bytes, so `up` keeps them out of the comparison even
        // though G is loaded as 0 there.
        const __mmask8 up = lanes_with(load_bytes(flags + k, k, end), up_bit);
        // -y G, exactly what the portable loop computes (a sign flip).
        const __m512d v =
            _mm512_mul_pd(_mm512_sub_pd(_mm512_setzero_pd(), labels_of(load_bytes(y + k, k, end))),
                          _mm512_maskz_loadu_pd(in_range, G + k));
        // Larger or equal: a lane keeps its last (largest) index among equal values.
        const __mmask8 better = _mm512_mask_cmp_pd_mask(up, v, best, _CMP_GE_OQ);
        // Value and index must move under the same mask, or a lane's index would no longer belong
        // to its value. The ordered comparison is false for NaN, so a NaN does not replace the
        // best.
        best = _mm512_mask_mov_pd(best, better, v);
        best_index = _mm512_mask_mov_epi64(best_index, better, index);
        index = _mm512_add_epi64(index, step);
    }
    return reduce_lanes(best, best_index, true);
}

DORQUIN_AVX512 void simd_second_order_pass(const signed char* y, const double* G, const double* QD,
                                           const std::uint8_t* flags, std::uint8_t low_bit,
                                           const float* Q_i, double gmax, double QD_i, double y_i,
                                           double min_quad, std::size_t begin, std::size_t end,
                                           double* gmax2, SimdExtreme* best_out) {
    const __m512d zero = _mm512_setzero_pd();
    const __m512d gmax_v = _mm512_set1_pd(gmax), QD_i_v = _mm512_set1_pd(QD_i);
    const __m512d two_y_i = _mm512_set1_pd(2.0 * y_i), min_quad_v = _mm512_set1_pd(min_quad);
    __m512d top = _mm512_set1_pd(-__builtin_inf());
    __m512d best = _mm512_set1_pd(__builtin_inf());
    __m512i best_index = _mm512_set1_epi64(-1);
    __m512i index = lane_indices(begin);
    const __m512i step = _mm512_set1_epi64(8);
    for (std::size_t k = begin; k < end; k += 8) {
        const __mmask8 in_range = lanes_below(k, end);
        const __mmask8 low = lanes_with(load_bytes(flags + k, k, end), low_bit);
        const __m512d labels = labels_of(load_bytes(y + k, k, end));
        const __m512d v =
            _mm512_mul_pd(_mm512_sub_pd(zero, labels), _mm512_maskz_loadu_pd(in_range, G + k));
        // This maximum covers every variable with low_bit, including those that fail the b > 0
        // test below. It is finally merged with the value the caller passed in *gmax2, whereas
        // *best_out is simply overwritten.
        top = _mm512_mask_max_pd(top, low, top, _mm512_sub_pd(zero, v));
        const __m512d b = _mm512_sub_pd(gmax_v, v);
        const __mmask8 candidates = _mm512_mask_cmp_pd_mask(low, b, zero, _CMP_GT_OQ);
        // A block without candidates skips the kernel column load and the division.
        if (candidates) {
            const __m512d q = _mm512_cvtps_pd(_mm256_maskz_loadu_ps(in_range, Q_i + k));
            // QD_i + QD_k - ((2 y_i) y_k) Q_ik, rounded as the portable loop rounds it.
            __m512d a =
                _mm512_sub_pd(_mm512_add_pd(QD_i_v, _mm512_maskz_loadu_pd(in_range, QD + k)),
                              _mm512_mul_pd(_mm512_mul_pd(two_y_i, labels), q));
            // Replaces zero or negative curvature, so a positive min_quad keeps the quotient
            // finite and negative. With y_i = y_k = 1, G_k = 0.5, gmax = 1, both diagonals 1 and
            // Q_ik = 0.5: b = 1.5, a = 1 + 1 - 2 * 0.5 = 1, and the change is -2.25.
            a = _mm512_mask_mov_pd(a, _mm512_cmp_pd_mask(a, zero, _CMP_LE_OQ), min_quad_v);
            const __m512d change = _mm512_div_pd(_mm512_sub_pd(zero, _mm512_mul_pd(b, b)), a);
            // The most negative change wins, and "less or equal" lets a later index replace an
            // equal earlier one.
            const __mmask8 better = _mm512_mask_cmp_pd_mask(candidates, change, best, _CMP_LE_OQ);
            best = _mm512_mask_mov_pd(best, better, change);
            best_index = _mm512_mask_mov_epi64(best_index, better, index);
        }
        // Must advance for skipped blocks too, since the lane indices are counted up from `begin`
        // and not derived from k.
        index = _mm512_add_epi64(index, step);
    }
    *gmax2 = std::max(*gmax2, _mm512_reduce_max_pd(top));
    *best_out = reduce_lanes(best, best_index, false);
}

DORQUIN_AVX512 void simd_gradient_update(double* G, const float* Q_i, const float* Q_j, double d_i,
                                         double d_j, std::size_t begin, std::size_t end) {
    const __m512d di = _mm512_set1_pd(d_i), dj = _mm512_set1_pd(d_j);
    // Each G[k] depends on the entries at k alone, so a range may be split over several calls
    // without changing the result.
    for (std::size_t k = begin; k < end; k += 8) {
        const __mmask8 mask = lanes_below(k, end);
        // The float column entries are widened before multiplying, so the products and sums are
        // formed in double precision.
        const __m512d qi = _mm512_cvtps_pd(_mm256_maskz_loadu_ps(mask, Q_i + k));
        const __m512d qj = _mm512_cvtps_pd(_mm256_maskz_loadu_ps(mask, Q_j + k));
        // G + (Q_i d_i + Q_j d_j) with separate roundings, as the portable loop.
        const __m512d step = _mm512_add_pd(_mm512_mul_pd(qi, di), _mm512_mul_pd(qj, dj));
        _mm512_mask_storeu_pd(G + k, mask, _mm512_add_pd(_mm512_maskz_loadu_pd(mask, G + k), step));
    }
}

}  // namespace dorquin
