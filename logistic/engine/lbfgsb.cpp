#include "logistic/engine/lbfgsb.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include "core/interrupt.h"
#include "core/vector_ops.h"
#include "logistic/engine/more_thuente.h"

namespace dorquin {

namespace {

constexpr double kSearchFtol = 1e-3;
constexpr double kSearchGtol = 0.9;
constexpr double kSearchXtol = 0.1;
constexpr double kMaxStep = 1e10;

double max_abs(const std::vector<double>& v) {
    double top = 0.0;
    for (const double value : v) {
        top = std::max(top, std::fabs(value));
    }
    return top;
}

/// Correction pairs, oldest first, and the two-loop product with the inverse of the
/// limited-memory matrix.
class CorrectionPairs {
  public:
    explicit CorrectionPairs(int capacity) : capacity_(static_cast<std::size_t>(capacity)) {}

    void clear() {
        s_.clear();
        y_.clear();
        rho_.clear();
    }
    bool empty() const { return s_.empty(); }

    void add(std::vector<double> s, std::vector<double> y, double sy) {
        if (capacity_ == 0) {
            return;
        }
        if (s_.size() == capacity_) {
            s_.pop_front();
            y_.pop_front();
            rho_.pop_front();
        }
        gamma_ = sy / dot(y, y);
        s_.push_back(std::move(s));
        y_.push_back(std::move(y));
        rho_.push_back(1.0 / sy);
    }

    /// d = -H g, H the inverse of the limited-memory matrix with B0 = (1 / gamma) I.
    void direction(const std::vector<double>& g, std::vector<double>& d) const {
        const std::size_t k = s_.size(), n = g.size();
        d = g;
        std::vector<double> alpha(k);
        for (std::size_t i = k; i-- > 0;) {
            alpha[i] = rho_[i] * dot(s_[i].data(), d.data(), n);
            for (std::size_t j = 0; j < n; ++j) {
                d[j] -= alpha[i] * y_[i][j];
            }
        }
        for (double& v : d) {
            v *= gamma_;
        }
        for (std::size_t i = 0; i < k; ++i) {
            const double beta = rho_[i] * dot(y_[i].data(), d.data(), n);
            for (std::size_t j = 0; j < n; ++j) {
                d[j] += (alpha[i] - beta) * s_[i][j];
            }
        }
        for (double& v : d) {
            v = -v;
        }
    }

  private:
    std::size_t capacity_;
    std::deque<std::vector<double>> s_, y_;
    std::deque<double> rho_;
    double gamma_ = 1.0;
};

}  // namespace

LbfgsbReport minimize_lbfgsb(std::vector<double>& x, const ValueGradient& objective,
                             const LbfgsbSettings& settings) {
    const std::size_t n = x.size();
    const double eps = std::numeric_limits<double>::epsilon();
    LbfgsbReport report;
    std::vector<double> g(n), d(n), x_trial(n), g_trial(n);
    double f = objective(x.data(), g.data());
    report.evaluations = 1;
    report.value = f;
    if (max_abs(g) <= settings.gtol) {
        report.status = LbfgsbStatus::GradientTolerance;
        return report;
    }

    CorrectionPairs pairs(settings.history);
    bool first_search = true;
    for (;;) {
        check_interrupt();
        if (pairs.empty()) {
            d = g;
            for (double& v : d) {
                v = -v;
            }
        } else {
            pairs.direction(g, d);
        }
        const double gd0 = dot(g, d);
        double stp = 1.0;
        if (first_search) {
            stp = std::min(1.0 / std::sqrt(dot(d, d)), kMaxStep);
        }

        // The search; trial points are x + stp d. An ascent direction (rounding in the
        // two-loop product) counts as a failed search.
        bool searched = gd0 < 0.0;
        double f_trial = f, gd = gd0;
        int trials = 0;
        if (searched) {
            MoreThuenteSearch search(kSearchFtol, kSearchGtol, kSearchXtol, 0.0, kMaxStep);
            search.start(f, gd0, stp);
            for (;;) {
                if (trials >= settings.max_line_search) {
                    searched = false;
                    break;
                }
                stp = search.step();
                for (std::size_t j = 0; j < n; ++j) {
                    x_trial[j] = x[j] + stp * d[j];
                }
                f_trial = objective(x_trial.data(), g_trial.data());
                ++trials;
                ++report.evaluations;
                gd = dot(g_trial, d);
                if (search.next(f_trial, gd) != MoreThuenteSearch::Status::Evaluate) {
                    break;
                }
            }
        }
        if (!searched) {
            // Stay at x; restart from the steepest descent, or give up when that failed too.
            if (pairs.empty()) {
                report.status = LbfgsbStatus::LineSearchFailure;
                break;
            }
            pairs.clear();
            first_search = false;
            continue;
        }
        first_search = false;

        // s = stp d and s'y = stp (g_new - g)'d, as L-BFGS-B forms them.
        std::vector<double> s(n), y(n);
        for (std::size_t j = 0; j < n; ++j) {
            s[j] = stp * d[j];
            y[j] = g_trial[j] - g[j];
        }
        std::swap(x, x_trial);
        std::swap(g, g_trial);
        const double f_old = f;
        f = f_trial;
        report.value = f;
        ++report.iterations;
        report.trace_value.push_back(f);
        report.trace_gradient.push_back(max_abs(g));

        if (report.iterations >= settings.max_iter) {
            report.status = LbfgsbStatus::IterationLimit;
            break;
        }
        if (report.evaluations > settings.max_evaluations) {
            report.status = LbfgsbStatus::EvaluationLimit;
            break;
        }
        if (report.trace_gradient.back() <= settings.gtol) {
            report.status = LbfgsbStatus::GradientTolerance;
            break;
        }
        if (f_old - f <= settings.ftol * std::max({std::fabs(f_old), std::fabs(f), 1.0})) {
            report.status = LbfgsbStatus::RelativeReduction;
            break;
        }
        // The pair is skipped unless s'y > eps * (-g'd) * stp, L-BFGS-B's test.
        const double sy = (gd - gd0) * stp;
        if (sy > eps * (-gd0 * stp)) {
            pairs.add(std::move(s), std::move(y), sy);
        }
    }
    return report;
}

}  // namespace dorquin
