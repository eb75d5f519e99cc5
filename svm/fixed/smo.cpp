#include "svm/fixed/smo.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "core/feature_matrix.h"
#include "core/interrupt.h"
#include "core/vector_ops.h"
#include "svm/fixed/smo_decision_values.h"

namespace dorquin {

TrainingKernel::TrainingKernel(const std::vector<double>& X, std::size_t n_samples,
                               std::size_t n_features, const KernelParams& params,
                               const std::vector<double>& gram, const std::vector<double>& sq_norms)
    : X_(X),
      n_samples_(n_samples),
      n_features_(n_features),
      params_(params),
      gram_(gram),
      sq_norms_(sq_norms) {}

double TrainingKernel::value(std::size_t i, std::size_t j) const {
    if (!gram_.empty()) {
        return gram_[i + j * n_samples_];
    }
    const int stride = to_lapack_int(n_samples_, "n_samples");
    const double dot = cblas_ddot(to_lapack_int(n_features_, "n_features"), X_.data() + i, stride,
                                  X_.data() + j, stride);
    const double sq_i = sq_norms_.empty() ? 0.0 : sq_norms_[i];
    const double sq_j = sq_norms_.empty() ? 0.0 : sq_norms_[j];
    return kernel_from_dot(params_, dot, sq_i, sq_j);
}

namespace {

// |L - H| and the step of alpha_j below this many alpha units (alpha_unit) do not count as
// a move.
constexpr double kMinStep = 1e-5;
// An alpha within this fraction of the pair's alphas of 0, or of C of C, is on the bound.
constexpr double kBoundSlack = 1e-12;
constexpr int kMinPassLimit = 100;
constexpr int kReactivationPeriod = 10;  // every tenth counted pass switches all rows back on
// Safety bound of the sweep loop, per pass of the limit: kSweepsPerRow per training row plus
// kSweepsPerPass. Training to tol takes a few tens of sweeps per row (late sweeps visit a
// handful of active rows), about 1/20 of the bound at the default limit, so only a run that
// cannot settle meets it: labels other than -1/+1, an infinite C on overlapping classes (or a
// huge one, also through features of huge scale), rounding cycles.
constexpr double kSweepsPerRow = 10.0;
constexpr double kSweepsPerPass = 1000.0;
// Decision values are re-summed from the alphas this often: late sweeps touch a few rows
// each, so a re-sum every sweep would cost more than the sweeps themselves.
constexpr std::size_t kResyncPeriod = 256;

/// The unit of alpha the thresholds of the pair step are measured in:
/// min(1, C, 1 / max_k |K(k, k)|). A step d of two alphas moves no decision value by more than
/// 2 d max_k |K(k, k)| (positive semi-definite kernel), so a step below 1e-5 units changes no
/// decision value by more than 2e-5 whatever the scale of the features (times 1000: alphas
/// near 1e-6); and no box is wider than C. With rbf (K(k, k) = 1) and C >= 1 the unit is 1.
double alpha_unit(double C, const std::vector<double>& diagonal) {
    double k_max = 0.0;
    for (double k : diagonal) {
        k_max = std::max(k_max, std::fabs(k));
    }
    double unit = 1.0;
    if (C < unit) {
        unit = std::max(C, 0.0);
    }
    if (k_max * unit > 1.0) {
        unit = 1.0 / k_max;
    }
    return unit;
}

/// One training run: the sweep, the pair update and the active-set step.
class SmoRun {
  public:
    SmoRun(const TrainingKernel& kernel, const std::vector<double>& y, const SmoSettings& settings,
           SmoState& state)
        : y_(y), settings_(settings), state_(state), n_(kernel.size()), f_(kernel) {
        reset(kernel);
    }

    std::size_t run() {
        // 64-bit: a limit near INT_MAX must not overflow the jump to the next reactivation.
        const long long limit = std::max(settings_.max_passes, kMinPassLimit);
        const std::size_t max_sweeps = sweep_bound(limit, n_);
        long long passes = 0;
        bool closing = false;  // the next sweep is the closing check of every row
        std::size_t sweeps = 0;
        // The sweep loop: every sweep of training starts here.
        while (sweeps < max_sweeps) {
            check_interrupt();
            ++sweeps;
            const Sweep sweep = closing ? closing_sweep() : active_sweep(passes);
            if (sweeps % kResyncPeriod == 0) {
                f_.resync(state_.alphas, y_);
                scan_due_ = true;
            }
            if (closing) {
                if (sweep.changed == 0) {
                    return sweeps;
                }
                // Some row was still off its margin condition: train on from there.
                closing = false;
                passes = 0;
                continue;
            }
            if (!sweep.stepped) {
                // Nothing moved and no pass was counted. A sweep that started with every row
                // active has itself checked every row against every partner: done.
                // Otherwise the repeats would only count passes up to the next reactivation;
                // jump there.
                if (sweep.all_active) {
                    return sweeps;
                }
                passes = (passes / kReactivationPeriod + 1) * kReactivationPeriod;
                std::fill(state_.active.begin(), state_.active.end(), 1.0);
                activate_all();
            }
            if (passes >= limit) {
                closing = true;
            }
        }
        return sweeps;
    }

