#pragma once

namespace dorquin {

/// Impurity measure of a classification tree.
enum class Criterion : int {
    Entropy = 0,  ///< sum of -p ln p over the classes present
    Gini = 1,     ///< 1 - sum of p^2
    Logloss = 2,  ///< sum of -ln p over the classes present, not weighted by p
};

/// Every criterion, in enumeration order: what check_criterion accepts and what the tests sweep.
inline constexpr Criterion kCriteria[] = {Criterion::Entropy, Criterion::Gini, Criterion::Logloss};

/// Kept and reported by the tree; both values run the same equal-width histogram search.
enum class SplitAlgorithm : int {
    Standard = 0,
    Histogram = 1,
};

}  // namespace dorquin
