#include "svm/smo.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/feature_matrix.h"

namespace dorquin::svm {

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
    const double dot = cblas_ddot(to_lapack_int(n_features_, "n_features"), X_.data() + i,
                                  to_lapack_int(n_samples_, "n_samples"), X_.data() + j,
                                  static_cast<int>(n_samples_));
    const double sq_i = sq_norms_.empty() ? 0.0 : sq_norms_[i];
    const double sq_j = sq_norms_.empty() ? 0.0 : sq_norms_[j];
    return kernel_from_dot(params_, dot, sq_i, sq_j);
}

const double* TrainingKernel::column(std::size_t i, std::vector<double>& out) const {
    if (!gram_.empty()) {
        return gram_.data() + i * n_samples_;
    }
    out.resize(n_samples_);
    if (params_.kind == KernelKind::Unsupported) {
        throw std::invalid_argument("Unsupported kernel type");
    }
    std::vector<double> row(n_features_);
    for (std::size_t f = 0; f < n_features_; ++f) {
        row[f] = X_[i + f * n_samples_];
    }
    const int n = to_lapack_int(n_samples_, "n_samples");
    const int d = to_lapack_int(n_features_, "n_features");
    if (d == 0) {
        std::fill(out.begin(), out.end(), 0.0);
    } else {
        cblas_dgemv(CblasColMajor, CblasNoTrans, n, d, 1.0, X_.data(), n, row.data(), 1, 0.0,
                    out.data(), 1);
    }
    if (params_.kind != KernelKind::Linear) {
        const double sq_i = sq_norms_.empty() ? 0.0 : sq_norms_[i];
        for (std::size_t k = 0; k < n_samples_; ++k) {
            const double sq_k = sq_norms_.empty() ? 0.0 : sq_norms_[k];
            out[k] = kernel_from_dot(params_, out[k], sq_i, sq_k);
        }
    }
    return out.data();
}

namespace {

constexpr double kMinBoundGap = 1e-5;     // |L - H| below this: the pair cannot move
constexpr double kMinAlphaChange = 1e-5;  // a smaller step of alpha_j is not an update
constexpr int kMinPassLimit = 100;
constexpr int kReactivationPeriod = 10;  // every tenth counted pass switches all rows back on

/// One training run: the sweep, the pair update and the active-set step.
class SmoRun {
  public:
    SmoRun(const TrainingKernel& kernel, const std::vector<double>& y, const SmoSettings& settings,
           SmoState& state)
        : kernel_(kernel), y_(y), settings_(settings), state_(state), n_(kernel.size()) {}

    void run(const SweepCallback& end_of_sweep) {
        reset();
        const int limit = std::max(settings_.max_passes, kMinPassLimit);
        int passes = 0;
        bool stepped = false;
        do {
            int changed = 0;
            stepped = false;
            for (std::size_t i = 0; i < n_; ++i) {
                if (state_.active[i] == 0.0) {
                    continue;
                }
                if (violates(i)) {
                    if (!update_with_best_partner(i) && !update_with_any_partner(i)) {
                        continue;
                    }
                    ++changed;
                }
                active_set_step(changed, passes);
                stepped = true;
            }
            if (end_of_sweep) {
                end_of_sweep(state_);
            }
            // A sweep without any active-set step changed nothing and would repeat forever.
        } while (passes < limit && stepped);
    }

  private:
    void reset() {
        state_.alphas.assign(n_, 0.0);
        state_.bias = 0.0;
        state_.errors.resize(n_);
        for (std::size_t k = 0; k < n_; ++k) {
            state_.errors[k] = -y_[k];
        }
        state_.active.assign(n_, 1.0);
        state_.decision.assign(n_, 0.0);
        // The diagonal is the first kernel evaluation: an unknown kernel fails here, with the
        // alphas still zero.
        diagonal_.resize(n_);
        for (std::size_t k = 0; k < n_; ++k) {
            diagonal_[k] = kernel_.value(k, k);
        }
    }

