#pragma once

#include <atomic>
#include <string>
#include <vector>

// The instruction set the vector kernels run with. The library is built for the baseline of
// its architecture (x86-64, ARMv8-A); each kernel is compiled once more for every level in
// core/simd/for_each_level.h and the calls go to the active level's copy.
//
// The active level is the best this CPU has, unless the environment variable DORQUIN_SIMD
// (read once, when the library loads) names a lower one: "portable", "avx2", "avx512" or
// "neon". set_level() changes it for the whole process, for tests that compare the levels.

namespace dorquin::simd {

/// In increasing order of width on each architecture.
enum class Level : int { Portable = 0, Avx2 = 1, Avx512 = 2, Neon = 3 };

/// "portable", "avx2", "avx512" or "neon".
const char* level_name(Level level);

/// The level that `name` spells (as level_name() gives it); throws std::invalid_argument for
/// any other name.
Level level_from_name(const std::string& name);

/// The levels this CPU runs, portable first and the best last.
std::vector<Level> supported_levels();

/// Why the DORQUIN_SIMD value was not followed ("" when it was, or when unset).
const std::string& level_request_problem();

namespace detail {
extern std::atomic<int> active;
}  // namespace detail

/// The level the kernels run with now.
inline Level active_level() {
    return static_cast<Level>(detail::active.load(std::memory_order_relaxed));
}

/// Whether the level fuses multiply-adds (every level but the portable one): the product
/// kernels beat BLAS only where it does.
inline bool fuses_multiply_add(Level level) {
    return level != Level::Portable;
}

/// Makes `level` the active level for the process and returns the previous one; throws
/// std::invalid_argument when this CPU does not run it. A fit running meanwhile may mix the
/// two levels' rounding, so change it between calls.
Level set_level(Level level);

}  // namespace dorquin::simd