  private:
    struct Sweep {
        int changed = 0;          ///< pair updates
        bool stepped = false;     ///< at least one active-set step
        bool all_active = false;  ///< every row was active at the start
    };

    /// The active rows in increasing order, visiting only those still active when their turn
    /// comes, with an active-set step after every satisfied row and every update.
    Sweep active_sweep(long long& passes) {
        Sweep sweep;
        sweep.all_active = active_rows_.size() == n_;
        for (std::size_t i = first_active(0); i < n_; i = first_active(i + 1)) {
            if (violates(i)) {
                // Only violators search partners (up to every row): a poll per search keeps
                // a sweep over many rows interruptible at a negligible cost.
                check_interrupt();
                if (!update_with_best_partner(i) && !update_with_any_partner(i)) {
                    continue;
                }
                ++sweep.changed;
            }
            active_set_step(sweep.changed, passes);
            sweep.stepped = true;
        }
        return sweep;
    }

    /// Before training ends: every row, active or not, against every partner, with no
    /// active-set step in between (a scan would switch off the partners a violator needs
    /// before its turn comes).
    Sweep closing_sweep() {
        Sweep sweep;
        std::fill(state_.active.begin(), state_.active.end(), 1.0);
        activate_all();
        sweep.all_active = true;
        for (std::size_t i = 0; i < n_; ++i) {
            if (!violates(i)) {
                continue;
            }
            check_interrupt();
            if (update_with_best_partner(i) || update_with_any_partner(i)) {
                ++sweep.changed;
            }
        }
        return sweep;
    }

    /// (kSweepsPerRow * n + kSweepsPerPass) * limit, saturated.
    static std::size_t sweep_bound(long long limit, std::size_t n) {
        const double bound =
            (kSweepsPerRow * static_cast<double>(n) + kSweepsPerPass) * static_cast<double>(limit);
        const double most = static_cast<double>(std::numeric_limits<std::size_t>::max());
        return bound >= most ? std::numeric_limits<std::size_t>::max()
                             : static_cast<std::size_t>(bound);
    }

    void reset(const TrainingKernel& kernel) {
        state_.alphas.assign(n_, 0.0);
        state_.bias = 0.0;
        state_.errors.resize(n_);
        for (std::size_t k = 0; k < n_; ++k) {
            state_.errors[k] = -y_[k];
        }
        state_.active.assign(n_, 1.0);
        activate_all();
        f_.reset();
        // The diagonal is the first kernel evaluation: an unknown kernel fails here, with the
        // alphas still zero.
        diagonal_.resize(n_);
        for (std::size_t k = 0; k < n_; ++k) {
            diagonal_[k] = kernel.value(k, k);
        }
        min_step_ = kMinStep * alpha_unit(settings_.C, diagonal_);
    }

    double decision(std::size_t k) const { return f_(k) + state_.bias; }
    double error(std::size_t k) const { return decision(k) - y_[k]; }

    bool violates(std::size_t i) const {
        const double r = y_[i] * error(i);
        const double a = state_.alphas[i];
        return (r < -settings_.tol && a < settings_.C) || (r > settings_.tol && a > 0.0);
    }

    /// The active row whose cached error is farthest from E_i (first wins ties), or the next
    /// row when every gap is zero.
    std::size_t best_partner(std::size_t i, double E_i) const {
        std::size_t best = (i + 1) % n_;
        double best_gap = 0.0;
        for (std::size_t k : active_rows_) {
            if (k == i) {
                continue;
            }
            const double gap = std::fabs(E_i - state_.errors[k]);
            if (gap > best_gap) {
                best_gap = gap;
                best = k;
            }
        }
        return best;
    }

    bool update_with_best_partner(std::size_t i) {
        first_partner_ = best_partner(i, error(i));
        return update_pair(i, first_partner_);
    }

