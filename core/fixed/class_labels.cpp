/*
 * Converts floating-point labels to int classes by truncation, refusing those that do not fit, and
 * sizes the class range from the result.
 */
#include "core/fixed/class_labels.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "core/checks.h"

namespace dorquin {

int class_of_label(double label, std::size_t sample) {
    // Bounds are exclusive: -2147483648.9 still truncates to INT_MIN, 2147483647.9 to INT_MAX.
    constexpr double lower = static_cast<double>(std::numeric_limits<int>::min()) - 1.0;
    // A double holds both bounds exactly, so adding or subtracting 1.0 does not round.
    constexpr double upper = static_cast<double>(std::numeric_limits<int>::max()) + 1.0;
    // Written as a negated range test because NaN fails both comparisons and so lands in the
    // throw.
    if (!(label > lower && label < upper)) {
        std::ostringstream message;
        message << "fit: label " << label << " of sample " << sample
                << " is not a number whose integer part fits a 32-bit int";
        throw std::invalid_argument(message.str());
    }
    return static_cast<int>(label);
}

std::vector<int> classes_of_labels(const std::vector<double>& y, std::size_t n_samples) {
    check_target_size("fit", y.size(), n_samples);
    std::vector<int> classes(n_samples);
    for (std::size_t i = 0; i < n_samples; ++i) {
        classes[i] = class_of_label(y[i], i);
    }
    return classes;
}

std::size_t count_classes(const std::vector<int>& classes) {
    // Starting from 0 makes empty or all-negative input give 1; classes 0 and 3 give 4.
    int largest = 0;
    for (int c : classes) {
        largest = std::max(largest, c);
    }
    return static_cast<std::size_t>(largest) + 1;
}

}  // namespace dorquin
