#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstddef>
#include <vector>

#include "core/feature_matrix.h"

namespace dorquin {

/// Calls body(i, row) for every sample i of a column-major n_samples x n_features X, in a TBB
/// loop over samples. `row` holds sample i's n_features values contiguously (a per-task buffer),
/// so kernels and dot products read it with unit stride. body must write only sample i's output.
template <class Body>
void for_each_row(const std::vector<double>& X, std::size_t n_samples, std::size_t n_features,
                  Body&& body) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_samples),
                      [&](const tbb::blocked_range<std::size_t>& rows) {
                          std::vector<double> row(n_features);
                          for (std::size_t i = rows.begin(); i != rows.end(); ++i) {
                              copy_row(X.data(), n_samples, n_features, i, row.data());
                              body(i, row.data());
                          }
                      });
}

}  // namespace dorquin
