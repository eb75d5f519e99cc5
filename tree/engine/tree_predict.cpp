#include "tree/engine/tree_predict.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/checks.h"
#include "core/interrupt.h"

namespace dorquin {

namespace {

// Rows handled together: each tree's nodes stay in cache while the block runs through it.
constexpr std::size_t kRowBlock = 256;

std::string node_text(std::size_t t, std::int64_t node) {
    return "tree " + std::to_string(t) + ", node " + std::to_string(node);
}

}  // namespace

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

namespace {

/// One node packed for prediction. A leaf points both children at itself and tests +inf, so
/// every row can take exactly `depth` steps without a branch on leaves.
struct PackedNode {
    double threshold;
    std::int32_t feature;
    std::int32_t child[2];  ///< left, right: indexed by value > threshold, without a branch
};

/// A tree's nodes packed, and its depth.
struct PackedTree {
    std::vector<PackedNode> nodes;
    std::size_t depth = 0;
};

PackedTree pack_tree(const ForestView& forest, std::size_t t) {
    const std::int64_t base = forest.offsets[t];
    const std::int64_t size = forest.offsets[t + 1] - base;
    PackedTree packed;
    packed.nodes.resize(static_cast<std::size_t>(size));
    std::vector<std::size_t> depth(static_cast<std::size_t>(size), 0);
    for (std::int64_t node = 0; node < size; ++node) {
        PackedNode& out = packed.nodes[node];
        const std::int64_t left = forest.children_left[base + node];
        if (left < 0) {
            out = {std::numeric_limits<double>::infinity(),
                   0,
                   {static_cast<std::int32_t>(node), static_cast<std::int32_t>(node)}};
            packed.depth = std::max(packed.depth, depth[node]);
            continue;
        }
        const std::int64_t right = forest.children_right[base + node];
        out = {forest.threshold[base + node],
               static_cast<std::int32_t>(forest.feature[base + node]),
               static_cast<std::int32_t>(left), static_cast<std::int32_t>(right)};
        // Children come after their node (check_forest), so depths fill in one pass.
        depth[left] = depth[right] = depth[node] + 1;
    }
    return packed;
}

std::vector<PackedTree> pack_forest(const ForestView& forest) {
    std::vector<PackedTree> trees(forest.n_trees);
    tbb::parallel_for(std::size_t{0}, forest.n_trees,
                      [&](std::size_t t) { trees[t] = pack_tree(forest, t); });
    return trees;
}

/// Leaves of rows [first, last) in one packed tree, into leaf[0 .. last - first). The rows
/// step down together, one level at a time: their paths are independent, so the processor
/// overlaps them instead of waiting on one row's chain of loads.
template <bool kRowMajor>
void leaves_of_rows(const MatrixView& X, std::size_t first, std::size_t last,
                    const PackedTree& tree, std::int32_t* leaf) {
    const std::size_t count = last - first;
    const std::size_t row_stride = X.row_stride();
    // A constant 1 for row-major X spares a multiplication per step.
    const std::size_t col_stride = kRowMajor ? 1 : X.col_stride();
    const double* rows = X.data + first * row_stride;
    std::fill(leaf, leaf + count, 0);
    for (std::size_t level = 0; level < tree.depth; ++level) {
#pragma GCC unroll 4
        for (std::size_t r = 0; r < count; ++r) {
            const PackedNode& node = tree.nodes[leaf[r]];
            const double value = rows[r * row_stride + node.feature * col_stride];
            leaf[r] = node.child[value > node.threshold];
        }
    }
}

void leaves_of_block(const MatrixView& X, std::size_t first, std::size_t last,
                     const PackedTree& tree, std::int32_t* leaf) {
    if (X.col_stride() == 1) {
        leaves_of_rows<true>(X, first, last, tree, leaf);
    } else {
        leaves_of_rows<false>(X, first, last, tree, leaf);
    }
}

/// body(first, last) over blocks of at most kRowBlock rows, in parallel.
template <class Body>
void for_each_row_block(std::size_t n_rows, Body&& body) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_rows, kRowBlock),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t first = range.begin(); first < range.end();
                               first += kRowBlock) {
                              check_interrupt();
                              body(tbb::blocked_range<std::size_t>(
                                  first, std::min(first + kRowBlock, range.end())));
                          }
                      });
}

}  // namespace

void apply_forest(const MatrixView& X, const ForestView& forest, std::int64_t* leaves) {
    const std::vector<PackedTree> trees = pack_forest(forest);
    for_each_row_block(X.n_rows, [&](const tbb::blocked_range<std::size_t>& rows) {
        std::int32_t leaf[kRowBlock];
        for (std::size_t t = 0; t < forest.n_trees; ++t) {
            leaves_of_block(X, rows.begin(), rows.end(), trees[t], leaf);
            for (std::size_t i = rows.begin(); i != rows.end(); ++i) {
                leaves[i * forest.n_trees + t] = leaf[i - rows.begin()];
            }
        }
    });
}

