#pragma once

#include <cstddef>
#include <vector>

namespace dorquin {

/// Scores of a linear model: X * weights + bias for X n_samples x n_features, column-major,
/// and n_features weights. The product comes from cblas_dgemv and the bias is added to each
/// score afterwards. Empty extents, which CBLAS refuses, give n_samples copies of the bias.
std::vector<double> affine_scores(const std::vector<double>& X, std::size_t n_samples,
                                  std::size_t n_features, const double* weights, double bias);

/// Copies the upper triangle (diagonal included) of the leading order x order block of a
/// column-major matrix with leading dimension source_rows into `target` (order x order,
/// column-major, leading dimension order); entries below the diagonal are left as they are.
void copy_upper_triangle(const double* source, std::size_t source_rows, std::size_t order,
                         double* target);

}  // namespace dorquin
