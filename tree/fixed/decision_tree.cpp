#include "tree/fixed/decision_tree.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cfloat>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/checks.h"
#include "core/fixed/class_labels.h"
#include "core/interrupt.h"
#include "core/random.h"
#include "tree/impurity.h"
#include "tree/fixed/split_search.h"
#include "tree/fixed/tree_inputs.h"

namespace dorquin {

namespace {

// Below this many (sample, feature) visits a node's features are searched one after another:
// spreading them over threads would cost more than the passes themselves.
constexpr std::size_t kParallelFeatureWork = 16384;

// Samples per prediction task.
constexpr std::size_t kPredictionGrain = 512;

/// n_child * I_child, taken as 0 for an empty child: a Gini impurity of no samples is NaN and
/// would otherwise turn every importance into NaN.
double weighted_impurity(int n_child, double impurity) {
    return n_child == 0 ? 0.0 : static_cast<double>(n_child) * impurity;
}

/// Column of `feature` in X (n_samples rows, column-major).
const double* feature_column(const std::vector<double>& X, std::size_t n_samples, int feature) {
    return X.data() + static_cast<std::size_t>(feature) * n_samples;
}

/// The classes that occur among the training labels, in increasing order, and the index of
/// each sample's class in that list (-1 for a class below 0). Counts and histograms are kept
/// per occurring class: a label of 1e6 makes 1e6 + 1 classes but costs no more than a label
/// of 2. The list is never empty (class 0 stands in when no label has a class), so that an
/// empty node still scores the impurity of n_classes zero counts.
struct OccurringClasses {
    std::vector<int> classes;
    std::vector<int> of_samples;
};

OccurringClasses occurring_classes(const std::vector<int>& sample_classes) {
    OccurringClasses occurring;
    for (int c : sample_classes) {
        if (c >= 0) {
            occurring.classes.push_back(c);
        }
    }
    std::sort(occurring.classes.begin(), occurring.classes.end());
    occurring.classes.erase(std::unique(occurring.classes.begin(), occurring.classes.end()),
                            occurring.classes.end());
    if (occurring.classes.empty()) {
        occurring.classes.push_back(0);
    }
    occurring.of_samples.resize(sample_classes.size());
    for (std::size_t i = 0; i < sample_classes.size(); ++i) {
        const int c = sample_classes[i];
        const auto at = std::lower_bound(occurring.classes.begin(), occurring.classes.end(), c);
        occurring.of_samples[i] = c < 0 ? -1 : static_cast<int>(at - occurring.classes.begin());
    }
    return occurring;
}

/// A node's counts per occurring class (an index below 0 counts in none) and the occurring-class
/// index of each of its samples, in the order of `indices`. Impurities from these counts equal
/// those from all n_classes counts: the classes that never occur add exact zeros.
struct NodeClasses {
    std::vector<int> counts;
    std::vector<int> of_samples;
};

NodeClasses count_node_classes(const std::vector<int>& classes, std::size_t n_occurring,
                               const std::vector<int>& indices) {
    NodeClasses node{std::vector<int>(n_occurring, 0), std::vector<int>(indices.size())};
    for (std::size_t j = 0; j < indices.size(); ++j) {
        const int k = classes[indices[j]];
        node.of_samples[j] = k;
        if (k >= 0) {
            ++node.counts[k];
        }
    }
    return node;
}

/// Most leaves a fit can make. The tree is binary and at most max_depth deep; a node splits
/// only while fewer than max_leaf_nodes leaves are counted, and between two leaves the splits
/// go down one path (at most max_depth of them); with min_samples_leaf >= 1 no leaf is empty.
std::size_t leaf_bound(int max_depth, int max_leaf_nodes, int min_samples_leaf,
                       std::size_t n_samples) {
    const std::size_t depth = static_cast<std::size_t>(std::max(max_depth, 0));
    const std::size_t budget = static_cast<std::size_t>(std::max(max_leaf_nodes, 0));
    std::size_t bound = budget * depth + 1;  // both below 2^31: no overflow
    if (depth < 63) {
        bound = std::min(bound, std::size_t{1} << depth);
    }
    if (min_samples_leaf >= 1) {
        bound = std::min(bound, std::max<std::size_t>(n_samples, 1));
    }
    return bound;
}

/// Features a node tries: all of them in increasing order, or, when 0 < max_features <
/// n_features, the first max_features of a shuffle by a fresh device-seeded engine (subsets are
/// not reproducible by design).
std::vector<int> candidate_features(std::size_t n_features, int max_features) {
    std::vector<int> candidates(n_features);
    std::iota(candidates.begin(), candidates.end(), 0);
    if (max_features > 0 && static_cast<std::size_t>(max_features) < n_features) {
        std::mt19937 engine = device_seeded_engine();
        std::shuffle(candidates.begin(), candidates.end(), engine);
        candidates.resize(static_cast<std::size_t>(max_features));
    }
    return candidates;
}

/// The histogram search on each candidate feature for the node holding `indices`, one result
/// per candidate in list order. Each search is independent, so large nodes run them in
/// parallel; the caller still chooses among them in list order.
std::vector<FeatureSplit> search_features(const std::vector<double>& X, std::size_t n_samples,
                                          const std::vector<int>& indices,
                                          const std::vector<int>& node_classes,
                                          std::size_t n_classes, const std::vector<int>& candidates,
                                          int max_bins, Criterion criterion) {
    const std::size_t n = indices.size();
    std::vector<FeatureSplit> splits(candidates.size());
    auto search = [&](std::size_t c) {
        check_interrupt();
        const double* column = feature_column(X, n_samples, candidates[c]);
        std::vector<double> values(n);
        for (std::size_t j = 0; j < n; ++j) {
            values[j] = column[indices[j]];
        }
        splits[c] = score_feature(values, node_classes, n_classes, max_bins, criterion);
    };
    if (candidates.size() > 1 && n * candidates.size() >= kParallelFeatureWork) {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, candidates.size(), 1),
                          [&](const tbb::blocked_range<std::size_t>& range) {
                              for (std::size_t c = range.begin(); c != range.end(); ++c) {
                                  search(c);
                              }
                          });
    } else {
        for (std::size_t c = 0; c < candidates.size(); ++c) {
            search(c);
        }
    }
    return splits;
}

}  // namespace

