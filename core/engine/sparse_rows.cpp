/*
 * Converts a dense matrix to compressed sparse rows in two passes over the same row blocks. The
 * first counts the nonzeros of each row and sums them into offsets; the second uses those offsets
 * to size the arrays and place the entries. The caller carries the offsets between the passes, so
 * X must not change in the meantime.
 */
#include "core/engine/sparse_rows.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/engine/row_blocks.h"

namespace dorquin {

namespace {

// Row blocks of about this many bytes of X; only the column-major layout copies them.
constexpr std::size_t kBlockBytes = std::size_t{64} << 10;

std::size_t block_rows(MatrixView X) {
    return rows_per_block(X.n_rows, X.n_cols, kBlockBytes, 16);
}

}  // namespace

std::vector<std::size_t> nonzero_offsets(MatrixView X) {
    const std::size_t p = X.n_cols;
    std::vector<std::size_t> offsets(X.n_rows + 1, 0);
    for_each_row_block(X, block_rows(X),
                       [&](std::size_t first, std::size_t count, const double* rows) {
                           for (std::size_t r = 0; r < count; ++r) {
                               std::size_t nonzeros = 0;
                               for (std::size_t f = 0; f < p; ++f) {
                                   nonzeros += rows[r * p + f] != 0.0;
                               }
                               // Each row writes only its own slot, one past its index, so blocks
                               // running in parallel never share an element.
                               offsets[first + r + 1] = nonzeros;
                           }
                       });
    // Running sum in place, turning counts into starting positions: rows with 2, 0 and 3 nonzeros
    // hold 0, 2, 0, 3 here and end as 0, 2, 2, 5.
    for (std::size_t i = 0; i < X.n_rows; ++i) {
        offsets[i + 1] += offsets[i];
    }
    return offsets;
}

std::size_t sparse_rows_bytes(std::size_t n_rows, std::size_t n_nonzeros) {
    return (n_rows + 1) * sizeof(std::size_t) +
           n_nonzeros * (sizeof(std::uint32_t) + sizeof(double));
}

bool fits_sparse_columns(std::size_t n_cols) {
    return n_cols <= std::numeric_limits<std::uint32_t>::max();
}

SparseRows sparse_rows(MatrixView X, std::vector<std::size_t> offsets) {
    // Only the length of the offsets is checked; their values must come from the same X, since the
    // fill writes wherever they point.
    if (!fits_sparse_columns(X.n_cols) || offsets.size() != X.n_rows + 1) {
        throw std::invalid_argument("sparse_rows: X has " + std::to_string(X.n_rows) +
                                    " rows and " + std::to_string(X.n_cols) + " columns, with " +
                                    std::to_string(offsets.size()) + " offsets");
    }
    SparseRows sparse;
    sparse.n_rows = X.n_rows;
    sparse.n_cols = X.n_cols;
    // Must precede the resizes: n_nonzeros() reads the last offset.
    sparse.offsets = std::move(offsets);
    sparse.columns.resize(sparse.n_nonzeros());
    sparse.values.resize(sparse.n_nonzeros());
    const std::size_t p = X.n_cols;
    for_each_row_block(X, block_rows(X),
                       [&](std::size_t first, std::size_t count, const double* rows) {
                           for (std::size_t r = 0; r < count; ++r) {
                               std::size_t k = sparse.offsets[first + r];
                               for (std::size_t f = 0; f < p; ++f) {
                                   const double value = rows[r * p + f];
                                   // Same test as in the counting pass, so k ends exactly at the
                                   // next row's offset.
                                   if (value != 0.0) {
                                       sparse.columns[k] = static_cast<std::uint32_t>(f);
                                       sparse.values[k] = value;
                                       ++k;
                                   }
                               }
                           }
                       });
    return sparse;
}

}  // namespace dorquin