    /// When the preferred partner cannot move, one stuck pair must not block row i: try the
    /// other active rows, free ones (0 < alpha < C) first, each list in order after i.
    bool update_with_any_partner(std::size_t i) {
        free_rows_.clear();
        bound_rows_.clear();
        // The active rows after i, then those before it.
        const auto after = std::upper_bound(active_rows_.begin(), active_rows_.end(), i);
        const std::size_t start = static_cast<std::size_t>(after - active_rows_.begin());
        for (std::size_t offset = 0; offset < active_rows_.size(); ++offset) {
            const std::size_t k = active_rows_[(start + offset) % active_rows_.size()];
            if (k == i || k == first_partner_) {
                continue;
            }
            const double a = state_.alphas[k];
            (a > 0.0 && a < settings_.C ? free_rows_ : bound_rows_).push_back(k);
        }
        for (const auto* rows : {&free_rows_, &bound_rows_}) {
            for (std::size_t k : *rows) {
                if (update_pair(i, k)) {
                    return true;
                }
            }
        }
        return false;
    }

    /// An alpha the step puts on 0 or C in exact arithmetic can land an ulp inside; it would
    /// then count as free, never be switched off and be retried against every partner in
    /// every sweep without ever moving. The rounding is that of the pair's alphas (`scale`)
    /// near 0 and that of C near C: a slack relative to C alone would swallow whole alphas
    /// when C is huge (1e12, a hard margin), and be infinite for C = inf.
    double snap_to_bounds(double alpha, double scale) const {
        const double slack = kBoundSlack * scale;
        if (alpha < slack && alpha >= -slack) {
            return 0.0;
        }
        const double C = settings_.C;
        if (std::isfinite(C)) {
            const double slack_C = kBoundSlack * C;
            if (alpha > C - slack_C && alpha <= C + slack_C) {
                return C;
            }
        }
        return alpha;
    }

    /// What the two-variable step on (i, j) reads.
    struct Pair {
        std::size_t i, j;
        double y_i, y_j;
        double a_i, a_j;  ///< alphas before the step
        double K_ii, K_jj, K_ij;
        double E_i, E_j;
    };

    /// The two-variable step on (i, j). Returns false when the pair makes no progress.
    bool update_pair(std::size_t i, std::size_t j) {
        Pair pair{i, j, y_[i], y_[j], state_.alphas[i], state_.alphas[j], 0.0, 0.0, 0.0, 0.0, 0.0};
        const double C = settings_.C;
        double L, H;
        if (pair.y_i == pair.y_j) {
            L = std::max(0.0, pair.a_i + pair.a_j - C);
            H = std::min(pair.a_i + pair.a_j, C);
        } else {
            L = std::max(0.0, pair.a_j - pair.a_i);
            H = std::min(C + pair.a_j - pair.a_i, C);
        }
        if (std::fabs(L - H) < min_step_) {
            return false;
        }
        pair.K_ij = f_.kernel(i, j);
        pair.K_ii = diagonal_[i];
        pair.K_jj = diagonal_[j];
        // Without a Gram matrix a decision value may cost a dot product, and most fallback
        // partners fail the box test above.
        pair.E_i = error(i);
        pair.E_j = error(j);
        double a_j_new;
        if (!unclipped_alpha_j(pair, L, H, a_j_new)) {
            return false;
        }
        if (a_j_new <= L) {
            a_j_new = L;
        }
        if (a_j_new > H) {
            a_j_new = H;
        }
        if (std::fabs(a_j_new - pair.a_j) < min_step_) {
            // No progress leaves the pair as it was: storing the small step of alpha_j alone
            // would break sum(alpha * y) = 0, once for every partner tried.
            return false;
        }
        const double scale = std::max({pair.a_i, pair.a_j, a_j_new});
        a_j_new = snap_to_bounds(a_j_new, scale);
        const double a_i_new =
            snap_to_bounds(pair.a_i + pair.y_i * pair.y_j * (pair.a_j - a_j_new), scale);
        if (a_i_new == pair.a_i || a_j_new == pair.a_j) {
            // Lost to rounding or to the snap (alphas far larger than the step): no progress,
            // and counting it as one could repeat it forever.
            return false;
        }
        apply_step(pair, a_i_new, a_j_new);
        return true;
    }

    /// alpha_j after the step along the pair, before clipping to [L, H]; false when the pair
    /// cannot move.
    bool unclipped_alpha_j(const Pair& pair, double L, double H, double& a_j_new) const {
        const double eta = 2.0 * pair.K_ij - pair.K_ii - pair.K_jj;
        if (eta < 0.0) {
            a_j_new = pair.a_j + pair.y_j * (pair.E_j - pair.E_i) / eta;
            return true;
        }
        // No curvature along the pair (two rows with the same kernel column, say one point
        // under both labels): the objective is linear in alpha_j, with slope
        // y_j (E_i - E_j), and rises all the way to one end of the box. A slope within
        // tol (or zero, when tol is not positive) is rounding between rows that agree:
        // no move.
        const double slope = pair.y_j * (pair.E_i - pair.E_j);
        if (!(std::fabs(slope) > std::max(settings_.tol, 0.0))) {
            return false;
        }
        a_j_new = slope > 0.0 ? H : L;
        // C = inf: unbounded along the pair, no hard margin exists.
        return std::isfinite(a_j_new);
    }

