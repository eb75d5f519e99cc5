/*
 * Computes per-column means and variances by parallel sweeps over fixed row blocks. Each sweep
 * adds a transform of the values into one vector per leaf, and these vectors are joined in pairs
 * up a fixed tree. The variance sweep needs the finished means, so column_means() runs first.
 */
#include "core/engine/column_moments.h"

#include <cstddef>

#include "core/interrupt.h"
#include "core/engine/row_blocks.h"

namespace dorquin {

namespace {

// Blocks of about this many bytes of X; a task takes several, so splitting costs little.
constexpr std::size_t kBlockBytes = std::size_t{64} << 10;
constexpr std::size_t kBlocksPerTask = 8;

/// Column sums of transform(x) over all rows, reduced in a fixed order.
template <class Transform>
std::vector<double> column_sums(MatrixView X, const Transform& transform) {
    const std::size_t p = X.n_cols;
    // With 100 columns, 65536 / 800 gives 81 rows; past 512 columns the minimum of 16 rows takes
    // over and a block can outgrow kBlockBytes.
    const std::size_t rows = rows_per_block(X.n_rows, p, kBlockBytes, 16);
    return reduce_row_blocks<std::vector<double>>(
        X.n_rows, rows, kBlocksPerTask, [p] { return std::vector<double>(p, 0.0); },
        [&](std::size_t first, std::size_t count, std::vector<double>& sums) {
            check_interrupt();
            // Filled just for a column-major X; for a row-major one the block pointer leads into X
            // itself.
            thread_local std::vector<double> buffer;
            const double* block = row_block(X, first, count, buffer);
            for (std::size_t r = 0; r < count; ++r) {
                const double* row = block + r * p;
                for (std::size_t f = 0; f < p; ++f) {
                    sums[f] += transform(row[f], f);
                }
            }
        },
        [](std::vector<double>& left, const std::vector<double>& right) {
            for (std::size_t f = 0; f < left.size(); ++f) {
                left[f] += right[f];
            }
        });
}

}  // namespace

std::vector<double> column_means(MatrixView X) {
    std::vector<double> mean = column_sums(X, [](double x, std::size_t) { return x; });
    const double scale = 1.0 / static_cast<double>(X.n_rows);
    for (double& m : mean) {
        m *= scale;
    }
    return mean;
}

ColumnMoments column_moments(MatrixView X) {
    ColumnMoments moments;
    moments.mean = column_means(X);
    const std::vector<double>& mean = moments.mean;
    // The column index picks the mean: values 1 and 3 have mean 2, squares 1 + 1 and variance 1.
    moments.variance = column_sums(X, [&mean](double x, std::size_t f) {
        const double d = x - mean[f];
        return d * d;
    });
    const double scale = 1.0 / static_cast<double>(X.n_rows);
    for (double& v : moments.variance) {
        v *= scale;
    }
    return moments;
}

}  // namespace dorquin
