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

/// Scans k >= 1 scores whose first is not NaN; later NaN scores are passed over. Uses the
/// vector unit where the CPU has AVX-512, with the same comparisons, so the result is the same.
ScoreScan scan_scores(const double* scores, std::size_t k, double window);

/// The portable loop behind scan_scores(), for tests that compare the two.
ScoreScan scan_scores_portable(const double* scores, std::size_t k, double window);

}  // namespace dorquin
