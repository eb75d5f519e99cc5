#pragma once

#include <cstddef>

namespace dorquin {

/// Columns of the row-major n_samples x k matrix read from a result of `size` values
/// (0 when there are no samples). Values past n_samples * k are not part of the matrix.
std::size_t result_columns(std::size_t size, std::size_t n_samples);

/// Refuses a fit_predict result shorter than the sample count (std::invalid_argument).
void check_label_count(std::size_t result_size, std::size_t n_samples);

}  // namespace dorquin
