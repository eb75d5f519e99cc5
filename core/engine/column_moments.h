#pragma once

#include <vector>

#include "core/matrix_view.h"

namespace dorquin {

/// Per-column mean and population variance (divided by n_rows) of a matrix.
struct ColumnMoments {
    std::vector<double> mean;
    std::vector<double> variance;
};

/// Column means of X (n_rows x n_cols, either layout, read in place), summed over fixed row
/// blocks in a fixed order: the same bits whatever the thread count. n_rows must be >= 1.
std::vector<double> column_means(MatrixView X);

/// Means, then variances as the mean squared deviation from them (two passes, as NumPy's var).
ColumnMoments column_moments(MatrixView X);

}  // namespace dorquin
