#include "tree/fixed/random_forest.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <stdexcept>
#include <string>

#include "core/checks.h"
#include "core/fixed/class_labels.h"
#include "core/interrupt.h"
#include "core/random.h"
#include "tree/fixed/bootstrap.h"
#include "tree/fixed/tree_inputs.h"

namespace dorquin {

namespace {

// Samples per task when votes and averages are formed.
constexpr std::size_t kCombineGrain = 1024;

/// A negative tree count would size the per-tree containers at nearly SIZE_MAX: fail the way
/// the container itself would, before anything is allocated.
void check_tree_count(int n_trees) {
    if (n_trees < 0) {
        throw std::length_error("cannot create std::vector larger than max_size()");
    }
}

/// Runs body(t) for every tree t, one task per tree.
template <class Body>
void for_each_tree(int n_trees, const Body& body) {
    tbb::parallel_for(tbb::blocked_range<int>(0, n_trees, 1),
                      [&](const tbb::blocked_range<int>& range) {
                          for (int t = range.begin(); t != range.end(); ++t) {
                              body(t);
                          }
                      });
}

}  // namespace

RandomForestClassification::RandomForestClassification(
    int n_trees, int max_depth, int min_samples_leaf, int min_samples_split,
    double min_impurity_decrease, int max_leaf_nodes, int max_bins, Criterion tree_mode,
    SplitAlgorithm tree_split_mode, int max_features, int n_jobs, unsigned int random_seed)
    : n_trees_(n_trees),
      max_depth_(max_depth),
      min_samples_leaf_(min_samples_leaf),
      min_samples_split_(min_samples_split),
      min_impurity_decrease_(min_impurity_decrease),
      max_leaf_nodes_(max_leaf_nodes),
      max_bins_(max_bins),
      max_features_(max_features),
      tree_mode_(tree_mode),
      tree_split_mode_(tree_split_mode),
      n_jobs_(n_jobs),
      random_seed_(random_seed) {
    if (random_seed == 4294967295u) {
        rng_ = device_seeded_engine();
    } else {
        rng_.seed(random_seed);
    }
}

void RandomForestClassification::fit(const std::vector<double>& X, const std::vector<double>& y,
                                     std::size_t n_samples, std::size_t n_features) {
    // Inputs are checked before the engine moves, so a refused call draws nothing.
    check_int_extent(n_samples, "n_samples");
    check_int_extent(n_features, "n_features");
    check_matrix_covers("fit", X.size(), n_samples, n_features);
    const std::size_t n_classes = count_classes(classes_of_labels(y, n_samples));
    check_tree_count(n_trees_);
    const std::size_t n_trees = static_cast<std::size_t>(n_trees_);
    // Every tree keeps its leaves of at most n_classes probabilities until the fit ends.
    const DecisionTreeClassification prototype = make_tree();
    checked_buffer_size("fit", "n_trees * leaves * n_classes",
                        {n_trees, prototype.max_leaves(n_samples), n_classes});
    checked_buffer_size("fit", "n_trees * n_samples", {n_trees, n_samples}, sizeof(int));
    initialized_ = true;
    const std::vector<int> table = draw_bootstrap_table(rng_, n_trees, n_samples);

    // Trained into a new set and swapped in at the end: a failed or interrupted fit leaves the
    // previous trees as they were.
    std::vector<std::unique_ptr<DecisionTreeClassification>> trees(n_trees);
    for_each_tree(n_trees_, [&](int t) {
        check_interrupt();
        trees[t] = std::make_unique<DecisionTreeClassification>(make_tree());
        const int* rows = table.data() + static_cast<std::size_t>(t) * n_samples;
        std::vector<double> X_t(n_samples * n_features);
        std::vector<double> y_t(n_samples);
        for (std::size_t k = 0; k < n_samples; ++k) {
            y_t[k] = y[rows[k]];
        }
        for (std::size_t f = 0; f < n_features; ++f) {
            const double* column = X.data() + f * n_samples;
            double* target = X_t.data() + f * n_samples;
            for (std::size_t k = 0; k < n_samples; ++k) {
                target[k] = column[rows[k]];
            }
        }
        trees[t]->fit(X_t, y_t, n_samples, n_features);
    });
    trees_ = std::move(trees);
    n_features_ = static_cast<int>(n_features);
    n_classes_ = n_classes;
    fitted_ = true;
}

DecisionTreeClassification RandomForestClassification::make_tree() const {
    return DecisionTreeClassification(max_depth_, min_samples_split_, max_bins_, tree_mode_,
                                      tree_split_mode_, min_samples_leaf_, max_leaf_nodes_,
                                      min_impurity_decrease_, max_features_);
}

void RandomForestClassification::check_prediction_input(const std::vector<double>& X,
                                                        std::size_t n_samples,
                                                        std::size_t n_features,
                                                        const char* operation) const {
    check_fitted(fitted_, operation, "the forest is not fitted; call fit first");
    check_matrix_covers(operation, X.size(), n_samples, n_features);
}

std::vector<double> RandomForestClassification::predict(const std::vector<double>& X,
                                                        std::size_t n_samples,
                                                        std::size_t n_features) {
    check_tree_count(n_trees_);
    check_prediction_input(X, n_samples, n_features, "predict");
    std::vector<double> labels(checked_buffer_size("predict", "n_samples", {n_samples}), 0.0);
    if (n_trees_ < 1) {
        return labels;
    }
    checked_buffer_size("predict", "n_trees * n_samples", {trees_.size(), n_samples});
    // One tree per task over all samples: a tree's nodes stay in cache while consecutive
    // samples stream through X.
    std::vector<std::vector<double>> votes(trees_.size());
    for_each_tree(n_trees_,
                  [&](int t) { votes[t] = trees_[t]->predict(X, n_samples, n_features); });

    // Tree predictions are classes in [0, n_classes): count them densely, and reset only the
    // entries touched so each sample costs O(n_trees).
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n_samples, kCombineGrain),
        [&](const tbb::blocked_range<std::size_t>& range) {
            std::vector<int> counts(n_classes_, 0);
            for (std::size_t i = range.begin(); i != range.end(); ++i) {
                for (const auto& tree_votes : votes) {
                    ++counts[static_cast<std::size_t>(tree_votes[i])];
                }
                int best_class = 0;
                int best_count = 0;
                for (const auto& tree_votes : votes) {
                    const int c = static_cast<int>(tree_votes[i]);
                    if (counts[c] > best_count || (counts[c] == best_count && c < best_class)) {
                        best_class = c;
                        best_count = counts[c];
                    }
                }
                for (const auto& tree_votes : votes) {
                    counts[static_cast<std::size_t>(tree_votes[i])] = 0;
                }
                labels[i] = best_class;
            }
        });
    return labels;
}

