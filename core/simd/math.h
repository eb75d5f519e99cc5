// What every level builds from its vector operations: the exponential, sums of partial sums
// and tails of byte arrays. Included by core/simd/for_each_level.h only, after the level's
// operations, inside its namespace and target.

/// Indices first, first + 1, ..., first + kLanes - 1 as doubles (exact below 2^53).
inline Vec lane_indices(std::size_t first) {
    return set1(static_cast<double>(first)) + iota();
}

/// The lanes below n.
inline Mask first_lanes(std::size_t n) {
    return lt(iota(), set1(static_cast<double>(n)));
}

/// The first n < kLanes of kLanes signed bytes, the rest zero, as doubles.
inline Vec load_first_int8(const signed char* p, std::size_t n) {
    signed char bytes[kLanes] = {};
    std::memcpy(bytes, p, n);
    return load_int8(bytes);
}

/// bytes_with() for the first n < kLanes bytes; the other lanes are clear.
inline Mask first_bytes_with(const std::uint8_t* p, std::size_t n, std::uint8_t bits) {
    std::uint8_t bytes[kLanes] = {};
    std::memcpy(bytes, p, n);
    return bytes_with(bytes, bits);
}

/// The sum of count (a power of two) vectors of partial sums, halving the array and then the
/// vector: the partial sums s_0 .. s_{W-1} of W = count * kLanes lanes are added as
/// ((s_0 + s_{W/2}) + ...) in the same tree on every level, so eight partial sums give the
/// same bits whether they fill one vector, two or four.
inline double reduce_add(Vec* parts, std::size_t count) {
    for (; count > 1; count /= 2) {
        for (std::size_t i = 0; i < count / 2; ++i) {
            parts[i] = parts[i] + parts[i + count / 2];
        }
    }
    return reduce_add(parts[0]);
}

/// Vectors that hold eight partial sums.
constexpr std::size_t kVectorsOfEight = 8 / kLanes;

/// 2^n for the integral values n in [-1022, 1023] of a vector.
inline Vec pow2_integral(Vec n) {
    // n + 1.5 * 2^52 + 1023 holds n + 1023 in its low mantissa bits, which a shift by 52 moves
    // into the exponent field, pushing out everything above them.
    return exponent_bits(n + set1(6755399441055744.0 + 1023.0));
}

/// e^x in each lane, within two units in the last place of std::exp where FMA is fused (one
/// more without): NaN stays NaN, e^-inf = 0, overflow gives +inf, gradual underflow below
/// 2^-1022. x = n ln 2 + r with |r| <= ln 2 / 2 (ln 2 in two parts, the first with trailing
/// zeros so that its product with n is exact), e^r by its Taylor series to r^13 (truncation below
/// 1e-17), then scaled by 2^n with a single rounding.
inline Vec exp_lanes(Vec x) {
    // Outside these e^x is +inf or 0 anyway; max(lo, x) and min(hi, .) keep a NaN.
    x = min(set1(710.0), max(set1(-746.0), x));
    const Vec n = round_to_integer(x * set1(1.4426950408889634));
    Vec r = muladd(-n, set1(6.93147180369123816490e-01), x);
    r = muladd(-n, set1(1.90821492927058770002e-10), r);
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
    Vec p = set1(kCoefficients[0]);
    for (std::size_t i = 1; i < sizeof(kCoefficients) / sizeof(double); ++i) {
        p = muladd(p, r, set1(kCoefficients[i]));
    }
    // n is in [-1076, 1024]; the one rounding gives the overflow and gradual underflow.
    return scale_by_power_of_two(p, n);
}