    /// Stores the pair's new alphas and moves the bias, the decision values and the two
    /// cached errors with them.
    void apply_step(const Pair& pair, double a_i_new, double a_j_new) {
        const std::size_t i = pair.i, j = pair.j;
        const double y_i = pair.y_i, y_j = pair.y_j, a_i = pair.a_i, a_j = pair.a_j;
        const double C = settings_.C;
        state_.alphas[j] = a_j_new;
        state_.alphas[i] = a_i_new;

        const double bias = state_.bias;
        const double b1 =
            bias - pair.E_i - y_i * (a_i_new - a_i) * pair.K_ii - y_j * (a_j_new - a_j) * pair.K_ij;
        const double b2 =
            bias - pair.E_j - y_i * (a_i_new - a_i) * pair.K_ij - y_j * (a_j_new - a_j) * pair.K_jj;
        if (a_i_new > 0.0 && a_i_new < C) {
            state_.bias = b1;
        } else if (a_j_new > 0.0 && a_j_new < C) {
            state_.bias = b2;
        } else {
            state_.bias = (b1 + b2) * 0.5;
        }
        f_.add(i, y_i * (a_i_new - a_i), j, y_j * (a_j_new - a_j));
        scan_due_ = true;
        state_.errors[i] = error(i);
        state_.errors[j] = error(j);
    }

    /// Switches off rows that meet their margin condition with room to spare, then counts the
    /// pass: reset by any update in this sweep, otherwise one more, and every tenth pass
    /// switches all rows back on.
    void active_set_step(int changed, long long& passes) {
        if (scan_due_) {
            switch_off_settled_rows();
        }
        if (changed > 0) {
            passes = 0;
        } else {
            ++passes;
            if (passes % kReactivationPeriod == 0) {
                std::fill(state_.active.begin(), state_.active.end(), 1.0);
                activate_all();
            }
        }
    }

    /// The scan of the active-set step. It depends only on the alphas, the decision values
    /// and the active rows, so repeating it before any of them changes switches nothing off:
    /// it runs only when scan_due_ says one of them did.
    void switch_off_settled_rows() {
        scan_due_ = false;
        const double C = settings_.C;
        const double tol = settings_.tol;
        std::size_t kept = 0;
        for (std::size_t k : active_rows_) {
            const double a = state_.alphas[k];
            // Free rows never leave: only a bound alpha can be switched off.
            if (a <= 0.0 || a >= C) {
                const double m = y_[k] * decision(k);
                if ((a <= 0.0 && m >= 1.0 + tol) || (a >= C && m <= 1.0 - tol)) {
                    state_.active[k] = 0.0;
                    continue;
                }
            }
            active_rows_[kept++] = k;
        }
        active_rows_.resize(kept);
    }

    /// The smallest active row at or after `from`, or n_ when there is none.
    std::size_t first_active(std::size_t from) const {
        const auto it = std::lower_bound(active_rows_.begin(), active_rows_.end(), from);
        return it == active_rows_.end() ? n_ : *it;
    }

    void activate_all() {
        scan_due_ = true;
        active_rows_.resize(n_);
        for (std::size_t k = 0; k < n_; ++k) {
            active_rows_[k] = k;
        }
    }

    const std::vector<double>& y_;
    const SmoSettings& settings_;
    SmoState& state_;
    const std::size_t n_;
    DecisionValues f_;
    std::vector<double> diagonal_;  ///< K(k, k) for every row
    double min_step_ = kMinStep;    ///< in alphas: smaller boxes and steps do not move a pair
    std::size_t first_partner_ = 0;
    std::vector<std::size_t> free_rows_, bound_rows_;  ///< scratch partner lists
    /// Indices k with active[k] = 1.0, increasing, so scans skip switched-off rows for free.
    std::vector<std::size_t> active_rows_;
    /// Set when the alphas, the decision values or the active rows change; cleared by the
    /// active-set scan.
    bool scan_due_ = true;
};

}  // namespace

std::size_t train_smo(const TrainingKernel& kernel, const std::vector<double>& y,
                      const SmoSettings& settings, SmoState state) {
    if (kernel.size() != 0 && kernel.gram_column(0) == nullptr && needs_gram(kernel.kind())) {
        throw std::invalid_argument("train_smo: this kernel needs its Gram matrix");
    }
    return SmoRun(kernel, y, settings, state).run();
}

}  // namespace dorquin
