#pragma once

#include <cstdint>
#include <random>

namespace dorquin {

/// Uniform integer in [0, bound) for bound > 0, by rejection: the same draws on every platform
/// and standard library, unlike std::uniform_int_distribution.
std::uint64_t uniform_below(std::mt19937_64& engine, std::uint64_t bound);

/// A well-mixed seed for stream `stream` of a computation seeded with `seed` (SplitMix64), so
/// that independent parts (pairs, classes) draw from their own streams in any order.
std::uint64_t stream_seed(std::uint64_t seed, std::uint64_t stream);

/// A std::mt19937 seeded with one value of a fresh std::random_device("default"): every call
/// gives an unrepeatable stream, which is what the callers document.
std::mt19937 device_seeded_engine();

}  // namespace dorquin
