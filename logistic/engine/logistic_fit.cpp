/*
 * Checks the settings and data, turns C into a penalty strength for a LogisticLoss and runs the
 * chosen solver on one flat coefficient vector. Each solver wrapper updates that vector in place
 * and translates its own report into the common LogisticFit fields. Afterwards the vector is cut
 * into weights and intercepts. A solver that stops early is reported through converged and
 * warnings, while bad input throws.
 */
#include "logistic/engine/logistic_fit.h"

#include <algorithm>
#include <limits>
#include <cmath>
#include <stdexcept>
#include <string>

#include "logistic/engine/newton_cg.h"
#include "logistic/engine/lbfgsb.h"
#include "logistic/engine/newton_cholesky.h"

namespace dorquin {

namespace {

// The comparisons are negated so that NaN fails them too. An infinite C passes and means no
// penalty, whereas an infinite tol is refused.
void check_settings(const LogisticSettings& settings) {
    if (!(settings.C > 0.0)) {
        throw std::invalid_argument("C = " + std::to_string(settings.C) + " must be > 0");
    }
    if (!(settings.tol >= 0.0) || !std::isfinite(settings.tol)) {
        throw std::invalid_argument("tol = " + std::to_string(settings.tol) +
                                    " must be finite and >= 0");
    }
    if (settings.max_iter < 0) {
        throw std::invalid_argument("max_iter = " + std::to_string(settings.max_iter) +
                                    " must be >= 0");
    }
}

/// The solver's iteration traces into `fit`.
template <class Report>
void take_traces(const Report& report, LogisticFit& fit) {
    fit.trace_value = report.trace_value;
    fit.trace_gradient = report.trace_gradient;
}

void fit_lbfgs(const LogisticLoss& loss, std::vector<double>& coef,
               const LogisticSettings& settings, LogisticFit& fit) {
    const LbfgsbReport report = logistic_lbfgs(loss, coef, settings.tol, settings.max_iter);
    // minimize_lbfgsb tests its iteration limit only after an accepted step, so with max_iter 0 it
    // can report 1 iteration; the minimum keeps n_iter within the budget.
    fit.n_iter = std::min(report.iterations, settings.max_iter);
    fit.converged = report.converged();
    take_traces(report, fit);
    // Running out of iterations or evaluations adds no warning here and shows only as converged
    // being false.
    if (report.status == LbfgsbStatus::LineSearchFailure) {
        fit.warnings.push_back("lbfgs: ABNORMAL_TERMINATION_IN_LNSRCH");
    }
}

void fit_newton_cholesky(const LogisticLoss& loss, std::vector<double>& coef,
                         const LogisticSettings& settings, LogisticFit& fit) {
    const NewtonCholeskyReport report =
        newton_cholesky_minimize(loss, coef, settings.tol, settings.max_iter);
    fit.n_iter = report.iterations;
    fit.converged = report.converged;
    take_traces(report, fit);
    // A non-empty reason is the sign that the solver switched to lbfgs; the counts and traces are
    // still taken from this same report.
    if (!report.fallback_reason.empty()) {
        fit.warnings.push_back("newton-cholesky met " + report.fallback_reason +
                               " and resorted to lbfgs");
    }
}

void fit_newton_cg(const LogisticLoss& loss, std::vector<double>& coef,
                   const LogisticSettings& settings, LogisticFit& fit) {
    // The solver sees the loss only through these two callbacks, so the n_coef by n_coef Hessian
    // is never formed. Both include the l2 term, which keeps gradient and curvature consistent
    // with each other.
    const InexactNewtonReport report = minimize_inexact_newton(
        coef, [&](const double* x, double* grad) { return loss.loss_gradient(x, grad); },
        [&](const double* x, const double* v, double* out) { loss.hessian_product(x, v, out); },
        settings.tol, settings.max_iter);
    fit.n_iter = report.iterations;
    fit.converged = report.converged;
    take_traces(report, fit);
    if (report.search_failed) {
        fit.warnings.push_back("newton-cg: Line Search failed");
    }
}

}  // namespace

LogisticSolver parse_logistic_solver(const std::string& name) {
    if (name == "lbfgs") {
        return LogisticSolver::Lbfgs;
    }
    if (name == "newton-cholesky") {
        return LogisticSolver::NewtonCholesky;
    }
    if (name == "newton-cg") {
        return LogisticSolver::NewtonCg;
    }
    throw std::invalid_argument("solver '" + name +
                                "' is not one of 'lbfgs', 'newton-cholesky', 'newton-cg'");
}

LogisticFit fit_logistic(const LogisticData& data, const LogisticSettings& settings,
                         const double* coef_init) {
    check_settings(settings);
    // This has to precede the division below: it rejects empty data and weights summing to zero,
    // either of which would make the divisor 0.
    check_logistic_data(data);
    // A C so small that the strength overflows penalises as much as the largest double does:
    // the coefficients stay at zero either way.
    const double l2 =
        std::isinf(settings.C)
            ? 0.0
            : std::min(1.0 / (settings.C * weight_sum(data)), std::numeric_limits<double>::max());
    // LogisticLoss adds 0.5 * l2 * ||W||^2 and throws on an infinite strength, hence the cap
    // above. For example, C = 0.5 with 100 unweighted samples gives l2 = 1 / 50 = 0.02.
    const LogisticLoss loss(data, l2);
    std::vector<double> coef(data.n_coef(), 0.0);
    if (coef_init) {
        std::copy_n(coef_init, coef.size(), coef.begin());
    }

    LogisticFit fit;
    switch (settings.solver) {
        case LogisticSolver::Lbfgs:
            fit_lbfgs(loss, coef, settings, fit);
            break;
        case LogisticSolver::NewtonCholesky:
            fit_newton_cholesky(loss, coef, settings, fit);
            break;
        case LogisticSolver::NewtonCg:
            fit_newton_cg(loss, coef, settings, fit);
            break;
    }
    // The k * p weights come first in coef and the k intercepts follow: with k = 3 and p = 4,
    // entries 0 to 11 are weights and 12 to 14 intercepts. Without an intercept there is no such
    // tail to read, so the zeros remain.
    const std::size_t k = data.n_scores(), p = data.n_features();
    fit.coef.assign(coef.begin(), coef.begin() + static_cast<std::ptrdiff_t>(k * p));
    fit.intercept.assign(k, 0.0);
    if (data.fit_intercept) {
        std::copy_n(coef.begin() + static_cast<std::ptrdiff_t>(k * p), k, fit.intercept.begin());
    }
    return fit;
}

}  // namespace dorquin
