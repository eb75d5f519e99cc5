/*
 * Splits passes over the samples into chunks of blocks and makes the BLAS call for each block.
 * plan_blocks() fixes the split, the loops of the header walk it, and the products here work on
 * one block at a time, reading X in either layout. The accumulate functions add to their output,
 * so callers must clear it first, while the score functions and sum_partials() overwrite theirs.
 * affine_row_scores() joins these pieces into a complete pass.
 */
#include "core/engine/block_products.h"

#include <cmath>

#include "core/engine/few_output_products.h"
#include "core/engine/row_blocks.h"

namespace dorquin {

namespace {

// Fewer rows than this per block would make each BLAS call mostly overhead.
constexpr std::size_t kMinParallelRows = 16;
constexpr std::size_t kMaxBlockRows = 1024;
constexpr std::size_t kSerialBlockRows = 256;
// Partial sums kept per chunk: at most this many chunks, and at most this many bytes in all.
constexpr std::size_t kMaxChunks = 128;
constexpr std::size_t kPartialBytes = std::size_t(32) << 20;

/// Rows [first, first + count) of X as BLAS takes them: extents, leading dimension, start.
struct BlasBlock {
    // Extents are narrowed to int, so each must fit one. The products below return on an empty
    // block before building this, so the address of X(first, 0) is taken only where that value
    // exists.
    BlasBlock(MatrixView X, std::size_t first, std::size_t count)
        : rows(static_cast<int>(count)),
          cols(static_cast<int>(X.n_cols)),
          ld(static_cast<int>(X.leading_dimension())),
          data(&X(first, 0)) {}
    int rows, cols, ld;
    const double* data;
};

}  // namespace

BlockPlan plan_blocks(std::size_t n_rows, std::size_t work_per_row, std::size_t serial_work,
                      std::size_t partial_size) {
    BlockPlan plan;
    plan.n_rows = n_rows;
    // Example: 1000 multiply-adds per row against kSerialGemmWork give 262 rows, rounded down to
    // blocks of 256. For 100000 rows that is 391 blocks; capped at 128 chunks, each takes 4 blocks
    // or 1024 rows, which leaves 98 chunks.
    const std::size_t serial_rows = serial_work / std::max<std::size_t>(work_per_row, 1);
    plan.parallel = serial_rows >= kMinParallelRows;
    // At least 16 rows are known to fit here, so rounding down to a multiple of 8 cannot reach 0.
    plan.block_rows =
        plan.parallel ? std::min(serial_rows / 8 * 8, kMaxBlockRows) : kSerialBlockRows;
    const std::size_t n_blocks = (n_rows + plan.block_rows - 1) / plan.block_rows;
    // A partial sum larger than the whole budget still gets one chunk, and a size of 0 is taken as
    // 1 to avoid dividing by zero.
    const std::size_t memory_chunks = std::max<std::size_t>(
        1, kPartialBytes / (sizeof(double) * std::max<std::size_t>(partial_size, 1)));
    const std::size_t chunks =
        std::max<std::size_t>(1, std::min({n_blocks, kMaxChunks, memory_chunks}));
    const std::size_t blocks_per_chunk = (n_blocks + chunks - 1) / chunks;
    // Without rows there are no blocks, and the minimum of 1 keeps chunk_rows a valid divisor.
    plan.chunk_rows = std::max<std::size_t>(blocks_per_chunk * plan.block_rows, 1);
    plan.n_chunks = n_rows == 0 ? 0 : (n_rows + plan.chunk_rows - 1) / plan.chunk_rows;
    return plan;
}

void sum_partials(const std::vector<double>& partials, std::size_t n_chunks, std::size_t size,
                  double* out) {
    std::fill(out, out + size, 0.0);
    for (std::size_t chunk = 0; chunk < n_chunks; ++chunk) {
        const double* partial = partials.data() + chunk * size;
        for (std::size_t j = 0; j < size; ++j) {
            out[j] += partial[j];
        }
    }
}

void block_scores(MatrixView X, std::size_t first, std::size_t count, const double* A,
                  const double* a, std::size_t m, double* Z) {
    const std::size_t p = X.n_cols;
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t c = 0; c < m; ++c) {
            // Z starts as the offsets and BLAS then adds the product to it (beta = 1). With no
            // features the offsets alone are the scores, hence the early return comes after this
            // loop.
            Z[i * m + c] = a ? a[c] : 0.0;
        }
    }
    if (p == 0 || count == 0) {
        return;
    }
    const BlasBlock b(X, first, count);
    if (m == 1) {
        cblas_dgemv(X.cblas_layout(), CblasNoTrans, b.rows, b.cols, 1.0, b.data, b.ld, A, 1, 1.0, Z,
                    1);
    } else {
        const int mi = static_cast<int>(m);
        cblas_dgemm(CblasRowMajor, X.transpose_for(CblasRowMajor), CblasTrans, b.rows, mi, b.cols,
                    1.0, b.data, b.ld, A, b.cols, 1.0, Z, mi);
    }
}

