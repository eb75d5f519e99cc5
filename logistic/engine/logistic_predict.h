#pragma once

#include <cstddef>

#include "core/matrix_view.h"

namespace dorquin {

/// What predict_logistic writes per sample.
enum class LogisticOutput {
    Decision,     ///< the n_scores scores x W^T + b
    Probability,  ///< class probabilities: [1 - s, s] with s = 1 / (1 + exp(-score)) for one
                  ///< score, the softmax of the scores for more
    ClassIndex,   ///< index of the predicted class: score > 0 for one score, else the first
                  ///< largest score
};

/// Columns of `output` for a model of n_scores scores: n_scores, the class count, or 1.
std::size_t logistic_output_columns(LogisticOutput output, std::size_t n_scores);

/// Writes `output` for every sample of X (n_samples x n_features, either layout, read in place)
/// under the model coef (n_scores x n_features row-major) and intercept (n_scores values) into
/// out (n_samples x logistic_output_columns(), row-major), in one pass over X in row blocks.
/// Returns false when some score is not finite, which a non-finite entry of X always causes
/// (and a finite X only through overflow), so callers may check X for NaN and infinity only
/// then. Throws std::invalid_argument when the shapes disagree.
bool predict_logistic(MatrixView X, const double* coef, const double* intercept,
                      std::size_t n_scores, LogisticOutput output, MutableMatrixView out);

}  // namespace dorquin
