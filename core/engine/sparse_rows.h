#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/matrix_view.h"

namespace dorquin {

/// One row of SparseRows: `size` nonzeros at increasing `columns`.
struct SparseRow {
    const std::uint32_t* columns = nullptr;
    const double* values = nullptr;
    std::size_t size = 0;
};

/// The nonzeros of the rows of a dense n_rows x n_cols matrix (compressed sparse rows), for
/// solvers whose work per row should cost the row's nonzeros rather than n_cols. Row i owns
/// positions offsets[i] .. offsets[i + 1] - 1 of `columns` and `values`, columns increasing.
/// NaN counts as nonzero; -0.0 as zero.
struct SparseRows {
    std::size_t n_rows = 0;
    std::size_t n_cols = 0;
    std::vector<std::size_t> offsets;    ///< n_rows + 1 values, offsets[0] = 0
    std::vector<std::uint32_t> columns;  ///< one per nonzero
    std::vector<double> values;          ///< one per nonzero

    std::size_t n_nonzeros() const { return offsets.empty() ? 0 : offsets.back(); }
    SparseRow row(std::size_t i) const {
        return {columns.data() + offsets[i], values.data() + offsets[i],
                offsets[i + 1] - offsets[i]};
    }
};

/// Offsets of the nonzeros of X's rows (n_rows + 1 values, the last one their total), from
/// counts per row taken in parallel over row blocks (X in either layout, read in place). The
/// first step of sparse_rows(), apart so that a caller can see the count before building.
std::vector<std::size_t> nonzero_offsets(MatrixView X);

/// Bytes a SparseRows of n_rows rows and n_nonzeros entries holds.
std::size_t sparse_rows_bytes(std::size_t n_rows, std::size_t n_nonzeros);

/// Whether n_cols columns can be numbered in SparseRows' 32-bit column indices.
bool fits_sparse_columns(std::size_t n_cols);

/// The nonzeros of X (n_rows x n_cols, either layout, read in place), given
/// offsets = nonzero_offsets(X). Filled in parallel over row blocks, each row into its own
/// range, so the layout does not depend on the threads. Throws std::invalid_argument when
/// n_cols does not fit 32 bits or the offsets do not match X's rows.
SparseRows sparse_rows(MatrixView X, std::vector<std::size_t> offsets);

}  // namespace dorquin
