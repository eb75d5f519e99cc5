#pragma once

#include <cstddef>

// The per-sample scan of a row of distance scores that decides whether the nearest centre is
// clear from the scores alone.

namespace dorquin {

struct ScoreScan {
    double best_score;  ///< the smallest score
    std::size_t best;   ///< the first index holding it
    std::size_t close;  ///< how many scores s have s - best_score <= window (the best included)
};

/// Scans k >= 1 scores whose first is not NaN; later NaN scores are passed over. On the active
/// vector level; comparisons only, so every level gives the same result.
ScoreScan scan_scores(const double* scores, std::size_t k, double window);

/// Longest rows settle_score_rows() takes: it reads one score per lane at a time, and for
/// longer rows scanning them one by one is faster.
constexpr std::size_t kMaxBulkScores = 32;

/// Settles at once the rows of a block whose nearest centre is clear from the scores alone.
/// For each of `count` rows of k scores (row-major), settled[r] becomes 1 when its first score
/// is not NaN, its smallest score is finite and every other score is further than windows[r]
/// >= 0 from it, that is when scan_scores(row, k, windows[r]) finds close == 1; then best[r] is
/// that score's index. Otherwise settled[r] becomes 0 and best[r] is left as it was: the caller
/// scans such a row by itself. Rows run eight at a time, one to a lane; rows of more than
/// kMaxBulkScores scores are all left to the caller.
void settle_score_rows(const double* table, std::size_t count, std::size_t k, const double* windows,
                       std::size_t* best, unsigned char* settled);

}  // namespace dorquin
