#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/interrupt.h"
#include "core/matrix_view.h"

// Passes over the samples of a matrix in fixed blocks of rows, for algorithms that read X in
// place (either layout) and need the rows of a block contiguous, and reduce per-block results
// in an order that does not depend on the thread count.

namespace dorquin {

/// Rows first .. first + count - 1 of X as a row-major count x n_cols matrix: X's own memory
/// for a row-major X, else a copy into `buffer` (resized as needed; reads X column by column).
inline const double* row_block(MatrixView X, std::size_t first, std::size_t count,
                               std::vector<double>& buffer) {
    if (X.layout == Layout::RowMajor) {
        return X.data + first * X.n_cols;
    }
    buffer.resize(count * X.n_cols);
    for (std::size_t f = 0; f < X.n_cols; ++f) {
        const double* column = X.data + f * X.n_rows + first;
        for (std::size_t r = 0; r < count; ++r) {
            buffer[r * X.n_cols + f] = column[r];
        }
    }
    return buffer.data();
}

/// Rows per block when a block of `row_values` doubles per row should stay within about
/// `bytes` (at least `min_rows`, at most n_rows, at least 1).
inline std::size_t rows_per_block(std::size_t n_rows, std::size_t row_values, std::size_t bytes,
                                  std::size_t min_rows) {
    const std::size_t fit = bytes / (sizeof(double) * std::max<std::size_t>(row_values, 1));
    return std::max<std::size_t>(1, std::min(n_rows, std::max(min_rows, fit)));
}

/// Reduces blocks of rows with TBB's deterministic reduce: [0, n_rows) is cut into blocks of
/// `block_rows`, and runs of `blocks_per_task` consecutive blocks are the leaves of a split tree
/// that depends only on these numbers. A leaf starts from a fresh `Partial` (made by
/// make_partial()) and calls visit(first, count, partial) for its blocks in order; partials are
/// then merged by join(left, right) in the tree's fixed order. Same inputs give the same result
/// bit for bit whatever the thread count.
template <class Partial, class Make, class Visit, class Join>
Partial reduce_row_blocks(std::size_t n_rows, std::size_t block_rows, std::size_t blocks_per_task,
                          const Make& make_partial, const Visit& visit, const Join& join) {
    struct Body {
        const Make& make;
        const Visit& visit;
        const Join& merge;
        std::size_t n_rows;
        std::size_t block_rows;
        Partial value;

        Body(const Make& m, const Visit& v, const Join& j, std::size_t n, std::size_t b)
            : make(m), visit(v), merge(j), n_rows(n), block_rows(b), value(m()) {}
        Body(Body& other, tbb::split)
            : make(other.make),
              visit(other.visit),
              merge(other.merge),
              n_rows(other.n_rows),
              block_rows(other.block_rows),
              value(other.make()) {}
        void operator()(const tbb::blocked_range<std::size_t>& blocks) {
            for (std::size_t b = blocks.begin(); b != blocks.end(); ++b) {
                const std::size_t first = b * block_rows;
                visit(first, std::min(block_rows, n_rows - first), value);
            }
        }
        void join(Body& right) { merge(value, right.value); }
    };
    const std::size_t rows = std::max<std::size_t>(block_rows, 1);
    const std::size_t n_blocks = (n_rows + rows - 1) / rows;
    Body body(make_partial, visit, join, n_rows, rows);
    tbb::parallel_deterministic_reduce(
        tbb::blocked_range<std::size_t>(0, n_blocks, std::max<std::size_t>(blocks_per_task, 1)),
        body);
    return std::move(body.value);
}

/// Calls visit(first, count, rows) for the fixed blocks of `block_rows` rows of X in parallel,
/// `rows` being the block row-major (row_block()); a call must write only its own rows'
/// results, which makes the outcome independent of scheduling. Polls for interrupts per block.
template <class Visit>
void for_each_row_block(MatrixView X, std::size_t block_rows, const Visit& visit) {
    const std::size_t rows = std::max<std::size_t>(block_rows, 1);
    const std::size_t n_blocks = (X.n_rows + rows - 1) / rows;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_blocks),
                      [&](const tbb::blocked_range<std::size_t>& blocks) {
                          thread_local std::vector<double> buffer;
                          for (std::size_t b = blocks.begin(); b != blocks.end(); ++b) {
                              check_interrupt();
                              const std::size_t first = b * rows;
                              const std::size_t count = std::min(rows, X.n_rows - first);
                              visit(first, count, row_block(X, first, count, buffer));
                          }
                      });
}

}  // namespace dorquin