/// Read-only data shared by every node of one fit.
struct DecisionTreeClassification::GrowContext {
    const std::vector<double>& X;  ///< n_samples x n_features, column-major
    std::size_t n_samples;
    std::size_t n_features;
    OccurringClasses occurring;  ///< classes present, and each sample's index among them
    std::size_t n_classes;       ///< 1 + the largest class: the width of leaf distributions
};

/// A node waiting to be grown: its samples, depth and the parent link to fill in.
struct DecisionTreeClassification::PendingNode {
    std::vector<int> indices;
    int depth;
    int parent;  ///< -1 for the root
    bool is_left;
};

DecisionTreeClassification::DecisionTreeClassification(int max_depth, int min_samples_split,
                                                       int max_bins, Criterion criterion,
                                                       SplitAlgorithm split_algorithm,
                                                       int min_samples_leaf, int max_leaf_nodes,
                                                       double min_impurity_decrease,
                                                       int max_features)
    : max_depth_(max_depth),
      min_samples_split_(min_samples_split),
      max_bins_(max_bins),
      criterion_(criterion),
      split_algorithm_(split_algorithm),
      min_samples_leaf_(min_samples_leaf),
      max_leaf_nodes_(max_leaf_nodes),
      min_impurity_decrease_(min_impurity_decrease),
      max_features_(max_features) {}

std::size_t DecisionTreeClassification::max_leaves(std::size_t n_samples) const {
    return leaf_bound(max_depth_, max_leaf_nodes_, min_samples_leaf_, n_samples);
}

void DecisionTreeClassification::fit(const std::vector<double>& X, const std::vector<double>& y,
                                     std::size_t n_samples, std::size_t n_features) {
    // Grown in a fresh tree and moved in at the end, so a refused or interrupted fit leaves the
    // previous tree as it was.
    DecisionTreeClassification grown(max_depth_, min_samples_split_, max_bins_, criterion_,
                                     split_algorithm_, min_samples_leaf_, max_leaf_nodes_,
                                     min_impurity_decrease_, max_features_);
    grown.grow(X, y, n_samples, n_features);
    *this = std::move(grown);
}

