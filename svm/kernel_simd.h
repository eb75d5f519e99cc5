#pragma once

#include <cstddef>
#include <cstdint>

// Vector-unit versions of the two inner loops of kernel evaluation, chosen at run time: the
// library is built for the baseline x86-64 instruction set, and these run only where the CPU
// has AVX-512 (callers fall back to the portable loops otherwise). Each result depends only on
// its own inputs, never on the position in the block, so blocks of any size give the same bits.

namespace dorquin {

/// Whether the functions below are in use: the CPU has AVX-512 (F and VL) and they are enabled.
bool simd_kernels_available();

/// Turns the vector paths off (or back on, where the CPU has them) for the whole process and
/// returns the previous setting: for tests that compare them with the portable loops.
bool enable_simd_kernels(bool enabled);

/// out[k] = x . X[rows[k]] for k < count, X row-major with rows of p values (rows null: row k).
/// Each product sums 8 lanes over the features, then the lanes.
void simd_row_dots(const double* x, const double* X, std::size_t p, const std::size_t* rows,
                   std::size_t count, double* out);

/// v[k] = exp(v[k]) for k < n, within 1 ulp or so of std::exp for arguments in [-700, 709]
/// (below -700 it returns exp(-700), which is 0 once stored as a float kernel value).
void simd_exp(double* v, std::size_t n);

/// The passes of the working-set solver over its variables [begin, end), on the vector unit.
/// Labels y are +1 / -1, `flags` carries membership bits (up_bit: I_up, low_bit: I_low).
/// Every value is computed with the same operations, in the same order, as the portable loops
/// in svm/working_set_selection.cpp and svm/working_set_solver.cpp, so results are identical.
struct SimdExtreme {
    double value;
    std::size_t index;  ///< the largest index among equal values
};

/// The largest -y_k G_k over variables with up_bit set; {-inf, SIZE_MAX} when none.
SimdExtreme simd_max_violation(const signed char* y, const double* G, const std::uint8_t* flags,
                               std::uint8_t up_bit, std::size_t begin, std::size_t end);

/// Over variables with low_bit set: *gmax2 = max(*gmax2, y_k G_k), and *best the smallest
/// -b^2 / a over those with b = gmax + y_k G_k > 0, a = QD_i + QD_k - 2 y_i y_k Q_i[k]
/// (a <= 0 replaced by min_quad).
void simd_second_order_pass(const signed char* y, const double* G, const double* QD,
                            const std::uint8_t* flags, std::uint8_t low_bit, const float* Q_i,
                            double gmax, double QD_i, double y_i, double min_quad,
                            std::size_t begin, std::size_t end, double* gmax2, SimdExtreme* best);

/// G[k] += Q_i[k] d_i + Q_j[k] d_j for k in [begin, end).
void simd_gradient_update(double* G, const float* Q_i, const float* Q_j, double d_i, double d_j,
                          std::size_t begin, std::size_t end);

}  // namespace dorquin
