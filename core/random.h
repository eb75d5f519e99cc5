#pragma once

#include <cstdint>
#include <random>

namespace dorquin {

/// Uniform integer in [0, bound) for bound > 0, by rejection: the same draws on every platform
/// and standard library, unlike std::uniform_int_distribution.
std::uint64_t uniform_below(std::mt19937_64& engine, std::uint64_t bound);

/// SplitMix64 ("Fast splittable pseudorandom number generators", OOPSLA 2014): the state
/// advances by kSplitMix64Gamma, and each output is the state through splitmix64_finalise(), a
/// bijection that spreads every input bit over the whole word.
constexpr std::uint64_t kSplitMix64Gamma = 0x9E3779B97F4A7C15ULL;

constexpr std::uint64_t splitmix64_finalise(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

/// A well-mixed seed for stream `stream` of a computation seeded with `seed`: output
/// stream + 1 of a SplitMix64 seeded with `seed`, so that independent parts (pairs, classes)
/// draw from their own streams in any order.
std::uint64_t stream_seed(std::uint64_t seed, std::uint64_t stream);

/// A 64-bit generator for the package's trees: the same stream on every platform, unlike the
/// distributions of <random>.
class SplitMix64 {
  public:
    explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() { return splitmix64_finalise(state_ += kSplitMix64Gamma); }
    /// Uniform integer in [0, bound), bound > 0 (multiply-shift; bias below 2^-40 for the
    /// sizes used here).
    std::uint64_t below(std::uint64_t bound) {
        return static_cast<std::uint64_t>((static_cast<unsigned __int128>(next()) * bound) >> 64);
    }
    /// Uniform double in [0, 1).
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  private:
    std::uint64_t state_;
};

/// A std::mt19937 seeded with one value of a fresh std::random_device("default"): every call
/// gives an unrepeatable stream, which is what the callers document.
std::mt19937 device_seeded_engine();

}  // namespace dorquin
