#pragma once

#include <cstddef>
#include <vector>

#include "tree/tree_options.h"

namespace dorquin {

// One feature's histogram for one node, and the best boundary in it.
//
// A histogram is n_bins rows of n_classes + 1 doubles: the weighted total of each class among
// the node's samples in that bin, then the number of those samples (an integer held exactly).
// A boundary after bin a sends bins 0 .. a left and the rest right; only boundaries between
// two bins that hold samples of the node are candidates, since any other one repeats a split.

/// Stride of a histogram row: n_classes weights and a sample count.
inline std::size_t histogram_row(std::size_t n_classes) {
    return n_classes + 1;
}

/// Lower limits on each side of a split, as scikit-learn's min_samples_leaf and
/// min_weight_leaf (= min_weight_fraction_leaf * total weight of the tree's samples).
struct LeafLimits {
    double min_samples = 1.0;
    double min_weight = 0.0;
};

/// Best boundary of one histogram. `proxy` ranks splits of one node as their impurity decrease
/// does (scikit-learn's proxy improvement): for Gini sum_k l_k^2 / L + sum_k r_k^2 / R, for
/// Entropy sum_k l_k ln(l_k / L) + sum_k r_k ln(r_k / R), with l_k, r_k the class weights and
/// L, R the side weights.
struct BoundaryChoice {
    bool found = false;
    std::size_t left_bin = 0;   ///< last bin going left
    std::size_t right_bin = 0;  ///< first bin going right that holds samples
    double proxy = 0.0;
    std::size_t n_left = 0;
    double weight_left = 0.0;
    std::vector<double> left_totals;  ///< class weights going left (n_classes)
    std::size_t occupied_bins = 0;    ///< bins holding samples of the node; < 2: constant
};

/// Scans the boundaries of `histogram` (n_bins x histogram_row(n_classes)) left to right.
/// node_totals: the node's class weights (n_classes), node_weight their sum. Boundaries leaving
/// fewer than limits.min_samples samples or less than limits.min_weight weight on a side are
/// skipped; the highest proxy wins and a tie goes to the lowest boundary. Criterion: Gini or
/// Entropy (Logloss ranks as Entropy does). Weights subtracted from a parent's histogram may
/// carry rounding; bins count as occupied by their sample count only.
BoundaryChoice best_boundary(const double* histogram, std::size_t n_bins, std::size_t n_classes,
                             const std::vector<double>& node_totals, double node_weight,
                             const LeafLimits& limits, Criterion criterion);

/// The proxy of best_boundary for one split given its class weights on each side.
double split_proxy(const double* left, const double* right, std::size_t n_classes,
                   double left_weight, double right_weight, Criterion criterion);

}  // namespace dorquin
