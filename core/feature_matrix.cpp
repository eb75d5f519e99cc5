/*
 * Copies samples out of a column-major matrix into row-major storage, and narrows extents for the
 * linear-algebra routines. Both gather_rows overloads size their result through
 * checked_buffer_size, so an impossible request throws before the allocation.
 */
#include "core/feature_matrix.h"

#include <climits>
#include <stdexcept>

#include "core/checks.h"

namespace dorquin {

int to_lapack_int(std::size_t value, const char* what) {
    // Compared as size_t, before narrowing: 2147483647 passes and 2147483648 is refused.
    if (value > static_cast<std::size_t>(INT_MAX)) {
        throw std::invalid_argument(std::string(what) + " = " + std::to_string(value) +
                                    " exceeds the 32-bit limit of the linear-algebra routines (" +
                                    std::to_string(INT_MAX) + ")");
    }
    return static_cast<int>(value);
}

std::vector<double> gather_rows(const std::vector<double>& X, std::size_t n_samples,
                                std::size_t n_features, std::size_t first, std::size_t count) {
    std::vector<double> rows(
        checked_buffer_size("gather_rows", "rows * n_features", {count, n_features}));
    for (std::size_t f = 0; f < n_features; ++f) {
        // With n_samples = 5, first = 2 and f = 1 the column pointer starts at index 7; the
        // samples then follow one by one, while the writes step n_features apart.
        const double* column = X.data() + feature_index(first, f, n_samples);
        for (std::size_t r = 0; r < count; ++r) {
            rows[r * n_features + f] = column[r];
        }
    }
    return rows;
}

std::vector<double> gather_rows(const std::vector<double>& X, std::size_t n_samples,
                                std::size_t n_features, const std::vector<std::size_t>& rows) {
    std::vector<double> gathered(
        checked_buffer_size("gather_rows", "rows * n_features", {rows.size(), n_features}));
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // A sample listed twice is copied twice; each index must be below n_samples.
        copy_row(X.data(), n_samples, n_features, rows[r], gathered.data() + r * n_features);
    }
    return gathered;
}

std::vector<double> column_to_row_major(const std::vector<double>& column_major, std::size_t n_rows,
                                        std::size_t n_cols) {
    // Taking all rows from 0 makes this a full transpose of the storage order; a size error
    // therefore names gather_rows as the operation.
    return gather_rows(column_major, n_rows, n_cols, 0, n_rows);
}

}  // namespace dorquin
