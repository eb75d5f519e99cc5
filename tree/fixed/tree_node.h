#pragma once

#include <vector>

namespace dorquin {

/// One node of a classification tree. Nodes live in one array in creation order (pre-order,
/// left subtree before right) and refer to their children by index, so growing the array never
/// invalidates a link.
struct TreeNode {
    int feature = 0;       ///< internal nodes: feature tested
    double threshold = 0;  ///< value <= threshold goes left; greater and NaN go right
    int left = 0;          ///< index of the left child
    int right = 0;         ///< index of the right child
    bool is_leaf = false;
    int predicted_class = 0;                  ///< leaves: lowest class with the largest count
    std::vector<double> class_probabilities;  ///< leaves: n_classes values; empty otherwise
    int n_samples = 0;                        ///< training samples that reached the node
    double impurity = 0;                      ///< impurity of those samples
};

}  // namespace dorquin
