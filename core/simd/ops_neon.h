// Vector operations for Advanced SIMD on ARMv8: two doubles a vector, with fused multiply-add.
// Included by core/simd/for_each_level.h only, inside the level's namespace.

using Vec = float64x2_t;
using Mask = uint64x2_t;  // lanes all ones or all zeros
struct GatherIndex {
    std::size_t stride;
};

constexpr std::size_t kLanes = 2;
constexpr std::size_t kRegisters = 32;

inline Vec zero() {
    return vdupq_n_f64(0.0);
}
inline Vec set1(double value) {
    return vdupq_n_f64(value);
}
inline Vec iota() {
    return Vec{0.0, 1.0};
}

inline Vec load(const double* p) {
    return vld1q_f64(p);
}
inline void store(double* p, Vec v) {
    vst1q_f64(p, v);
}
inline Vec load_first(const double* p, std::size_t n) {
    return Vec{n > 0 ? p[0] : 0.0, n > 1 ? p[1] : 0.0};
}
inline void store_first(double* p, std::size_t n, Vec v) {
    if (n > 0) {
        p[0] = vgetq_lane_f64(v, 0);
    }
    if (n > 1) {
        p[1] = vgetq_lane_f64(v, 1);
    }
}
inline Vec load_floats(const float* p) {
    return vcvt_f64_f32(vld1_f32(p));
}
inline Vec load_first_floats(const float* p, std::size_t n) {
    return Vec{n > 0 ? static_cast<double>(p[0]) : 0.0, n > 1 ? static_cast<double>(p[1]) : 0.0};
}
/// kLanes signed bytes as doubles.
inline Vec load_int8(const signed char* p) {
    return Vec{static_cast<double>(p[0]), static_cast<double>(p[1])};
}
/// Lanes whose byte among kLanes bytes has one of `bits` set.
inline Mask bytes_with(const std::uint8_t* p, std::uint8_t bits) {
    return Mask{(p[0] & bits) ? ~0ULL : 0ULL, (p[1] & bits) ? ~0ULL : 0ULL};
}

inline GatherIndex strided_index(std::size_t stride) {
    return GatherIndex{stride};
}
inline Vec gather(const double* base, GatherIndex index) {
    return Vec{base[0], base[index.stride]};
}

inline Vec muladd(Vec a, Vec b, Vec c) {
    return vfmaq_f64(c, a, b);
}
// As x86's MINPD and MAXPD (b when either is NaN), not FMIN's NaN propagation, so that every
// level treats NaN alike.
inline Vec min(Vec a, Vec b) {
    return vbslq_f64(vcltq_f64(a, b), a, b);
}
inline Vec max(Vec a, Vec b) {
    return vbslq_f64(vcgtq_f64(a, b), a, b);
}

/// 2^n for integral n in [-1022, 1023], from n + 1.5 * 2^52 + 1023 (see pow2_integral()).
inline Vec exponent_bits(Vec biased) {
    return vreinterpretq_f64_u64(vshlq_n_u64(vreinterpretq_u64_f64(biased), 52));
}
/// To the nearest integer, ties to even.
inline Vec round_to_integer(Vec x) {
    return vrndnq_f64(x);
}
/// p 2^n for integral n in [-1076, 1024], rounded once: two factors 2^(n/2) that are normal
/// numbers, the first product exact.
inline Vec scale_by_power_of_two(Vec p, Vec n) {
    const Vec half = round_to_integer(n * set1(0.5)), bias = set1(6755399441055744.0 + 1023.0);
    return (p * exponent_bits(half + bias)) * exponent_bits((n - half) + bias);
}

inline Mask lt(Vec a, Vec b) {
    return vcltq_f64(a, b);
}
inline Mask le(Vec a, Vec b) {
    return vcleq_f64(a, b);
}
inline Mask gt(Vec a, Vec b) {
    return vcgtq_f64(a, b);
}
inline Mask ge(Vec a, Vec b) {
    return vcgeq_f64(a, b);
}
inline Mask eq(Vec a, Vec b) {
    return vceqq_f64(a, b);
}
inline Mask is_nan(Vec a) {
    return ~vceqq_f64(a, a);
}
inline Mask mask_and(Mask a, Mask b) {
    return vandq_u64(a, b);
}
inline Mask mask_or(Mask a, Mask b) {
    return vorrq_u64(a, b);
}
inline Mask mask_and_not(Mask a, Mask b) {
    return vbicq_u64(a, b);
}
inline unsigned mask_bits(Mask m) {
    return static_cast<unsigned>((vgetq_lane_u64(m, 0) & 1) | ((vgetq_lane_u64(m, 1) & 1) << 1));
}
inline Vec select(Mask m, Vec a, Vec b) {
    return vbslq_f64(m, a, b);
}

inline double reduce_add(Vec v) {
    return vgetq_lane_f64(v, 0) + vgetq_lane_f64(v, 1);
}
inline double reduce_min(Vec v) {
    const double a = vgetq_lane_f64(v, 0), b = vgetq_lane_f64(v, 1);
    return a < b ? a : b;
}
inline double reduce_max(Vec v) {
    const double a = vgetq_lane_f64(v, 0), b = vgetq_lane_f64(v, 1);
    return a > b ? a : b;
}
