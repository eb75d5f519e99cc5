#pragma once

#include <cstddef>
#include <cstdint>

// The inner loops of kernel evaluation and of the working-set solver, on the active vector
// level (core/simd/level.h). Each result depends only on its own inputs, never on the position
// in the block, so blocks of any size give the same bits.

namespace dorquin {

/// out[k] = x . X[rows[k]] for k < count, X row-major with rows of p values (rows null: row k).
/// Each product sums the level's lanes over the features by FMA, then adds the lanes.
void row_dots(const double* x, const double* X, std::size_t p, const std::size_t* rows,
              std::size_t count, double* out);

/// The passes of the working-set solver over its variables [begin, end). Labels y are +1 / -1,
/// `flags` carries membership bits (up_bit: I_up, low_bit: I_low). Every value is computed
/// with the same operations in the same order on every level, the index of an extreme is the
/// largest among equal values, so results are the same bits on any level.
struct PassExtreme {
    double value;
    std::size_t index;
};

/// The largest -y_k G_k over variables with up_bit set; {-inf, SIZE_MAX} when none.
PassExtreme max_violation(const signed char* y, const double* G, const std::uint8_t* flags,
                          std::uint8_t up_bit, std::size_t begin, std::size_t end);

/// Over variables with low_bit set: *gmax2 = max(*gmax2, y_k G_k), and *best the smallest
/// -b^2 / a over those with b = gmax + y_k G_k > 0, a = QD_i + QD_k - 2 y_i y_k Q_i[k]
/// (a <= 0 replaced by min_quad); {inf, SIZE_MAX} when none.
void second_order_pass(const signed char* y, const double* G, const double* QD,
                       const std::uint8_t* flags, std::uint8_t low_bit, const float* Q_i,
                       double gmax, double QD_i, double y_i, double min_quad, std::size_t begin,
                       std::size_t end, double* gmax2, PassExtreme* best);

/// G[k] += Q_i[k] d_i + Q_j[k] d_j for k in [begin, end), each product rounded before the sum.
void gradient_update(double* G, const float* Q_i, const float* Q_j, double d_i, double d_j,
                     std::size_t begin, std::size_t end);

}  // namespace dorquin
