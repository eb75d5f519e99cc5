#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace dorquin {

/// One input point while a tree is built: the caller's number for it and its coordinates.
struct KDItem {
    int index;
    const double* point;
};

/// A node splits its subtree on coordinate `axis`: points in `left` are not greater than
/// point[axis], points in `right` not smaller (equal coordinates may sit on either side).
struct KDNode {
    const double* point = nullptr;  ///< into the caller's buffer; never owned
    int index = -1;
    int axis = 0;
    // Declared left first so that a node destroys its right subtree, then its left one.
    std::unique_ptr<KDNode> left;
    std::unique_ptr<KDNode> right;
};

/// Balanced KD-tree over a small fixed point set (the k centres of KMeans), built once and
/// queried for the nearest point; rebuilt by the caller whenever the points change.
class KDTree {
  public:
    /// points: count x dim values, row-major (point j at offset j * dim); point j gets index j.
    /// The buffer is not copied and must outlive the tree. Throws std::invalid_argument when
    /// `points` holds fewer than count * dim values or count does not fit in an int.
    KDTree(const std::vector<double>& points, std::size_t count, std::size_t dim);

    /// Nearest point to `query` (dim values) below `node` by squared Euclidean distance.
    /// best_index / best_distance are in-out: start them at -1 and the largest finite double.
    /// A candidate replaces the best only when strictly closer, so among equally distant points
    /// the first one visited wins. A NaN or infinite query leaves them unchanged.
    void nearest(const KDNode* node, const double* query, int& best_index,
                 double& best_distance) const;

    /// Search from the root; returns the index (-1 for an empty tree) and sets `distance`.
    int nearest(const double* query, double& distance) const;

    const KDNode* root() const { return root_.get(); }
    std::size_t dim() const { return dim_; }

  private:
    /// Builds the subtree of items[first, last) at `depth`, reordering that range in place.
    std::unique_ptr<KDNode> build(std::vector<KDItem>& items, std::size_t first, std::size_t last,
                                  std::size_t depth) const;

    std::unique_ptr<KDNode> root_;  ///< empty for a tree of no points
    std::size_t dim_;
};

}  // namespace dorquin
