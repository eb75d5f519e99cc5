#pragma once

#include <cstddef>
#include <memory>
#include <random>
#include <vector>

#include "core/fixed/estimator.h"
#include "tree/fixed/decision_tree.h"
#include "tree/tree_options.h"

namespace dorquin {

/// Bagged classification trees: one bootstrap sample per tree from the forest's own engine,
/// trees trained in parallel, majority vote, averaged probabilities and importances.
class RandomForestClassification : public ClassificationBase {
  public:
    /// Tree settings are passed to every tree. random_seed 4294967295 (-1 from Python) seeds the
    /// engine from the system's random device. n_jobs is stored only: TBB decides the threads.
    RandomForestClassification(int n_trees, int max_depth, int min_samples_leaf,
                               int min_samples_split, double min_impurity_decrease,
                               int max_leaf_nodes, int max_bins, Criterion tree_mode,
                               SplitAlgorithm tree_split_mode, int max_features, int n_jobs = 1,
                               unsigned int random_seed = 4294967295u);

    /// X: n_samples x n_features, column-major; y: n_samples labels. Draws the bootstrap table
    /// on this thread, then trains the trees in parallel, each on its own copy of its rows.
    /// Errors of the trees propagate; a fit that throws (or is interrupted) leaves the previous
    /// trees as they were. AllocationError (MemoryError) when the trees' leaves of n_classes
    /// probabilities could not be held.
    void fit(const std::vector<double>& X, const std::vector<double>& y, std::size_t n_samples,
             std::size_t n_features) override;

    /// n_samples majority votes; ties go to the lowest class. 0.0 everywhere with no trees.
    std::vector<double> predict(const std::vector<double>& X, std::size_t n_samples,
                                std::size_t n_features) override;

    /// n_samples x K mean tree distributions, row-major, K the class count of the forest's fit
    /// (1 with no trees). X needs at least n_samples * n_features values.
    std::vector<double> predict_proba(const std::vector<double>& X, std::size_t n_samples,
                                      std::size_t n_features) override;

    /// Mean of the trees' normalised importances (n_features values; empty before a fit).
    std::vector<double> feature_importances() const;

    int get_n_trees() const { return n_trees_; }
    int get_max_depth() const { return max_depth_; }
    int get_min_samples_leaf() const { return min_samples_leaf_; }
    int get_min_samples_split() const { return min_samples_split_; }
    double get_min_impurity_decrease() const { return min_impurity_decrease_; }
    int get_max_bins() const { return max_bins_; }
    int get_max_features() const { return max_features_; }
    Criterion get_tree_mode() const { return tree_mode_; }
    SplitAlgorithm get_tree_split_mode() const { return tree_split_mode_; }
    int get_n_jobs() const { return n_jobs_; }
    /// 1 once a fit has started (even one that later failed), 0 before.
    int check_initialize() const { return initialized_ ? 1 : 0; }

  private:
    /// A tree with the forest's settings.
    DecisionTreeClassification make_tree() const;
    /// Refuses (NotFittedError) a forest without a completed fit, and an X shorter than its
    /// extents.
    void check_prediction_input(const std::vector<double>& X, std::size_t n_samples,
                                std::size_t n_features, const char* operation) const;

    int n_trees_;
    int max_depth_;
    int min_samples_leaf_;
    int min_samples_split_;
    double min_impurity_decrease_;
    int max_leaf_nodes_;
    int max_bins_;
    int max_features_;
    Criterion tree_mode_;
    SplitAlgorithm tree_split_mode_;
    int n_jobs_;
    int n_features_ = 0;
    bool initialized_ = false;
    unsigned int random_seed_;
    /// Index = tree number; all fitted when `fitted` is set.
    std::vector<std::unique_ptr<DecisionTreeClassification>> trees_;
    std::mt19937 rng_;
    bool fitted_ = false;        ///< the last fit completed
    std::size_t n_classes_ = 0;  ///< class count of the full label vector of the last fit
};

}  // namespace dorquin
