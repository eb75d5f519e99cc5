#pragma once

#include <cstddef>
#include <cstdint>

#include "core/matrix_view.h"

namespace dorquin {

/// Several fitted trees in scikit-learn's node layout, their node arrays laid end to end.
/// Tree t owns nodes offsets[t] .. offsets[t + 1] - 1; child indices are local to the tree
/// (as in scikit-learn's Tree), leaves have children -1. A sample goes left when its value is
/// <= the node's threshold. value: total nodes x n_classes, row-major.
struct ForestView {
    std::size_t n_trees = 0;
    const std::int64_t* offsets = nullptr;  ///< n_trees + 1
    const std::int64_t* children_left = nullptr;
    const std::int64_t* children_right = nullptr;
    const std::int64_t* feature = nullptr;
    const double* threshold = nullptr;
    const double* value = nullptr;
    std::size_t n_classes = 0;
};

/// Local id of the leaf that row i of X reaches in tree t.
std::int64_t leaf_of(const MatrixView& X, std::size_t i, const ForestView& forest, std::size_t t);

/// Leaf reached by every row of X (n_samples x n_features, either layout, read in place) in
/// every tree: leaves is n_samples x n_trees, row-major. Parallel over row blocks.
void apply_forest(const MatrixView& X, const ForestView& forest, std::int64_t* leaves);

/// Mean over the trees of the leaf value rows reached by each row of X: proba is
/// n_samples x n_classes, row-major. Each row sums its trees in order, so the result does not
/// depend on the thread count. Parallel over row blocks. Returns whether every value of X is
/// finite, checked block by block while the rows are in cache (a NaN takes the left branch, so
/// the traversal alone would not show it).
bool predict_forest_proba(const MatrixView& X, const ForestView& forest, double* proba);

/// Index of the largest value of each row of predict_forest_proba() (the first on ties), formed
/// exactly as there: classes has n_samples values. Returns whether X is finite, as there.
bool predict_forest_classes(const MatrixView& X, const ForestView& forest, std::int64_t* classes);

/// Checks the arrays of a forest before they are followed: offsets increasing from 0 to
/// n_nodes, trees of at most 2^31 - 1 nodes, children -1 together or both inside the tree,
/// after their node and of no other parent, features below n_features.
/// Throws std::invalid_argument naming the first fault; a malformed model never reads out of
/// bounds or loops.
void check_forest(const ForestView& forest, std::size_t n_nodes, std::size_t n_features);

}  // namespace dorquin
