#include "logistic/fixed/newton_cg.h"

#include <cblas.h>

#include <cmath>
#include <utility>

#include "core/feature_matrix.h"
#include "core/interrupt.h"

namespace dorquin {

namespace {

constexpr int kMaxCgIterations = 50;
constexpr double kCgRelativeTolerance = 0.1;
constexpr int kMaxLineSearchTrials = 50;

/// Approximate solution p of H p = -g by conjugate gradients, H taken at x throughout.
/// Ends early when d.Hd is not positive (only possible with a non-positive penalty): the p
/// reached so far is kept, which is 0 on the first step and then sends the caller to -g.
std::vector<double> solve_newton_system(const std::vector<double>& x, const std::vector<double>& g,
                                        double gnorm, double tol,
                                        const HessianVectorFunction& hessian_vector) {
    const std::size_t size = g.size();
    const int n = static_cast<int>(size);
    std::vector<double> p(size, 0.0);
    std::vector<double> r(g);
    cblas_dscal(n, -1.0, r.data(), 1);
    std::vector<double> d(r);
    std::vector<double> Hd;
    double rs = cblas_ddot(n, r.data(), 1, r.data(), 1);
    const double cg_tol = std::fmax(kCgRelativeTolerance * gnorm, tol);
    for (int step = 0; step < kMaxCgIterations; ++step) {
        check_interrupt();
        hessian_vector(x, d, Hd);
        check_gradient_size(Hd, size);
        const double curvature = cblas_ddot(n, d.data(), 1, Hd.data(), 1);
        if (!(curvature > 0.0)) {
            break;
        }
        const double a = rs / curvature;
        cblas_daxpy(n, a, d.data(), 1, p.data(), 1);
        cblas_daxpy(n, -a, Hd.data(), 1, r.data(), 1);
        if (cblas_dnrm2(n, r.data(), 1) < cg_tol) {
            break;
        }
        const double rs_new = cblas_ddot(n, r.data(), 1, r.data(), 1);
        if (rs_new < cg_tol * cg_tol) {
            break;
        }
        const double beta = rs_new / rs;
        for (std::size_t i = 0; i < size; ++i) {
            d[i] = r[i] + beta * d[i];
        }
        rs = rs_new;
    }
    return p;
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
    if (!(settings.maxIter > 0 && settings.tol < gnorm)) {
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
        if (!(report.iterations < settings.maxIter && settings.tol < gnorm)) {
            break;
        }
        f = f_trial;
    }
    return report;
}

}  // namespace dorquin
