#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/matrix_view.h"
#include "tree/engine/histogram_tree.h"
#include "tree/engine/tree_predict.h"

namespace dorquin {

/// How the trees of a forest see the training set, with scikit-learn 1.9's meanings. A single
/// decision tree is a forest of one tree without bootstrap.
struct ForestOptions {
    TreeGrowthOptions tree;
    int max_bins = 255;
    /// Each tree weighs sample i by the number of times it was drawn among n_draws draws with
    /// replacement (uniform, or proportional to sample_weight when given); without bootstrap,
    /// by sample_weight.
    bool bootstrap = false;
    std::size_t n_draws = 0;
    /// Class weights "balanced" on each tree's draws (bootstrap only).
    bool balanced_subsample = false;
};

/// The fitted trees' node arrays laid end to end (see ForestView): tree t owns nodes
/// offsets[t] .. offsets[t + 1] - 1 of `nodes`; nodes.max_depth is the deepest tree's depth.
struct FlatForest {
    TreeArrays nodes;
    std::vector<std::int64_t> offsets;
    std::vector<std::int64_t> max_depths;  ///< per tree
};

/// Fits one tree per seed on X (n_samples x n_features, either layout, read in place, finite)
/// and classes (n_samples indices in [0, n_classes)). sample_weight: n_samples non-negative
/// values or null. The features are binned once for all trees; the trees are grown in
/// parallel in the calling arena, each from its own seed (its bootstrap draws and feature
/// draws), so the forest does not depend on the thread count.
///
/// Extra memory: the codes (n_samples * n_features bytes), and per tree being grown about
/// 5 bytes per sample (its draw counts, and the list of the samples drawn with half as much
/// scratch for partitions) plus its histograms.
FlatForest fit_histogram_forest(const MatrixView& X, const std::int32_t* classes,
                                std::size_t n_classes, const double* sample_weight,
                                const ForestOptions& options,
                                const std::vector<std::uint64_t>& seeds);

/// Out-of-bag class probabilities: for every row of X (the training matrix), the sum of the
/// value rows of the trees whose bootstrap (redrawn from seeds[t], n_draws, sample_weight as
/// in fit_histogram_forest) did not draw it, into sums (n_samples x n_classes, row-major),
/// and the number of those trees into counts (n_samples). Trees in order, rows in parallel:
/// the sums do not depend on the thread count.
void out_of_bag_sums(const MatrixView& X, const ForestView& forest,
                     const std::vector<std::uint64_t>& seeds, std::size_t n_draws,
                     const double* sample_weight, double* sums, std::int64_t* counts);

/// Bootstrap counts of one tree: n_draws indices drawn with replacement from `seed`'s stream,
/// uniformly over counts.size() samples, or with probabilities proportional to the weights
/// whose running sums are `cumulative` (non-decreasing, last value > 0) when not null.
/// Returns false, with counts unspecified, when a count would not fit the count type.
template <class Count>
bool draw_bootstrap_counts(std::uint64_t seed, std::size_t n_draws,
                           const std::vector<double>* cumulative, std::vector<Count>& counts);

/// The seed of a tree's feature draws, derived from its forest seed (the bootstrap uses the
/// seed itself), so the two streams do not overlap.
std::uint64_t feature_seed(std::uint64_t tree_seed);

/// The forest's arrays as a ForestView (valid while `forest` lives).
ForestView view_of(const FlatForest& forest, std::size_t n_classes);

/// Lays trees end to end.
FlatForest flatten_trees(std::vector<TreeArrays>& trees, std::size_t n_classes);

}  // namespace dorquin
