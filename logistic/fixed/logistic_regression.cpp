/*
 * Trains a two-class logistic model and scores new samples with it. fit picks a procedure; both
 * procedures append a column of ones to X, start from theta = 0 and give a minimiser callbacks
 * into one LogisticObjective. Plain evaluations and line searches share that objective, so scores
 * computed for one can serve the other. Coefficients are stored only after the minimiser returns,
 * so an exception before that leaves the earlier model in place. Both prediction methods pass the
 * same input check before they compute affine scores from the stored weights and bias.
 */
#include "logistic/fixed/logistic_regression.h"

#include <cmath>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/checks.h"
#include "core/feature_matrix.h"
#include "core/fixed/linear_algebra.h"
#include "core/probability.h"
#include "linear/fixed/bias_augmentation.h"
#include "logistic/fixed/lbfgs.h"
#include "logistic/fixed/logistic_objective.h"
#include "logistic/fixed/newton_cg.h"

namespace dorquin {

namespace {

/// A = [X | 1], n_samples x (n_features + 1), column-major.
/// X is read only once its size is known to match, so a short X is never read past its end.
std::vector<double> build_design(const std::vector<double>& X, std::size_t n_samples,
                                 std::size_t n_features) {
    // The check has to come first because bias_column_appended receives a bare pointer and cannot
    // see the length of X. For 3 samples and 2 features X must hold 6 values, and the design then
    // holds 9.
    if (X.size() != checked_product("fit", "n_samples * n_features", {n_samples, n_features})) {
        throw std::runtime_error("X_config size does not match n * m");
    }
    return bias_column_appended(X.data(), n_samples, n_features);
}

/// Line searches score their trials as z + alpha w from two passes over A per search, instead
/// of one pass per trial; the objective must outlive the factory.
LineFunctionFactory line_factory(LogisticObjective& objective) {
    // Both callables share one Line through the shared_ptr, so its scores and buffers exist once
    // and live as long as either callable does. The objective is captured by reference and gets no
    // such protection.
    return [&objective](const std::vector<double>& theta, const std::vector<double>& direction) {
        auto line = std::make_shared<LogisticObjective::Line>(objective.line(theta, direction));
        LineFunction function;
        function.value = [line](double alpha) { return line->value(alpha); };
        function.value_and_gradient = [line](double alpha, std::vector<double>& grad) {
            return line->value_and_gradient(alpha, grad);
        };
        return function;
    };
}

}  // namespace

LogisticRegression::LogisticRegression(LogisticRegressionSolverType solver, double lambda,
                                       double tol, int max_iter, double ls_alpha_init,
                                       double ls_rho, double ls_c, int history_size, int lbfgs_k)
    : solver_(solver),
      lambda_(lambda),
      tol_(tol),
      max_iter_(max_iter),
      ls_alpha_init_(ls_alpha_init),
      ls_rho_(ls_rho),
      ls_c_(ls_c),
      history_size_(history_size),
      lbfgs_k_(lbfgs_k) {}

void LogisticRegression::fit(const std::vector<double>& X, const std::vector<double>& y,
                             std::size_t n_samples, std::size_t n_features) {
    // There is no default case, so a solver value outside the enumerators falls out of the switch
    // to the throw below. Such a value can come from an integer cast, for example 3.
    switch (solver_) {
        case LogisticRegressionSolverType::LBFGS:
        case LogisticRegressionSolverType::CD:
            fit_lbfgs(X, y, n_samples, n_features);
            return;
        case LogisticRegressionSolverType::NEWTON:
            fit_newton(X, y, n_samples, n_features);
            return;
    }
    throw std::runtime_error("Unknown solver type.");
}

void LogisticRegression::fit_lbfgs(const std::vector<double>& X, const std::vector<double>& y,
                                   std::size_t n_samples, std::size_t n_features) {
    // The objective keeps pointers to design and y instead of copies, so design must be a named
    // local declared before it. A temporary passed to the constructor would be gone before the
    // first evaluation.
    const std::vector<double> design = build_design(X, n_samples, n_features);
    LogisticObjective objective(design, n_samples, n_features + 1, y, lambda_);
    // At theta = 0 each score is 0 and each probability 0.5, so with 0/1 labels the starting loss
    // is about n_samples * log 2, or 6.93 for 10 samples, and the penalty is zero.
    std::vector<double> theta(n_features + 1, 0.0);
    LbfgsOptimizer optimizer(max_iter_, tol_, history_size_, ls_alpha_init_, ls_rho_, ls_c_);
    // The minimiser gets two routes to the same function: the full evaluation at a given point,
    // and the line factory for trials along a search direction.
    optimizer.minimize(
        theta,
        [&objective](const std::vector<double>& point, std::vector<double>& grad) {
            return objective.value_and_gradient(point, grad);
        },
        line_factory(objective));
    store_coefficients(theta, n_features);
}

void LogisticRegression::fit_newton(const std::vector<double>& X, const std::vector<double>& y,
                                    std::size_t n_samples, std::size_t n_features) {
    const std::vector<double> design = build_design(X, n_samples, n_features);
    // One objective serves all three callbacks below, which lets the Hessian-vector products at a
    // fixed point reuse the probabilities already computed there.
    LogisticObjective objective(design, n_samples, n_features + 1, y, lambda_);
    std::vector<double> theta(n_features + 1, 0.0);
    NewtonCgSettings settings;
    settings.max_iter = max_iter_;
    settings.tol = tol_;
    settings.ls_alpha_init = ls_alpha_init_;
    settings.ls_rho = ls_rho_;
    settings.ls_c = ls_c_;
    newton_cg_minimize(
        theta,
        [&objective](const std::vector<double>& point, std::vector<double>& grad) {
            return objective.value_and_gradient(point, grad);
        },
        [&objective](const std::vector<double>& point, const std::vector<double>& v,
                     std::vector<double>& out) { objective.hessian_vector_product(point, v, out); },
        settings, std::cerr, line_factory(objective));
    store_coefficients(theta, n_features);
}

void LogisticRegression::store_coefficients(const std::vector<double>& theta,
                                            std::size_t n_features) {
    // The bias sits at index n_features because the column of ones is the last one of the design.
    // With 2 features, theta[0] and theta[1] become the weights and theta[2] the bias.
    weights_.assign(theta.begin(), theta.begin() + static_cast<std::ptrdiff_t>(n_features));
    bias_ = theta[n_features];
    fitted_ = true;
}

void LogisticRegression::check_predict_input(const std::vector<double>& X, std::size_t n_samples,
                                             std::size_t n_features, const char* operation) const {
    // The fitted check must precede the feature count: an unfitted model has empty weights, so an
    // input with zero features would otherwise match it.
    check_fitted(fitted_, operation, "this LogisticRegression is not fitted yet; call fit first");
    check_feature_count(operation, n_features, weights_.size(), "the model");
    check_matrix_size(operation, X.size(), n_samples, n_features);
}

std::vector<double> LogisticRegression::predict(const std::vector<double>& X, std::size_t n_samples,
                                                std::size_t n_features) {
    check_predict_input(X, n_samples, n_features, "predict");
    std::vector<double> labels = affine_scores(X, n_samples, n_features, weights_.data(), bias_);
    for (double& value : labels) {
        // A score of exactly 0 corresponds to a probability of 0.5 and goes to label 1. The scores
        // are overwritten in place, so no second vector is needed.
        value = value < 0.0 ? 0.0 : 1.0;
    }
    return labels;
}

std::vector<double> LogisticRegression::predict_proba(const std::vector<double>& X,
                                                      std::size_t n_samples,
                                                      std::size_t n_features) {
    check_predict_input(X, n_samples, n_features, "predict_proba");
    return probability_rows(affine_scores(X, n_samples, n_features, weights_.data(), bias_));
}

}  // namespace dorquin
