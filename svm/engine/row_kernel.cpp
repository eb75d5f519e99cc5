/*
 * Turns dot products between rows of X into kernel values, or reads them straight from a
 * precomputed matrix. The constructor fixes the block size and parallel threshold that for_blocks
 * uses, and stores squared norms when the kernel needs them. Each block then goes from dot
 * products to kernel values in the same output array, using those norms.
 */
#include "svm/engine/row_kernel.h"

#include <algorithm>
#include <stdexcept>

#include "core/feature_matrix.h"
#include "svm/engine/vector_kernels.h"

namespace dorquin {

namespace {

// A gathered block stays within this many doubles (64 KiB, level-2 cache).
constexpr std::size_t kBlockValues = 8192;

}  // namespace

RowKernel::RowKernel(MatrixView X, const KernelParams& params, bool precomputed)
    : X_(X), params_(params), precomputed_(precomputed) {
    if (params.kind == KernelKind::Unsupported) {
        throw std::invalid_argument("Unsupported kernel type");
    }
    if (precomputed && X.n_rows != X.n_cols) {
        throw std::invalid_argument("a precomputed kernel must be a square matrix, got " +
                                    std::to_string(X.n_rows) + " x " + std::to_string(X.n_cols));
    }
    // A precomputed kernel reads one entry per row, so it counts as one feature; the floor of 1
    // avoids dividing by zero when X has no columns.
    const std::size_t p = precomputed ? 1 : std::max<std::size_t>(X.n_cols, 1);
    // For example, 20 features give 8192 / 20 = 409 rows, 4 give 2048, cut to 512, and 1000 give
    // 8, raised to 16.
    block_rows_ = std::clamp<std::size_t>(kBlockValues / p, 16, 512);
    // About 100 microseconds of work per call before threads pay off.
    min_parallel_rows_ = std::max<std::size_t>(2 * block_rows_, (1u << 17) / (p + 16));
    if (!precomputed && needs_squared_norms(params.kind)) {
        sq_norms_.resize(X.n_rows);
        std::vector<double> scratch;
        for (std::size_t i = 0; i < X.n_rows; ++i) {
            const double* x = row_pointer(i, scratch);
            row_dots(x, x, X.n_cols, nullptr, 1, &sq_norms_[i]);
        }
    }
}

double RowKernel::diagonal(std::size_t row) const {
    if (precomputed_) {
        return X_(row, row);
    }
    // The distance from a row to itself is zero, and exp(0) = 1.
    if (params_.kind == KernelKind::Rbf) {
        return 1.0;
    }
    std::vector<double> scratch;
    const double* x = row_pointer(row, scratch);
    double product = 0.0;
    row_dots(x, x, X_.n_cols, nullptr, 1, &product);
    return kernel_from_dot(params_, product, 0.0, 0.0);
}

const double* RowKernel::row_pointer(std::size_t row, std::vector<double>& scratch) const {
    if (X_.layout == Layout::RowMajor) {
        return X_.data + row * X_.n_cols;
    }
    // The returned pointer refers to the caller's scratch, so it is valid only until that vector
    // is resized or destroyed.
    scratch.resize(X_.n_cols);
    for (std::size_t f = 0; f < X_.n_cols; ++f) {
        scratch[f] = X_(row, f);
    }
    return scratch.data();
}

void RowKernel::block(std::size_t row, const double* x_row, const std::size_t* rows,
                      std::size_t count, double* values, double* buffer, double* norms) const {
    if (precomputed_) {
        for (std::size_t k = 0; k < count; ++k) {
            values[k] = X_(row, rows[k]);
        }
        return;
    }
    const std::size_t p = X_.n_cols;
    if (X_.layout == Layout::RowMajor) {
        row_dots(x_row, X_.data, p, rows, count, values);
    } else {
        // Going feature by feature reads each column from one contiguous stretch, while the buffer
        // ends up row-major for row_dots.
        for (std::size_t f = 0; f < p; ++f) {
            const double* column = X_.data + f * X_.n_rows;
            for (std::size_t k = 0; k < count; ++k) {
                buffer[k * p + f] = column[rows[k]];
            }
        }
        row_dots(x_row, buffer, p, nullptr, count, values);
    }
    double sq_norm_row = 0.0;
    // Without stored norms, `norms` stays unwritten.
    if (!sq_norms_.empty()) {
        sq_norm_row = sq_norms_[row];
        for (std::size_t k = 0; k < count; ++k) {
            norms[k] = sq_norms_[rows[k]];
        }
    }
    kernels_from_dots(params_, sq_norm_row, norms, values, count);
}

}  // namespace dorquin
