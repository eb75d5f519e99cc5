/*
 * Trains a two-class support vector machine and turns new rows into scores, labels or class
 * probabilities. Training reduces the labels to their sign, settles gamma, optionally swaps the
 * rows for random features, runs the SMO sweeps into alphas and bias, and then derives primal
 * weights and fits a calibrator on the training scores. Prediction passes one input check and
 * takes one of two paths: a matrix-vector product with the primal weights, or a kernel sum over
 * the training rows with nonzero alpha. Labels and probabilities are both derived from that score.
 * Feature matrices are column-major throughout, so entry (i, f) sits at i + f * rows.
 */
#include "svm/svm_classification.h"

#include <cblas.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/feature_matrix.h"
#include "svm/random_features.h"
#include "svm/row_loop.h"
#include "svm/smo.h"

using dorquin::svm::KernelKind;

namespace {

/// out = X * v (+ offset on every entry) for X n_rows x n_cols, column-major; safe for
/// empty extents, which CBLAS refuses.
void matvec_plus(const std::vector<double>& X, std::size_t n_rows, std::size_t n_cols,
                 const std::vector<double>& v, double offset, std::vector<double>& out) {
    // Clears the output before the product reads its inputs, so out must not be the same vector as
    // X or v.
    out.assign(n_rows, 0.0);
    if (n_rows != 0 && n_cols != 0) {
        const int m = dorquin::to_lapack_int(n_rows, "n_samples");
        const int n = dorquin::to_lapack_int(n_cols, "n_features");
        cblas_dgemv(CblasColMajor, CblasNoTrans, m, n, 1.0, X.data(), m, v.data(), 1, 0.0,
                    out.data(), 1);
    }
    // Runs even when there are no columns: 3 rows, 0 columns and an offset of 0.5 give {0.5, 0.5,
    // 0.5}, the score of a model with nothing but a bias.
    for (double& value : out) {
        value += offset;
    }
}

/// Same rule as the decision function: y holds the classes -1/+1 (or 0), so the coefficient
/// is alpha * y.
std::vector<double> signed_alphas(const std::vector<double>& alphas, const std::vector<double>& y) {
    // Needs y to be at least as long as alphas. A row with label 0 gets coefficient 0 whatever its
    // alpha.
    std::vector<double> coefficients(alphas.size());
    for (std::size_t k = 0; k < alphas.size(); ++k) {
        coefficients[k] = alphas[k] * y[k];
    }
    return coefficients;
}

// Stays within [0, 1] for extreme scores: at s = -1000 the exponential overflows to infinity and
// the quotient becomes 0, while s = 0 gives 0.5.
double logistic(double s) {
    return 1.0 / (std::exp(-s) + 1.0);
}

}  // namespace

// With gamma_scale the passed gamma is dropped and 0 stands in until fit() computes one from the
// data. The kernel name is only stored here; it is parsed each time the parameters are needed.
SVMClassification::SVMClassification(double C, double tol, int max_passes, std::string kernel,
                                     bool gamma_scale, double gamma, double coef0, int degree,
                                     bool approx_kernel)
    : C(C),
      tol(tol),
      max_passes(max_passes),
      kernel(std::move(kernel)),
      gamma_scale(gamma_scale),
      gamma(gamma_scale ? 0.0 : gamma),
      coef0(coef0),
      degree(degree),
      approx_kernel(approx_kernel),
      calibrator(LogisticRegressionSolverType::LBFGS, 1.0, 1e-6, 100, 1.0, 0.5, 1e-4, 10, 1) {}

// Built anew from the members on each call, so it must be called after fit() has settled gamma; a
// copy taken earlier would keep the old value.
dorquin::svm::KernelParams SVMClassification::kernel_params() const {
    return {dorquin::svm::parse_kernel(kernel), gamma, coef0, degree};
}

// Linear and random-feature models score by a plain dot product, so one weight vector replaces the
// sum over training rows. With approx_kernel set, the kernel name is not parsed here.
bool SVMClassification::uses_primal_weights() const {
    return approx_kernel || dorquin::svm::parse_kernel(kernel) == KernelKind::Linear;
}

double SVMClassification::kernel_value(std::size_t i, std::size_t j) const {
    if (i >= n_train || j >= n_train) {
        throw std::invalid_argument("kernel_value: rows " + std::to_string(i) + " and " +
                                    std::to_string(j) + " of " + std::to_string(n_train));
    }
    // Passed as the Gram matrix, this empty vector makes TrainingKernel compute the value from the
    // rows. It is a named local because TrainingKernel keeps references to its vectors.
    const std::vector<double> none;
    const auto params = kernel_params();
    const bool with_norms = params.kind == KernelKind::Rbf && sq_norms.size() == n_train;
    return dorquin::svm::TrainingKernel(X_train, n_train, n_features_train, params, none,
                                        with_norms ? sq_norms : none)
        .value(i, j);
}

