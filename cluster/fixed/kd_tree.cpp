/*
 * Builds a median-split tree over points left in the caller's buffer and finds the nearest one by
 * a depth-first search with pruning. The constructor checks the sizes, then wraps the points as
 * items that build() reorders and turns into nodes, cycling through the axes by depth. A query
 * descends first to the side it falls on and carries one running best through the references, so a
 * close point found early spares more of the tree.
 */
#include "cluster/fixed/kd_tree.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <stdexcept>
#include <string>

#include "cluster/fixed/squared_distance.h"

namespace dorquin {

KDTree::KDTree(const std::vector<double>& points, std::size_t count, std::size_t dim) : dim_(dim) {
    if (count > static_cast<std::size_t>(INT_MAX)) {
        throw std::invalid_argument("KDTree: " + std::to_string(count) +
                                    " points exceed the int index range");
    }
    // Dividing instead of forming count * dim keeps the check itself from overflowing.
    if (dim != 0 && points.size() / dim < count) {
        throw std::invalid_argument("KDTree: " + std::to_string(count) + " points of dimension " +
                                    std::to_string(dim) + " need more than the " +
                                    std::to_string(points.size()) + " values given");
    }
    if (count == 0) {
        return;
    }
    std::vector<KDItem> items(count);
    for (std::size_t j = 0; j < count; ++j) {
        items[j] = KDItem{static_cast<int>(j), points.data() + j * dim};
    }
    root_ = build(items, 0, count, 0);
}

std::unique_ptr<KDNode> KDTree::build(std::vector<KDItem>& items, std::size_t first,
                                      std::size_t last, std::size_t depth) const {
    if (first == last) {
        return nullptr;
    }
    // Without coordinates every point coincides: no axis to compare on.
    const std::size_t axis = dim_ == 0 ? 0 : depth % dim_;
    // Five items from 0 give middle 2 and two items on each side; four give two and one, so the
    // depth stays logarithmic even when points coincide.
    const std::size_t middle = first + (last - first) / 2;
    if (dim_ != 0) {
        // Partitioning the sub-range in place gives the same order as partitioning a copy.
        std::nth_element(
            items.begin() + first, items.begin() + middle, items.begin() + last,
            [axis](const KDItem& a, const KDItem& b) { return a.point[axis] < b.point[axis]; });
    }
    auto node = std::make_unique<KDNode>();
    node->point = items[middle].point;
    node->index = items[middle].index;
    node->axis = static_cast<int>(axis);
    node->left = build(items, first, middle, depth + 1);
    node->right = build(items, middle + 1, last, depth + 1);
    return node;
}

void KDTree::nearest(const KDNode* node, const double* query, int& best_index,
                     double& best_distance) const {
    if (node == nullptr) {
        return;
    }
    const double distance = squared_distance(node->point, query, dim_);
    if (distance < best_distance) {
        best_distance = distance;
        best_index = node->index;
    }
    if (dim_ == 0) {
        // Every point is at distance 0 from the query: nothing below can be strictly closer.
        return;
    }
    const double diff = query[node->axis] - node->point[node->axis];
    const bool right_is_near = query[node->axis] >= node->point[node->axis];
    const KDNode* near_side = right_is_near ? node->right.get() : node->left.get();
    const KDNode* far_side = right_is_near ? node->left.get() : node->right.get();
    // The near side goes first to shrink best_distance before the plane test: with diff = 2, the
    // far side is skipped once the best is 4 or less.
    nearest(near_side, query, best_index, best_distance);
    // Squared on both sides: a plane closer than 1 must not be mistaken for a far one.
    if (best_distance <= diff * diff) {
        return;
    }
    nearest(far_side, query, best_index, best_distance);
}

int KDTree::nearest(const double* query, double& distance) const {
    int best_index = -1;
    // A squared distance that overflows to infinity is never below this start, so the result can
    // be -1 for a non-empty tree too.
    distance = std::numeric_limits<double>::max();
    nearest(root_.get(), query, best_index, distance);
    return best_index;
}

}  // namespace dorquin
