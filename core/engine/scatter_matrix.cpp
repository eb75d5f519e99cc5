#include "core/engine/scatter_matrix.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>

#include "core/engine/blas_threads.h"
#include "core/checks.h"
#include "core/engine/centred_block.h"
#include "core/interrupt.h"
#include "core/engine/row_blocks.h"
#include "core/engine/row_gram.h"

namespace dorquin {

namespace {

/// Scatter (lower triangle), weighted mean and weight of a run of blocks.
struct Partial {
    std::vector<double> gram, mean;
    double weight = 0.0;
};

/// Folds a part with scatter `gram_b`, mean `mean_b` and weight `weight_b` into `into`:
/// scatter about the merged mean = both scatters + W_a W_b / (W_a + W_b) d d^T,
/// d = mean_b - mean_a (Chan, Golub and LeVeque).
void merge_scatter(Partial& into, const double* gram_b, std::vector<double>& mean_b,
                   double weight_b, bool centred) {
    const int mi = static_cast<int>(into.mean.size());
    if (gram_b != nullptr) {
        cblas_daxpy(mi * mi, 1.0, gram_b, 1, into.gram.data(), 1);
    }
    const double total = into.weight + weight_b;
    if (centred && total > 0.0) {
        for (std::size_t c = 0; c < mean_b.size(); ++c) {
            mean_b[c] -= into.mean[c];
        }
        cblas_dsyr(CblasColMajor, CblasLower, mi, into.weight * weight_b / total, mean_b.data(), 1,
                   into.gram.data(), mi);
        cblas_daxpy(mi, weight_b / total, mean_b.data(), 1, into.mean.data(), 1);
    }
    into.weight = total;
}

constexpr std::size_t kRowsPerTask = 32768;

/// Rows [first, first + count) of X into `rows`, row-major with leading dimension ld.
void copy_rows(const MatrixView& X, std::size_t first, std::size_t count, double* rows,
               std::size_t ld) {
    const std::size_t p = X.n_cols;
    if (X.layout == Layout::RowMajor) {
        for (std::size_t r = 0; r < count; ++r) {
            std::copy_n(X.data + (first + r) * p, p, rows + r * ld);
        }
        return;
    }
    for (std::size_t c = 0; c < p; ++c) {
        const double* column = X.data + c * X.n_rows + first;
        for (std::size_t r = 0; r < count; ++r) {
            rows[r * ld + c] = column[r];
        }
    }
}

/// Rows [first, first + count) of [X | Y] into `block` in X's layout (row-major: count x m with
/// leading dimension m; column-major: leading dimension `ld`), as they are.
void copy_block(const ScatterInput& input, std::size_t first, std::size_t count, double* block,
                std::size_t ld, bool row_major) {
    const MatrixView& X = input.X;
    const MatrixView& Y = input.Y;
    const std::size_t p = X.n_cols, m = p + Y.n_cols;
    // Element (r, c) of the block.
    const std::size_t r_step = row_major ? m : 1, c_step = row_major ? 1 : ld;
    if (row_major) {
        copy_rows(X, first, count, block, m);
    } else {
        for (std::size_t c = 0; c < p; ++c) {
            std::copy_n(X.data + c * X.n_rows + first, count, block + c * ld);
        }
    }
    for (std::size_t r = 0; r < count; ++r) {
        for (std::size_t t = 0; t < Y.n_cols; ++t) {
            block[r * r_step + (p + t) * c_step] = Y(first + r, t);
        }
    }
}

/// The weighted mean (zeros unless centred) and weight of a block copied by copy_block().
/// Returns false for a block whose weights sum to zero, after refusing NaN and infinity in it.
bool block_mean(const ScatterInput& input, std::size_t first, std::size_t count,
                const double* block, std::size_t ld, bool row_major, std::vector<double>& mean,
                double& weight, const char* non_finite_message) {
    const std::size_t m = input.X.n_cols + input.Y.n_cols;
    const double* w = input.weights;
    const std::size_t r_step = row_major ? m : 1, c_step = row_major ? 1 : ld;
    mean.assign(m, 0.0);
    weight = static_cast<double>(count);
    if (!input.centred) {
        return true;
    }
    if (w != nullptr) {
        weight = 0.0;
        for (std::size_t r = 0; r < count; ++r) {
            weight += w[first + r];
        }
        if (weight == 0.0) {
            // Skipped, so checked here: NaN and infinity are refused at any weight.
            for (std::size_t r = 0; r < count; ++r) {
                for (std::size_t c = 0; c < m; ++c) {
                    if (!std::isfinite(block[r * r_step + c * c_step])) {
                        throw NonFiniteInputError(non_finite_message);
                    }
                }
            }
            return false;
        }
    }
    // Sample by sample in both layouts, so the means do not depend on the layout.
    for (std::size_t r = 0; r < count; ++r) {
        const double wr = w != nullptr ? w[first + r] : 1.0;
        const double* row = block + r * r_step;
        for (std::size_t c = 0; c < m; ++c) {
            mean[c] += wr * row[c * c_step];
        }
    }
    for (double& value : mean) {
        value /= weight;
    }
    return true;
}

/// Rows [first, first + count) of [X | Y] into `block` as copy_block() lays them out, centred
/// on their own weighted mean (returned in `mean`, with the rows' weight) and scaled by
/// sqrt(w_i). Returns false for a block whose weights sum to zero: it adds nothing.
bool centred_block(const ScatterInput& input, std::size_t first, std::size_t count, double* block,
                   std::size_t ld, bool row_major, std::vector<double>& mean, double& weight,
                   const char* non_finite_message) {
    copy_block(input, first, count, block, ld, row_major);
    if (!block_mean(input, first, count, block, ld, row_major, mean, weight, non_finite_message)) {
        return false;
    }
    const std::size_t m = input.X.n_cols + input.Y.n_cols;
    const double* sqrt_weights = input.sqrt_weights;
    if (!input.centred && sqrt_weights == nullptr) {
        return true;
    }
    if (row_major) {
        for (std::size_t r = 0; r < count; ++r) {
            const double scale = sqrt_weights == nullptr ? 1.0 : sqrt_weights[first + r];
            double* row = block + r * m;
            for (std::size_t c = 0; c < m; ++c) {
                row[c] = (row[c] - mean[c]) * scale;
            }
        }
    } else {
        centred_block(MatrixView{block, ld, m, Layout::ColMajor}, mean.data(),
                      sqrt_weights == nullptr ? nullptr : sqrt_weights + first, 0, count, block,
                      ld);
    }
    return true;
}

/// Largest mean^2 / variance of a column for which a block is folded in place: forming its
/// scatter about zero and taking n mean mean^T off afterwards then costs at most log2(1 + this)
/// bits against centring first, and most data sets (standardised features, targets near zero)
/// take the path without a copy.
constexpr double kInPlaceMeanRatio = 8.0;

/// Turns the column sums of n rows in `mean` into their means, and says whether each is small
/// enough against its spread (from the sums of squares at squares[c * step]) to fold the rows
/// in place. NaN and infinity say no, and are then found on the copy path.
bool means_are_small(std::vector<double>& mean, const double* squares, std::size_t step, double n) {
    bool small = true;
    for (std::size_t c = 0; c < mean.size(); ++c) {
        mean[c] /= n;
        const double spread = squares[c * step] - n * mean[c] * mean[c];
        small = small && n * mean[c] * mean[c] <= kInPlaceMeanRatio * spread;
    }
    return small;
}

/// For an unweighted block: its column means of [X | Y] into `mean`, and whether every column's
/// mean is small enough against its spread to fold the block in place (NaN and infinity say
/// no, and are then found on the copy path).
bool in_place_block(const ScatterInput& input, std::size_t first, std::size_t count,
                    std::vector<double>& mean, std::vector<double>& squares) {
    const std::size_t p = input.X.n_cols, m = p + input.Y.n_cols;
    mean.assign(m, 0.0);
    squares.assign(m, 0.0);
    // Sample by sample in both layouts, as the copy path, so both give the same means.
    const std::size_t row_step = input.X.row_stride(), col_step = input.X.col_stride();
    for (std::size_t r = first; r < first + count; ++r) {
        const double* row = input.X.data + r * row_step;
        for (std::size_t c = 0; c < p; ++c) {
            const double value = row[c * col_step];
            mean[c] += value;
            squares[c] += value * value;
        }
        for (std::size_t t = 0; t < input.Y.n_cols; ++t) {
            const double value = input.Y(r, t);
            mean[p + t] += value;
            squares[p + t] += value * value;
        }
    }
    return means_are_small(mean, squares.data(), 1, static_cast<double>(count));
}

/// Adds the scatter about zero of rows [first, first + count) of [X | Y] to `gram` (m x m,
/// column-major, lower), reading X in place; only the block's few Y values are copied.
void fold_in_place(const ScatterInput& input, std::size_t first, std::size_t count,
                   std::vector<double>& y_block, double* gram) {
    const MatrixView& X = input.X;
    const std::size_t p = X.n_cols, k = input.Y.n_cols, m = p + k;
    const int mi = static_cast<int>(m), pi = static_cast<int>(p), ki = static_cast<int>(k);
    const int ci = static_cast<int>(count);
    const bool row_major = X.layout == Layout::RowMajor;
    const double* x_block = X.data + first * X.row_stride();
    const int ldx = static_cast<int>(X.leading_dimension());
    // A row-major block is the column-major p x count matrix X_b^T; a column-major one is
    // count x p with X's own leading dimension.
    cblas_dsyrk(CblasColMajor, CblasLower, row_major ? CblasNoTrans : CblasTrans, pi, ci, 1.0,
                x_block, ldx, 1.0, gram, mi);
    if (k == 0) {
        return;
    }
    y_block.resize(count * k);
    for (std::size_t t = 0; t < k; ++t) {
        for (std::size_t r = 0; r < count; ++r) {
            y_block[t * count + r] = input.Y(first + r, t);
        }
    }
    cblas_dgemm(CblasColMajor, CblasTrans, row_major ? CblasTrans : CblasNoTrans, ki, pi, ci, 1.0,
                y_block.data(), ci, x_block, ldx, 1.0, gram + p, mi);
    cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, ki, ci, 1.0, y_block.data(), ci, 1.0,
                gram + p * m + p, mi);
}

/// Rows whose mean shifts a block on the kernel path.
constexpr std::size_t kShiftRows = 8;
/// Blocks of the kernel path hold this many of the copy path's blocks.
constexpr std::size_t kKernelBlockFactor = 8;

/// Per-thread buffers of the kernel path.
struct KernelScratch {
    std::vector<double> chunk, gram, sums, shift;
};

/// The mean of the first few rows of the block, or zeros when the scatter is about zero. Every
/// sample lies within a few standard deviations of the data's mean (outliers aside), so values
/// shifted by it stay comparable with their spread, and a separate pass for the block's mean
/// is not needed.
void block_shift(const ScatterInput& input, std::size_t first, std::size_t count,
                 std::vector<double>& shift) {
    const std::size_t p = input.X.n_cols, m = p + input.Y.n_cols;
    shift.assign(m, 0.0);
    if (!input.centred) {
        return;
    }
    const std::size_t rows = std::min(count, kShiftRows);
    for (std::size_t r = first; r < first + rows; ++r) {
        for (std::size_t c = 0; c < p; ++c) {
            shift[c] += input.X(r, c);
        }
        for (std::size_t t = 0; t < input.Y.n_cols; ++t) {
            shift[p + t] += input.Y(r, t);
        }
    }
    for (double& value : shift) {
        value /= static_cast<double>(rows);
    }
}

/// Rows [first, first + count) of [X | Y] minus `shift`, then a column of ones, all scaled by
/// sqrt(w_i), into `chunk` in panel layout (panel_index(), count <= kPanelRows, lanes past the
/// ones left as they are), from X in either layout: the same values for both. The ones make the
/// weighted sums part of the Gram matrix.
void shifted_rows(const ScatterInput& input, std::size_t first, std::size_t count,
                  const std::vector<double>& shift, double* chunk) {
    const MatrixView& X = input.X;
    const std::size_t p = X.n_cols, k = input.Y.n_cols, m = p + k, width = m + 1;
    if (X.layout == Layout::RowMajor) {
        // Rows read in order; each eight of their values go to one panel row as a whole.
        for (std::size_t r = 0; r < count; ++r) {
            const double* row = X.data + (first + r) * p;
            for (std::size_t c0 = 0; c0 < p; c0 += 8) {
                const std::size_t lanes = std::min<std::size_t>(8, p - c0);
                double* z = chunk + panel_index(r, c0);
                for (std::size_t l = 0; l < lanes; ++l) {
                    z[l] = row[c0 + l] - shift[c0 + l];
                }
            }
        }
    } else {
        for (std::size_t c = 0; c < p; ++c) {
            const double* column = X.data + c * X.n_rows + first;
            for (std::size_t r = 0; r < count; ++r) {
                chunk[panel_index(r, c)] = column[r] - shift[c];
            }
        }
    }
    for (std::size_t r = 0; r < count; ++r) {
        for (std::size_t t = 0; t < k; ++t) {
            chunk[panel_index(r, p + t)] = input.Y(first + r, t) - shift[p + t];
        }
        chunk[panel_index(r, m)] = 1.0;
    }
    if (input.sqrt_weights != nullptr) {
        for (std::size_t c0 = 0; c0 < width; c0 += 8) {
            const std::size_t lanes = std::min<std::size_t>(8, width - c0);
            double* panel = chunk + panel_index(0, c0);
            for (std::size_t r = 0; r < count; ++r) {
                const double scale = input.sqrt_weights[first + r];
                for (std::size_t l = 0; l < lanes; ++l) {
                    panel[r * 8 + l] *= scale;
                }
            }
        }
    }
}

/// The kernel path: the block's rows, shifted by block_shift() (and scaled by sqrt(w_i)) a few
/// at a time in cache, go through the register-tiled kernel with a column of ones, which gives
/// their weighted sums as well; the scatter about the block's mean follows from the one about
/// the shift. Adds the block to `partial` and returns true, or returns false (adding nothing)
/// when the shift was too far from the block's mean (an outlier among its first rows) for that
/// to be accurate.
bool fold_shifted_rows(const ScatterInput& input, std::size_t first, std::size_t count,
                       std::size_t poll_rows, KernelScratch& scratch, std::vector<double>& mean,
                       Partial& partial) {
    const std::size_t m = input.X.n_cols + input.Y.n_cols, width = m + 1;
    const bool centred = input.centred;
    block_shift(input, first, count, scratch.shift);
    // [Z | 1]^T [Z | 1] (width x width): Z^T Z, and the sums of w_i z_i in its last row.
    scratch.gram.assign(width * width, 0.0);
    double* chunk = panel_chunk(scratch.chunk, width);
    double* gram = scratch.gram.data();
    std::size_t next_poll = poll_rows;
    for (std::size_t start = 0; start < count; start += kPanelRows) {
        const std::size_t rows = std::min(kPanelRows, count - start);
        // One poll per poll_rows rows, as the other paths make one per block.
        for (; next_poll < count && next_poll < start + rows; next_poll += poll_rows) {
            check_interrupt();
        }
        shifted_rows(input, first + start, rows, scratch.shift, chunk);
        row_gram_panels(chunk, rows, width, gram, width);
    }
    const int mi = static_cast<int>(m), wi = static_cast<int>(width);
    const auto add_block = [&] {
        for (std::size_t c = 0; c < m; ++c) {
            cblas_daxpy(mi, 1.0, gram + c * width, 1, partial.gram.data() + c * m, 1);
        }
    };
    double weight = static_cast<double>(count);
    if (input.weights != nullptr) {
        weight = 0.0;
        for (std::size_t r = first; r < first + count; ++r) {
            weight += input.weights[r];
        }
    }
    if (weight == 0.0) {
        // Adds nothing but zeros, or the NaN of a non-finite value (0 * inf), for the final check.
        add_block();
        return true;
    }
    mean.assign(m, 0.0);
    if (centred) {
        // The mean of the shifted rows; the scatter about the block's mean is the one about the
        // shift minus W d d^T, accurate while d is small against the spread.
        std::vector<double>& d = scratch.sums;
        d.resize(m);
        for (std::size_t c = 0; c < m; ++c) {
            d[c] = gram[c * width + m];
        }
        if (!means_are_small(d, gram, width + 1, weight)) {
            return false;
        }
        cblas_dsyr(CblasColMajor, CblasLower, mi, -weight, d.data(), 1, gram, wi);
        for (std::size_t c = 0; c < m; ++c) {
            mean[c] = scratch.shift[c] + d[c];
        }
    }
    add_block();
    merge_scatter(partial, nullptr, mean, weight, centred);
    return true;
}

/// One scatter_matrix() call: its shape, the path its blocks take, and one method per path.
struct ScatterPass {
    const ScatterInput& input;
    const char* non_finite_message;
    std::size_t m, rows;  ///< the columns of [X | Y]; the rows of a copied block
    /// Rows of a task's block; the kernel path streams its rows through a small buffer, so its
    /// blocks can be larger: the per-block zeroing and adding of an m x m matrix is then spread
    /// over more rows.
    std::size_t block_rows;
    bool kernel;
    /// Copied blocks are row-major for the kernel (from either layout, so the layouts agree bit
    /// for bit), else in X's own layout for DSYRK.
    bool row_major_block;

