#include "logistic/engine/newton_cg.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/conjugate_gradient.h"
#include "core/interrupt.h"
#include "core/vector_ops.h"
#include "logistic/engine/more_thuente.h"

namespace dorquin {

namespace {

constexpr int kInnerSteps = 200;
constexpr int kSearchSteps = 100;
constexpr double kC1 = 1e-4, kC2 = 0.9, kMinStep = 1e-8, kMaxStep = 50.0, kXtol = 1e-14;

/// scikit-learn's _cg: stops once the residual's 1-norm is at most `tol`, at curvature in
/// [0, 16 eps |d|^2], or at negative curvature (after a steepest-descent step when that
/// happens first).
struct ScikitCgRule : CgRule {
    double tol = 0.0;

    bool solved(const std::vector<double>& r, double) const { return sum_abs(r) <= tol; }
    CgCurvature curvature(double dHd, double d_norm2, std::size_t step) const {
        const double tiny = 16.0 * std::numeric_limits<double>::epsilon();
        if (dHd >= 0.0 && dHd <= tiny * d_norm2) {
            return CgCurvature::Stop;
        }
        if (dHd < 0.0) {
            return step == 0 ? CgCurvature::StepThenStop : CgCurvature::Stop;
        }
        return CgCurvature::Step;
    }
};

std::vector<double> newton_direction(const double* x, const std::vector<double>& g,
                                     const HessianProduct& hessian, double tol) {
    ScikitCgRule rule;
    rule.max_steps = kInnerSteps + 1;
    rule.tol = tol;
    return conjugate_gradient(
        g,
        [&](const std::vector<double>& d, std::vector<double>& Hd) {
            hessian(x, d.data(), Hd.data());
        },
        rule);
}

/// The point x + step p: trial and its gradient trial_g.
struct TrialPoint {
    const ValueGradient& objective;
    const std::vector<double>& x;
    const std::vector<double>& p;
    std::vector<double>& trial;
    std::vector<double>& trial_g;

    double evaluate(double step) const {
        for (std::size_t j = 0; j < x.size(); ++j) {
            trial[j] = x[j] + step * p[j];
        }
        return objective(trial.data(), trial_g.data());
    }
};

/// line_search_wolfe1 along p from x (value f, gradient g with 1-norm g1; f_before the value
/// before the last step, NaN for none): true with f_trial, trial and trial_g at the accepted
/// point, or false when no step makes progress.
bool search_along(const ValueGradient& objective, const std::vector<double>& x,
                  const std::vector<double>& p, double f, double f_before,
                  const std::vector<double>& g, double g1, std::vector<double>& trial,
                  std::vector<double>& trial_g, double& f_trial) {
    // First step from the last decrease, clipped to 1.
    const double slope = dot(g, p);
    double first = 1.0;
    if (!std::isnan(f_before) && slope != 0.0) {
        first = std::min(1.0, 1.01 * 2.0 * (f - f_before) / slope);
        if (first < 0.0) {
            first = 1.0;
        }
    }
    const TrialPoint point{objective, x, p, trial, trial_g};
    f_trial = f;
    if (slope < 0.0 && first >= kMinStep) {
        MoreThuenteSearch search(kC1, kC2, kXtol, kMinStep, kMaxStep);
        search.start(f, slope, first);
        for (int trial_index = 0; trial_index < kSearchSteps; ++trial_index) {
            const double step = search.step();
            if (!std::isfinite(step)) {
                break;
            }
            f_trial = point.evaluate(step);
            const auto status = search.next(f_trial, dot(trial_g, p));
            if (status != MoreThuenteSearch::Status::Evaluate) {
                if (status == MoreThuenteSearch::Status::Converged) {
                    return true;
                }
                break;
            }
        }
    }
    // A change at rounding level with a falling gradient still counts as progress.
    f_trial = point.evaluate(1.0);
    return std::fabs(f_trial - f) <= std::fabs(f * 16.0 * std::numeric_limits<double>::epsilon()) &&
           sum_abs(trial_g) < g1;
}

}  // namespace

InexactNewtonReport minimize_inexact_newton(std::vector<double>& x, const ValueGradient& objective,
                                            const HessianProduct& hessian, double tol,
                                            int max_iter) {
    const std::size_t n = x.size();
    InexactNewtonReport report;
    std::vector<double> g(n), trial(n), trial_g(n);
    double f = objective(x.data(), g.data());
    double f_before = std::numeric_limits<double>::quiet_NaN();  // none yet
    while (report.iterations < max_iter) {
        check_interrupt();
        if (max_abs(g) <= tol) {
            report.converged = true;
            break;
        }
        const double g1 = sum_abs(g);
        const std::vector<double> p =
            newton_direction(x.data(), g, hessian, std::min(0.5, std::sqrt(g1)) * g1);

        double f_trial = f;
        const bool accepted =
            search_along(objective, x, p, f, f_before, g, g1, trial, trial_g, f_trial);
        if (!accepted) {
            report.search_failed = true;
            break;
        }
        // x + step p as the search formed it; its gradient comes with it.
        x.swap(trial);
        g.swap(trial_g);
        f_before = f;
        f = f_trial;
        ++report.iterations;
        report.trace_value.push_back(f);
        report.trace_gradient.push_back(max_abs(g));
    }
    return report;
}

}  // namespace dorquin
