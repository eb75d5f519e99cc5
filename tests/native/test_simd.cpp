// The vector layer: which levels run, the switch between them, and each level's operations
// against their definitions (the kernels built on them are tested with their families).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/simd/level.h"

// Runs small probe kernels on plain arrays at each vector level and compares every result with a
// scalar recomputation in the test. The macro names the probe source and has to be defined before
// the include below it can see it. A probe writes its results into one output buffer, a block per
// operation, so block k of width n starts at k * n and the checks must follow the probe's block
// order. Inputs are sized for up to eight lanes, and narrower levels use the leading part or take
// several vectors.
#define DORQUIN_SIMD_BODY "tests/native/simd_probe.inc"
#include "core/simd/for_each_level.h"
#include "tests/native/simd_levels.h"

namespace dorquin {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compares representations, not values: 0.0 and -0.0 differ here, and a NaN matches a NaN with the
// same bits, the opposite of == in both cases.
bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(SimdLevels, PortableFirstTheBestLastAndTheSwitchRestores) {
    const std::vector<simd::Level> levels = simd::supported_levels();
    ASSERT_FALSE(levels.empty());
    EXPECT_EQ(levels.front(), simd::Level::Portable);
    // Strictly rising values also rule out a level listed twice.
    for (std::size_t i = 1; i < levels.size(); ++i) {
        EXPECT_LT(static_cast<int>(levels[i - 1]), static_cast<int>(levels[i]));
    }
#if defined(__aarch64__)
    EXPECT_EQ(levels.back(), simd::Level::Neon);
    const simd::Level foreign = simd::Level::Avx2;
#else
    // A level of another architecture, which the switch has to refuse.
    const simd::Level foreign = simd::Level::Neon;
#endif
    for (const simd::Level level : levels) {
        EXPECT_EQ(simd::level_from_name(simd::level_name(level)), level);
    }
    // Kept so that the last switch below can put it back for the tests that follow; the checks in
    // between are EXPECTs, so a failed one does not skip that step.
    const simd::Level before = simd::active_level();
    EXPECT_EQ(simd::set_level(simd::Level::Portable), before);
    EXPECT_EQ(simd::active_level(), simd::Level::Portable);
    EXPECT_THROW(simd::set_level(foreign), std::invalid_argument);
    EXPECT_EQ(simd::active_level(), simd::Level::Portable);  // a refused switch changes nothing
    EXPECT_EQ(simd::set_level(before), simd::Level::Portable);
    EXPECT_THROW(simd::level_from_name("AVX2"), std::invalid_argument);
    EXPECT_THROW(simd::level_from_name(""), std::invalid_argument);
}

// The runs of the test command on emulated CPUs name the levels each must find.
TEST(SimdLevels, AreTheOnesNamedForAnEmulatedCpu) {
    const char* expected = std::getenv("DORQUIN_EXPECTED_SIMD_LEVELS");
    if (expected == nullptr) {
        GTEST_SKIP() << "DORQUIN_EXPECTED_SIMD_LEVELS names them on emulated CPUs only";
    }
    std::string found;
    for (const simd::Level level : simd::supported_levels()) {
        found += (found.empty() ? "" : ",") + std::string(simd::level_name(level));
    }
    EXPECT_EQ(found, expected);
    // The active level should be the last one listed. With a single name rfind gives npos, and
    // npos + 1 wraps to 0, so substr returns the whole string.
    EXPECT_EQ(simd::level_name(simd::active_level()), found.substr(found.rfind(',') + 1));
}

/// The values every comparison is tried on: signed zeros, infinities, NaN, equal and near
/// values.
std::vector<double> special_values() {
    // 1e-310 is subnormal, so flushing it to zero would show in a comparison with 0.0; -1e308
    // times itself overflows to infinity in the multiply-add check.
    return {0.0, -0.0, 1.0, -1.0, 1.0 + 1e-16, kInf, -kInf, kNaN, 3.5, -2.25, 1e-310, -1e308};
}

TEST(SimdOperations, ComparisonsSelectsAndMinMaxFollowTheirDefinitionsWithNaN) {
    const std::vector<double> values = special_values();
    std::vector<double> a, b;
    // Ordered pairs, because the operations are not symmetric: swapping the operands changes the
    // result for NaN and for zeros of opposite sign.
    for (const double x : values) {
        for (const double y : values) {
            a.push_back(x);
            b.push_back(y);
        }
    }
    // Pads to whole vectors of the widest level. The 12 values give 144 pairs, already a multiple
    // of 8, so this acts only if the list changes length.
    while (a.size() % 8 != 0) {
        a.push_back(0.0);
        b.push_back(1.0);
    }
    const std::size_t n = a.size();
    at_each_level([&](simd::Level level) {
        std::vector<double> out(8 * n);
        DORQUIN_SIMD_PICK(elementwise)(a.data(), b.data(), n, out.data());
        for (std::size_t i = 0; i < n; ++i) {
            const double x = a[i], y = b[i];
            SCOPED_TRACE(testing::Message() << x << " vs " << y);
            // x86's MINPD and MAXPD on every level: the second operand when either is NaN.
            EXPECT_TRUE(same_bits(out[i], x < y ? x : y));
            // For 0.0 and -0.0 neither x < y nor x > y holds, so both blocks must hold the second
            // operand, -0.0; only a bit comparison can tell.
            EXPECT_TRUE(same_bits(out[n + i], x > y ? x : y));
            EXPECT_EQ(out[2 * n + i], x < y ? 1.0 : 0.0);
            EXPECT_EQ(out[3 * n + i], x <= y ? 1.0 : 0.0);
            EXPECT_EQ(out[4 * n + i], x > y ? 1.0 : 0.0);
            // Only a NaN in the first operand counts here; the next block covers a NaN in the
            // second alone.
            EXPECT_EQ(out[5 * n + i], (x == y || std::isnan(x)) ? 1.0 : 0.0);
            EXPECT_EQ(out[6 * n + i], (std::isnan(y) && !std::isnan(x)) ? 1.0 : 0.0);
            // The fused form rounds once, the other after the product and again after the sum, so
            // the last bit may differ and the level decides which is expected. NaNs need not match
            // in their bits.
            const double fused = std::fma(x, y, 1.0), rounded = x * y + 1.0;
            const double expected = fuses_multiply_add(level) ? fused : rounded;
            EXPECT_TRUE(same_bits(out[7 * n + i], expected) ||
                        (std::isnan(expected) && std::isnan(out[7 * n + i])));
        }
        // Mask bits: lane l in bit l.
        const double low[8] = {0, 5, 0, 5, 5, 0, 0, 5}, high[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        const std::size_t lanes = DORQUIN_SIMD_PICK(lanes)();
        // low < high holds in lanes 0, 2, 5 and 6. The mask keeps the lanes that exist: 0b01 for
        // two, 0b0101 for four, all eight bits for eight.
        const unsigned expected_bits = 0b01100101u & ((1u << lanes) - 1u);
        EXPECT_EQ(DORQUIN_SIMD_PICK(lt_bits)(low, high), expected_bits);
    });
}

TEST(SimdOperations, ReductionsFollowOneTreeOnEveryLevel) {
    std::mt19937_64 engine(3);
    std::uniform_real_distribution<double> magnitude(-40.0, 40.0);
    for (int trial = 0; trial < 200; ++trial) {
        // Magnitudes far apart, so every order of addition rounds differently.
        double s[8];
        for (double& v : s) {
            // A random sign times a power of two between 2^-40 and 2^40, times a factor between
            // 0.375 and 1.625.
            v = std::ldexp(magnitude(engine) > 0 ? 1.0 : -1.0,
                           static_cast<int>(magnitude(engine))) *
                (1.0 + magnitude(engine) / 64);
        }
        // Adds lanes four apart, then two apart, then the last two, as halving an eight-lane
        // vector does. Narrower levels must reach the same bits from several vectors.
        const double tree = ((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7]));
        at_each_level([&](simd::Level) {
            ASSERT_TRUE(same_bits(DORQUIN_SIMD_PICK(sum_of_eight)(s), tree)) << trial;
            const std::size_t lanes = DORQUIN_SIMD_PICK(lanes)();
            double out[3];
            DORQUIN_SIMD_PICK(reductions)(s, out);
            // Halving the lanes: the same tree over the vector's own lanes.
            double sum = 0.0, low = s[0], high = s[0];
            if (lanes == 8) {
                sum = tree;
            } else if (lanes == 4) {
                sum = (s[0] + s[2]) + (s[1] + s[3]);
            } else {
                sum = s[0] + s[1];
            }
            for (std::size_t l = 0; l < lanes; ++l) {
                low = std::min(low, s[l]);
                high = std::max(high, s[l]);
            }
            EXPECT_TRUE(same_bits(out[0], sum));
            EXPECT_EQ(out[1], low);
            EXPECT_EQ(out[2], high);
        });
    }
}

TEST(SimdOperations, TailsTouchOnlyTheirLanes) {
    const double in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const float floats[8] = {0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f, 7.5f};
    at_each_level([&](simd::Level) {
        const std::size_t lanes = DORQUIN_SIMD_PICK(lanes)();
        // Includes both ends: n = 0 must write nothing, n = lanes fills a whole vector.
        for (std::size_t n = 0; n <= lanes; ++n) {
            SCOPED_TRACE(n);
            // The extra element past the vector catches a write beyond it. -1.0 cannot be a
            // result, since all inputs are positive.
            std::vector<double> out(lanes + 1, -1.0), from_floats(lanes + 1, -1.0);
            DORQUIN_SIMD_PICK(tails)(in, floats, n, out.data(), from_floats.data());
            for (std::size_t i = 0; i <= lanes; ++i) {
                EXPECT_EQ(out[i], i < n ? 2.0 * in[i] : -1.0);
                EXPECT_EQ(from_floats[i], i < n ? static_cast<double>(floats[i]) : -1.0);
            }
        }
    });
}

TEST(SimdOperations, ConversionsGathersAndByteTests) {
    // 3e38f is near the top of the float range and 1e-40f is subnormal as a float but normal as a
    // double. Widening is exact, so the checks use equality.
    const float floats[8] = {0.1f, -2.0f, 3e38f, -0.0f, 1e-40f, 7.0f, 8.5f, -9.25f};
    // Signed bytes, whatever the signedness of plain char on the platform.
    const signed char bytes[8] = {1, -1, 127, -128, 0, 1, -1, 5};
    // Tested against bit 2: the value 1 is nonzero but lacks that bit, so a plain nonzero test
    // would fail.
    const std::uint8_t flags[8] = {0, 1, 2, 3, 1, 0, 2, 3};
    // Eight lanes at stride 5 read up to index 35. Each element is distinct, so a wrong index
    // shows: lane 3 reads element 15, which is 7.5.
    std::vector<double> strided(8 * 5);
    for (std::size_t i = 0; i < strided.size(); ++i) {
        strided[i] = static_cast<double>(i) * 0.5;
    }
    at_each_level([&](simd::Level) {
        const std::size_t lanes = DORQUIN_SIMD_PICK(lanes)();
        std::vector<double> out(7 * lanes);
        DORQUIN_SIMD_PICK(conversions)(floats, bytes, flags, 2, strided.data(), 5, out.data());
        for (std::size_t l = 0; l < lanes; ++l) {
            SCOPED_TRACE(l);
            EXPECT_EQ(out[l], static_cast<double>(floats[l]));
            EXPECT_EQ(out[lanes + l], static_cast<double>(bytes[l]));
            EXPECT_EQ(out[2 * lanes + l], (flags[l] & 2) ? 1.0 : 0.0);
            EXPECT_EQ(out[3 * lanes + l], strided[5 * l]);
            // The partial loads take one element fewer than the vector holds, and the last lane
            // must come back as zero.
            EXPECT_EQ(out[4 * lanes + l], l + 1 < lanes ? static_cast<double>(bytes[l]) : 0.0);
            EXPECT_EQ(out[5 * lanes + l], (l + 1 < lanes && (flags[l] & 2)) ? 1.0 : 0.0);
            EXPECT_EQ(out[6 * lanes + l], 5.0 + static_cast<double>(l));
        }
    });
}

TEST(SimdOperations, PowersOfTwoAndRoundingToIntegers) {
    std::vector<double> n;
    // The exponents of all normal doubles: 2046 values, padded below to 2048.
    for (int e = -1022; e <= 1023; ++e) {
        n.push_back(e);
    }
    while (n.size() % 8 != 0) {
        n.push_back(0.0);
    }
    // Rounding: halves go to even, and large magnitudes below 2^51.
    std::vector<double> x = {
        0.25, 0.75, 1.25, 2.25,  -0.75, -1.25, -2.75, 1e15 + 0.25, -3e14 + 0.25, 2251799813685247.0,
        7.0,  -8.0, 0.0,  100.5, 0.26,  -0.76};
    at_each_level([&](simd::Level) {
        std::vector<double> powers(n.size()), rounded(n.size());
        DORQUIN_SIMD_PICK(integers)(n.data(), n.size(), powers.data(), rounded.data());
        for (std::size_t i = 0; i < n.size(); ++i) {
            ASSERT_EQ(powers[i], std::ldexp(1.0, static_cast<int>(n[i]))) << n[i];
        }
        // powers_x only gives the probe somewhere to write; most of x is not integral, so it goes
        // unchecked.
        std::vector<double> powers_x(x.size()), rounded_x(x.size());
        DORQUIN_SIMD_PICK(integers)(x.data(), x.size(), powers_x.data(), rounded_x.data());
        for (std::size_t i = 0; i < x.size(); ++i) {
            // The probe rounds x + 0.25: 1.25 becomes 1.5 and goes to 2, while 2.25 becomes 2.5
            // and also goes to 2. Below 2^51 doubles still resolve quarters, so adding 0.25 to the
            // large inputs is exact.
            EXPECT_EQ(rounded_x[i], std::nearbyint(x[i] + 0.25)) << x[i];
        }
    });
}

}  // namespace
}  // namespace dorquin