void DecisionTreeClassification::grow(const std::vector<double>& X, const std::vector<double>& y,
                                      std::size_t n_samples, std::size_t n_features) {
    check_int_extent(n_samples, "n_samples");
    check_int_extent(n_features, "n_features");
    check_matrix_covers("fit", X.size(), n_samples, n_features);
    if (max_bins_ < 1) {
        throw std::invalid_argument("fit: max_bins must be at least 1, got " +
                                    std::to_string(max_bins_));
    }
    const std::vector<int> classes = classes_of_labels(y, n_samples);
    GrowContext context{X, n_samples, n_features, occurring_classes(classes),
                        count_classes(classes)};
    check_criterion(criterion_);
    // Every leaf holds n_classes probabilities: refuse labels so large that the leaves
    // could not be held, before the first one is made.
    checked_buffer_size("fit", "leaves * n_classes", {max_leaves(n_samples), context.n_classes});
    // The split search's histogram and running sums: two max_bins x classes tables.
    checked_buffer_size("fit", "2 * max_bins * occurring classes",
                        {2, static_cast<std::size_t>(max_bins_), context.occurring.classes.size()},
                        sizeof(int));
    n_features_ = static_cast<unsigned int>(n_features);
    n_classes_ = context.n_classes;

    // Depth-first with an explicit stack instead of recursion, so a deep max_depth cannot
    // exhaust the call stack. The right child is pushed first, so the left subtree is
    // finished before its right sibling is created: nodes come out in pre-order.
    std::vector<PendingNode> pending;
    std::vector<int> all(n_samples);
    std::iota(all.begin(), all.end(), 0);
    pending.push_back(PendingNode{std::move(all), 0, -1, false});
    while (!pending.empty()) {
        PendingNode current = std::move(pending.back());
        pending.pop_back();
        const int index = static_cast<int>(nodes_.size());
        if (current.parent >= 0) {
            TreeNode& parent = nodes_[current.parent];
            (current.is_left ? parent.left : parent.right) = index;
        }
        std::vector<int> left;
        std::vector<int> right;
        if (grow_node(context, current, left, right)) {
            pending.push_back(PendingNode{std::move(right), current.depth + 1, index, false});
            pending.push_back(PendingNode{std::move(left), current.depth + 1, index, true});
        }
    }

    for (const TreeNode& node : nodes_) {
        if (!node.is_leaf) {
            required_features_ =
                std::max(required_features_, static_cast<std::size_t>(node.feature) + 1);
        }
    }
}

bool DecisionTreeClassification::grow_node(const GrowContext& context, PendingNode& pending,
                                           std::vector<int>& left, std::vector<int>& right) {
    const std::vector<int>& indices = pending.indices;
    const std::size_t n = indices.size();
    const std::size_t index = nodes_.size();
    nodes_.emplace_back();
    nodes_[index].n_samples = static_cast<int>(n);
    check_interrupt();
    const NodeClasses classes =
        count_node_classes(context.occurring.of_samples, context.occurring.classes.size(), indices);
    const double node_impurity = compute_impurity(classes.counts, n, criterion_);
    nodes_[index].impurity = node_impurity;

    if (reaches_stopping_rule(pending.depth, n)) {
        make_leaf(context, nodes_[index], classes.counts, true);
        return false;
    }
    if (leaf_count_ >= max_leaf_nodes_) {
        make_leaf(context, nodes_[index], classes.counts, false);
        return false;
    }
    const std::vector<int> candidates = candidate_features(context.n_features, max_features_);
    const std::vector<FeatureSplit> splits =
        search_features(context.X, context.n_samples, indices, classes.of_samples,
                        context.occurring.classes.size(), candidates, max_bins_, criterion_);
    const std::size_t best = choose_split(splits, node_impurity);
    if (best == splits.size()) {
        make_leaf(context, nodes_[index], classes.counts, true);
        return false;
    }

    TreeNode& node = nodes_[index];
    node.is_leaf = false;
    node.feature = candidates[best];
    node.threshold = splits[best].threshold;
    partition_by_split(feature_column(context.X, context.n_samples, node.feature), indices,
                       splits[best], left, right);
    return true;
}

bool DecisionTreeClassification::reaches_stopping_rule(int depth, std::size_t n) const {
    return depth >= max_depth_ || n < as_unsigned_minimum(min_samples_split_) ||
           n < as_unsigned_minimum(min_samples_leaf_);
}

std::size_t DecisionTreeClassification::choose_split(const std::vector<FeatureSplit>& splits,
                                                     double node_impurity) const {
    const unsigned long long leaf_minimum = as_unsigned_minimum(min_samples_leaf_);
    double best_impurity = DBL_MAX;
    std::size_t best = splits.size();
    for (std::size_t c = 0; c < splits.size(); ++c) {
        const FeatureSplit& split = splits[c];
        // "Not greater than" on purpose: a NaN decrease does not reject the candidate.
        const bool accepted = split.n_left >= leaf_minimum && split.n_right >= leaf_minimum &&
                              !(min_impurity_decrease_ > node_impurity - split.impurity);
        if (accepted && split.impurity < best_impurity) {
            best_impurity = split.impurity;
            best = c;
        }
    }
    return best;
}

