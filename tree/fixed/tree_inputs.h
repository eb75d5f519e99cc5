#pragma once

#include <cstddef>

namespace dorquin {

/// Refuses (std::invalid_argument) a sample or feature count that the trees' 32-bit sample
/// indices and node sizes cannot hold.
void check_int_extent(std::size_t value, const char* what);

/// Minimum sample counts are signed settings compared with unsigned sizes: a negative minimum
/// becomes a huge one, so it stops every node instead of letting everything through.
inline unsigned long long as_unsigned_minimum(int minimum) {
    return static_cast<unsigned long long>(static_cast<long long>(minimum));
}

}  // namespace dorquin
