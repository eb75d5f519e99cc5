/*
 * Folds a block of rows, or another block's triangular factor, into a running R with LAPACK's
 * triangular-pentagonal QR.
 */
#include "core/engine/tall_qr.h"

#include <lapacke.h>

#include "core/checks.h"
#include "core/feature_matrix.h"

namespace dorquin {

namespace {

// Column panel width of the blocked triangular-pentagonal QR.
constexpr std::size_t kQrPanel = 32;

}  // namespace

void fold_into_r(double* R, std::size_t m, double* B, std::size_t rows, std::size_t ld,
                 bool triangular_b, std::vector<double>& T) {
    const int mi = to_lapack_int(m, "columns");
    // The panel may not exceed the column count: m = 10 gives panels of 10 and 100 doubles in T, m
    // = 100 gives 32 and 3200.
    const int panel = static_cast<int>(std::min(m, kQrPanel));
    T.resize(static_cast<std::size_t>(panel) * m);
    check_lapack(LAPACKE_dtpqrt(LAPACK_COL_MAJOR, static_cast<int>(rows), mi, triangular_b ? mi : 0,
                                panel, R, mi, B, static_cast<int>(ld), T.data(), panel),
                 "LAPACKE_dtpqrt");
}

}  // namespace dorquin
