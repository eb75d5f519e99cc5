#pragma once

#include <cstddef>

// Gram matrices of row-major rows of up to a couple of hundred values: R^T R accumulated tile by
// tile in registers, reading the rows where they lie. For such shapes BLAS's SYRK spends about
// as long packing its operand (twice) as multiplying, and a caller that also needs column sums
// or R^T y would make further passes over R.

namespace dorquin {

/// Widest rows row_gram_accumulate() takes; wider ones amortise BLAS's packing.
constexpr std::size_t kMaxRowGramColumns = 512;

/// Whether row_gram_accumulate() can run rows of p values on this CPU (AVX-512).
bool row_gram_available(std::size_t p);

/// A column multiplied into R alongside its own: value r at base[r * stride] (stride 0 repeats
/// one value, e.g. a 1 for column sums).
struct GramColumn {
    const double* base;
    std::size_t stride;
};

/// G += R^T R on the lower triangle (entries above the diagonal may change too and mean
/// nothing), and E += R^T [c_0 .. c_{e-1}] for the e = n_extra `extra` columns: R count x p
/// row-major with contiguous rows, G p x p column-major with leading dimension ldg >= p, E
/// p x e column-major with leading dimension lde >= p. R is read from memory once, in runs of
/// a fixed number of rows, and each entry adds its products in row order, so it does not depend
/// on what else is computed. Only where row_gram_available(p).
void row_gram_accumulate(const double* R, std::size_t count, std::size_t p, double* G,
                         std::size_t ldg, const GramColumn* extra = nullptr,
                         std::size_t n_extra = 0, double* E = nullptr, std::size_t lde = 0);

}  // namespace dorquin
