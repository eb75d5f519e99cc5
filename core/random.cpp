/*
 * Random helpers: a device-seeded engine, unbiased bounded draws and per-stream seeds.
 */
#include "core/random.h"

namespace dorquin {

std::mt19937 device_seeded_engine() {
    std::random_device device("default");
    return std::mt19937(device());
}

std::uint64_t uniform_below(std::mt19937_64& engine, std::uint64_t bound) {
    // For bound 10 this is 6: refusing draws 0 to 5 leaves a multiple of 10 values, so remainders
    // are equally likely.
    const std::uint64_t threshold = (0 - bound) % bound;  // 2^64 mod bound
    for (;;) {
        const std::uint64_t draw = engine();
        if (draw >= threshold) {
            return draw % bound;
        }
    }
}

std::uint64_t stream_seed(std::uint64_t seed, std::uint64_t stream) {
    // Adding 1 keeps seed 0, stream 0 from mixing to 0.
    std::uint64_t z = seed + 0x9e3779b97f4a7c15ULL * (stream + 1);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace dorquin
