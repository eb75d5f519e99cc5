/*
 * Builds [X | 1] by copying each feature column as a block and then filling the last column with
 * ones; the returning overload delegates to the buffer-filling one.
 */
#include "linear/fixed/bias_augmentation.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>

#include "core/checks.h"

namespace dorquin {

void bias_column_appended(const double* X, std::size_t n_samples, std::size_t n_features,
                          std::vector<double>& augmented, BlockCopy schedule) {
    const std::size_t n_columns = checked_sum("augmentWithBias", "n_features + 1", n_features, 1);
    // A reused buffer may hold old values, but the copies and the final fill overwrite every
    // element. X must not point into this buffer, since resizing can move it.
    augmented.resize(checked_buffer_size("augmentWithBias", "n_samples * (n_features + 1)",
                                         {n_samples, n_columns}));
    // Source and destination share the leading dimension, so offsets match: with 3 samples,
    // feature 2 fills elements 6 to 8 in both.
    auto copy_block = [&](std::size_t feature) {
        const double* source = X + feature * n_samples;
        std::copy(source, source + n_samples, augmented.begin() + feature * n_samples);
    };
    if (schedule == BlockCopy::Parallel) {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_features),
                          [&](const tbb::blocked_range<std::size_t>& range) {
                              for (std::size_t j = range.begin(); j != range.end(); ++j) {
                                  copy_block(j);
                              }
                          });
    } else {
        for (std::size_t j = 0; j < n_features; ++j) {
            copy_block(j);
        }
    }
    std::fill(augmented.begin() + n_features * n_samples, augmented.end(), 1.0);
}

std::vector<double> bias_column_appended(const double* X, std::size_t n_samples,
                                         std::size_t n_features) {
    std::vector<double> augmented;
    bias_column_appended(X, n_samples, n_features, augmented, BlockCopy::Parallel);
    return augmented;
}

}  // namespace dorquin
