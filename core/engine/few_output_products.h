#pragma once

#include <cstddef>

// Products of row-major rows with a handful of weight vectors (PCA projections, multi-output
// and multi-class scores). BLAS packs the whole row block for so few outputs; here each row is
// read once, straight from X, against weights that stay in L1.

namespace dorquin {

/// Most outputs few_output_products() serves.
constexpr std::size_t kMaxFewOutputs = 16;

/// Whether few_output_products() beats BLAS for m outputs on the active vector level (one with
/// fused multiply-add, 1 <= m <= kMaxFewOutputs).
bool few_output_products_available(std::size_t m);

/// Z = R A^T + a: R count x p row-major (contiguous rows), A m x p row-major, a m values or
/// null, Z count x m row-major. Each value is one fixed sum over the row, so it does not depend
/// on which rows are computed together.
void few_output_products(const double* R, std::size_t count, std::size_t p, const double* A,
                         const double* a, std::size_t m, double* Z);

}  // namespace dorquin
