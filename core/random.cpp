/*
 * Derives seeds and bounded integers from raw generator words.
 */
#include "core/random.h"

namespace dorquin {

std::mt19937 device_seeded_engine() {
    std::random_device device("default");
    return std::mt19937(device());
}

std::uint64_t uniform_below(std::mt19937_64& engine, std::uint64_t bound) {
    // Unsigned wrap makes 0 - bound equal 2^64 - bound. For bound 10 the threshold is 6, so draws
    // 0 to 5 are redrawn and every remainder stays equally likely.
    const std::uint64_t threshold = (0 - bound) % bound;  // 2^64 mod bound
    for (;;) {
        const std::uint64_t draw = engine();
        if (draw >= threshold) {
            return draw % bound;
        }
    }
}

std::uint64_t stream_seed(std::uint64_t seed, std::uint64_t stream) {
    return splitmix64_finalise(seed + kSplitMix64Gamma * (stream + 1));
}

}  // namespace dorquin
