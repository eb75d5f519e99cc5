#pragma once

#include <cblas.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/interrupt.h"
#include "core/matrix_view.h"

// Passes over the samples of X in row blocks: the block layout, a parallel loop over chunks of
// blocks, and the BLAS products such passes make (scores of a block, a block's gradient, a
// block's cross product), each call small enough for OpenBLAS to run it on the calling thread.

namespace dorquin {

/// OpenBLAS runs a call on one thread while m * n * k stays below 65536 * 4 for DGEMM and
/// m * n below 2304 * 4 for DGEMV. Blocks are sized under these, so calls made from parallel
/// tasks never contend for BLAS's own threads.
constexpr std::size_t kSerialGemmWork = 65536 * 4;
constexpr std::size_t kSerialGemvWork = 2304 * 4;

/// How one pass splits the samples: blocks of `block_rows` (one BLAS call each), grouped into
/// chunks of `chunk_rows` (one partial sum each). Depends only on the shape, so a pass whose
/// chunks add their partial sums in chunk order gives the same bits on any number of threads.
struct BlockPlan {
    std::size_t n_rows = 0;
    std::size_t block_rows = 1;
    std::size_t chunk_rows = 1;
    std::size_t n_chunks = 0;
    bool parallel = true;  ///< chunks run in parallel; otherwise in order, BLAS threading
};

/// Plan for a pass whose BLAS calls do `work_per_row` multiply-adds per sample (the product of
/// the other two matrix extents, against `serial_work`, kSerialGemmWork or kSerialGemvWork),
/// keeping `partial_size` doubles of partial sums per chunk (at most 32 MiB in all).
/// Rows too costly for a block of 16 under `serial_work` run serially in blocks of 256 that
/// BLAS threads itself.
BlockPlan plan_blocks(std::size_t n_rows, std::size_t work_per_row, std::size_t serial_work,
                      std::size_t partial_size);

/// Calls chunk_body(chunk, first, end) for every chunk of the plan (rows [first, end)), in
/// parallel when the plan allows; each body writes only its own chunk's output. Polls
/// check_interrupt() before each chunk.
template <class ChunkBody>
void for_each_chunk(const BlockPlan& plan, const ChunkBody& chunk_body) {
    auto run = [&](std::size_t chunk) {
        check_interrupt();
        const std::size_t first = chunk * plan.chunk_rows;
        chunk_body(chunk, first, std::min(first + plan.chunk_rows, plan.n_rows));
    };
    if (!plan.parallel) {
        for (std::size_t chunk = 0; chunk < plan.n_chunks; ++chunk) {
            run(chunk);
        }
        return;
    }
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, plan.n_chunks, 1),
        [&](const tbb::blocked_range<std::size_t>& chunks) {
            for (std::size_t chunk = chunks.begin(); chunk != chunks.end(); ++chunk) {
                run(chunk);
            }
        },
        tbb::simple_partitioner());
}

/// Calls block_body(start, count) for the blocks of rows [first, end) of a chunk, in order,
/// polling check_interrupt() before each, so a chunk that runs long still answers Ctrl-C.
template <class BlockBody>
void for_each_block(const BlockPlan& plan, std::size_t first, std::size_t end,
                    const BlockBody& block_body) {
    for (std::size_t start = first; start < end; start += plan.block_rows) {
        check_interrupt();
        block_body(start, std::min(plan.block_rows, end - start));
    }
}

/// Adds the n_chunks partial vectors (`size` values each, consecutive) in chunk order into out.
void sum_partials(const std::vector<double>& partials, std::size_t n_chunks, std::size_t size,
                  double* out);

/// Z = X[first : first + count] A^T + a: A m x p row-major, a m values or null, Z count x m
/// row-major. X is read in place in either layout.
void block_scores(MatrixView X, std::size_t first, std::size_t count, const double* A,
                  const double* a, std::size_t m, double* Z);

/// block_scores() for predictions: with 2 to 16 outputs on a CPU with AVX-512 each row is read
/// once by few_output_products() (gathered first from column-major X, so both layouts give the
/// same bits), else one BLAS call. A row's scores do not depend on the rows computed with it.
void prediction_scores(MatrixView X, std::size_t first, std::size_t count, const double* A,
                       const double* a, std::size_t m, double* Z);

/// out = X A^T + a for every row of X (either layout, read in place): A m x p row-major, a m
/// values or null, out n_rows x m row-major. Fixed row blocks in parallel, so the scores do not
/// depend on the thread count. Returns whether every score is finite: a NaN or infinity in X
/// makes its row's scores NaN or infinite (0 * inf is NaN), so a false return is the cue to look
/// for one in X, which spares callers a separate pass over X beforehand.
bool affine_row_scores(MatrixView X, const double* A, const double* a, std::size_t m, double* out);

/// G += R^T X[first : first + count], and g += the column sums of R when g is not null: R count
/// x k row-major, G k x p row-major.
void accumulate_gradient(MatrixView X, std::size_t first, std::size_t count, const double* R,
                         std::size_t k, double* G, double* g);

/// H (p x p, leading dimension ldh) += X[first : first + count]^T S, S count x p row-major.
void accumulate_cross_product(MatrixView X, std::size_t first, std::size_t count, const double* S,
                              double* H, std::size_t ldh);

}  // namespace dorquin