    ScatterPass(const ScatterInput& scatter_input, const char* message)
        : input(scatter_input), non_finite_message(message) {
        const std::size_t n = input.X.n_rows;
        m = input.X.n_cols + input.Y.n_cols;
        rows = std::max<std::size_t>(1, std::min(n, scatter_block_rows(m)));
        kernel = input.tiled_kernel && row_gram_available(m + 1);
        // A row-major X gives a row-major block: [X | Y]^T as a column-major m x count matrix.
        row_major_block = kernel || input.X.layout == Layout::RowMajor;
        block_rows = kernel ? std::min(n, kKernelBlockFactor * rows) : rows;
    }

    /// The exact path for rows [first, first + count), in blocks of at most `rows`.
    void copy_and_centre(std::size_t first, std::size_t count, Partial& partial) const {
        thread_local std::vector<double> block, block_mean;
        const int mi = static_cast<int>(m);
        block.resize(rows * m);
        for (std::size_t start = first; start < first + count; start += rows) {
            if (start > first) {
                check_interrupt();
            }
            const std::size_t part = std::min(rows, first + count - start);
            double block_weight = 0.0;
            if (!centred_block(input, start, part, block.data(), rows, row_major_block, block_mean,
                               block_weight, non_finite_message)) {
                continue;  // rows of weight zero add nothing
            }
            if (kernel) {
                row_gram_accumulate(block.data(), part, m, partial.gram.data(), m);
            } else {
                cblas_dsyrk(CblasColMajor, CblasLower, row_major_block ? CblasNoTrans : CblasTrans,
                            mi, static_cast<int>(part), 1.0, block.data(),
                            static_cast<int>(row_major_block ? m : rows), 1.0, partial.gram.data(),
                            mi);
            }
            merge_scatter(partial, nullptr, block_mean, block_weight, input.centred);
        }
    }