// Uses the weights and offsets drawn by the last fit, so training and test rows go through the
// same map; drawing again without retraining would make the primal weights meaningless.
void SVMClassification::compute_approx_features(const std::vector<double>& X,
                                                std::vector<double>& out, std::size_t n_samples,
                                                std::size_t n_features) const {
    dorquin::svm::apply_random_features(X, n_samples, n_features, random_weights, random_offsets,
                                        n_random_features, out);
}

void SVMClassification::fit(const std::vector<double>& X, const std::vector<double>& y,
                            std::size_t n_samples, std::size_t n_features) {
    // Checked before any member is touched, so a rejected call leaves the previous model as it
    // was.
    if (X.size() != n_samples * n_features || y.size() != n_samples) {
        throw std::invalid_argument("fit: X holds " + std::to_string(X.size()) + " values and y " +
                                    std::to_string(y.size()) + " for " + std::to_string(n_samples) +
                                    " rows of " + std::to_string(n_features) + " features");
    }
    n_train = n_samples;
    n_features_train = n_features;
    // Keeps the caller's column count for checking later inputs, since n_features_train changes to
    // n_random_features when the rows are mapped.
    n_features_in = n_features;
    X_train = X;
    // Training and the decision function see each label's class: the sweep keeps
    // sum(alpha * y) = 0 only for labels -1/+1, and other values (2, 1.5, {1, -2}) would send
    // the alphas outside [0, C] for good. The calibrator's rule y > 0 picks the same class.
    // 0 (and NaN) stays 0: such a row never enters a pair.
    y_train.resize(n_samples);
    for (std::size_t k = 0; k < n_samples; ++k) {
        y_train[k] = y[k] > 0.0 ? 1.0 : y[k] < 0.0 ? -1.0 : 0.0;
    }
    initialized = true;
    // From here on, readiness is judged by the sizes of alphas or primal_weights. If a later setup
    // step throws, the vectors cleared below no longer match a non-empty training set, and
    // prediction is refused.
    has_training_data = true;
    // Nothing of a previous fit may be scored against the new training rows.
    alphas.clear();
    primal_weights.clear();

    // Must come before the random-feature step: gamma is measured on the original rows and then
    // used to draw the features. It is recomputed on every fit, so new data gets its own value.
    if (gamma_scale) {
        gamma = dorquin::svm::pooled_variance_gamma(X_train, n_train, n_features_train);
    }
    if (approx_kernel) {
        dorquin::svm::draw_random_features(n_features, n_random_features, gamma, random_weights,
                                           random_offsets);
        std::vector<double> mapped;
        compute_approx_features(X_train, mapped, n_train, n_features);
        X_train = std::move(mapped);
        n_features_train = n_random_features;
    }
    // Read only now, once gamma is final. The norms and Gram matrix below likewise depend on
    // X_train already holding the rows that training will use.
    const auto params = kernel_params();
    if (params.kind == KernelKind::Rbf) {
        sq_norms = dorquin::svm::squared_row_norms(X_train, n_train, n_features_train);
    }
    const bool with_gram = params.kind == KernelKind::Rbf || params.kind == KernelKind::Poly;
    if (with_gram) {
        dorquin::svm::build_gram_matrix(X_train, n_train, n_features_train, params, sq_norms,
                                        kernel_cache);
    }
    // A Gram matrix or squared norms left from an earlier fit must not be read.
    const std::vector<double> none;
    // Borrows the rows, Gram matrix and norms by reference, so none of them may be resized or
    // reassigned until training returns.
    const dorquin::svm::TrainingKernel training_kernel(
        X_train, n_train, n_features_train, params, with_gram ? kernel_cache : none,
        params.kind == KernelKind::Rbf ? sq_norms : none);
    // The state holds references, so the sweeps write straight into this object's alphas and bias
    // even though the struct is passed by value.
    dorquin::svm::train_smo(training_kernel, y_train, {C, tol, max_passes},
                            {alphas, bias, errors, active});
    finish_training();
}

void SVMClassification::finish_training() {
    // Primal weights and calibration depend only on the final alphas and bias, and every
    // calibration starts again from zero coefficients: computed once, after the last sweep,
    // they are exactly what a refit after every sweep would leave behind.
    const std::vector<double> coefficients = signed_alphas(alphas, y_train);
    std::vector<double> scores;
    if (uses_primal_weights()) {
        // Computes w = X^T (alpha * y). For one feature with rows 1 and -1, labels +1 and -1 and
        // both alphas 0.5, w = 0.5 * 1 + (-0.5) * (-1) = 1. With no rows the weights stay zero.
        primal_weights.assign(n_features_train, 0.0);
        if (n_train != 0 && n_features_train != 0) {
            const int m = dorquin::to_lapack_int(n_train, "n_samples");
            const int n = dorquin::to_lapack_int(n_features_train, "n_features");
            cblas_dgemv(CblasColMajor, CblasTrans, m, n, 1.0, X_train.data(), m,
                        coefficients.data(), 1, 0.0, primal_weights.data(), 1);
        }
        // X_train already holds the mapped features in random-feature mode, so they are not mapped
        // a second time.
        matvec_plus(X_train, n_train, n_features_train, primal_weights, bias, scores);
    } else {
        // Kernel sums through the Gram matrix: the test-time kernel up to rounding.
        matvec_plus(kernel_cache, n_train, n_train, coefficients, bias, scores);
    }
    // The calibrator is given 0/1 targets, so a row whose label is 0 counts with the negative
    // class.
    std::vector<double> targets(n_train);
    for (std::size_t k = 0; k < n_train; ++k) {
        targets[k] = y_train[k] > 0 ? 1.0 : 0.0;
    }
    // The score is the calibrator's single feature, hence the column count of 1; predict_proba()
    // must pass scores in the same shape.
    calibrator.fit(scores, targets, n_train, 1);
    calibrated = true;
}

