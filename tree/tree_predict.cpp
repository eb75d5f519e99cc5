/*
 * Sends matrix rows down a forest stored as flat node arrays, yielding either the leaf reached in
 * each tree or the leaf class values averaged over trees. Tree t owns the entries from offsets[t]
 * up to offsets[t + 1], and its child indices count from the start of that slice. Both parallel
 * passes descend through leaf_of and write disjoint row ranges, so they need no lock. The descent
 * checks no bounds, so check_forest must have accepted the forest beforehand.
 */
#include "tree/tree_predict.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/interrupt.h"

namespace dorquin {

namespace {

// Rows handled together: each tree's nodes stay in cache while the block runs through it.
constexpr std::size_t kRowBlock = 256;

std::string node_text(std::size_t t, std::int64_t node) {
    return "tree " + std::to_string(t) + ", node " + std::to_string(node);
}

}  // namespace

// Returns an index local to the tree: with base 5, local node 2 is read at entry 7. A value equal
// to the threshold goes left, while NaN fails the comparison and goes right.
std::int64_t leaf_of(const MatrixView& X, std::size_t i, const ForestView& forest, std::size_t t) {
    const std::int64_t base = forest.offsets[t];
    std::int64_t node = 0;
    while (forest.children_left[base + node] >= 0) {
        const std::int64_t at = base + node;
        node = X(i, static_cast<std::size_t>(forest.feature[at])) <= forest.threshold[at]
                   ? forest.children_left[at]
                   : forest.children_right[at];
    }
    return node;
}

// Output is row-major, one slot per tree: with 3 trees, row 2 and tree 1 land in slot 7.
void apply_forest(const MatrixView& X, const ForestView& forest, std::int64_t* leaves) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, X.n_rows, kRowBlock),
                      [&](const tbb::blocked_range<std::size_t>& rows) {
                          check_interrupt();
                          for (std::size_t t = 0; t < forest.n_trees; ++t) {
                              for (std::size_t i = rows.begin(); i != rows.end(); ++i) {
                                  leaves[i * forest.n_trees + t] = leaf_of(X, i, forest, t);
                              }
                          }
                      });
}

void predict_forest_proba(const MatrixView& X, const ForestView& forest, double* proba) {
    const std::size_t k = forest.n_classes;
    // An empty forest skips the division and leaves every output at zero.
    const double scale = forest.n_trees > 0 ? 1.0 / static_cast<double>(forest.n_trees) : 0.0;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, X.n_rows, kRowBlock),
                      [&](const tbb::blocked_range<std::size_t>& rows) {
                          check_interrupt();
                          // Leaf values are added up below, so old buffer contents must go first;
                          // each task clears just its own rows.
                          std::fill(proba + rows.begin() * k, proba + rows.end() * k, 0.0);
                          for (std::size_t t = 0; t < forest.n_trees; ++t) {
                              // Every node holds k values, so offset 5 with 3 classes starts at
                              // 15.
                              const double* value = forest.value + forest.offsets[t] * k;
                              for (std::size_t i = rows.begin(); i != rows.end(); ++i) {
                                  const double* leaf = value + leaf_of(X, i, forest, t) * k;
                                  double* out = proba + i * k;
                                  for (std::size_t c = 0; c < k; ++c) {
                                      out[c] += leaf[c];
                                  }
                              }
                          }
                          if (forest.n_trees > 1) {
                              for (std::size_t j = rows.begin() * k; j < rows.end() * k; ++j) {
                                  proba[j] *= scale;
                              }
                          }
                      });
}

void check_forest(const ForestView& forest, std::size_t n_nodes, std::size_t n_features) {
    if (forest.n_trees == 0 || forest.offsets[0] != 0 ||
        static_cast<std::size_t>(forest.offsets[forest.n_trees]) != n_nodes) {
        throw std::invalid_argument("tree offsets must run from 0 to the node count " +
                                    std::to_string(n_nodes));
    }
    for (std::size_t t = 0; t < forest.n_trees; ++t) {
        const std::int64_t size = forest.offsets[t + 1] - forest.offsets[t];
        // leaf_of reads the root unconditionally, so a tree needs at least one node.
        if (size <= 0) {
            throw std::invalid_argument("tree " + std::to_string(t) + " has no nodes");
        }
        for (std::int64_t node = 0; node < size; ++node) {
            const std::int64_t at = forest.offsets[t] + node;
            const std::int64_t left = forest.children_left[at];
            const std::int64_t right = forest.children_right[at];
            // Leaves compare nothing, so their feature goes unchecked.
            if (left == -1 && right == -1) {
                continue;
            }
            // Children must come after their parent, which rules out cycles and makes every
            // descent end: in a 7-node tree, node 4 may point only to 5 or 6. A lone -1 child is
            // refused here too.
            if (left <= node || right <= node || left >= size || right >= size) {
                throw std::invalid_argument(node_text(t, node) + " has children outside the tree");
            }
            if (forest.feature[at] < 0 ||
                static_cast<std::size_t>(forest.feature[at]) >= n_features) {
                throw std::invalid_argument(node_text(t, node) + " tests feature " +
                                            std::to_string(forest.feature[at]) + " of " +
                                            std::to_string(n_features));
            }
        }
    }
}

}  // namespace dorquin
