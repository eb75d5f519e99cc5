#include "svm/engine/smo_solver.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "core/interrupt.h"
#include "svm/engine/kernel_cache.h"
#include "svm/engine/variable_loops.h"
#include "svm/engine/vector_kernels.h"
#include "svm/engine/working_set_selection.h"

namespace dorquin {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

class Solver {
  public:
    Solver(const RowKernel& kernel, const TwoClassDual& problem,
           const WorkingSetSettings& settings);

    TwoClassSolution run();

  private:
    /// Column i of Q, entries [0, length) valid.
    const float* column(std::size_t i, std::size_t length);
    void update_flags(std::size_t k) { flags_[k] = dual_membership(alpha_[k], upper_[k], y_[k]); }
    bool at_upper(std::size_t k) const { return alpha_[k] >= upper_[k]; }
    /// -y_k G_k: the quantity the selection maximises over I_up.
    double violation(std::size_t k) const { return y_[k] > 0 ? -G_[k] : G_[k]; }
    /// Picks the working set over the active variables; false when they are optimal.
    bool select(std::size_t& i, std::size_t& j);
    void update_pair(std::size_t i, std::size_t j);
    void shrink();
    bool can_shrink(std::size_t k, double gmax1, double gmax2) const;
    void reconstruct_gradient();
    /// Swaps everything the solver keeps per position except the cached columns, which the
    /// caller permutes in one batch.
    void swap_positions(std::size_t a, std::size_t b);
    double compute_rho() const;

