#pragma once

#include <cstddef>
#include <vector>

// Class labels of the classifiers that take any number of classes: y holds doubles, and the
// class of a sample is its label truncated toward zero.

namespace dorquin {

/// Class of a label: its integer part (1.9 -> 1, -0.5 -> 0, -1.5 -> -1).
/// Throws std::invalid_argument when the label is NaN or its integer part does not fit an int:
/// the conversion would otherwise be undefined.
int class_of_label(double label, std::size_t sample);

/// Classes of the first n_samples labels, in sample order; refuses fewer labels than samples.
std::vector<int> classes_of_labels(const std::vector<double>& y, std::size_t n_samples);

/// 1 + the largest class (at least 1): every class from 0 up has a slot, present or not.
std::size_t count_classes(const std::vector<int>& classes);

}  // namespace dorquin