std::vector<double> RandomForestClassification::predict_proba(const std::vector<double>& X,
                                                              std::size_t n_samples,
                                                              std::size_t n_features) {
    check_tree_count(n_trees_);
    check_prediction_input(X, n_samples, n_features, "predict_proba");
    const double reciprocal = 1.0 / static_cast<double>(n_trees_);
    if (n_trees_ < 1) {
        // One column of 0 * (1 / 0): NaN marks that no tree voted.
        return std::vector<double>(checked_buffer_size("predict_proba", "n_samples", {n_samples}),
                                   0.0 * reciprocal);
    }
    // Every tree's rows are at most n_classes wide.
    checked_buffer_size("predict_proba", "n_trees * n_samples * n_classes",
                        {trees_.size(), n_samples, n_classes_});
    std::vector<std::vector<double>> per_tree(trees_.size());
    for_each_tree(n_trees_,
                  [&](int t) { per_tree[t] = trees_[t]->predict_proba(X, n_samples, n_features); });

    // A bootstrap sample can miss the highest classes, so a tree's rows may be narrower than
    // the forest's: its columns still mean classes 0, 1, ... and the missing ones stay 0.
    // Each position sums the trees in index order, then scales by 1 / n_trees.
    const std::size_t width = n_classes_;
    std::vector<double> probabilities(
        checked_buffer_size("predict_proba", "n_samples * n_classes", {n_samples, width}), 0.0);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_samples, kCombineGrain),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                              double* row = probabilities.data() + i * width;
                              for (std::size_t t = 0; t < per_tree.size(); ++t) {
                                  const std::size_t tree_width = trees_[t]->class_count();
                                  const double* tree_row = per_tree[t].data() + i * tree_width;
                                  for (std::size_t k = 0; k < tree_width; ++k) {
                                      row[k] += tree_row[k];
                                  }
                              }
                              for (std::size_t k = 0; k < width; ++k) {
                                  row[k] *= reciprocal;
                              }
                          }
                      });
    return probabilities;
}

std::vector<double> RandomForestClassification::feature_importances() const {
    std::vector<double> importances(static_cast<std::size_t>(n_features_), 0.0);
    if (!fitted_) {
        return importances;
    }
    for (const auto& tree : trees_) {
        const std::vector<double> tree_importances = tree->feature_importances();
        for (std::size_t f = 0; f < importances.size(); ++f) {
            importances[f] += tree_importances[f];
        }
    }
    // With no trees this is 0 * (1 / 0), NaN per feature.
    const double reciprocal = 1.0 / static_cast<double>(trees_.size());
    for (double& value : importances) {
        value *= reciprocal;
    }
    return importances;
}

}  // namespace dorquin
