#pragma once

#include <cstddef>
#include <vector>

#include "core/fixed/estimator.h"
#include "tree/fixed/split_search.h"
#include "tree/fixed/tree_node.h"
#include "tree/tree_options.h"

namespace dorquin {

/// Classification tree grown depth-first with the equal-width histogram split search.
///
/// Classes are the integer parts of the labels; a fit has 1 + max(0, largest class) classes,
/// every one with a slot whether present or not. A label below 0 counts in node sizes but in
/// no class. Hyper-parameters are stored as given and act through the stopping rules.
class DecisionTreeClassification : public ClassificationBase {
  public:
    /// max_features <= 0 or >= n_features means all features at every node.
    DecisionTreeClassification(int max_depth, int min_samples_split, int max_bins,
                               Criterion criterion = Criterion::Gini,
                               SplitAlgorithm split_algorithm = SplitAlgorithm::Standard,
                               int min_samples_leaf = 1, int max_leaf_nodes = 10,
                               double min_impurity_decrease = 0.0, int max_features = 5);

    /// X: n_samples x n_features, column-major; y: n_samples labels. Replaces the tree.
    /// Throws std::invalid_argument for short inputs, a NaN or out-of-int-range label or
    /// max_bins < 1, std::runtime_error "Unknown criterion", AllocationError (MemoryError) for
    /// labels so large that max_leaves() leaves of n_classes probabilities cannot be held. A
    /// fit that throws (or is interrupted) leaves the previous tree as it was.
    void fit(const std::vector<double>& X, const std::vector<double>& y, std::size_t n_samples,
             std::size_t n_features) override;

    /// n_samples classes (as doubles) of the leaves reached. X is n_samples x n_features,
    /// column-major; n_features may differ from the fit's but must cover every tested feature.
    std::vector<double> predict(const std::vector<double>& X, std::size_t n_samples,
                                std::size_t n_features) override;

    /// n_samples x class_count() leaf distributions, row-major. Same input rules as predict.
    std::vector<double> predict_proba(const std::vector<double>& X, std::size_t n_samples,
                                      std::size_t n_features) override;

    /// n_features impurity decreases summed per feature and divided by their sum (unscaled when
    /// the sum is not positive); empty when unfitted.
    std::vector<double> feature_importances() const;

    /// Most leaves a fit on n_samples rows can make under the stopping rules.
    std::size_t max_leaves(std::size_t n_samples) const;

    /// Width of predict_proba rows: the class count of the last fit (0 when unfitted).
    std::size_t class_count() const { return n_classes_; }
    const std::vector<TreeNode>& get_nodes() const { return nodes_; }
    int get_leaf_count() const { return leaf_count_; }

  private:
    struct GrowContext;
    struct PendingNode;

    /// The fit itself, on a tree without nodes.
    void grow(const std::vector<double>& X, const std::vector<double>& y, std::size_t n_samples,
              std::size_t n_features);
    /// Appends the node for `pending`, makes it a leaf or finds its split; for a split, moves
    /// the children's sample lists into `left` and `right` and returns true.
    bool grow_node(const GrowContext& context, PendingNode& pending, std::vector<int>& left,
                   std::vector<int>& right);
    /// A node at `depth` with n samples becomes a counted leaf: too deep, or fewer samples than
    /// either minimum (a negative minimum, widened to unsigned, stops every node).
    bool reaches_stopping_rule(int depth, std::size_t n) const;
    /// Index of the accepted split with the lowest child impurity (the first among equals), or
    /// splits.size() when none leaves min_samples_leaf on both sides with a large enough
    /// impurity decrease.
    std::size_t choose_split(const std::vector<FeatureSplit>& splits, double node_impurity) const;
    /// Makes `node` a leaf from its counts per occurring class (context.occurring).
    void make_leaf(const GrowContext& context, TreeNode& node, const std::vector<int>& counts,
                   bool counted);
    /// Refuses (NotFittedError) an unfitted tree, and (std::invalid_argument) an X shorter
    /// than n_samples * n_features or with fewer features than the tree tests.
    void check_prediction_input(const std::vector<double>& X, std::size_t n_samples,
                                std::size_t n_features, const char* operation) const;
    /// Leaf reached by sample i of X (n_samples rows, column-major): left when the value is
    /// <= threshold, right otherwise (NaN included).
    const TreeNode& find_leaf(const std::vector<double>& X, std::size_t n_samples,
                              std::size_t i) const;

    int max_depth_;
    int min_samples_split_;
    int max_bins_;
    Criterion criterion_;
    SplitAlgorithm split_algorithm_;
    int min_samples_leaf_;
    int max_leaf_nodes_;
    double min_impurity_decrease_;
    int leaf_count_ = 0;  ///< leaves counted so far in the current fit (the soft budget)
    int max_features_;
    unsigned int n_features_ = 0;  ///< features of the last successful fit; 0 when unfitted
    /// Root at 0, pre-order. Empty exactly when unfitted.
    std::vector<TreeNode> nodes_;
    std::size_t n_classes_ = 0;          ///< row width of predict_proba
    std::size_t required_features_ = 0;  ///< 1 + the largest tested feature index
};

}  // namespace dorquin
