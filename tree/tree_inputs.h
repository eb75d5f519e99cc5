#pragma once

#include <cstddef>
#include <vector>

namespace dorquin {

/// Class of a label: its integer part (1.9 -> 1, -0.5 -> 0, -1.5 -> -1).
/// Throws std::invalid_argument when the label is NaN or its integer part does not fit an int:
/// the conversion would otherwise be undefined.
int class_of_label(double label, std::size_t sample);

/// Classes of the first n_samples labels, in sample order; refuses fewer labels than samples.
std::vector<int> classes_of_labels(const std::vector<double>& y, std::size_t n_samples);

/// 1 + the largest class (at least 1): every class from 0 up has a slot, present or not.
std::size_t count_classes(const std::vector<int>& classes);

/// Refuses (std::invalid_argument) a sample or feature count that the trees' 32-bit sample
/// indices and node sizes cannot hold.
void check_int_extent(std::size_t value, const char* what);

/// Minimum sample counts are signed settings compared with unsigned sizes: a negative minimum
/// becomes a huge one, so it stops every node instead of letting everything through.
inline unsigned long long as_unsigned_minimum(int minimum) {
    return static_cast<unsigned long long>(static_cast<long long>(minimum));
}

}  // namespace dorquin
