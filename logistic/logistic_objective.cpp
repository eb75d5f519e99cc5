#include "logistic/logistic_objective.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/feature_matrix.h"

namespace dorquin {

namespace {

// 1.0 + 1e-15 rounds to 1 + 5 * 2^-52: log(c1 - p) stays finite even for p == 1.
constexpr double kOneMinusOffset = 1.0 + 1e-15;
constexpr double kLogOffset = 1e-15;

}  // namespace

LogisticObjective::LogisticObjective(const std::vector<double>& design_matrix,
                                     std::size_t n_samples_, std::size_t n_columns_,
                                     const std::vector<double>& labels_, double lambda_)
    : design(&design_matrix),
      labels(&labels_),
      lambda(lambda_),
      n_samples(n_samples_),
      n_columns(n_columns_) {
    if (design_matrix.size() != n_samples * n_columns) {
        throw std::runtime_error("X_config size does not match n * m");
    }
    if (labels_.size() != n_samples) {
        throw std::runtime_error("y size does not match n");
    }
    rows = to_lapack_int(n_samples, "n_samples");
    columns = to_lapack_int(n_columns, "n_features + 1");
    leading = std::max(rows, 1);
}

void LogisticObjective::evaluate_at(const std::vector<double>& theta) {
    if (probabilities_valid && probabilities_theta == theta) {
        return;
    }
    scores.assign(n_samples, 0.0);
    cblas_dgemv(CblasColMajor, CblasNoTrans, rows, columns, 1.0, design->data(), leading,
                theta.data(), 1, 0.0, scores.data(), 1);
    probabilities.resize(n_samples);
    const std::vector<double>& y = *labels;
    double loss = 0.0;
    for (std::size_t i = 0; i < n_samples; ++i) {
        const double p = 1.0 / (std::exp(-scores[i]) + 1.0);
        probabilities[i] = p;
        loss += (y[i] - 1.0) * std::log(kOneMinusOffset - p) - y[i] * std::log(p + kLogOffset);
    }
    const double norm = cblas_dnrm2(columns, theta.data(), 1);
    objective_value = loss + (lambda * 0.5) * (norm * norm);
    probabilities_theta = theta;
    probabilities_valid = true;
}

double LogisticObjective::value(const std::vector<double>& theta) {
    if (theta.size() != n_columns) {
        throw std::runtime_error("theta size does not match number of features");
    }
    evaluate_at(theta);
    return objective_value;
}

double LogisticObjective::value_and_gradient(const std::vector<double>& theta,
                                             std::vector<double>& grad) {
    if (theta.size() != n_columns) {
        throw std::runtime_error("theta size does not match number of features");
    }
    evaluate_at(theta);
    const std::vector<double>& y = *labels;
    residual.resize(n_samples);
    for (std::size_t i = 0; i < n_samples; ++i) {
        residual[i] = probabilities[i] - y[i];
    }
    // With zero rows BLAS returns before applying beta, so the gradient is zeroed here.
    grad.assign(n_columns, 0.0);
    cblas_dgemv(CblasColMajor, CblasTrans, rows, columns, 1.0, design->data(), leading,
                residual.data(), 1, 0.0, grad.data(), 1);
    for (std::size_t j = 0; j < n_columns; ++j) {
        grad[j] += lambda * theta[j];
    }
    return objective_value;
}

void LogisticObjective::hessian_vector_product(const std::vector<double>& theta,
                                               const std::vector<double>& v,
                                               std::vector<double>& out) {
    if (theta.size() != n_columns || v.size() != n_columns) {
        throw std::runtime_error("theta or v size does not match number of features");
    }
    evaluate_at(theta);
    residual.assign(n_samples, 0.0);
    cblas_dgemv(CblasColMajor, CblasNoTrans, rows, columns, 1.0, design->data(), leading, v.data(),
                1, 0.0, residual.data(), 1);
    for (std::size_t i = 0; i < n_samples; ++i) {
        const double p = probabilities[i];
        residual[i] = residual[i] * p * (1.0 - p);
    }
    out.assign(n_columns, 0.0);
    cblas_dgemv(CblasColMajor, CblasTrans, rows, columns, 1.0, design->data(), leading,
                residual.data(), 1, 0.0, out.data(), 1);
    for (std::size_t j = 0; j < n_columns; ++j) {
        out[j] += lambda * v[j];
    }
}

}  // namespace dorquin
