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

/// One minimize_lbfgsb() run: the iterate and its gradient, the direction, the trial point
/// and the correction pairs.
class LbfgsbRun {
  public:
    LbfgsbRun(std::vector<double>& x, const ValueGradient& objective,
              const LbfgsbSettings& settings)
        : x_(x),
          objective_(objective),
          settings_(settings),
          n_(x.size()),
          g_(n_),
          d_(n_),
          x_trial_(n_),
          g_trial_(n_),
          pairs_(settings.history) {}

    LbfgsbReport run() {
        f_ = objective_(x_.data(), g_.data());
        report_.evaluations = 1;
        report_.value = f_;
        if (max_abs(g_) <= settings_.gtol) {
            report_.status = LbfgsbStatus::GradientTolerance;
            return report_;
        }
        bool first_search = true;
        for (;;) {
            check_interrupt();
            set_direction();
            const double gd0 = dot(g_, d_);
            double stp = 1.0;
            if (first_search) {
                stp = std::min(1.0 / std::sqrt(dot(d_, d_)), kMaxStep);
            }
            double f_trial = f_, gd = gd0;
            // An ascent direction (rounding in the two-loop product) counts as a failed search.
            const bool searched = gd0 < 0.0 && search(gd0, stp, f_trial, gd);
            first_search = false;
            if (!searched) {
                // Stay at x; restart from the steepest descent, or give up when that failed too.
                if (pairs_.empty()) {
                    report_.status = LbfgsbStatus::LineSearchFailure;
                    break;
                }
                pairs_.clear();
                continue;
            }
            if (accept(stp, f_trial, gd0, gd)) {
                break;
            }
        }
        return report_;
    }

  private:
    /// d = -H g from the pairs, or the steepest descent without them.
    void set_direction() {
        if (pairs_.empty()) {
            d_ = g_;
            for (double& v : d_) {
                v = -v;
            }
        } else {
            pairs_.direction(g_, d_);
        }
    }

    /// The search from step stp along d, trial points x + stp d: false when it failed, else
    /// the accepted step in stp with its value and directional derivative.
    bool search(double gd0, double& stp, double& f_trial, double& gd) {
        MoreThuenteSearch search(kSearchFtol, kSearchGtol, kSearchXtol, 0.0, kMaxStep);
        search.start(f_, gd0, stp);
        for (int trials = 0;; ++trials) {
            if (trials >= settings_.max_line_search) {
                return false;
            }
            stp = search.step();
            for (std::size_t j = 0; j < n_; ++j) {
                x_trial_[j] = x_[j] + stp * d_[j];
            }
            f_trial = objective_(x_trial_.data(), g_trial_.data());
            ++report_.evaluations;
            gd = dot(g_trial_, d_);
            if (search.next(f_trial, gd) != MoreThuenteSearch::Status::Evaluate) {
                return true;
            }
        }
    }

    /// Moves to the trial point and stores the new pair; true (with the status set) when a
    /// stopping test holds.
    bool accept(double stp, double f_trial, double gd0, double gd) {
        // s = stp d and s'y = stp (g_new - g)'d, as L-BFGS-B forms them.
        std::vector<double> s(n_), y(n_);
        for (std::size_t j = 0; j < n_; ++j) {
            s[j] = stp * d_[j];
            y[j] = g_trial_[j] - g_[j];
        }
        std::swap(x_, x_trial_);
        std::swap(g_, g_trial_);
        const double f_old = f_;
        f_ = f_trial;
        report_.value = f_;
        ++report_.iterations;
        report_.trace_value.push_back(f_);
        report_.trace_gradient.push_back(max_abs(g_));
        if (stopped(f_old)) {
            return true;
        }
        // The pair is skipped unless s'y > eps * (-g'd) * stp, L-BFGS-B's test.
        const double sy = (gd - gd0) * stp;
        if (sy > std::numeric_limits<double>::epsilon() * (-gd0 * stp)) {
            pairs_.add(std::move(s), std::move(y), sy);
        }
        return false;
    }

    /// SciPy's stopping tests after an iteration, in its order.
    bool stopped(double f_old) {
        if (report_.iterations >= settings_.max_iter) {
            report_.status = LbfgsbStatus::IterationLimit;
        } else if (report_.evaluations > settings_.max_evaluations) {
            report_.status = LbfgsbStatus::EvaluationLimit;
        } else if (report_.trace_gradient.back() <= settings_.gtol) {
            report_.status = LbfgsbStatus::GradientTolerance;
        } else if (f_old - f_ <=
                   settings_.ftol * std::max({std::fabs(f_old), std::fabs(f_), 1.0})) {
            report_.status = LbfgsbStatus::RelativeReduction;
        } else {
            return false;
        }
        return true;
    }

    std::vector<double>& x_;
    const ValueGradient& objective_;
    const LbfgsbSettings& settings_;
    const std::size_t n_;
    std::vector<double> g_, d_, x_trial_, g_trial_;
    double f_ = 0.0;
    CorrectionPairs pairs_;
    LbfgsbReport report_;
};

}  // namespace

LbfgsbReport minimize_lbfgsb(std::vector<double>& x, const ValueGradient& objective,
                             const LbfgsbSettings& settings) {
    return LbfgsbRun(x, objective, settings).run();
}

}  // namespace dorquin
