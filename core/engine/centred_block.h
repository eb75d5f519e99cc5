#pragma once

#include <cstddef>

#include "core/matrix_view.h"

namespace dorquin {

/// Rows [first, first + count) of M (either layout) minus `mean` (M.n_cols values), each row
/// scaled by sqrt_weight[first + r] (null for ones): target(r, c) = (M(first + r, c) - mean[c])
/// * sqrt_weight[first + r], column-major with leading dimension ld >= count. The target may
/// be M's own memory when M is it (column-major, first 0). Runs on the calling thread.
inline void centred_block(MatrixView M, const double* mean, const double* sqrt_weight,
                          std::size_t first, std::size_t count, double* target, std::size_t ld) {
    for (std::size_t c = 0; c < M.n_cols; ++c) {
        double* column = target + c * ld;
        for (std::size_t r = 0; r < count; ++r) {
            const std::size_t i = first + r;
            const double scale = sqrt_weight == nullptr ? 1.0 : sqrt_weight[i];
            column[r] = (M(i, c) - mean[c]) * scale;
        }
    }
}

}  // namespace dorquin
