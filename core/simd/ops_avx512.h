// Vector operations for AVX-512 (F and VL): eight doubles a vector, masks in mask registers.
// Included by core/simd/for_each_level.h only, inside the level's namespace and target.

using Vec = __m512d;
using Mask = __mmask8;
using GatherIndex = __m512i;

constexpr std::size_t kLanes = 8;
constexpr std::size_t kRegisters = 32;

inline Vec zero() {
    return _mm512_setzero_pd();
}
inline Vec set1(double value) {
    return _mm512_set1_pd(value);
}
inline Vec iota() {
    return _mm512_set_pd(7, 6, 5, 4, 3, 2, 1, 0);
}

inline Mask lanes_below(std::size_t n) {
    return n >= kLanes ? static_cast<Mask>(0xff) : static_cast<Mask>((1u << n) - 1u);
}

inline Vec load(const double* p) {
    return _mm512_loadu_pd(p);
}
inline void store(double* p, Vec v) {
    _mm512_storeu_pd(p, v);
}
inline Vec load_first(const double* p, std::size_t n) {
    return _mm512_maskz_loadu_pd(lanes_below(n), p);
}
inline void store_first(double* p, std::size_t n, Vec v) {
    _mm512_mask_storeu_pd(p, lanes_below(n), v);
}
inline Vec load_floats(const float* p) {
    return _mm512_cvtps_pd(_mm256_loadu_ps(p));
}
inline Vec load_first_floats(const float* p, std::size_t n) {
    return _mm512_cvtps_pd(_mm256_maskz_loadu_ps(lanes_below(n), p));
}
/// kLanes signed bytes as doubles.
inline Vec load_int8(const signed char* p) {
    return _mm512_cvtepi32_pd(
        _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
/// Lanes whose byte among kLanes bytes has one of `bits` set.
inline Mask bytes_with(const std::uint8_t* p, std::uint8_t bits) {
    return _mm512_test_epi64_mask(
        _mm512_cvtepu8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))),
        _mm512_set1_epi64(bits));
}

inline GatherIndex strided_index(std::size_t stride) {
    const auto s = static_cast<long long>(stride);
    return _mm512_set_epi64(7 * s, 6 * s, 5 * s, 4 * s, 3 * s, 2 * s, s, 0);
}
inline Vec gather(const double* base, GatherIndex index) {
    return _mm512_i64gather_pd(index, base, 8);
}

inline Vec muladd(Vec a, Vec b, Vec c) {
    return _mm512_fmadd_pd(a, b, c);
}
inline Vec min(Vec a, Vec b) {
    return _mm512_min_pd(a, b);
}
inline Vec max(Vec a, Vec b) {
    return _mm512_max_pd(a, b);
}

/// 2^n for integral n in [-1022, 1023], from n + 1.5 * 2^52 + 1023 (see pow2_integral()).
inline Vec exponent_bits(Vec biased) {
    return _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_castpd_si512(biased), 52));
}
/// To the nearest integer, ties to even.
inline Vec round_to_integer(Vec x) {
    return _mm512_roundscale_pd(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}
/// p 2^n for integral n, rounded once.
inline Vec scale_by_power_of_two(Vec p, Vec n) {
    return _mm512_scalef_pd(p, n);
}

inline Mask lt(Vec a, Vec b) {
    return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ);
}
inline Mask le(Vec a, Vec b) {
    return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ);
}
inline Mask gt(Vec a, Vec b) {
    return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ);
}
inline Mask ge(Vec a, Vec b) {
    return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ);
}
inline Mask eq(Vec a, Vec b) {
    return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ);
}
inline Mask is_nan(Vec a) {
    return _mm512_cmp_pd_mask(a, a, _CMP_UNORD_Q);
}
inline Mask mask_and(Mask a, Mask b) {
    return a & b;
}
inline Mask mask_or(Mask a, Mask b) {
    return a | b;
}
inline Mask mask_and_not(Mask a, Mask b) {
    return a & static_cast<Mask>(~b);
}
inline unsigned mask_bits(Mask m) {
    return m;
}
inline Vec select(Mask m, Vec a, Vec b) {
    return _mm512_mask_blend_pd(m, b, a);
}

// Reductions halve the vector until one lane is left: ((v0 + v4) + (v2 + v6)) + ((v1 + v5) +
// (v3 + v7)) for a sum, the same tree on every level for the lanes it has.
inline __m256d fold_half(Vec v) {
    return _mm256_add_pd(_mm512_castpd512_pd256(v), _mm512_extractf64x4_pd(v, 1));
}
inline double reduce_add(Vec v) {
    const __m256d half = fold_half(v);
    const __m128d quarter =
        _mm_add_pd(_mm256_castpd256_pd128(half), _mm256_extractf128_pd(half, 1));
    return _mm_cvtsd_f64(_mm_add_sd(quarter, _mm_unpackhi_pd(quarter, quarter)));
}
inline double reduce_min(Vec v) {
    return _mm512_reduce_min_pd(v);
}
inline double reduce_max(Vec v) {
    return _mm512_reduce_max_pd(v);
}
