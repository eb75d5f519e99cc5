/*
 * Chooses the instruction set the vector kernels run with and holds it in one process-wide atomic.
 * Static initialization probes the CPU and reads DORQUIN_SIMD; a name this CPU cannot run falls
 * back to the best level and leaves a message for level_request_problem(). set_level() later swaps
 * the value after checking it against the same supported list.
 */
#include "core/simd/level.h"

#include <cstdlib>
#include <stdexcept>

namespace dorquin::simd {

namespace {

// Indexed by the numeric value of Level, so the order must match the enum: 2 is avx512, 3 is neon.
constexpr const char* kNames[] = {"portable", "avx2", "avx512", "neon"};

Level best_level() {
#if defined(__x86_64__)
    // __builtin_cpu_supports also asks the operating system whether it saves the registers.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) {
        return Level::Avx512;
    }
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        return Level::Avx2;
    }
    return Level::Portable;
#elif defined(__aarch64__)
    // Advanced SIMD is part of ARMv8-A.
    return Level::Neon;
#else
    return Level::Portable;
#endif
}

bool runs(Level level) {
    for (const Level supported : supported_levels()) {
        if (supported == level) {
            return true;
        }
    }
    return false;
}

// Must stay defined above active: initial_level() writes it while active is initialized, and a
// string constructed afterwards would lose the message.
std::string request_problem;

int initial_level() {
    const Level best = best_level();
    const char* requested = std::getenv("DORQUIN_SIMD");
    if (requested == nullptr || *requested == '\0') {
        return static_cast<int>(best);
    }
    const std::string name(requested);
    std::string known;
    // The list in known is complete only when no name matches, for example "portable, avx2" on an
    // AVX2 machine.
    for (const Level level : supported_levels()) {
        known += (known.empty() ? "" : ", ") + std::string(level_name(level));
        if (name == level_name(level)) {
            return static_cast<int>(level);
        }
    }
    request_problem = "DORQUIN_SIMD=" + name + " is not a level this CPU runs (" + known +
                      "); using " + level_name(best);
    return static_cast<int>(best);
}

}  // namespace

namespace detail {
std::atomic<int> active{initial_level()};
}  // namespace detail

const char* level_name(Level level) {
    return kNames[static_cast<int>(level)];
}

Level level_from_name(const std::string& name) {
    for (int i = 0; i < 4; ++i) {
        if (name == kNames[i]) {
            return static_cast<Level>(i);
        }
    }
    throw std::invalid_argument("unknown vector level '" + name +
                                "'; expected portable, avx2, avx512 or neon");
}

std::vector<Level> supported_levels() {
    const Level best = best_level();
    std::vector<Level> levels{Level::Portable};
#if defined(__x86_64__)
    // Relies on the enum order: a best of Avx512 passes both tests, which gives portable, avx2,
    // avx512.
    if (best >= Level::Avx2) {
        levels.push_back(Level::Avx2);
    }
    if (best >= Level::Avx512) {
        levels.push_back(Level::Avx512);
    }
#else
    if (best != Level::Portable) {
        levels.push_back(best);
    }
#endif
    return levels;
}

const std::string& level_request_problem() {
    return request_problem;
}

Level set_level(Level level) {
    if (!runs(level)) {
        throw std::invalid_argument(std::string("this CPU does not run the ") + level_name(level) +
                                    " vector level");
    }
    // A single atomic exchange, so concurrent callers each get back the level they replaced.
    return static_cast<Level>(detail::active.exchange(static_cast<int>(level)));
}

}  // namespace dorquin::simd