    double error(std::size_t k) const { return state_.decision[k] - y_[k]; }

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
        for (std::size_t k = 0; k < n_; ++k) {
            if (k == i || state_.active[k] == 0.0) {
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
        for (std::size_t offset = 1; offset < n_; ++offset) {
            const std::size_t k = (i + offset) % n_;
            if (k == first_partner_ || state_.active[k] == 0.0) {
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

    /// The two-variable step on (i, j). Returns false when the pair makes no progress.
    bool update_pair(std::size_t i, std::size_t j) {
        const double E_i = error(i);
        const double E_j = error(j);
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
        const double K_ij = kernel_.value(i, j);
        const double K_ii = diagonal_[i];
        const double K_jj = diagonal_[j];
        const double eta = 2.0 * K_ij - K_ii - K_jj;
        if (eta >= 0.0) {
            return false;
        }
        double a_j_new = a_j + y_j * (E_j - E_i) / eta;
        if (a_j_new <= L) {
            a_j_new = L;
        }
        if (a_j_new > H) {
            a_j_new = H;
        }
        state_.alphas[j] = a_j_new;
        if (std::fabs(a_j_new - a_j) < kMinAlphaChange) {
            // The small step stays stored; keep the decision values in line with it.
            if (a_j_new != a_j) {
                shift_decisions(i, 0.0, j, y_j * (a_j_new - a_j), 0.0);
            }
            return false;
        }
        const double a_i_new = a_i + y_i * y_j * (a_j - a_j_new);
        state_.alphas[i] = a_i_new;

        const double bias = state_.bias;
        const double b1 = bias - E_i - y_i * (a_i_new - a_i) * K_ii - y_j * (a_j_new - a_j) * K_ij;
        const double b2 = bias - E_j - y_i * (a_i_new - a_i) * K_ij - y_j * (a_j_new - a_j) * K_jj;
        double new_bias;
        if (a_i_new > 0.0 && a_i_new < C) {
            new_bias = b1;
        } else if (a_j_new > 0.0 && a_j_new < C) {
            new_bias = b2;
        } else {
            new_bias = (b1 + b2) * 0.5;
        }
        state_.bias = new_bias;
        shift_decisions(i, y_i * (a_i_new - a_i), j, y_j * (a_j_new - a_j), new_bias - bias);
        state_.errors[i] = error(i);
        state_.errors[j] = error(j);
        return true;
    }

    /// decision += w_i K(i, .) + w_j K(j, .) + d_bias: two kernel columns instead of
    /// recomputing every decision value from scratch.
    void shift_decisions(std::size_t i, double w_i, std::size_t j, double w_j, double d_bias) {
        double* decision = state_.decision.data();
        if (w_i != 0.0) {
            const double* column = kernel_.column(i, column_);
            for (std::size_t k = 0; k < n_; ++k) {
                decision[k] += w_i * column[k];
            }
        }
        const double* column = kernel_.column(j, column_);
        for (std::size_t k = 0; k < n_; ++k) {
            decision[k] += w_j * column[k] + d_bias;
        }
    }

    /// Switches off rows that meet their margin condition with room to spare, then counts the
    /// pass: reset by any update in this sweep, otherwise one more, and every tenth pass
    /// switches all rows back on.
    void active_set_step(int changed, int& passes) {
        const double C = settings_.C;
        const double tol = settings_.tol;
        for (std::size_t k = 0; k < n_; ++k) {
            if (state_.active[k] == 0.0) {
                continue;
            }
            const double m = y_[k] * state_.decision[k];
            const double a = state_.alphas[k];
            if ((a <= 0.0 && m >= 1.0 + tol) || (a >= C && m <= 1.0 - tol)) {
                state_.active[k] = 0.0;
            }
        }
        if (changed > 0) {
            passes = 0;
        } else {
            ++passes;
            if (passes % kReactivationPeriod == 0) {
                std::fill(state_.active.begin(), state_.active.end(), 1.0);
            }
        }
    }

    const TrainingKernel& kernel_;
    const std::vector<double>& y_;
    const SmoSettings& settings_;
    SmoState& state_;
    const std::size_t n_;
    std::vector<double> diagonal_;  ///< K(k, k) for every row
    std::vector<double> column_;    ///< scratch kernel column
    std::size_t first_partner_ = 0;
    std::vector<std::size_t> free_rows_, bound_rows_;  ///< scratch partner lists
};

}  // namespace

void train_smo(const TrainingKernel& kernel, const std::vector<double>& y,
               const SmoSettings& settings, SmoState state, const SweepCallback& end_of_sweep) {
    SmoRun(kernel, y, settings, state).run(end_of_sweep);
}

}  // namespace dorquin::svm
