#include "core/feature_matrix.h"

#include <climits>
#include <stdexcept>

namespace dorquin {

int to_lapack_int(std::size_t value, const char* what) {
    if (value > static_cast<std::size_t>(INT_MAX)) {
        throw std::invalid_argument(std::string(what) + " = " + std::to_string(value) +
                                    " exceeds the 32-bit limit of the linear-algebra routines (" +
                                    std::to_string(INT_MAX) + ")");
    }
    return static_cast<int>(value);
}

std::vector<double> column_to_row_major(const std::vector<double>& column_major, std::size_t n_rows,
                                        std::size_t n_cols) {
    std::vector<double> row_major(n_rows * n_cols);
    for (std::size_t c = 0; c < n_cols; ++c) {
        for (std::size_t r = 0; r < n_rows; ++r) {
            row_major[r * n_cols + c] = column_major[r + c * n_rows];
        }
    }
    return row_major;
}

}  // namespace dorquin