void DecisionTreeClassification::make_leaf(const GrowContext& context, TreeNode& node,
                                           const std::vector<int>& counts, bool counted) {
    node.is_leaf = true;
    if (counted) {
        ++leaf_count_;
    }
    // The lowest class with the largest count; class 0 when no sample has a class.
    const std::vector<int>& classes = context.occurring.classes;
    int predicted = 0;
    int best_count = 0;
    for (std::size_t j = 0; j < counts.size(); ++j) {
        if (counts[j] > best_count) {
            best_count = counts[j];
            predicted = classes[j];
        }
    }
    node.predicted_class = predicted;
    // An empty leaf gets NaN probabilities (0 * inf), telling it apart from a real one; the
    // classes that never occur have the count 0.
    const double reciprocal = 1.0 / static_cast<double>(static_cast<unsigned int>(node.n_samples));
    node.class_probabilities.assign(context.n_classes, 0 * reciprocal);
    for (std::size_t j = 0; j < counts.size(); ++j) {
        node.class_probabilities[static_cast<std::size_t>(classes[j])] = counts[j] * reciprocal;
    }
}

void DecisionTreeClassification::check_prediction_input(const std::vector<double>& X,
                                                        std::size_t n_samples,
                                                        std::size_t n_features,
                                                        const char* operation) const {
    check_fitted(!nodes_.empty(), operation, "the tree is not fitted; call fit first");
    check_matrix_covers(operation, X.size(), n_samples, n_features);
    // Without samples nothing is read, so the feature count does not matter.
    if (n_samples != 0 && n_features < required_features_) {
        throw std::invalid_argument(std::string(operation) + ": the tree tests feature " +
                                    std::to_string(required_features_ - 1) + " but X has " +
                                    std::to_string(n_features) + " features");
    }
}

const TreeNode& DecisionTreeClassification::find_leaf(const std::vector<double>& X,
                                                      std::size_t n_samples, std::size_t i) const {
    std::size_t k = 0;
    while (!nodes_[k].is_leaf) {
        const TreeNode& node = nodes_[k];
        const double value = X[static_cast<std::size_t>(node.feature) * n_samples + i];
        // NaN fails the comparison and goes right, as in training.
        k = static_cast<std::size_t>(node.threshold >= value ? node.left : node.right);
    }
    return nodes_[k];
}

std::vector<double> DecisionTreeClassification::predict(const std::vector<double>& X,
                                                        std::size_t n_samples,
                                                        std::size_t n_features) {
    check_prediction_input(X, n_samples, n_features, "predict");
    std::vector<double> labels(checked_buffer_size("predict", "n_samples", {n_samples}));
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_samples, kPredictionGrain),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                              labels[i] = find_leaf(X, n_samples, i).predicted_class;
                          }
                      });
    return labels;
}

std::vector<double> DecisionTreeClassification::predict_proba(const std::vector<double>& X,
                                                              std::size_t n_samples,
                                                              std::size_t n_features) {
    check_prediction_input(X, n_samples, n_features, "predict_proba");
    std::vector<double> probabilities(
        checked_buffer_size("predict_proba", "n_samples * n_classes", {n_samples, n_classes_}));
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n_samples, kPredictionGrain),
        [&](const tbb::blocked_range<std::size_t>& range) {
            for (std::size_t i = range.begin(); i != range.end(); ++i) {
                const std::vector<double>& leaf = find_leaf(X, n_samples, i).class_probabilities;
                std::copy(leaf.begin(), leaf.end(), probabilities.begin() + i * n_classes_);
            }
        });
    return probabilities;
}

std::vector<double> DecisionTreeClassification::feature_importances() const {
    std::vector<double> importances(n_features_, 0.0);
    // The array is in pre-order, so one pass over it visits the internal nodes in that order.
    for (const TreeNode& node : nodes_) {
        if (node.is_leaf || node.n_samples == 0) {
            continue;
        }
        const TreeNode& left = nodes_[node.left];
        const TreeNode& right = nodes_[node.right];
        const double n = static_cast<double>(node.n_samples);
        const double children = (weighted_impurity(left.n_samples, left.impurity) +
                                 weighted_impurity(right.n_samples, right.impurity)) /
                                n;
        importances[node.feature] += n * (node.impurity - children);
    }
    double sum = 0.0;
    for (double value : importances) {
        sum += value;
    }
    if (sum > 0.0) {
        const double reciprocal = 1.0 / sum;
        for (double& value : importances) {
            value *= reciprocal;
        }
    }
    return importances;
}

}  // namespace dorquin
