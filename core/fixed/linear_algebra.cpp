/*
 * Small dense column-major helpers: linear model scores through BLAS, and a copy of an upper
 * triangle.
 */
#include "core/fixed/linear_algebra.h"

#include <cblas.h>

#include "core/checks.h"
#include "core/feature_matrix.h"

namespace dorquin {

std::vector<double> affine_scores(const std::vector<double>& X, std::size_t n_samples,
                                  std::size_t n_features, const double* weights, double bias) {
    // Zero-filled so that with no features, when the product is skipped, each score is still just
    // the bias.
    std::vector<double> scores(checked_buffer_size("affine_scores", "n_samples", {n_samples}), 0.0);
    if (n_samples != 0 && n_features != 0) {
        const int m = to_lapack_int(n_samples, "n_samples");
        const int n = to_lapack_int(n_features, "n_features");
        cblas_dgemv(CblasColMajor, CblasNoTrans, m, n, 1.0, X.data(), m, weights, 1, 0.0,
                    scores.data(), 1);
    }
    for (double& score : scores) {
        score += bias;
    }
    return scores;
}

// The two leading dimensions differ: with source_rows = 5 and order = 3, entry (1, 2) moves from
// index 11 to index 7.
void copy_upper_triangle(const double* source, std::size_t source_rows, std::size_t order,
                         double* target) {
    for (std::size_t j = 0; j < order; ++j) {
        for (std::size_t i = 0; i <= j; ++i) {
            target[i + j * order] = source[i + j * source_rows];
        }
    }
}

}  // namespace dorquin
