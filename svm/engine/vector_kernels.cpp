/*
 * Forwards the inner loops of kernel evaluation and working-set selection, arguments unchanged, to
 * the implementation DORQUIN_SIMD_PICK chooses. The wrappers keep no state and check nothing, so
 * ranges and array lengths are the caller's duty. Results come back by value or through the output
 * pointers.
 */
#include "svm/engine/vector_kernels.h"

#include <algorithm>

#define DORQUIN_SIMD_BODY "svm/engine/vector_kernels.inc"
#include "core/simd/for_each_level.h"

namespace dorquin {

void row_dots(const double* x, const double* X, std::size_t p, const std::size_t* rows,
              std::size_t count, double* out) {
    DORQUIN_SIMD_PICK(row_dots)(x, X, p, rows, count, out);
}

PassExtreme max_violation(const signed char* y, const double* G, const std::uint8_t* flags,
                          std::uint8_t up_bit, std::size_t begin, std::size_t end) {
    return DORQUIN_SIMD_PICK(max_violation)(y, G, flags, up_bit, begin, end);
}

void second_order_pass(const signed char* y, const double* G, const double* QD,
                       const std::uint8_t* flags, std::uint8_t low_bit, const float* Q_i,
                       double gmax, double QD_i, double y_i, double min_quad, std::size_t begin,
                       std::size_t end, double* gmax2, PassExtreme* best) {
    // gmax2 is read as well as written: select_working_set seeds it with its running maximum,
    // while best covers this range alone and is merged afterwards.
    DORQUIN_SIMD_PICK(second_order_pass)
    (y, G, QD, flags, low_bit, Q_i, gmax, QD_i, y_i, min_quad, begin, end, gmax2, best);
}

void gradient_update(double* G, const float* Q_i, const float* Q_j, double d_i, double d_j,
                     std::size_t begin, std::size_t end) {
    DORQUIN_SIMD_PICK(gradient_update)(G, Q_i, Q_j, d_i, d_j, begin, end);
}

}  // namespace dorquin
