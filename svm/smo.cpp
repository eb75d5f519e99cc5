#include "svm/smo.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "core/feature_matrix.h"
#include "core/vector_ops.h"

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

constexpr double kMinBoundGap = 1e-5;     // |L - H| below this: the pair cannot move
constexpr double kMinAlphaChange = 1e-5;  // a smaller step of alpha_j is not an update
constexpr double kBoundSlack = 1e-12;     // relative to C: an alpha this close is on the bound
constexpr int kMinPassLimit = 100;
constexpr int kReactivationPeriod = 10;  // every tenth counted pass switches all rows back on
// Decision values are re-summed from the alphas this often: late sweeps touch a few rows
// each, so a re-sum every sweep would cost more than the sweeps themselves.
constexpr std::size_t kResyncPeriod = 256;

/// Decision values f(x_k) = sum_l alpha_l y_l K(l, k) + bias of the training rows, kept
/// current across pair updates instead of being summed from scratch at every look-up:
/// - with a Gram matrix, every f_k is stored and moved by two Gram columns per update;
/// - without one (linear kernel), w = sum_l alpha_l y_l x_l is kept and f_k = w . x_k + b is
///   computed on demand from a row-major copy of the rows, and remembered until w changes:
///   sweeps without an update ask for the same rows again and again.
/// Both are re-summed from the alphas every kResyncPeriod sweeps so that rounding does not
/// pile up.
class DecisionValues {
  public:
    explicit DecisionValues(const TrainingKernel& kernel)
        : kernel_(kernel), n_(kernel.size()), d_(kernel.n_features()) {
        if (!has_gram()) {
            rows_ = column_to_row_major(kernel.X(), n_, d_);
        }
    }

    bool has_gram() const { return kernel_.gram_column(0) != nullptr; }

    void reset() {
        values_.assign(has_gram() ? n_ : 0, 0.0);
        weights_.assign(has_gram() ? 0 : d_, 0.0);
        remembered_.assign(has_gram() ? 0 : n_, 0.0);
        remembered_version_.assign(has_gram() ? 0 : n_, 0);
        weights_changed();
    }

    /// f(x_k) without the bias.
    double operator()(std::size_t k) const {
        if (has_gram()) {
            return values_[k];
        }
        if (remembered_version_[k] == weights_version_) {
            return remembered_[k];
        }
        const double s = dot(weights_.data(), rows_.data() + k * d_, d_);
        remembered_[k] = s;
        remembered_version_[k] = weights_version_;
        return s;
    }

    /// K(i, j) from the cheapest source.
    double kernel(std::size_t i, std::size_t j) const {
        if (has_gram() || !is_linear(kernel_.kind())) {
            return kernel_.value(i, j);
        }
        return dot(rows_.data() + i * d_, rows_.data() + j * d_, d_);
    }

    /// Adds c_i * K(i, .) and then c_j * K(j, .): the effect of alpha_i * y_i growing by c_i
    /// and alpha_j * y_j by c_j. One pass over the kept values, rounded as two separate
    /// additions would be (i's term first), so it matches adding the columns one at a time.
    void add(std::size_t i, double c_i, std::size_t j, double c_j) {
        if (c_i == 0.0 || c_j == 0.0) {
            // A zero step adds nothing, not even a -0.0 to a +0.0.
            if (c_i != 0.0) {
                add_one(i, c_i);
            } else if (c_j != 0.0) {
                add_one(j, c_j);
            }
            return;
        }
        weights_changed();
        const std::size_t count = has_gram() ? n_ : d_;
        const double* a = has_gram() ? kernel_.gram_column(i) : rows_.data() + i * d_;
        const double* b = has_gram() ? kernel_.gram_column(j) : rows_.data() + j * d_;
        double* out = has_gram() ? values_.data() : weights_.data();
        for (std::size_t l = 0; l < count; ++l) {
            const double first = out[l] + c_i * a[l];
            out[l] = first + c_j * b[l];
        }
    }

    /// Recomputes everything from the alphas: f = G (alpha * y) or w = X^T (alpha * y).
    void resync(const std::vector<double>& alphas, const std::vector<double>& y) {
        if (n_ == 0) {
            return;
        }
        std::vector<double> coefficients(n_);
        for (std::size_t k = 0; k < n_; ++k) {
            coefficients[k] = alphas[k] * y[k];
        }
        weights_changed();
        const int n = to_lapack_int(n_, "n_samples");
        if (has_gram()) {
            cblas_dsymv(CblasColMajor, CblasLower, n, 1.0, kernel_.gram_column(0), n,
                        coefficients.data(), 1, 0.0, values_.data(), 1);
        } else if (d_ != 0) {
            const int d = to_lapack_int(d_, "n_features");
            cblas_dgemv(CblasColMajor, CblasTrans, n, d, 1.0, kernel_.X().data(), n,
                        coefficients.data(), 1, 0.0, weights_.data(), 1);
        }
    }

