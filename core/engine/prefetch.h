#pragma once

#include <cstddef>

// Software prefetch for passes that do little arithmetic per row read from memory: there the
// hardware prefetcher runs too few lines ahead, and each block of rows waits on memory before
// its arithmetic starts.

namespace dorquin {

/// Asks for the cache lines of [base, base + bytes) in L1.
inline void prefetch_range(const void* base, std::size_t bytes) {
    const char* from = static_cast<const char*>(base);
    for (std::size_t offset = 0; offset < bytes; offset += 64) {
        __builtin_prefetch(from + offset, 0, 3);
    }
}

/// Asks for the cache lines of [base, base + bytes) in L2, for data wanted a block later.
inline void prefetch_range_l2(const void* base, std::size_t bytes) {
    const char* from = static_cast<const char*>(base);
    for (std::size_t offset = 0; offset < bytes; offset += 64) {
        __builtin_prefetch(from + offset, 0, 2);
    }
}

}  // namespace dorquin
