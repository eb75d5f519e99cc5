#include "logistic/engine/newton_cholesky.h"

#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/interrupt.h"
#include "core/vector_ops.h"

namespace dorquin {

namespace {

constexpr double kArmijo = 1.0 / 2048.0;  // 2^-11
constexpr double kShrink = 0.5;
constexpr int kSearchTrials = 21;  // down to a step of 2^-20

/// Coefficients the solve keeps free. With more than two classes the objective is invariant
/// under adding one constant to every class's intercept (and, without penalty, to every
/// class's coefficient of a feature), which makes the Hessian singular: the last class's
/// intercept (and without penalty all of the last class) is pinned instead.
std::vector<std::size_t> free_indices(const LogisticLoss& loss) {
    const LogisticData& data = loss.data();
    const std::size_t k = data.n_scores(), p = data.n_features(), size = data.n_coef();
    std::vector<bool> pinned(size, false);
    if (k > 1) {
        if (data.fit_intercept) {
            pinned[k * p + k - 1] = true;
        }
        if (loss.l2_strength() == 0.0) {
            for (std::size_t j = 0; j < p; ++j) {
                pinned[(k - 1) * p + j] = true;
            }
        }
    }
    std::vector<std::size_t> indices;
    for (std::size_t j = 0; j < size; ++j) {
        if (!pinned[j]) {
            indices.push_back(j);
        }
    }
    return indices;
}

/// Shifts the pinned coefficients to zero without changing the model: every class's
/// intercept (and without penalty every feature's coefficients) minus the last class's.
void pin_last_class(const LogisticLoss& loss, std::vector<double>& coef) {
    const LogisticData& data = loss.data();
    const std::size_t k = data.n_scores(), p = data.n_features();
    if (k == 1) {
        return;
    }
    if (loss.l2_strength() == 0.0) {
        for (std::size_t j = 0; j < p; ++j) {
            const double last = coef[(k - 1) * p + j];
            for (std::size_t c = 0; c < k; ++c) {
                coef[c * p + j] -= last;
            }
        }
    }
    if (data.fit_intercept) {
        const double last = coef[k * p + k - 1];
        for (std::size_t c = 0; c < k; ++c) {
            coef[k * p + c] -= last;
        }
    }
}

/// Back to the symmetric parametrisation: the free constants chosen to sum to zero over
/// classes, which leaves the model unchanged.
void centre_classes(const LogisticLoss& loss, std::vector<double>& coef) {
    const LogisticData& data = loss.data();
    const std::size_t k = data.n_scores(), p = data.n_features();
    if (k == 1) {
        return;
    }
    auto centre = [&](std::size_t first, std::size_t stride) {
        double mean = 0.0;
        for (std::size_t c = 0; c < k; ++c) {
            mean += coef[first + c * stride];
        }
        mean /= static_cast<double>(k);
        for (std::size_t c = 0; c < k; ++c) {
            coef[first + c * stride] -= mean;
        }
    };
    if (loss.l2_strength() == 0.0) {
        for (std::size_t j = 0; j < p; ++j) {
            centre(j, p);
        }
    }
    if (data.fit_intercept) {
        centre(k * p, 1);
    }
}

/// Newton step on the free coefficients: solves H_ff step_f = -g_f by Cholesky, the pinned
/// entries of step staying zero. False when H_ff is not positive definite or its reciprocal
/// condition number falls below eps (where scikit-learn's solve warns and falls back).
bool newton_step(const std::vector<double>& hessian, const std::vector<double>& grad,
                 const std::vector<std::size_t>& free, std::vector<double>& step) {
    const std::size_t size = grad.size(), m = free.size();
    std::vector<double> H(m * m), rhs(m);
    double norm1 = 0.0;
    for (std::size_t b = 0; b < m; ++b) {
        double column = 0.0;
        for (std::size_t a = 0; a < m; ++a) {
            H[a + b * m] = hessian[free[a] * size + free[b]];
            column += std::fabs(H[a + b * m]);
        }
        norm1 = std::max(norm1, column);
        rhs[b] = -grad[free[b]];
    }
    const int mi = static_cast<int>(m);
    if (m > 0) {
        if (LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', mi, H.data(), mi) != 0) {
            return false;
        }
        double rcond = 0.0;
        if (LAPACKE_dpocon(LAPACK_COL_MAJOR, 'L', mi, H.data(), mi, norm1, &rcond) != 0 ||
            !(rcond >= std::numeric_limits<double>::epsilon())) {
            return false;
        }
        if (LAPACKE_dpotrs(LAPACK_COL_MAJOR, 'L', mi, 1, H.data(), mi, rhs.data(), mi) != 0) {
            return false;
        }
    }
    step.assign(size, 0.0);
    for (std::size_t a = 0; a < m; ++a) {
        step[free[a]] = rhs[a];
    }
    return true;
}

/// Backtracking from the full step: trial = coef + t step for t = 1, 1/2, ..., its value and
/// gradient in trial_value and trial_grad. False when no trial was accepted (trial then holds
/// the last one).
bool backtrack(const LogisticLoss& loss, const std::vector<double>& coef,
               const std::vector<double>& step, double value, const std::vector<double>& grad,
               double slope, std::vector<double>& trial, std::vector<double>& trial_grad,
               double& trial_value) {
    double t = 1.0, grad_norm1 = -1.0;
    for (int trial_index = 0; trial_index < kSearchTrials; ++trial_index) {
        for (std::size_t j = 0; j < coef.size(); ++j) {
            trial[j] = coef[j] + t * step[j];
        }
        trial_value = loss.loss_gradient(trial.data(), trial_grad.data());
        const double improvement = trial_value - value;
        if (improvement <= t * kArmijo * slope) {
            return true;
        }
        // Changes at rounding level: accept when the gradient's 1-norm still falls.
        if (std::fabs(improvement) <=
            std::fabs(value * 16.0 * std::numeric_limits<double>::epsilon())) {
            if (grad_norm1 < 0.0) {
                grad_norm1 = sum_abs(grad);
            }
            if (sum_abs(trial_grad) < grad_norm1) {
                return true;
            }
        }
        t *= kShrink;
    }
    return false;
}

/// step^T H step, row by row.
double newton_decrement(const std::vector<double>& hessian, const std::vector<double>& step) {
    const std::size_t size = step.size();
    double decrement = 0.0;
    for (std::size_t a = 0; a < size; ++a) {
        decrement += step[a] * dot(hessian.data() + a * size, step.data(), size);
    }
    return decrement;
}

/// The Newton iterations from coef, counted in `iteration`; stops at convergence, at
/// max_iter, or with report.fallback_reason set.
void newton_iterations(const LogisticLoss& loss, const std::vector<std::size_t>& free,
                       std::vector<double>& coef, double tol, int max_iter, int& iteration,
                       NewtonCholeskyReport& report) {
    const std::size_t size = coef.size();
    std::vector<double> grad(size), hessian(size * size), step(size), trial(size), trial_grad(size);
    double value = loss.loss_gradient(coef.data(), grad.data());
    while (iteration <= max_iter && !report.converged) {
        check_interrupt();
        value = loss.loss_gradient_hessian(coef.data(), grad.data(), hessian.data());
        if (!newton_step(hessian, grad, free, step)) {
            report.fallback_reason =
                "a singular or very ill-conditioned Hessian matrix at iteration " +
                std::to_string(iteration);
            return;
        }
        const double slope = dot(grad, step);
        if (slope > 0.0) {
            report.fallback_reason = "a Newton step that is not a descent direction at iteration " +
                                     std::to_string(iteration);
            return;
        }
        double trial_value = value;
        const bool accepted =
            backtrack(loss, coef, step, value, grad, slope, trial, trial_grad, trial_value);
        coef.swap(trial);
        // Newton decrement of the step taken from the old point, with the old Hessian.
        const double decrement = newton_decrement(hessian, step);
        grad.swap(trial_grad);
        value = trial_value;
        if (!accepted) {
            report.fallback_reason = "a line search that did not converge after " +
                                     std::to_string(kSearchTrials) + " trials at iteration " +
                                     std::to_string(iteration);
            return;
        }
        report.trace_value.push_back(value);
        report.trace_gradient.push_back(max_abs(grad));
        report.converged = report.trace_gradient.back() <= tol && 0.5 * decrement <= tol;
        ++iteration;
    }
}

}  // namespace

LbfgsbReport logistic_lbfgs(const LogisticLoss& loss, std::vector<double>& coef, double tol,
                            int max_iter) {
    LbfgsbSettings settings;
    settings.max_iter = max_iter;
    settings.gtol = tol;
    return minimize_lbfgsb(
        coef, [&](const double* x, double* grad) { return loss.loss_gradient(x, grad); }, settings);
}

NewtonCholeskyReport newton_cholesky_minimize(const LogisticLoss& loss, std::vector<double>& coef,
                                              double tol, int max_iter) {
    const std::vector<std::size_t> free = free_indices(loss);
    pin_last_class(loss, coef);
    NewtonCholeskyReport report;
    int iteration = 1;
    newton_iterations(loss, free, coef, tol, max_iter, iteration, report);
    if (!report.converged && !report.fallback_reason.empty()) {
        const LbfgsbReport lbfgs = logistic_lbfgs(loss, coef, tol, max_iter - iteration);
        iteration += std::min(lbfgs.iterations, std::max(max_iter - iteration, 0));
        report.converged = lbfgs.converged();
        report.trace_value.insert(report.trace_value.end(), lbfgs.trace_value.begin(),
                                  lbfgs.trace_value.end());
        report.trace_gradient.insert(report.trace_gradient.end(), lbfgs.trace_gradient.begin(),
                                     lbfgs.trace_gradient.end());
    }
    report.iterations = iteration - 1;
    centre_classes(loss, coef);
    return report;
}

}  // namespace dorquin