  private:
    void add_one(std::size_t k, double c) {
        weights_changed();
        const std::size_t count = has_gram() ? n_ : d_;
        const double* a = has_gram() ? kernel_.gram_column(k) : rows_.data() + k * d_;
        double* out = has_gram() ? values_.data() : weights_.data();
        for (std::size_t l = 0; l < count; ++l) {
            out[l] += c * a[l];
        }
    }

    /// Forgets every remembered w . x_k.
    void weights_changed() { ++weights_version_; }

    const TrainingKernel& kernel_;
    const std::size_t n_;
    const std::size_t d_;
    std::vector<double> values_;   ///< n values (Gram mode)
    std::vector<double> weights_;  ///< d values (linear mode)
    std::vector<double> rows_;     ///< n x d, row-major (linear mode)
    /// w . x_k as last computed, valid while remembered_version_[k] == weights_version_
    /// (linear mode); version 0 is never current.
    mutable std::vector<double> remembered_;
    mutable std::vector<std::uint64_t> remembered_version_;
    std::uint64_t weights_version_ = 0;
};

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
        long long passes = 0;
        std::size_t sweeps = 0;
        for (;;) {
            ++sweeps;
            int changed = 0;
            bool stepped = false;
            // Rows in increasing order, visiting only those active when their turn comes.
            for (std::size_t i = first_active(0); i < n_; i = first_active(i + 1)) {
                if (violates(i)) {
                    if (!update_with_best_partner(i) && !update_with_any_partner(i)) {
                        continue;
                    }
                    ++changed;
                }
                active_set_step(changed, passes);
                stepped = true;
            }
            if (sweeps % kResyncPeriod == 0) {
                f_.resync(state_.alphas, y_);
                scan_due_ = true;
            }
            if (!stepped) {
                // Nothing moved and no pass was counted, so the next sweep would be the same
                // again. With every row active that holds forever: stop. Otherwise the
                // repeats would only count passes up to the next reactivation; jump there.
                if (active_rows_.size() == n_) {
                    return sweeps;
                }
                passes = (passes / kReactivationPeriod + 1) * kReactivationPeriod;
                std::fill(state_.active.begin(), state_.active.end(), 1.0);
                activate_all();
            }
            if (passes >= limit) {
                return sweeps;
            }
        }
    }

  private:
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
    /// every sweep without ever moving.
    double snap_to_bounds(double alpha) const {
        const double slack = kBoundSlack * settings_.C;
        if (alpha < slack) {
            return alpha < -slack ? alpha : 0.0;
        }
        if (alpha > settings_.C - slack) {
            return alpha > settings_.C + slack ? alpha : settings_.C;
        }
        return alpha;
    }

    /// The two-variable step on (i, j). Returns false when the pair makes no progress.
    bool update_pair(std::size_t i, std::size_t j) {
        const double y_i = y_[i];
        const double y_j = y_[j];
        const double a_i = state_.alphas[i];
        const double a_j = state_.alphas[j];
        const double C = settings_.C;
        double L, H;
        if (y_i == y_j) {
            L = std::max(0.0, a_i + a_j - C);
            H = std::min(a_i + a_j, C);
        } else {
            L = std::max(0.0, a_j - a_i);
            H = std::min(C + a_j - a_i, C);
        }
        if (std::fabs(L - H) < kMinBoundGap) {
            return false;
        }
        const double K_ij = f_.kernel(i, j);
        const double K_ii = diagonal_[i];
        const double K_jj = diagonal_[j];
        const double eta = 2.0 * K_ij - K_ii - K_jj;
        if (eta >= 0.0) {
            return false;
        }
        // Only now: without a Gram matrix a decision value may cost a dot product, and most
        // fallback partners fail one of the two tests above.
        const double E_i = error(i);
        const double E_j = error(j);
        double a_j_new = a_j + y_j * (E_j - E_i) / eta;
        if (a_j_new <= L) {
            a_j_new = L;
        }
        if (a_j_new > H) {
            a_j_new = H;
        }
        if (std::fabs(a_j_new - a_j) < kMinAlphaChange) {
            // No progress leaves the pair as it was: storing the small step of alpha_j alone
            // would break sum(alpha * y) = 0, once for every partner tried.
            return false;
        }
        a_j_new = snap_to_bounds(a_j_new);
        state_.alphas[j] = a_j_new;
        const double a_i_new = snap_to_bounds(a_i + y_i * y_j * (a_j - a_j_new));
        state_.alphas[i] = a_i_new;

        const double bias = state_.bias;
        const double b1 = bias - E_i - y_i * (a_i_new - a_i) * K_ii - y_j * (a_j_new - a_j) * K_ij;
        const double b2 = bias - E_j - y_i * (a_i_new - a_i) * K_ij - y_j * (a_j_new - a_j) * K_jj;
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
        return true;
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
