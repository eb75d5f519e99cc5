#include "logistic/fixed/lbfgs.h"

#include <cblas.h>

#include <utility>

#include "core/feature_matrix.h"
#include "core/interrupt.h"
#include "core/vector_ops.h"

namespace dorquin {

namespace {

// Backtracking gives up once the step length would fall below this.
constexpr double kStepFloor = 1e-10;
// Pairs with s.y at or below this would make the inverse-Hessian update unstable.
constexpr double kCurvatureThreshold = 1e-10;

}  // namespace

LbfgsOptimizer::LbfgsOptimizer(int max_iter, double tol, int history_size, double ls_alpha_init,
                               double ls_rho, double ls_c)
    : max_iter_(max_iter),
      tol_(tol),
      history_size_(history_size),
      ls_alpha_init_(ls_alpha_init),
      ls_rho_(ls_rho),
      ls_c_(ls_c) {}

std::vector<double> LbfgsOptimizer::direction(const std::vector<double>& g) const {
    const int n = static_cast<int>(g.size());
    const std::size_t k = s_history_.size();
    std::vector<double> q(g);
    std::vector<double> a(k, 0.0);
    for (std::size_t i = k; i-- > 0;) {
        a[i] = rho_history_[i] * dot(s_history_[i], q);
        cblas_daxpy(n, -a[i], y_history_[i].data(), 1, q.data(), 1);
    }
    double gamma = 1.0;
    if (k > 0) {
        const double yy = dot(y_history_.back(), y_history_.back());
        if (yy > 0.0) {
            gamma = dot(s_history_.back(), y_history_.back()) / yy;
        }
    }
    std::vector<double> r(q);
    cblas_dscal(n, gamma, r.data(), 1);
    for (std::size_t i = 0; i < k; ++i) {
        const double b = rho_history_[i] * dot(y_history_[i], r);
        cblas_daxpy(n, a[i] - b, s_history_[i].data(), 1, r.data(), 1);
    }
    cblas_dscal(n, -1.0, r.data(), 1);
    return r;
}

void LbfgsOptimizer::remember(std::vector<double>&& s, std::vector<double>&& y) {
    const double sy = dot(s, y);
    // history_size == 0 keeps nothing: removing the oldest of zero pairs is never attempted.
    if (!(sy > kCurvatureThreshold) || history_size_ == 0) {
        return;
    }
    if (history_size_ > 0 && s_history_.size() == static_cast<std::size_t>(history_size_)) {
        s_history_.erase(s_history_.begin());
        y_history_.erase(y_history_.begin());
        rho_history_.erase(rho_history_.begin());
    }
    s_history_.push_back(std::move(s));
    y_history_.push_back(std::move(y));
    rho_history_.push_back(1.0 / sy);
}

void LbfgsOptimizer::minimize(std::vector<double>& x, const ObjectiveFunction& objective,
                              const LineFunctionFactory& line_factory) {
    s_history_.clear();
    y_history_.clear();
    rho_history_.clear();
    iterations_done_ = 0;

    const std::size_t size = x.size();
    const int n = to_lapack_int(size, "number of variables");
    std::vector<double> g(size, 0.0);
    double f = objective(x, g);
    check_gradient_size(g, size);
    if (cblas_dnrm2(n, g.data(), 1) <= tol_) {
        return;
    }

    std::vector<double> x_trial(size);
    std::vector<double> g_trial(size);
    while (iterations_done_ < max_iter_) {
        check_interrupt();
        const std::vector<double> d = direction(g);
        const double gtd = dot(d, g);

        LineSearchTrials trials(x, d, objective, line_factory);
        double alpha = ls_alpha_init_;
        for (;;) {
            check_interrupt();
            if (trials.value(alpha) <= f + alpha * (ls_c_ * gtd)) {
                break;
            }
            const double next = alpha * ls_rho_;
            // A factor that does not shrink the step (ls_rho >= 1 or NaN) would never reach the
            // floor; the search then ends like one that did.
            if (!(next >= kStepFloor) || !(next < alpha)) {
                break;
            }
            alpha = next;
        }
        // Accepted or not, the search ends on the last point it evaluated, so moving there
        // keeps x, f and g consistent.
        const double f_trial = trials.finish(x_trial, g_trial);
        std::vector<double> s(size);
        std::vector<double> y(size);
        for (std::size_t i = 0; i < size; ++i) {
            s[i] = x_trial[i] - x[i];
            y[i] = g_trial[i] - g[i];
        }
        remember(std::move(s), std::move(y));

        std::swap(x, x_trial);
        std::swap(g, g_trial);
        ++iterations_done_;
        if (cblas_dnrm2(n, g.data(), 1) <= tol_) {
            break;
        }
        f = f_trial;
    }
}

}  // namespace dorquin