void SVMClassification::check_predict_input(const std::vector<double>& X, std::size_t n_samples,
                                            std::size_t n_features) const {
    if (X.size() != n_samples * n_features) {
        throw std::invalid_argument("X holds " + std::to_string(X.size()) + " values, expected " +
                                    std::to_string(n_samples * n_features));
    }
    // Compares with the width given to fit(), not the mapped width, because callers pass unmapped
    // rows.
    if (has_training_data && n_features != n_features_in) {
        throw std::invalid_argument("X has " + std::to_string(n_features) +
                                    " features, but SVMClassification was fitted with " +
                                    std::to_string(n_features_in));
    }
    const bool ready = uses_primal_weights() ? primal_weights.size() == n_features_train
                                             : alphas.size() == n_train;
    // Without training data a primal model is refused, while a kernel model passes and, with no
    // alphas, scores each row as the bias. With training data, the fitted vector must have the
    // expected size.
    if (!has_training_data ? uses_primal_weights() : !ready) {
        throw std::invalid_argument(
            "SVMClassification is not fitted: call fit(X, y) before predicting");
    }
}

std::vector<double> SVMClassification::predict_score(const std::vector<double>& X,
                                                     std::size_t n_samples,
                                                     std::size_t n_features) {
    check_predict_input(X, n_samples, n_features);
    if (uses_primal_weights()) {
        std::vector<double> scores;
        if (approx_kernel) {
            std::vector<double> mapped;
            compute_approx_features(X, mapped, n_samples, n_features);
            matvec_plus(mapped, n_samples, n_random_features, primal_weights, bias, scores);
        } else {
            matvec_plus(X, n_samples, n_features, primal_weights, bias, scores);
        }
        return scores;
    }
    // Kernel sum over the support rows only: a zero alpha adds exactly 0.0. The rows are
    // gathered once, row-major, so every test row reads them contiguously.
    const auto params = kernel_params();
    std::vector<double> support_rows;
    std::vector<double> coefficients;
    for (std::size_t l = 0; l < alphas.size(); ++l) {
        // An exact comparison is enough because the pair update snaps alphas close to the lower
        // bound to exactly 0.0.
        if (alphas[l] == 0.0) {
            continue;
        }
        coefficients.push_back(alphas[l] * y_train[l]);
        for (std::size_t f = 0; f < n_features; ++f) {
            // Turns column-major storage into consecutive rows: with 4 training rows, feature 2 of
            // row 1 is read from index 1 + 2 * 4 = 9.
            support_rows.push_back(X_train[l + f * n_train]);
        }
    }
    std::vector<double> scores(n_samples, bias);
    dorquin::svm::for_each_row(X, n_samples, n_features, [&](std::size_t i, const double* row) {
        double sum = 0.0;
        for (std::size_t s = 0; s < coefficients.size(); ++s) {
            sum += coefficients[s] * dorquin::svm::test_kernel(params, row,
                                                               support_rows.data() + s * n_features,
                                                               n_features);
        }
        // With no support rows the sum is 0 and the score is the bias alone.
        scores[i] = bias + sum;
    });
    return scores;
}

std::vector<double> SVMClassification::predict(const std::vector<double>& X, std::size_t n_samples,
                                               std::size_t n_features) {
    std::vector<double> labels = predict_score(X, n_samples, n_features);
    for (double& s : labels) {
        // A score of exactly 0 goes to the positive class and NaN to the negative one. The result
        // is -1 or +1 even if fit() was given other label values, such as 2 and -3.
        s = s >= 0.0 ? 1.0 : -1.0;
    }
    return labels;
}

std::vector<double> SVMClassification::predict_proba(const std::vector<double>& X,
                                                     std::size_t n_samples,
                                                     std::size_t n_features) {
    const std::vector<double> scores = predict_score(X, n_samples, n_features);
    if (calibrated) {
        // The calibrator's rows are [P(label 0), P(label 1)], i.e. [P(-1), P(+1)] here.
        return calibrator.predict_proba(scores, n_samples, 1);
    }
    std::vector<double> proba(2 * n_samples);
    for (std::size_t i = 0; i < n_samples; ++i) {
        const double q = logistic(scores[i]);
        // Two values per row, negative class first: row 3 fills indices 6 and 7. Taking the first
        // as 1 - q makes the pair sum to 1, the same layout as the calibrated branch.
        proba[2 * i] = 1.0 - q;
        proba[2 * i + 1] = q;
    }
    return proba;
}
