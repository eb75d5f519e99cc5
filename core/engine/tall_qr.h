#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/engine/blas_threads.h"
#include "core/engine/row_blocks.h"
#include "core/interrupt.h"

// The triangular factor R of a tall matrix given block of rows by block of rows (TSQR): the
// matrix itself is never held.

namespace dorquin {

/// R (m x m, column-major, upper triangle) becomes the R factor of [R; B] for B `rows` x m
/// column-major with leading dimension `ld` (destroyed): DTPQRT with l = 0, or l = m when B is
/// itself upper triangular (another block's R). `T` is workspace, resized as needed.
void fold_into_r(double* R, std::size_t m, double* B, std::size_t rows, std::size_t ld,
                 bool triangular_b, std::vector<double>& T);

/// Rows per task of tall_r_factor(): a task's m x m factor is then small against its blocks.
constexpr std::size_t kTallQrRowsPerTask = 16384;

/// R of an n_rows x m matrix that fill(first, count, block, ld) writes block by block
/// (column-major count x m, leading dimension count). Blocks of `block_rows` rows are folded
/// into their task's R in order and the tasks' factors merged in a fixed tree, so the result
/// does not depend on the thread count; BLAS runs single-threaded inside the tasks. One
/// check_interrupt() per block. Extra memory: one block per thread, m^2 per task in flight.
template <class Fill>
std::vector<double> tall_r_factor(std::size_t n_rows, std::size_t m, std::size_t block_rows,
                                  const Fill& fill) {
    const SingleThreadedBlas single_threaded_blas;
    const std::size_t rows = std::max<std::size_t>(1, std::min(block_rows, n_rows));
    return reduce_row_blocks<std::vector<double>>(
        n_rows, rows, std::max<std::size_t>(1, kTallQrRowsPerTask / rows),
        [m] { return std::vector<double>(m * m, 0.0); },
        [&](std::size_t first, std::size_t count, std::vector<double>& R) {
            check_interrupt();
            thread_local std::vector<double> block, T;
            block.resize(count * m);
            fill(first, count, block.data(), count);
            fold_into_r(R.data(), m, block.data(), count, count, false, T);
        },
        [m](std::vector<double>& left, std::vector<double>& right) {
            thread_local std::vector<double> T;
            fold_into_r(left.data(), m, right.data(), m, m, true, T);
        });
}

}  // namespace dorquin
