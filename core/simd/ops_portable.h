// Vector operations in the compiler's generic vectors of two doubles: SSE2 on x86-64, Advanced
// SIMD on ARMv8, pairs of scalars elsewhere. No fused multiply-add: the baseline x86-64 has
// none, and a library call per product would cost more than the rounding it saves.
// Included by core/simd/for_each_level.h only, inside the level's namespace.

typedef double Vec __attribute__((vector_size(16)));
typedef long long Mask __attribute__((vector_size(16)));  // lanes all ones or all zeros
struct GatherIndex {
    std::size_t stride;
};

constexpr std::size_t kLanes = 2;
constexpr std::size_t kRegisters = 16;

inline Vec zero() {
    return Vec{0.0, 0.0};
}
inline Vec set1(double value) {
    return Vec{value, value};
}
inline Vec iota() {
    return Vec{0.0, 1.0};
}

inline Vec load(const double* p) {
    Vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store(double* p, Vec v) {
    std::memcpy(p, &v, sizeof v);
}
inline Vec load_first(const double* p, std::size_t n) {
    return Vec{n > 0 ? p[0] : 0.0, n > 1 ? p[1] : 0.0};
}
inline void store_first(double* p, std::size_t n, Vec v) {
    if (n > 0) {
        p[0] = v[0];
    }
    if (n > 1) {
        p[1] = v[1];
    }
}
inline Vec load_floats(const float* p) {
    return Vec{p[0], p[1]};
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
    const Mask set{p[0] & bits, p[1] & bits};
    return set != Mask{0, 0};
}

inline GatherIndex strided_index(std::size_t stride) {
    return GatherIndex{stride};
}
inline Vec gather(const double* base, GatherIndex index) {
    return Vec{base[0], base[index.stride]};
}

/// a * b + c, rounded twice.
inline Vec muladd(Vec a, Vec b, Vec c) {
    return a * b + c;
}
/// m ? a : b by lanes.
inline Vec select(Mask m, Vec a, Vec b) {
    return m ? a : b;
}

// x86's MINPD and MAXPD: b when either is NaN. SSE2 is part of x86-64; elsewhere the same
// comparisons in lanes. The compiler turns the instructions into a comparison and selects, which
// it then shares between a minimum and a maximum of the same pair at three times their cost: in
// asm they stay the instructions.
#if defined(__SSE2__)
inline Vec min(Vec a, Vec b) {
    __asm__("minpd %1, %0" : "+x"(a) : "x"(b));
    return a;
}
inline Vec max(Vec a, Vec b) {
    __asm__("maxpd %1, %0" : "+x"(a) : "x"(b));
    return a;
}
#else
inline Vec min(Vec a, Vec b) {
    return select(a < b, a, b);
}
inline Vec max(Vec a, Vec b) {
    return select(a > b, a, b);
}
#endif

/// 2^n for integral n in [-1022, 1023], from n + 1.5 * 2^52 + 1023 (see pow2_integral()).
inline Vec exponent_bits(Vec biased) {
    return (Vec)((Mask)biased << 52);
}
/// To the nearest integer, ties to even, for magnitudes below 2^51: adding 1.5 * 2^52 leaves no
/// bits below the units, without a rounding instruction (SSE2 has none).
inline Vec round_to_integer(Vec x) {
    const Vec shifter = set1(6755399441055744.0);
    return (x + shifter) - shifter;
}
/// p 2^n for integral n in [-1076, 1024], rounded once: two factors 2^(n/2) that are normal
/// numbers, the first product exact.
inline Vec scale_by_power_of_two(Vec p, Vec n) {
    const Vec half = round_to_integer(n * set1(0.5)), bias = set1(6755399441055744.0 + 1023.0);
    return (p * exponent_bits(half + bias)) * exponent_bits((n - half) + bias);
}

inline Mask lt(Vec a, Vec b) {
    return a < b;
}
inline Mask le(Vec a, Vec b) {
    return a <= b;
}
inline Mask gt(Vec a, Vec b) {
    return a > b;
}
inline Mask ge(Vec a, Vec b) {
    return a >= b;
}
inline Mask eq(Vec a, Vec b) {
    return a == b;
}
inline Mask is_nan(Vec a) {
    return a != a;
}
inline Mask mask_and(Mask a, Mask b) {
    return a & b;
}
inline Mask mask_or(Mask a, Mask b) {
    return a | b;
}
inline Mask mask_and_not(Mask a, Mask b) {
    return a & ~b;
}
inline unsigned mask_bits(Mask m) {
    return static_cast<unsigned>((m[0] & 1) | ((m[1] & 1) << 1));
}

inline double reduce_add(Vec v) {
    return v[0] + v[1];
}
inline double reduce_min(Vec v) {
    return v[0] < v[1] ? v[0] : v[1];
}
inline double reduce_max(Vec v) {
    return v[0] > v[1] ? v[0] : v[1];
}
