/*
 * Builds R^T R from row-major rows by copying them, a chunk at a time, into an aligned panel
 * buffer and adding each chunk's products to G.
 */
#include "core/engine/row_gram.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#define DORQUIN_SIMD_BODY "core/engine/row_gram_kernels.inc"
#include "core/simd/for_each_level.h"

namespace dorquin {

bool row_gram_available(std::size_t p) {
    return p >= 1 && p <= kMaxRowGramColumns && simd::fuses_multiply_add(simd::active_level());
}

double* panel_chunk(std::vector<double>& buffer, std::size_t p) {
    constexpr std::size_t kLine = 64;
    buffer.assign(panel_chunk_size(p) + kLine / sizeof(double), 0.0);
    // A buffer starting 16 bytes past a line skips (64 - 16) / 8 = 6 doubles; the outer % kLine
    // makes an aligned one skip none.
    const std::size_t skip =
        (kLine - reinterpret_cast<std::uintptr_t>(buffer.data()) % kLine) % kLine / sizeof(double);
    return buffer.data() + skip;
}

void row_gram_panels(const double* P, std::size_t rows, std::size_t p, double* G, std::size_t ldg) {
    DORQUIN_SIMD_PICK(row_gram_panels)(P, rows, p, G, ldg);
}

void row_gram_accumulate(const double* R, std::size_t count, std::size_t p, double* G,
                         std::size_t ldg) {
    thread_local std::vector<double> buffer;
    double* panels = panel_chunk(buffer, p);
    for (std::size_t start = 0; start < count; start += kPanelRows) {
        const std::size_t rows = std::min(kPanelRows, count - start);
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t c = 0; c < p; ++c) {
                panels[panel_index(r, c)] = R[(start + r) * p + c];
            }
        }
        // 200 rows go in as 96, 96 and 8; the last chunk leaves older rows in the buffer, and
        // `rows` keeps them out of the sums.
        row_gram_panels(panels, rows, p, G, ldg);
    }
}

}  // namespace dorquin
