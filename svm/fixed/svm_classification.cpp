#include "svm/fixed/svm_classification.h"

#include <cblas.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/checks.h"
#include "core/feature_matrix.h"
#include "core/fixed/linear_algebra.h"
#include "core/probability.h"
#include "core/fixed/row_loop.h"
#include "svm/fixed/random_features.h"
#include "svm/fixed/smo.h"

namespace dorquin {

namespace {

/// Same rule as the decision function: y holds the classes -1/+1 (or 0), so the coefficient
/// is alpha * y.
std::vector<double> signed_alphas(const std::vector<double>& alphas, const std::vector<double>& y) {
    std::vector<double> coefficients(alphas.size());
    for (std::size_t k = 0; k < alphas.size(); ++k) {
        coefficients[k] = alphas[k] * y[k];
    }
    return coefficients;
}

}  // namespace

SVMClassification::SVMClassification(double C, double tol, int max_passes, std::string kernel,
                                     bool gamma_scale, double gamma, double coef0, int degree,
                                     bool approx_kernel)
    : C_(C),
      tol_(tol),
      max_passes_(max_passes),
      kernel_(std::move(kernel)),
      gamma_scale_(gamma_scale),
      gamma_(gamma_scale ? 0.0 : gamma),
      coef0_(coef0),
      degree_(degree),
      approx_kernel_(approx_kernel),
      calibrator_(LogisticRegressionSolverType::LBFGS, 1.0, 1e-6, 100, 1.0, 0.5, 1e-4, 10, 1) {}

KernelParams SVMClassification::kernel_params() const {
    return {parse_kernel(kernel_), gamma_, coef0_, degree_};
}

bool SVMClassification::uses_primal_weights() const {
    return approx_kernel_ || is_linear(parse_kernel(kernel_));
}

double SVMClassification::kernel_value(std::size_t i, std::size_t j) const {
    if (i >= n_train_ || j >= n_train_) {
        throw std::invalid_argument("kernel_value: rows " + std::to_string(i) + " and " +
                                    std::to_string(j) + " of " + std::to_string(n_train_));
    }
    const std::vector<double> none;
    const auto params = kernel_params();
    const bool with_norms = needs_squared_norms(params.kind) && sq_norms_.size() == n_train_;
    return TrainingKernel(X_train_, n_train_, n_features_train_, params, none,
                          with_norms ? sq_norms_ : none)
        .value(i, j);
}

void SVMClassification::compute_approx_features(const std::vector<double>& X,
                                                std::vector<double>& out, std::size_t n_samples,
                                                std::size_t n_features) const {
    apply_random_features(X, n_samples, n_features, random_weights_, random_offsets_,
                          n_random_features_, out);
}

void SVMClassification::fit(const std::vector<double>& X, const std::vector<double>& y,
                            std::size_t n_samples, std::size_t n_features) {
    initialized_ = true;
    // Trained in a fresh model and moved in at the end, so a fit that fails or is interrupted
    // leaves the previous model as it was.
    SVMClassification trained(C_, tol_, max_passes_, kernel_, gamma_scale_, gamma_, coef0_, degree_,
                              approx_kernel_);
    trained.train(X, y, n_samples, n_features);
    *this = std::move(trained);
}

void SVMClassification::train(const std::vector<double>& X, const std::vector<double>& y,
                              std::size_t n_samples, std::size_t n_features) {
    check_matrix_size("fit", X.size(), n_samples, n_features);
    check_target_size("fit", y.size(), n_samples);
    n_train_ = n_samples;
    n_features_train_ = n_features;
    n_features_in_ = n_features;
    X_train_ = X;
    // Training and the decision function see each label's class: the sweep keeps
    // sum(alpha * y) = 0 only for labels -1/+1, and other values (2, 1.5, {1, -2}) would send
    // the alphas outside [0, C] for good. The calibrator's rule y > 0 picks the same class.
    // 0 (and NaN) stays 0: such a row never enters a pair.
    y_train_.resize(n_samples);
    for (std::size_t k = 0; k < n_samples; ++k) {
        y_train_[k] = y[k] > 0.0 ? 1.0 : y[k] < 0.0 ? -1.0 : 0.0;
    }
    initialized_ = true;
    has_training_data_ = true;

    if (gamma_scale_) {
        gamma_ = pooled_variance_gamma(X_train_, n_train_, n_features_train_);
    }
    if (approx_kernel_) {
        draw_random_features(n_features, n_random_features_, gamma_, random_weights_,
                             random_offsets_);
        std::vector<double> mapped;
        compute_approx_features(X_train_, mapped, n_train_, n_features);
        X_train_ = std::move(mapped);
        n_features_train_ = n_random_features_;
    }
    const auto params = kernel_params();
    const bool with_norms = needs_squared_norms(params.kind);
    const bool with_gram = needs_gram(params.kind);
    // A Gram matrix or squared norms left from an earlier fit must not be read.
    const std::vector<double> none;
    if (with_norms) {
        sq_norms_ = squared_row_norms(X_train_, n_train_, n_features_train_);
    }
    if (with_gram) {
        build_gram_matrix(X_train_, n_train_, n_features_train_, params,
                          with_norms ? sq_norms_ : none, kernel_cache_);
    }
    const TrainingKernel training_kernel(X_train_, n_train_, n_features_train_, params,
                                         with_gram ? kernel_cache_ : none,
                                         with_norms ? sq_norms_ : none);
    train_smo(training_kernel, y_train_, {C_, tol_, max_passes_},
              {alphas_, bias_, errors_, active_});
    finish_training();
}

void SVMClassification::finish_training() {
    // Primal weights and calibration depend only on the final alphas and bias, and every
    // calibration starts again from zero coefficients: computed once, after the last sweep,
    // they are exactly what a refit after every sweep would leave behind.
    const std::vector<double> coefficients = signed_alphas(alphas_, y_train_);
    std::vector<double> scores;
    if (uses_primal_weights()) {
        primal_weights_.assign(n_features_train_, 0.0);
        if (n_train_ != 0 && n_features_train_ != 0) {
            const int m = to_lapack_int(n_train_, "n_samples");
            const int n = to_lapack_int(n_features_train_, "n_features");
            cblas_dgemv(CblasColMajor, CblasTrans, m, n, 1.0, X_train_.data(), m,
                        coefficients.data(), 1, 0.0, primal_weights_.data(), 1);
        }
        scores =
            affine_scores(X_train_, n_train_, n_features_train_, primal_weights_.data(), bias_);
    } else {
        // Kernel sums through the Gram matrix: the test-time kernel up to rounding.
        scores = affine_scores(kernel_cache_, n_train_, n_train_, coefficients.data(), bias_);
    }
    std::vector<double> targets(n_train_);
    for (std::size_t k = 0; k < n_train_; ++k) {
        targets[k] = y_train_[k] > 0 ? 1.0 : 0.0;
    }
    calibrator_.fit(scores, targets, n_train_, 1);
    calibrated_ = true;
}

void SVMClassification::check_predict_input(const char* operation, const std::vector<double>& X,
                                            std::size_t n_samples, std::size_t n_features) const {
    check_matrix_size(operation, X.size(), n_samples, n_features);
    if (has_training_data_) {
        check_feature_count(operation, n_features, n_features_in_, "SVMClassification");
    }
    const bool ready = uses_primal_weights() ? primal_weights_.size() == n_features_train_
                                             : alphas_.size() == n_train_;
    check_fitted(has_training_data_ ? ready : !uses_primal_weights(), operation,
                 "SVMClassification is not fitted: call fit(X, y) before predicting");
}

std::vector<double> SVMClassification::predict_score(const std::vector<double>& X,
                                                     std::size_t n_samples,
                                                     std::size_t n_features) {
    return decision_values("predict_score", X, n_samples, n_features);
}

std::vector<double> SVMClassification::decision_values(const char* operation,
                                                       const std::vector<double>& X,
                                                       std::size_t n_samples,
                                                       std::size_t n_features) {
    check_predict_input(operation, X, n_samples, n_features);
    if (uses_primal_weights()) {
        if (approx_kernel_) {
            std::vector<double> mapped;
            compute_approx_features(X, mapped, n_samples, n_features);
            return affine_scores(mapped, n_samples, n_random_features_, primal_weights_.data(),
                                 bias_);
        }
        return affine_scores(X, n_samples, n_features, primal_weights_.data(), bias_);
    }
    // Kernel sum over the support rows only: a zero alpha adds exactly 0.0. The rows are
    // gathered once, row-major, so every test row reads them contiguously.
    const auto params = kernel_params();
    std::vector<std::size_t> support;
    std::vector<double> coefficients;
    for (std::size_t l = 0; l < alphas_.size(); ++l) {
        if (alphas_[l] != 0.0) {
            support.push_back(l);
            coefficients.push_back(alphas_[l] * y_train_[l]);
        }
    }
    const std::vector<double> support_rows = gather_rows(X_train_, n_train_, n_features, support);
    std::vector<double> scores(checked_buffer_size(operation, "n_samples", {n_samples}), bias_);
    for_each_row(X, n_samples, n_features, [&](std::size_t i, const double* row) {
        double sum = 0.0;
        for (std::size_t s = 0; s < coefficients.size(); ++s) {
            sum += coefficients[s] *
                   test_kernel(params, row, support_rows.data() + s * n_features, n_features);
        }
        scores[i] = bias_ + sum;
    });
    return scores;
}

std::vector<double> SVMClassification::predict(const std::vector<double>& X, std::size_t n_samples,
                                               std::size_t n_features) {
    std::vector<double> labels = decision_values("predict", X, n_samples, n_features);
    for (double& s : labels) {
        s = s >= 0.0 ? 1.0 : -1.0;
    }
    return labels;
}

std::vector<double> SVMClassification::predict_proba(const std::vector<double>& X,
                                                     std::size_t n_samples,
                                                     std::size_t n_features) {
    const std::vector<double> scores = decision_values("predict_proba", X, n_samples, n_features);
    if (calibrated_) {
        // The calibrator's rows are [P(label 0), P(label 1)], i.e. [P(-1), P(+1)] here.
        return calibrator_.predict_proba(scores, n_samples, 1);
    }
    return probability_rows(scores);
}

}  // namespace dorquin