namespace {

/// Mean value rows of rows [first, last) into out ((last - first) x n_classes, row-major).
void forest_mean_block(const MatrixView& X, std::size_t first, std::size_t last,
                       const ForestView& forest, const std::vector<PackedTree>& trees,
                       double* out) {
    const std::size_t k = forest.n_classes;
    std::int32_t leaf[kRowBlock];
    std::fill(out, out + (last - first) * k, 0.0);
    for (std::size_t t = 0; t < forest.n_trees; ++t) {
        leaves_of_block(X, first, last, trees[t], leaf);
        const double* value = forest.value + forest.offsets[t] * k;
        for (std::size_t r = 0; r < last - first; ++r) {
            const double* row = value + leaf[r] * k;
            double* sum = out + r * k;
            for (std::size_t c = 0; c < k; ++c) {
                sum[c] += row[c];
            }
        }
    }
    if (forest.n_trees > 1) {
        const double scale = 1.0 / static_cast<double>(forest.n_trees);
        for (std::size_t j = 0; j < (last - first) * k; ++j) {
            out[j] *= scale;
        }
    }
}

}  // namespace

namespace {

/// body(rows, trees) over the row blocks in parallel, with the forest packed once; returns
/// whether every value of X is finite, checked per block while its rows are in cache.
template <class Body>
bool checked_forest_pass(const MatrixView& X, const ForestView& forest, Body&& body) {
    const std::vector<PackedTree> trees = pack_forest(forest);
    std::atomic<bool> finite{true};
    for_each_row_block(X.n_rows, [&](const tbb::blocked_range<std::size_t>& rows) {
        if (!rows_finite(X, rows.begin(), rows.end())) {
            finite.store(false, std::memory_order_relaxed);
        }
        body(rows, trees);
    });
    return finite.load();
}

}  // namespace

bool predict_forest_proba(const MatrixView& X, const ForestView& forest, double* proba) {
    return checked_forest_pass(X, forest, [&](const auto& rows, const auto& trees) {
        forest_mean_block(X, rows.begin(), rows.end(), forest, trees,
                          proba + rows.begin() * forest.n_classes);
    });
}

bool predict_forest_classes(const MatrixView& X, const ForestView& forest, std::int64_t* classes) {
    const std::size_t k = forest.n_classes;
    return checked_forest_pass(X, forest, [&](const auto& rows, const auto& trees) {
        thread_local std::vector<double> mean;
        mean.resize(kRowBlock * k);
        forest_mean_block(X, rows.begin(), rows.end(), forest, trees, mean.data());
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const double* row = mean.data() + r * k;
            classes[rows.begin() + r] = std::max_element(row, row + k) - row;
        }
    });
}

void check_forest(const ForestView& forest, std::size_t n_nodes, std::size_t n_features) {
    if (forest.n_trees == 0 || forest.offsets[0] != 0 ||
        forest.offsets[forest.n_trees] != static_cast<std::int64_t>(n_nodes)) {
        throw std::invalid_argument("tree offsets must run from 0 to the node count " +
                                    std::to_string(n_nodes));
    }
    std::vector<char> has_parent;
    for (std::size_t t = 0; t < forest.n_trees; ++t) {
        // Compared before subtracting: offsets far apart could overflow the difference.
        const std::int64_t first = forest.offsets[t], last = forest.offsets[t + 1];
        if (last <= first || last > static_cast<std::int64_t>(n_nodes) ||
            last - first > std::numeric_limits<std::int32_t>::max()) {
            throw std::invalid_argument("tree " + std::to_string(t) + " runs from node " +
                                        std::to_string(first) + " to " + std::to_string(last));
        }
        const std::int64_t size = last - first;
        has_parent.assign(static_cast<std::size_t>(size), 0);
        for (std::int64_t node = 0; node < size; ++node) {
            const std::int64_t at = first + node;
            const std::int64_t left = forest.children_left[at];
            const std::int64_t right = forest.children_right[at];
            if (left == -1 && right == -1) {
                continue;
            }
            // Children after their node end every path; one parent each keeps the depths
            // that the packed traversal counts exact.
            if (left <= node || right <= node || left >= size || right >= size || left == right ||
                has_parent[left] || has_parent[right]) {
                throw std::invalid_argument(node_text(t, node) +
                                            " has children outside the tree or shared");
            }
            has_parent[left] = has_parent[right] = 1;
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
