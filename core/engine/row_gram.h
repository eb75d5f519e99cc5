#pragma once

#include <cstddef>
#include <vector>

// Gram matrices of rows of up to a few hundred values: R^T R accumulated tile by tile in
// registers. For such shapes BLAS's SYRK spends about as long packing its operand (twice) as
// multiplying. Rows come in chunks laid out as panels of eight columns, which a caller that
// copies its rows anyway (shifting or scaling them) writes directly: a tile then reads its
// operands from a few kilobytes that stay in L1.

namespace dorquin {

/// Widest rows the kernel takes; wider ones amortise BLAS's packing.
constexpr std::size_t kMaxRowGramColumns = 512;

/// Rows of one chunk in panel layout: their products are summed in registers before a tile is
/// added to G (runs of 8 to 192 rows were measured; 96 was fastest).
constexpr std::size_t kPanelRows = 96;

/// Whether the kernel beats BLAS for rows of p values on the active vector level (one with fused
/// multiply-add).
bool row_gram_available(std::size_t p);

/// Values a chunk of up to kPanelRows rows of p values takes in panel layout.
inline std::size_t panel_chunk_size(std::size_t p) {
    return (p + 7) / 8 * 8 * kPanelRows;
}

/// Where value (r, c) of a chunk goes in panel layout: panel c / 8, row r, lane c % 8. Each
/// panel holds kPanelRows x 8 values; lanes past the last column must hold zeros.
inline std::size_t panel_index(std::size_t r, std::size_t c) {
    return c / 8 * (kPanelRows * 8) + r * 8 + c % 8;
}

/// A chunk buffer in `buffer` for rows of p values: zeros, starting on a cache line (a panel row
/// is then one line).
double* panel_chunk(std::vector<double>& buffer, std::size_t p);

/// G += P^T P on the lower triangle (entries above the diagonal may change too and mean
/// nothing) for the first `rows` <= kPanelRows rows of a chunk P of p columns in panel layout;
/// G p x p column-major with leading dimension ldg >= p. Each entry adds its products in row
/// order by fused multiply-adds, so it does not depend on what else is computed and is the same
/// on every level with FMA (the portable level rounds each product first).
void row_gram_panels(const double* P, std::size_t rows, std::size_t p, double* G, std::size_t ldg);

/// row_gram_panels() for R count x p row-major with contiguous rows, taken kPanelRows rows at a
/// time.
void row_gram_accumulate(const double* R, std::size_t count, std::size_t p, double* G,
                         std::size_t ldg);

}  // namespace dorquin
