#include "logistic/fixed/newton_cg.h"

#include <cblas.h>

#include <cmath>
#include <utility>

#include "core/conjugate_gradient.h"
#include "core/feature_matrix.h"
#include "core/interrupt.h"

namespace dorquin {

namespace {

constexpr int kMaxCgIterations = 50;
constexpr double kCgRelativeTolerance = 0.1;
constexpr int kMaxLineSearchTrials = 50;

/// The stopping rule of this solver's conjugate gradients, with BLAS arithmetic: at most
/// kMaxCgIterations steps, ending early when d.Hd is not positive (only possible with a
/// non-positive penalty: the p reached so far is kept, which is 0 on the first step and then
/// sends the caller to -g), or once |r| or r.r falls below the tolerance.
struct NewtonCgRule : CgRule {
    double cg_tol = 0.0;

    double dot(const std::vector<double>& a, const std::vector<double>& b) const {
        return cblas_ddot(static_cast<int>(a.size()), a.data(), 1, b.data(), 1);
    }
    void axpy(double a, const std::vector<double>& x, std::vector<double>& y) const {
        cblas_daxpy(static_cast<int>(y.size()), a, x.data(), 1, y.data(), 1);
    }
    bool solved(const std::vector<double>&, double) const {
        check_interrupt();
        return false;
    }
    CgCurvature curvature(double dHd, double, std::size_t) const {
        return dHd > 0.0 ? CgCurvature::Step : CgCurvature::Stop;
    }
    bool solved_after_step(const std::vector<double>& r, double rr) const {
        return cblas_dnrm2(static_cast<int>(r.size()), r.data(), 1) < cg_tol ||
               rr < cg_tol * cg_tol;
    }
};

/// Approximate solution p of H p = -g by conjugate gradients, H taken at x throughout.
std::vector<double> solve_newton_system(const std::vector<double>& x, const std::vector<double>& g,
                                        double gnorm, double tol,
                                        const HessianVectorFunction& hessian_vector) {
    NewtonCgRule rule;
    rule.max_steps = kMaxCgIterations;
    rule.cg_tol = std::fmax(kCgRelativeTolerance * gnorm, tol);
    return conjugate_gradient(
        g,
        [&](const std::vector<double>& d, std::vector<double>& Hd) {
            hessian_vector(x, d, Hd);
            check_gradient_size(Hd, g.size());
        },
        rule);
}

}  // namespace

NewtonCgReport newton_cg_minimize(std::vector<double>& x, const ObjectiveFunction& objective,
                                  const HessianVectorFunction& hessian_vector,
                                  const NewtonCgSettings& settings, std::ostream& warnings,
                                  const LineFunctionFactory& line_factory) {
    NewtonCgReport report;
    const std::size_t size = x.size();
    const int n = to_lapack_int(size, "number of variables");
    std::vector<double> g(size, 0.0);
    double f = objective(x, g);
    check_gradient_size(g, size);
    double gnorm = cblas_dnrm2(n, g.data(), 1);
    if (!(settings.max_iter > 0 && settings.tol < gnorm)) {
        return report;
    }

    std::vector<double> x_trial(size);
    std::vector<double> g_trial(size);
    for (;;) {
        check_interrupt();
        std::vector<double> dir = solve_newton_system(x, g, gnorm, settings.tol, hessian_vector);
        if (!(cblas_ddot(n, dir.data(), 1, g.data(), 1) < 0.0)) {
            dir = g;
            cblas_dscal(n, -1.0, dir.data(), 1);
        }
        const double slope = settings.ls_c * cblas_ddot(n, g.data(), 1, dir.data(), 1);

        LineSearchTrials trials(x, dir, objective, line_factory);
        double alpha = settings.ls_alpha_init;
        bool accepted = false;
        for (int trial = 1; trial <= kMaxLineSearchTrials; ++trial) {
            check_interrupt();
            if (trials.value(alpha) <= f + slope * alpha) {
                accepted = true;
                break;
            }
            alpha *= settings.ls_rho;
        }
        if (!accepted) {
            warnings << "Warning: Line search did not converge after " << kMaxLineSearchTrials
                     << " iterations." << std::endl;
            ++report.failed_line_searches;
        }
        const double f_trial = trials.finish(x_trial, g_trial);
        // x_trial is the accepted point, or after a failed search the last one evaluated:
        // either way f_trial and g_trial belong to it.
        std::swap(x, x_trial);
        std::swap(g, g_trial);
        gnorm = cblas_dnrm2(n, g.data(), 1);
        ++report.iterations;
        if (!(report.iterations < settings.max_iter && settings.tol < gnorm)) {
            break;
        }
        f = f_trial;
    }
    return report;
}

}  // namespace dorquin
