/*
 * Gives linear solvers one row at a time and applies the optional bias feature on the side, so the
 * stored matrix needs no extra column.
 */
#include "svm/engine/linear_svm_problem.h"

#include "core/vector_ops.h"

namespace dorquin {

const double* AugmentedRows::row(std::size_t i, double* scratch) const {
    const std::size_t p = X_.n_cols;
    if (X_.layout == Layout::RowMajor) {
        return X_.data + i * p;
    }
    for (std::size_t f = 0; f < p; ++f) {
        // Feature f of row i sits at i + f * n_rows, so the row must be gathered to become
        // contiguous.
        scratch[f] = X_.data[i + f * X_.n_rows];
    }
    return scratch;
}

double AugmentedRows::dot(const double* x, const double* w) const {
    const std::size_t p = X_.n_cols;
    const double product = dot_unrolled(x, w, p);
    return bias_ > 0.0 ? product + bias_ * w[p] : product;
}

void AugmentedRows::axpy(const double* x, double a, double* w) const {
    const std::size_t p = X_.n_cols;
    for (std::size_t f = 0; f < p; ++f) {
        w[f] += a * x[f];
    }
    if (bias_ > 0.0) {
        w[p] += a * bias_;
    }
}

double AugmentedRows::squared_norm(const double* x) const {
    // bias_ is 0 without a bias, so no branch is needed.
    return dot_unrolled(x, x, X_.n_cols) + bias_ * bias_;
}

}  // namespace dorquin