    /// Rows [first, first + count) into `partial` by the fastest path accurate for them.
    void fold(std::size_t first, std::size_t count, Partial& partial) const {
        check_interrupt();
        thread_local std::vector<double> block, block_mean, squares;
        thread_local KernelScratch kernel_scratch;
        const bool centred = input.centred;
        if (kernel &&
            fold_shifted_rows(input, first, count, rows, kernel_scratch, block_mean, partial)) {
            return;
        }
        // Unweighted blocks skip the copy when centring afterwards is accurate enough.
        if (!kernel && input.weights == nullptr &&
            (!centred || in_place_block(input, first, count, block_mean, squares))) {
            fold_in_place(input, first, count, block, partial.gram.data());
            if (centred) {
                const int mi = static_cast<int>(m);
                cblas_dsyr(CblasColMajor, CblasLower, mi, -static_cast<double>(count),
                           block_mean.data(), 1, partial.gram.data(), mi);
            }
            merge_scatter(partial, nullptr, block_mean, static_cast<double>(count), centred);
            return;
        }
        copy_and_centre(first, count, partial);
    }
};

}  // namespace

Scatter scatter_matrix(const ScatterInput& input, const char* non_finite_message) {
    // Tasks run DSYRK on their own blocks: BLAS threads inside every task would oversubscribe
    // the cores, and on a busy machine each threaded call on a small block waits for a
    // descheduled BLAS thread.
    const SingleThreadedBlas single_threaded_blas;
    const ScatterPass pass(input, non_finite_message);
    const std::size_t m = pass.m;
    const bool centred = input.centred;
    Partial total = reduce_row_blocks<Partial>(
        input.X.n_rows, pass.block_rows, std::max<std::size_t>(1, kRowsPerTask / pass.block_rows),
        [m] { return Partial{std::vector<double>(m * m, 0.0), std::vector<double>(m, 0.0)}; },
        [&pass](std::size_t first, std::size_t count, Partial& partial) {
            pass.fold(first, count, partial);
        },
        [centred](Partial& left, Partial& right) {
            merge_scatter(left, right.gram.data(), right.mean, right.weight, centred);
        });
    // Any NaN or infinity in X or Y makes its diagonal entry NaN or infinite (even at weight
    // zero: 0 * inf is NaN), so this check stands in for a separate pass over X.
    for (std::size_t c = 0; c < m; ++c) {
        if (!std::isfinite(total.gram[c * (m + 1)])) {
            throw NonFiniteInputError(non_finite_message);
        }
    }
    return {std::move(total.gram), std::move(total.mean)};
}

std::size_t scatter_block_rows(std::size_t n_columns) {
    constexpr std::size_t kBlockValues = std::size_t{1} << 18;
    return std::max<std::size_t>(64, kBlockValues / std::max<std::size_t>(n_columns, 1));
}

}  // namespace dorquin
