#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace dorquin {

/// Index of feature f of sample i in a column-major n_samples x n_features matrix.
inline std::size_t feature_index(std::size_t i, std::size_t f, std::size_t n_samples) {
    return i + f * n_samples;
}

/// Narrows a matrix extent to the 32-bit int that CBLAS and LAPACKE take.
/// Throws std::invalid_argument naming the extent when it does not fit, instead of wrapping.
int to_lapack_int(std::size_t value, const char* what);

/// Row-major copy of a column-major n_rows x n_cols matrix.
std::vector<double> column_to_row_major(const std::vector<double>& column_major, std::size_t n_rows,
                                        std::size_t n_cols);

}  // namespace dorquin
