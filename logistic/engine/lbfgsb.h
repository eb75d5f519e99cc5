#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <vector>

namespace dorquin {

/// f(x) with its gradient written into grad; both point to n values.
using ValueGradient = std::function<double(const double* x, double* grad)>;

/// Settings of minimize_lbfgsb, with the meanings of SciPy's L-BFGS-B options.
struct LbfgsbSettings {
    int max_iter = 15000;  ///< "maxiter": iterations (accepted line searches) allowed
    double gtol = 1e-5;    ///< "gtol": stop once max_i |g_i| <= gtol
    /// "ftol": stop once (f_old - f) <= ftol * max(|f_old|, |f|, 1).
    double ftol = 64 * std::numeric_limits<double>::epsilon();
    int history = 10;             ///< "maxcor": correction pairs kept
    int max_line_search = 50;     ///< "maxls": evaluations per line search
    int max_evaluations = 15000;  ///< "maxfun"
};

/// Why minimize_lbfgsb stopped.
enum class LbfgsbStatus {
    GradientTolerance,  ///< max |g| <= gtol
    RelativeReduction,  ///< the objective stopped decreasing (ftol)
    IterationLimit,     ///< max_iter iterations done
    EvaluationLimit,    ///< more than max_evaluations evaluations
    LineSearchFailure,  ///< no acceptable step even along the steepest descent
};

/// What a run did: iterations, evaluations, and after each iteration the objective and
/// max |g| (for verbose output).
struct LbfgsbReport {
    LbfgsbStatus status = LbfgsbStatus::GradientTolerance;
    int iterations = 0;
    int evaluations = 0;
    double value = 0.0;
    std::vector<double> trace_value;
    std::vector<double> trace_gradient;

    bool converged() const {
        return status == LbfgsbStatus::GradientTolerance ||
               status == LbfgsbStatus::RelativeReduction;
    }
};

/// L-BFGS-B (Byrd, Lu, Nocedal and Zhu) on an unconstrained problem, as SciPy's
/// minimize(method="L-BFGS-B") runs it: the quasi-Newton step of the limited-memory matrix
/// (scaled by y'y / s'y of the newest pair), pairs skipped when s'y <= eps * (-g'd) * step,
/// a Moré–Thuente search (ftol 1e-3, gtol 0.9, xtol 0.1) starting at step 1 / ||d|| on the
/// first iteration and 1 afterwards, a restart from the steepest descent when a search fails
/// with pairs stored, and SciPy's stopping tests in its order: max |g| <= gtol at the start;
/// after each iteration the iteration and evaluation limits, then max |g| <= gtol, then the
/// relative reduction. x: start in, last accepted iterate out. Polls check_interrupt() once
/// per iteration (and the objective may poll more often).
LbfgsbReport minimize_lbfgsb(std::vector<double>& x, const ValueGradient& objective,
                             const LbfgsbSettings& settings);

}  // namespace dorquin
