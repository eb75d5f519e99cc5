/*
 * Throws std::invalid_argument when a count is above the largest int, putting its name and value
 * in the message; 2147483647 itself still passes.
 */
#include "tree/fixed/tree_inputs.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace dorquin {

void check_int_extent(std::size_t value, const char* what) {
    if (value > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::invalid_argument(std::string("fit: ") + what + " = " + std::to_string(value) +
                                    " exceeds the 32-bit sample indices of the trees");
    }
}

}  // namespace dorquin
