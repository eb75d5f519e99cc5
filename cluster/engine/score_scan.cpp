/*
 * Forwards a single-row scan to the kernel of the active vector level, and settles a block in
 * groups of eight rows.
 */
#include "cluster/engine/score_scan.h"

#include <algorithm>

#define DORQUIN_SIMD_BODY "cluster/engine/score_scan_kernels.inc"
#include "core/simd/for_each_level.h"

namespace dorquin {

ScoreScan scan_scores(const double* scores, std::size_t k, double window) {
    return DORQUIN_SIMD_PICK(scan_scores)(scores, k, window);
}

void settle_score_rows(const double* table, std::size_t count, std::size_t k, const double* windows,
                       std::size_t* best, unsigned char* settled) {
    std::size_t r = 0;
    if (k > 0 && k <= kMaxBulkScores) {
        const auto settle = DORQUIN_SIMD_PICK(settle_eight_rows);
        for (; r + 8 <= count; r += 8) {
            settle(table + r * k, k, windows + r, best + r, settled + r);
        }
    }
    // With 19 rows, rows 16 to 18 end here; when k is 0 or too long, r is still 0 and this covers
    // the whole block.
    std::fill(settled + r, settled + count, static_cast<unsigned char>(0));
}

}  // namespace dorquin
