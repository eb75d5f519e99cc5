#pragma once

#include <cstddef>
#include <vector>

namespace dorquin {

/// How the per-feature block copies of the augmentation are scheduled.
enum class BlockCopy { Sequential, Parallel };

/// Writes the augmented design matrix A = [X | 1] into `augmented`:
/// n_samples x (n_features + 1), column-major, leading dimension n_samples, ones column last.
/// X is n_samples x n_features, column-major. Feature columns move as whole blocks; with
/// BlockCopy::Parallel each block is one index of a TBB parallel_for (disjoint writes).
void bias_column_appended(const double* X, std::size_t n_samples, std::size_t n_features,
                          std::vector<double>& augmented, BlockCopy schedule);

/// Convenience form returning a fresh matrix, always filled through the parallel loop.
std::vector<double> bias_column_appended(const double* X, std::size_t n_samples,
                                         std::size_t n_features);

}  // namespace dorquin
