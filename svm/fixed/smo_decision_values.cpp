/*
 * Keeps the training rows' decision sums, without the bias, current while the alphas change. With
 * a Gram matrix it stores one sum per row and shifts them by Gram columns; otherwise it maintains
 * the weight vector w, from which scores are computed on demand. Call reset before add or resync,
 * since it sizes the buffers they write into.
 */
#include "svm/fixed/smo_decision_values.h"

#include <cblas.h>

#include "core/feature_matrix.h"

namespace dorquin {

DecisionValues::DecisionValues(const TrainingKernel& kernel)
    : kernel_(kernel), n_(kernel.size()), d_(kernel.n_features()) {
    if (!has_gram()) {
        rows_ = column_to_row_major(kernel.X(), n_, d_);
    }
}

void DecisionValues::reset() {
    values_.assign(has_gram() ? n_ : 0, 0.0);
    weights_.assign(has_gram() ? 0 : d_, 0.0);
    remembered_.assign(has_gram() ? 0 : n_, 0.0);
    // Version 0 means not remembered: the bump below makes the current version at least 1, so the
    // zeros above are not taken for scores.
    remembered_version_.assign(has_gram() ? 0 : n_, 0);
    weights_changed();
}

void DecisionValues::add(std::size_t i, double c_i, std::size_t j, double c_j) {
    if (c_i == 0.0 || c_j == 0.0) {
        // A zero step adds nothing, not even a -0.0 to a +0.0.
        if (c_i != 0.0) {
            add_one(i, c_i);
        } else if (c_j != 0.0) {
            add_one(j, c_j);
        }
        return;
    }
    weights_changed();
    const std::size_t count = has_gram() ? n_ : d_;
    // Both modes share the loop below; in linear mode with d_ = 3, row 2 starts at offset 6.
    const double* a = has_gram() ? kernel_.gram_column(i) : rows_.data() + i * d_;
    const double* b = has_gram() ? kernel_.gram_column(j) : rows_.data() + j * d_;
    double* out = has_gram() ? values_.data() : weights_.data();
    for (std::size_t l = 0; l < count; ++l) {
        const double first = out[l] + c_i * a[l];
        out[l] = first + c_j * b[l];
    }
}

void DecisionValues::resync(const std::vector<double>& alphas, const std::vector<double>& y) {
    if (n_ == 0) {
        return;
    }
    std::vector<double> coefficients(n_);
    for (std::size_t k = 0; k < n_; ++k) {
        coefficients[k] = alphas[k] * y[k];
    }
    weights_changed();
    const int n = to_lapack_int(n_, "n_samples");
    if (has_gram()) {
        // The 0.0 factor overwrites the old sums, dropping their accumulated rounding; only the
        // lower triangle of the Gram matrix is read.
        cblas_dsymv(CblasColMajor, CblasLower, n, 1.0, kernel_.gram_column(0), n,
                    coefficients.data(), 1, 0.0, values_.data(), 1);
    } else if (d_ != 0) {
        const int d = to_lapack_int(d_, "n_features");
        cblas_dgemv(CblasColMajor, CblasTrans, n, d, 1.0, kernel_.X().data(), n,
                    coefficients.data(), 1, 0.0, weights_.data(), 1);
    }
}

void DecisionValues::add_one(std::size_t k, double c) {
    weights_changed();
    const std::size_t count = has_gram() ? n_ : d_;
    const double* a = has_gram() ? kernel_.gram_column(k) : rows_.data() + k * d_;
    double* out = has_gram() ? values_.data() : weights_.data();
    for (std::size_t l = 0; l < count; ++l) {
        out[l] += c * a[l];
    }
}

}  // namespace dorquin
