// Vector operations for AVX2 with FMA: four doubles a vector, masks as all-ones lanes.
// Included by core/simd/for_each_level.h only, inside the level's namespace and target.

using Vec = __m256d;
using Mask = __m256d;
using GatherIndex = __m256i;

constexpr std::size_t kLanes = 4;
constexpr std::size_t kRegisters = 16;

inline Vec zero() {
    return _mm256_setzero_pd();
}
inline Vec set1(double value) {
    return _mm256_set1_pd(value);
}
inline Vec iota() {
    return _mm256_set_pd(3, 2, 1, 0);
}

inline __m256i lanes_below(std::size_t n) {
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(n)),
                              _mm256_set_epi64x(3, 2, 1, 0));
}

inline Vec load(const double* p) {
    return _mm256_loadu_pd(p);
}
inline void store(double* p, Vec v) {
    _mm256_storeu_pd(p, v);
}
// The masked moves neither read nor write the lanes left out, so a tail never touches memory
// past its end.
inline Vec load_first(const double* p, std::size_t n) {
    return _mm256_maskload_pd(p, lanes_below(n));
}
inline void store_first(double* p, std::size_t n, Vec v) {
    _mm256_maskstore_pd(p, lanes_below(n), v);
}
inline Vec load_floats(const float* p) {
    return _mm256_cvtps_pd(_mm_loadu_ps(p));
}
inline Vec load_first_floats(const float* p, std::size_t n) {
    const __m128i lanes =
        _mm_cmpgt_epi32(_mm_set1_epi32(static_cast<int>(n < 4 ? n : 4)), _mm_set_epi32(3, 2, 1, 0));
    return _mm256_cvtps_pd(_mm_maskload_ps(p, lanes));
}
inline __m128i load_four_bytes(const void* p) {
    int bytes;
    std::memcpy(&bytes, p, 4);
    return _mm_cvtsi32_si128(bytes);
}
/// kLanes signed bytes as doubles.
inline Vec load_int8(const signed char* p) {
    return _mm256_cvtepi32_pd(_mm_cvtepi8_epi32(load_four_bytes(p)));
}
/// Lanes whose byte among kLanes bytes has one of `bits` set.
inline Mask bytes_with(const std::uint8_t* p, std::uint8_t bits) {
    const __m256i set =
        _mm256_and_si256(_mm256_cvtepu8_epi64(load_four_bytes(p)), _mm256_set1_epi64x(bits));
    return _mm256_castsi256_pd(_mm256_cmpgt_epi64(set, _mm256_setzero_si256()));
}

inline GatherIndex strided_index(std::size_t stride) {
    const auto s = static_cast<long long>(stride);
    return _mm256_set_epi64x(3 * s, 2 * s, s, 0);
}
inline Vec gather(const double* base, GatherIndex index) {
    return _mm256_i64gather_pd(base, index, 8);
}

inline Vec muladd(Vec a, Vec b, Vec c) {
    return _mm256_fmadd_pd(a, b, c);
}
inline Vec min(Vec a, Vec b) {
    return _mm256_min_pd(a, b);
}
inline Vec max(Vec a, Vec b) {
    return _mm256_max_pd(a, b);
}

/// 2^n for integral n in [-1022, 1023], from n + 1.5 * 2^52 + 1023 (see pow2_integral()).
inline Vec exponent_bits(Vec biased) {
    return _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_castpd_si256(biased), 52));
}
/// To the nearest integer, ties to even.
inline Vec round_to_integer(Vec x) {
    return _mm256_round_pd(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}
/// p 2^n for integral n in [-1076, 1024], rounded once: two factors 2^(n/2) that are normal
/// numbers, the first product exact.
inline Vec scale_by_power_of_two(Vec p, Vec n) {
    const Vec half = round_to_integer(n * set1(0.5)), bias = set1(6755399441055744.0 + 1023.0);
    return (p * exponent_bits(half + bias)) * exponent_bits((n - half) + bias);
}

inline Mask lt(Vec a, Vec b) {
    return _mm256_cmp_pd(a, b, _CMP_LT_OQ);
}
inline Mask le(Vec a, Vec b) {
    return _mm256_cmp_pd(a, b, _CMP_LE_OQ);
}
inline Mask gt(Vec a, Vec b) {
    return _mm256_cmp_pd(a, b, _CMP_GT_OQ);
}
inline Mask ge(Vec a, Vec b) {
    return _mm256_cmp_pd(a, b, _CMP_GE_OQ);
}
inline Mask eq(Vec a, Vec b) {
    return _mm256_cmp_pd(a, b, _CMP_EQ_OQ);
}
inline Mask is_nan(Vec a) {
    return _mm256_cmp_pd(a, a, _CMP_UNORD_Q);
}
inline Mask mask_and(Mask a, Mask b) {
    return _mm256_and_pd(a, b);
}
inline Mask mask_or(Mask a, Mask b) {
    return _mm256_or_pd(a, b);
}
inline Mask mask_and_not(Mask a, Mask b) {
    return _mm256_andnot_pd(b, a);
}
inline unsigned mask_bits(Mask m) {
    return static_cast<unsigned>(_mm256_movemask_pd(m));
}
inline Vec select(Mask m, Vec a, Vec b) {
    return _mm256_blendv_pd(b, a, m);
}

// Reductions halve the vector until one lane is left, the same tree as on every level.
inline __m128d fold_half(Vec v) {
    return _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
}
inline double reduce_add(Vec v) {
    const __m128d half = fold_half(v);
    return _mm_cvtsd_f64(_mm_add_sd(half, _mm_unpackhi_pd(half, half)));
}
inline double reduce_min(Vec v) {
    const __m128d half = _mm_min_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    return _mm_cvtsd_f64(_mm_min_sd(half, _mm_unpackhi_pd(half, half)));
}
inline double reduce_max(Vec v) {
    const __m128d half = _mm_max_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    return _mm_cvtsd_f64(_mm_max_sd(half, _mm_unpackhi_pd(half, half)));
}
