#pragma once

#include <cstddef>
#include <vector>

#include "tree/tree_options.h"

namespace dorquin {

/// Impurity of a set of n samples with the given class counts (n_classes ints).
/// p_k = counts[k] * (1 / n); samples whose class is outside the counts still count in n, so
/// the fractions may sum to less than 1. A pure set scores 0 under every criterion; for n = 0
/// Entropy and Logloss give 0 and Gini gives NaN.
/// Throws std::runtime_error "Unknown criterion in impurity calculation" for a value outside
/// the enumeration.
double compute_impurity(const int* counts, std::size_t n_classes, std::size_t n,
                        Criterion criterion);

/// compute_impurity on weighted class totals: p_k = weights[k] / total, total > 0 (weights of
/// classes outside the array may be part of the total, as above).
double compute_impurity(const double* weights, std::size_t n_classes, double total,
                        Criterion criterion);

inline double compute_impurity(const std::vector<int>& counts, std::size_t n, Criterion criterion) {
    return compute_impurity(counts.data(), counts.size(), n, criterion);
}

/// Throws std::runtime_error "Unknown criterion" for a value outside the enumeration; the tree
/// calls it before scoring its first node.
void check_criterion(Criterion criterion);

}  // namespace dorquin