void prediction_scores(MatrixView X, std::size_t first, std::size_t count, const double* A,
                       const double* a, std::size_t m, double* Z) {
    // One output is a DGEMV, which reads the rows in place already.
    if (m < 2 || !few_output_products_available(m)) {
        block_scores(X, first, count, A, a, m, Z);
        return;
    }
    // Column-major rows are gathered first, so both layouts give the same bits.
    thread_local std::vector<double> gathered;
    // The buffer belongs to the thread, so parallel blocks do not overwrite each other's gathered
    // rows.
    few_output_products(row_block(X, first, count, gathered), count, X.n_cols, A, a, m, Z);
}

bool affine_row_scores(MatrixView X, const double* A, const double* a, std::size_t m, double* out) {
    if (m == 0) {
        return true;
    }
    const BlockPlan plan = plan_blocks(X.n_rows, m * std::max<std::size_t>(X.n_cols, 1),
                                       m == 1 ? kSerialGemvWork : kSerialGemmWork, 0);
    // char rather than bool: std::vector<bool> packs flags into shared words, and chunks writing
    // neighbouring flags at once would race. Within a chunk a flag only goes from 1 to 0.
    std::vector<char> finite(plan.n_chunks, 1);
    for_each_chunk(plan, [&](std::size_t chunk, std::size_t first, std::size_t end) {
        for_each_block(plan, first, end, [&](std::size_t start, std::size_t count) {
            double* scores = out + start * m;
            prediction_scores(X, start, count, A, a, m, scores);
            if (!std::all_of(scores, scores + count * m,
                             [](double value) { return std::isfinite(value); })) {
                finite[chunk] = 0;
            }
        });
    });
    return std::find(finite.begin(), finite.end(), 0) == finite.end();
}

void accumulate_gradient(MatrixView X, std::size_t first, std::size_t count, const double* R,
                         std::size_t k, double* G, double* g) {
    const std::size_t p = X.n_cols;
    // Comes before the early return because the column sums of R do not involve X and count even
    // when it has no features.
    if (g) {
        for (std::size_t i = 0; i < count; ++i) {
            for (std::size_t c = 0; c < k; ++c) {
                g[c] += R[i * k + c];
            }
        }
    }
    if (p == 0 || count == 0) {
        return;
    }
    const BlasBlock b(X, first, count);
    if (k == 1) {
        cblas_dgemv(X.cblas_layout(), CblasTrans, b.rows, b.cols, 1.0, b.data, b.ld, R, 1, 1.0, G,
                    1);
    } else {
        const int ki = static_cast<int>(k);
        // Row-major R is count x k, so its transpose times the block gives k x p, matching G with
        // a row stride of p.
        cblas_dgemm(CblasRowMajor, CblasTrans, X.transpose_for(CblasRowMajor), ki, b.cols, b.rows,
                    1.0, R, ki, b.data, b.ld, 1.0, G, b.cols);
    }
}

void accumulate_cross_product(MatrixView X, std::size_t first, std::size_t count, const double* S,
                              double* H, std::size_t ldh) {
    if (X.n_cols == 0 || count == 0) {
        return;
    }
    // X_b^T in a row-major call: the transpose of what X's own layout gives.
    const CBLAS_TRANSPOSE x_transposed =
        X.transpose_for(CblasRowMajor) == CblasNoTrans ? CblasTrans : CblasNoTrans;
    const BlasBlock b(X, first, count);
    // The full square is updated, with no symmetry assumed between X and S. With ldh above p, the
    // values past column p in each row of H stay untouched.
    cblas_dgemm(CblasRowMajor, x_transposed, CblasNoTrans, b.cols, b.cols, b.rows, 1.0, b.data,
                b.ld, S, b.cols, 1.0, H, static_cast<int>(ldh));
}

}  // namespace dorquin
