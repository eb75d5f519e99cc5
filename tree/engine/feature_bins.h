#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/matrix_view.h"

namespace dorquin {

/// The features of a training matrix as small integers, computed once per fit (one tree or a
/// whole forest) as histogram boosting libraries do.
///
/// Feature f has n_bins(f) bins; bin b holds the values v with edge[b - 1] < v <= edge[b]
/// (the first and last bins are open), so the code of a value is the number of edges below it
/// and "code <= b" means "value <= edge[b]". A tree grown on codes turns each chosen boundary
/// into a real threshold between the training values on either side (threshold_between), so
/// it predicts on raw X exactly as it partitioned its training samples.
struct BinnedFeatures {
    std::size_t n_samples = 0;
    std::size_t n_features = 0;
    /// Column-major codes: codes[f * n_samples + i] is the bin of sample i on feature f.
    std::vector<std::uint8_t> codes;
    /// n_features + 1 offsets: feature f owns flattened bins first_bin[f] .. first_bin[f + 1] - 1.
    std::vector<std::size_t> first_bin;
    /// Per flattened bin: the smallest and largest training value in it (+inf and -inf when
    /// no training value fell there).
    std::vector<double> lowest;
    std::vector<double> highest;

    std::size_t n_bins(std::size_t f) const { return first_bin[f + 1] - first_bin[f]; }
    std::size_t total_bins() const { return first_bin[n_features]; }
    const std::uint8_t* column(std::size_t f) const { return codes.data() + f * n_samples; }

    /// Threshold for "bins 0 .. left_bin go left" when the next bin holding training values is
    /// right_bin: halfway between the largest value of left_bin and the smallest of right_bin
    /// (scikit-learn's midpoint rule). When rounding would put the midpoint on the right value,
    /// the left value itself, so that value <= threshold still sends exactly the left bins left.
    double threshold_between(std::size_t f, std::size_t left_bin, std::size_t right_bin) const;
};

/// Largest max_bins accepted: codes are bytes.
inline constexpr int kMaxBins = 256;

/// Bin edges of one feature from its values, sorted ascending (a subsample is enough).
/// With at most max_bins distinct values every distinct value gets its own bin (edges halfway
/// between neighbours: exact thresholds); otherwise the edges are the midpoint percentiles at
/// q / max_bins, q = 1 .. max_bins - 1, with repeats dropped, so heavy values keep their own
/// bin. Returns at most max_bins - 1 strictly increasing edges.
std::vector<double> bin_edges(const std::vector<double>& sorted_values, int max_bins);

/// Bins every feature of X (n_samples x n_features, either layout, read in place; finite
/// values). Edges come from a strided subsample of at most `subsample` rows (all rows when
/// fewer); codes and the per-bin lowest/highest values from every row. Parallel over row
/// blocks and features in the calling arena; the result does not depend on the thread count.
/// Extra memory: the codes (n_samples * n_features bytes) and the subsample
/// (min(n_samples, subsample) * n_features doubles, freed before coding).
/// Throws std::invalid_argument unless 2 <= max_bins <= kMaxBins.
BinnedFeatures bin_features(const MatrixView& X, int max_bins, std::size_t subsample = 200000);

}  // namespace dorquin