    const RowKernel& kernel_;
    const WorkingSetSettings& settings_;
    std::size_t n_;
    std::size_t active_;
    bool unshrunk_ = false;
    KernelColumnCache cache_;
    // Per position; shrinking permutes positions so that the active variables come first.
    std::vector<std::size_t> order_;  // index of the variable in the problem
    std::vector<std::size_t> rows_;   // its data row
    std::vector<signed char> y_;
    std::vector<double> upper_;
    std::vector<double> alpha_;
    std::vector<double> G_;      // gradient of the objective, Q a - 1
    std::vector<double> G_bar_;  // sum over variables at their upper bound of upper_l Q_kl
    std::vector<double> QD_;     // Q_kk
    std::vector<std::uint8_t> flags_;
};

Solver::Solver(const RowKernel& kernel, const TwoClassDual& problem,
               const WorkingSetSettings& settings)
    : kernel_(kernel),
      settings_(settings),
      n_(problem.rows.size()),
      active_(n_),
      cache_(n_, settings.cache_bytes),
      order_(n_),
      rows_(problem.rows),
      y_(problem.y),
      upper_(problem.upper),
      alpha_(n_, 0.0),
      G_(n_, -1.0),
      G_bar_(n_, 0.0),
      QD_(n_),
      flags_(n_) {
    if (y_.size() != n_ || upper_.size() != n_) {
        throw std::invalid_argument("two-class dual: rows, y and upper differ in length (" +
                                    std::to_string(n_) + ", " + std::to_string(y_.size()) + ", " +
                                    std::to_string(upper_.size()) + ")");
    }
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    for (std::size_t k = 0; k < n_; ++k) {
        if (!(upper_[k] > 0.0) || (y_[k] != 1 && y_[k] != -1)) {
            throw std::invalid_argument("two-class dual: variable " + std::to_string(k) +
                                        " needs y = +1 or -1 and a positive bound");
        }
        QD_[k] = kernel.diagonal(rows_[k]);
        update_flags(k);
    }
}

const float* Solver::column(std::size_t i, std::size_t length) {
    const KernelColumnCache::Column cached = cache_.column(i, length);
    if (cached.filled < length) {
        const double y_i = y_[i];
        const std::size_t start = cached.filled;
        kernel_.for_blocks(rows_[i], rows_.data() + start, length - start,
                           [&](std::size_t first, const double* values, std::size_t count) {
                               float* out = cached.data + start + first;
                               const signed char* y = y_.data() + start + first;
                               for (std::size_t k = 0; k < count; ++k) {
                                   out[k] = static_cast<float>(y_i * y[k] * values[k]);
                               }
                           });
    }
    return cached.data;
}

bool Solver::select(std::size_t& i, std::size_t& j) {
    const WorkingSet set =
        select_working_set({active_, y_.data(), G_.data(), QD_.data(), flags_.data()},
                           [&](std::size_t k) { return column(k, active_); });
    if (set.j == WorkingSet::kNoVariable || set.gap < settings_.tol) {
        return false;
    }
    i = set.i;
    j = set.j;
    return true;
}

/// Clips a pair whose sum a_first + a_second stays fixed to the box of the first: a_first
/// <= C_first when the sum exceeds C_first, else a_second >= 0.
void clip_fixed_sum(double sum, double C_first, double& a_first, double& a_second) {
    if (sum > C_first) {
        if (a_first > C_first) {
            a_first = C_first;
            a_second = sum - C_first;
        }
    } else if (a_second < 0.0) {
        a_second = 0.0;
        a_first = sum;
    }
}

/// The analytic step of a pair of opposite labels (a_i - a_j fixed), clipped to the box; the
/// variable that hits a bound is set to it exactly, so its status is exact.
void step_opposite_labels(double QD_i, double QD_j, double Q_ij, double G_i, double G_j, double C_i,
                          double C_j, double& a_i, double& a_j) {
    double quad = QD_i + QD_j + 2.0 * Q_ij;
    if (quad <= 0.0) {
        quad = kMinQuadraticCoefficient;
    }
    const double delta = (-G_i - G_j) / quad;
    const double diff = a_i - a_j;
    a_i += delta;
    a_j += delta;
    if (diff > 0.0) {
        if (a_j < 0.0) {
            a_j = 0.0;
            a_i = diff;
        }
    } else if (a_i < 0.0) {
        a_i = 0.0;
        a_j = -diff;
    }
    if (diff > C_i - C_j) {
        if (a_i > C_i) {
            a_i = C_i;
            a_j = C_i - diff;
        }
    } else if (a_j > C_j) {
        a_j = C_j;
        a_i = C_j + diff;
    }
}

/// The same for a pair of equal labels (a_i + a_j fixed).
void step_equal_labels(double QD_i, double QD_j, double Q_ij, double G_i, double G_j, double C_i,
                       double C_j, double& a_i, double& a_j) {
    double quad = QD_i + QD_j - 2.0 * Q_ij;
    if (quad <= 0.0) {
        quad = kMinQuadraticCoefficient;
    }
    const double delta = (G_i - G_j) / quad;
    const double sum = a_i + a_j;
    a_i -= delta;
    a_j += delta;
    clip_fixed_sum(sum, C_i, a_i, a_j);
    clip_fixed_sum(sum, C_j, a_j, a_i);
}

void Solver::update_pair(std::size_t i, std::size_t j) {
    const float* Q_i = column(i, active_);
    const float* Q_j = column(j, active_);
    const double C_i = upper_[i], C_j = upper_[j];
    const double old_i = alpha_[i], old_j = alpha_[j];
    double a_i = old_i, a_j = old_j;
    // Move along the line the equality constraint leaves, then clip to the box.
    if (y_[i] != y_[j]) {
        step_opposite_labels(QD_[i], QD_[j], Q_i[j], G_[i], G_[j], C_i, C_j, a_i, a_j);
    } else {
        step_equal_labels(QD_[i], QD_[j], Q_i[j], G_[i], G_[j], C_i, C_j, a_i, a_j);
    }
    alpha_[i] = a_i;
    alpha_[j] = a_j;

    const double d_i = a_i - old_i, d_j = a_j - old_j;
    for_variables(active_, [&](std::size_t begin, std::size_t end) {
        gradient_update(G_.data(), Q_i, Q_j, d_i, d_j, begin, end);
    });

    // G_bar covers every variable, shrunk ones included, so it needs whole columns.
    const bool was_upper_i = (flags_[i] & (y_[i] > 0 ? kInUp : kInLow)) == 0;
    const bool was_upper_j = (flags_[j] & (y_[j] > 0 ? kInUp : kInLow)) == 0;
    update_flags(i);
    update_flags(j);
    for (const auto& [k, was_upper, C] :
         {std::tuple{i, was_upper_i, C_i}, std::tuple{j, was_upper_j, C_j}}) {
        if (was_upper == at_upper(k)) {
            continue;
        }
        const float* Q_k = column(k, n_);
        const double scale = was_upper ? -C : C;
        for_variables(n_, [&](std::size_t begin, std::size_t end) {
            for (std::size_t m = begin; m < end; ++m) {
                G_bar_[m] += scale * Q_k[m];
            }
        });
    }
}

bool Solver::can_shrink(std::size_t k, double gmax1, double gmax2) const {
    // A bounded variable in I_up only can be the first of a pair only if its violation
    // exceeds -gmax2, and one in I_low only can be the second only if it is below gmax1.
    switch (flags_[k]) {
        case kInUp:
            return -violation(k) > gmax2;
        case kInLow:
            return violation(k) > gmax1;
        default:
            return false;
    }
}

void Solver::shrink() {
    struct Maxima {
        double up, low;
    };
    const Maxima m = reduce_variables(
        active_, Maxima{-kInf, -kInf},
        [&](std::size_t begin, std::size_t end, Maxima acc) {
            for (std::size_t k = begin; k < end; ++k) {
                const double v = violation(k);
                if (flags_[k] & kInUp) {
                    acc.up = std::max(acc.up, v);
                }
                if (flags_[k] & kInLow) {
                    acc.low = std::max(acc.low, -v);
                }
            }
            return acc;
        },
        [](const Maxima& a, const Maxima& b) {
            return Maxima{std::max(a.up, b.up), std::max(a.low, b.low)};
        });
    // Close to the end, bring everything back once so that rows shrunk too early get
    // another chance before the final check.
    if (!unshrunk_ && m.up + m.low <= settings_.tol * 10.0) {
        unshrunk_ = true;
        reconstruct_gradient();
        active_ = n_;
    }
    // Shrunk variables go to the end, each swapped with the last active one that stays.
    std::vector<std::pair<std::size_t, std::size_t>> swaps;
    for (std::size_t k = 0; k < active_; ++k) {
        if (!can_shrink(k, m.up, m.low)) {
            continue;
        }
        --active_;
        while (active_ > k) {
            if (!can_shrink(active_, m.up, m.low)) {
                swap_positions(k, active_);
                swaps.emplace_back(k, active_);
                break;
            }
            --active_;
        }
    }
    cache_.swap_indices(swaps);
}

void Solver::reconstruct_gradient() {
    if (active_ == n_) {
        return;
    }
    for (std::size_t k = active_; k < n_; ++k) {
        G_[k] = G_bar_[k] - 1.0;
    }
    std::vector<std::size_t> free;
    for (std::size_t k = 0; k < active_; ++k) {
        if (flags_[k] == (kInUp | kInLow)) {
            free.push_back(k);
        }
    }
    // Either the columns of the shrunk variables over the active part, or those of the free
    // variables over the shrunk part: whichever computes fewer kernel values.
    const std::size_t shrunk = n_ - active_;
    if (free.size() * n_ > 2 * active_ * shrunk) {
        for (std::size_t k = active_; k < n_; ++k) {
            const float* Q_k = column(k, active_);
            double sum = 0.0;
            for (const std::size_t f : free) {
                sum += alpha_[f] * Q_k[f];
            }
            G_[k] += sum;
        }
    } else {
        for (const std::size_t f : free) {
            const float* Q_f = column(f, n_);
            const double a_f = alpha_[f];
            for_variables(shrunk, [&](std::size_t begin, std::size_t end) {
                for (std::size_t k = active_ + begin; k < active_ + end; ++k) {
                    G_[k] += a_f * Q_f[k];
                }
            });
        }
    }
}

void Solver::swap_positions(std::size_t a, std::size_t b) {
    std::swap(order_[a], order_[b]);
    std::swap(rows_[a], rows_[b]);
    std::swap(y_[a], y_[b]);
    std::swap(upper_[a], upper_[b]);
    std::swap(alpha_[a], alpha_[b]);
    std::swap(G_[a], G_[b]);
    std::swap(G_bar_[a], G_bar_[b]);
    std::swap(QD_[a], QD_[b]);
    std::swap(flags_[a], flags_[b]);
}

double Solver::compute_rho() const {
    // At the optimum y_k G_k = rho for free variables and brackets it for bounded ones.
    double ub = kInf, lb = -kInf, sum_free = 0.0;
    std::size_t n_free = 0;
    for (std::size_t k = 0; k < active_; ++k) {
        const double yG = y_[k] * G_[k];
        switch (flags_[k]) {
            case kInUp:
                ub = std::min(ub, yG);
                break;
            case kInLow:
                lb = std::max(lb, yG);
                break;
            default:
                ++n_free;
                sum_free += yG;
        }
    }
    return n_free > 0 ? sum_free / static_cast<double>(n_free) : (ub + lb) / 2.0;
}

TwoClassSolution Solver::run() {
    TwoClassSolution solution;
    std::int64_t iter = 0;
    std::size_t counter = std::min<std::size_t>(n_, 1000) + 1;
    while (n_ > 0) {
        check_interrupt();
        if (settings_.max_iter != -1 && iter >= settings_.max_iter) {
            solution.reached_max_iter = true;
            break;
        }
        if (--counter == 0) {
            counter = std::min<std::size_t>(n_, 1000);
            if (settings_.shrinking) {
                shrink();
            }
        }
        std::size_t i = 0, j = 0;
        if (!select(i, j)) {
            // Optimal on the active variables: check all of them.
            reconstruct_gradient();
            active_ = n_;
            if (!select(i, j)) {
                break;
            }
            counter = 1;  // shrink again at the next step
        }
        ++iter;
        update_pair(i, j);
    }
    reconstruct_gradient();
    active_ = n_;

    solution.n_iter = iter;
    solution.rho = compute_rho();
    solution.coef.assign(n_, 0.0);
    double objective = 0.0;
    for (std::size_t k = 0; k < n_; ++k) {
        objective += alpha_[k] * (G_[k] - 1.0);
        solution.coef[order_[k]] = y_[k] * alpha_[k];
    }
    solution.objective = objective / 2.0;
    return solution;
}

}  // namespace

TwoClassSolution solve_two_class_dual(const RowKernel& kernel, const TwoClassDual& problem,
                                      const WorkingSetSettings& settings) {
    if (!(settings.tol > 0.0)) {
        throw std::invalid_argument("tol = " + std::to_string(settings.tol) + " must be > 0");
    }
    Solver solver(kernel, problem, settings);
    return solver.run();
}

}  // namespace dorquin
