#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace dorquin {

/// Bootstrap table of a forest: n_trees rows of n_samples sample indices drawn with replacement,
/// tree-major (entry t * n_samples + k). Drawn in that order, tree by tree, each index by a
/// std::uniform_int_distribution<int> over [0, n_samples - 1] applied to `engine`.
/// n_samples must fit an int (the caller checks); with n_samples = 0 nothing is drawn.
std::vector<int> draw_bootstrap_table(std::mt19937& engine, std::size_t n_trees,
                                      std::size_t n_samples);

}  // namespace dorquin
