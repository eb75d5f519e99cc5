#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "tree/engine/feature_bins.h"
#include "tree/tree_options.h"

namespace dorquin {

/// Growth rules of one classification tree, with scikit-learn's meanings.
struct TreeGrowthOptions {
    Criterion criterion = Criterion::Gini;  ///< Gini or Entropy (reported in bits)
    std::size_t max_depth = std::numeric_limits<std::size_t>::max();
    std::size_t min_samples_split = 2;  ///< already raised to 2 * min_samples_leaf by the caller
    std::size_t min_samples_leaf = 1;
    double min_weight_fraction_leaf = 0.0;  ///< of the tree's total sample weight
    std::size_t max_features =
        0;  ///< features drawn per node (more while all were constant); 0: all
    std::size_t max_leaf_nodes = 0;  ///< > 0: best-first growth up to that many leaves
    double min_impurity_decrease = 0.0;
};

/// Weight of each training sample in one tree: sample_weight[i] * counts[i] *
/// class_factor[class of i], a missing array counting as ones. Samples of weight 0 are left
/// out of the tree, as scikit-learn does (so n_node_samples counts distinct samples in bag).
struct SampleWeighting {
    const double* sample_weight = nullptr;  ///< n_samples, or null
    const std::uint8_t* counts = nullptr;   ///< n_samples bootstrap draws, or null
    const double* class_factor = nullptr;   ///< n_classes, or null
};

/// Node arrays of a fitted tree in scikit-learn's layout (its Tree attributes). Leaves have
/// children -1, feature -2 and threshold -2. `value` is node_count x n_classes, row-major: the
/// weighted class fractions of the node's samples. Impurity is Gini, or entropy in bits.
struct TreeArrays {
    std::vector<std::int64_t> children_left;
    std::vector<std::int64_t> children_right;
    std::vector<std::int64_t> feature;
    std::vector<double> threshold;
    std::vector<double> impurity;
    std::vector<std::int64_t> n_node_samples;
    std::vector<double> weighted_n_node_samples;
    std::vector<double> value;
    std::int64_t max_depth = 0;

    std::size_t node_count() const { return children_left.size(); }
};

/// Buffers of one tree's growth, reused from tree to tree of a forest on the same thread, so
/// memory stays at one set per thread instead of what the allocator keeps of every tree's.
struct TreeWorkspace {
    std::vector<std::uint32_t> samples;  ///< the tree's samples, partitioned node by node
    std::vector<std::uint32_t> scratch;  ///< the smaller side of a partition
    std::vector<std::uint8_t> counts;    ///< bootstrap draws (used by the forest)
};

/// Grows one tree on binned features. classes: n_samples class indices in [0, n_classes).
///
/// Depth-first when options.max_leaf_nodes is 0 (node ids in pre-order, as scikit-learn's
/// depth-first builder), best-first otherwise (the node with the largest impurity decrease is
/// split next, ids in creation order). Each node draws max_features features in a random
/// order (all features in index order when max_features covers them), more while every drawn
/// one is constant in the node, as scikit-learn does; it scans every bin boundary of each and
/// takes the highest proxy improvement, a tie going to the feature drawn first, then to the
/// lowest boundary.
/// Nodes split unless scikit-learn's stopping rules say otherwise (depth, min_samples_split,
/// min_samples_leaf, min_weight_fraction_leaf, purity, min_impurity_decrease).
///
/// Histograms: when most features are examined per node the grower keeps one histogram of
/// all features per open node and gets the larger child's by subtracting the smaller child's
/// from its parent's; otherwise it builds the drawn features' histograms of each node directly.
/// `seed` drives the feature draws only; the result does not depend on the thread count.
/// Throws std::invalid_argument when no sample has a positive weight.
TreeArrays grow_histogram_tree(const BinnedFeatures& X, const std::int32_t* classes,
                               std::size_t n_classes, const SampleWeighting& weighting,
                               const TreeGrowthOptions& options, std::uint64_t seed);

/// grow_histogram_tree() with its buffers in `workspace`.
TreeArrays grow_histogram_tree(const BinnedFeatures& X, const std::int32_t* classes,
                               std::size_t n_classes, const SampleWeighting& weighting,
                               const TreeGrowthOptions& options, std::uint64_t seed,
                               TreeWorkspace& workspace);

/// Impurity of weighted class totals as the package reports it: Gini, or entropy in bits.
double reported_impurity(const double* totals, std::size_t n_classes, double weight,
                         Criterion criterion);

}  // namespace dorquin
