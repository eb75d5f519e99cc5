#pragma once

#include <cfloat>
#include <cstddef>
#include <vector>

#include "tree/tree_options.h"

namespace dorquin {

/// Partial result of the reduction over histogram bins. `bin` = b means bins 0..b go left;
/// -1 means no candidate yet. The identity starts at the largest finite impurity.
struct CandidateImpurity {
    double impurity = DBL_MAX;
    int bin = -1;
};

/// What the search found on one feature for one node.
///
/// Invariant: n_left + n_right is the node's sample count. When `all_left` is set (constant
/// feature, no usable boundary, empty node) every sample goes left whatever `threshold` says
/// and `impurity` is 0; otherwise samples with value <= threshold go left and all others,
/// NaN included, go right.
struct FeatureSplit {
    double threshold = 0.0;
    double impurity = 0.0;  ///< (n_left * I_left + n_right * I_right) / n of the scored bins
    std::size_t n_left = 0;
    std::size_t n_right = 0;
    bool all_left = false;
};

/// Equal-width histogram search on one feature of one node.
/// values[j] and classes[j] are the feature value and class of the node's j-th sample; a class
/// outside [0, n_classes) is counted in no bin but still in the node size. NaN values are left
/// out of the range, scored in the last bin (so always on the right, where the partition sends
/// them) and sent right. max_bins < 2 leaves no candidate. Boundaries are scored in a TBB
/// reduction: within a sub-range the lowest bin wins a tie, between sub-ranges the higher one,
/// so equal scores may resolve differently from run to run.
FeatureSplit score_feature(const std::vector<double>& values, const std::vector<int>& classes,
                           std::size_t n_classes, int max_bins, Criterion criterion);

/// Splits `indices` in list order as `split` says; column is the feature's n_samples values.
void partition_by_split(const double* column, const std::vector<int>& indices,
                        const FeatureSplit& split, std::vector<int>& left, std::vector<int>& right);

/// Search on `feature` for the node holding `indices`, with the partition spelled out.
/// X: n_samples x n_features, column-major; y: n_samples labels (class = integer part).
/// Outputs the threshold, the weighted child impurity and the left/right sample indices in
/// the order of `indices`. Throws std::invalid_argument for a feature, index or size out of
/// range.
void find_best_threshold(const std::vector<double>& X, std::size_t n_samples,
                         std::size_t n_features, const std::vector<double>& y,
                         const std::vector<int>& indices, int feature, int n_classes,
                         Criterion criterion, int max_bins, double& threshold, double& impurity,
                         std::vector<int>& left, std::vector<int>& right);

}  // namespace dorquin
