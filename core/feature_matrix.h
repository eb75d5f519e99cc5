#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The feature matrix: n_samples x n_features doubles, column-major (feature-major), the value
// of feature f for sample i at index i + f * n_samples. Helpers here read it that way and
// hand rows out row-major (sample-major) where a consumer wants each sample contiguous.

namespace dorquin {

/// Index of feature f of sample i in a column-major n_samples x n_features matrix.
inline std::size_t feature_index(std::size_t i, std::size_t f, std::size_t n_samples) {
    return i + f * n_samples;
}

/// Narrows a matrix extent to the 32-bit int that CBLAS and LAPACKE take.
/// Throws std::invalid_argument naming the extent when it does not fit, instead of wrapping.
int to_lapack_int(std::size_t value, const char* what);

/// Copies sample i of X (n_samples x n_features, column-major) into row[0 .. n_features).
inline void copy_row(const double* X, std::size_t n_samples, std::size_t n_features, std::size_t i,
                     double* row) {
    for (std::size_t f = 0; f < n_features; ++f) {
        row[f] = X[feature_index(i, f, n_samples)];
    }
}

/// Samples first .. first + count - 1 of X (n_samples x n_features, column-major) as a
/// row-major count x n_features matrix. Reads column by column, so X is read contiguously.
std::vector<double> gather_rows(const std::vector<double>& X, std::size_t n_samples,
                                std::size_t n_features, std::size_t first, std::size_t count);

/// The listed samples of X (n_samples x n_features, column-major), in list order, as a
/// row-major rows.size() x n_features matrix.
std::vector<double> gather_rows(const std::vector<double>& X, std::size_t n_samples,
                                std::size_t n_features, const std::vector<std::size_t>& rows);

/// Row-major copy of a column-major n_rows x n_cols matrix.
std::vector<double> column_to_row_major(const std::vector<double>& column_major, std::size_t n_rows,
                                        std::size_t n_cols);

}  // namespace dorquin
