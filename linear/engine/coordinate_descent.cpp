#include "linear/engine/coordinate_descent.h"

#include <cblas.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/feature_matrix.h"
#include "core/interrupt.h"
#include "linear/engine/direct_solvers.h"

namespace dorquin {

namespace {

/// Coordinates kept through the Gram matrix: Q = X'^T X' (column j at Q + j * ld, Q symmetric),
/// q = X'^T y', ||y'||^2, and Qb = Q b updated with every coordinate change.
class GramCoordinates {
  public:
    GramCoordinates(const double* Q, std::size_t ld, std::vector<double> q, double y_norm2,
                    const double* coef)
        : Q_(Q), ld_(ld), q_(std::move(q)), y_norm2_(y_norm2), Qb_(q_.size(), 0.0) {
        const std::size_t p = q_.size();
        for (std::size_t j = 0; j < p; ++j) {
            if (coef[j] != 0.0) {
                add(j, coef[j]);
            }
        }
    }

    // A Gram matrix that is singular in exact arithmetic can give a gap slightly below zero.
    static constexpr bool kGapMayBeNegative = true;

    double y_norm2() const { return y_norm2_; }
    double norm2(std::size_t j) const { return Q_[j * ld_ + j]; }
    /// X'_j . r for the current coefficients.
    double correlation(std::size_t j) const { return q_[j] - Qb_[j]; }
    /// b_j += delta.
    void add(std::size_t j, double delta) {
        const double* column = Q_ + j * ld_;
        const std::size_t p = q_.size();
        for (std::size_t i = 0; i < p; ++i) {
            Qb_[i] += delta * column[i];
        }
    }
    DualityGap gap(const double* coef, const ElasticNetPenalty& penalty, double* correlation) {
        const std::size_t p = q_.size();
        double q_dot_b = 0.0, bQb = 0.0;
        for (std::size_t j = 0; j < p; ++j) {
            q_dot_b += coef[j] * q_[j];
            bQb += coef[j] * Qb_[j];
            correlation[j] = q_[j] - Qb_[j];
        }
        return elastic_net_gap(coef, p, penalty, y_norm2_ + bQb - 2.0 * q_dot_b, y_norm2_ - q_dot_b,
                               correlation);
    }

  private:
    const double* Q_;
    std::size_t ld_;
    std::vector<double> q_;
    double y_norm2_;
    std::vector<double> Qb_;
};

/// Coordinates kept through the residual r = y' - X' b, X read in place: column j of X' is
/// sqrt(w) * (X_j - x_mean_j), formed on the fly, so a sweep reads X once.
class ResidualCoordinates {
  public:
    ResidualCoordinates(const LeastSquaresProblem& problem, const Centring& centring,
                        const std::vector<double>& norms, std::size_t target, const double* coef)
        : problem_(problem), centring_(centring), norms_(norms) {
        const std::size_t n = problem.n_samples();
        y_.resize(n);
        fill_target_column(problem, centring, target, y_.data());
        residual_ = y_;
        for (std::size_t j = 0; j < norms.size(); ++j) {
            if (coef[j] != 0.0) {
                add(j, coef[j]);
            }
        }
    }

    static constexpr bool kGapMayBeNegative = false;

    double y_norm2() const { return dot_self(y_); }
    double norm2(std::size_t j) const { return norms_[j]; }
    double correlation(std::size_t j) const {
        double sum = 0.0;
        for_column(j, [&](std::size_t i, double x) { sum += x * residual_[i]; });
        return sum;
    }
    void add(std::size_t j, double delta) {
        for_column(j, [&](std::size_t i, double x) { residual_[i] -= delta * x; });
    }
    DualityGap gap(const double* coef, const ElasticNetPenalty& penalty, double* correlation) {
        const std::size_t n = residual_.size();
        double residual_dot_y = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            residual_dot_y += residual_[i] * y_[i];
        }
        centred_transpose_times(problem_, centring_, residual_.data(), 1, CentredProduct::InPlace,
                                correlation);
        return elastic_net_gap(coef, norms_.size(), penalty, dot_self(residual_), residual_dot_y,
                               correlation);
    }

    /// Squared norms of the columns of X', one strided pass per column.
    static std::vector<double> column_norms(const LeastSquaresProblem& problem,
                                            const Centring& centring) {
        std::vector<double> norms(problem.n_features(), 0.0);
        for (std::size_t j = 0; j < norms.size(); ++j) {
            visit_column(problem, centring, j, [&](std::size_t, double x) { norms[j] += x * x; });
        }
        return norms;
    }

  private:
    static double dot_self(const std::vector<double>& v) {
        double sum = 0.0;
        for (double value : v) {
            sum += value * value;
        }
        return sum;
    }

    /// Calls body(i, X'(i, j)) for every sample; separate loops for unit stride and for
    /// weights, so the common cases vectorise.
    template <class Body>
    static void visit_column(const LeastSquaresProblem& problem, const Centring& centring,
                             std::size_t j, const Body& body) {
        const MatrixView& X = problem.X;
        const std::size_t n = X.n_rows, stride = X.row_stride();
        const double* column = X.data + j * X.col_stride();
        const double mean = centring.x_mean[j];
        const double* scale = centring.sqrt_weight.empty() ? nullptr : centring.sqrt_weight.data();
        if (scale == nullptr && stride == 1) {
            for (std::size_t i = 0; i < n; ++i) {
                body(i, column[i] - mean);
            }
        } else if (scale == nullptr) {
            for (std::size_t i = 0; i < n; ++i) {
                body(i, column[i * stride] - mean);
            }
        } else if (stride == 1) {
            for (std::size_t i = 0; i < n; ++i) {
                body(i, (column[i] - mean) * scale[i]);
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                body(i, (column[i * stride] - mean) * scale[i]);
            }
        }
    }

    template <class Body>
    void for_column(std::size_t j, const Body& body) const {
        visit_column(problem_, centring_, j, body);
    }

    const LeastSquaresProblem& problem_;
    const Centring& centring_;
    const std::vector<double>& norms_;
    std::vector<double> y_;
    std::vector<double> residual_;
};

/// The coordinates that may still be nonzero at the optimum: all at first, fewer after each
/// screening.
struct ActiveSet {
    std::vector<std::size_t> active;
    std::vector<char> excluded;
};

/// Gap-safe screening (Ndiaye et al. 2017, eq. 11), as scikit-learn applies it: coordinate j
/// is zero at the optimum when (1 - |X'_j . theta|) / sqrt(Q_jj + l2) > sqrt(2 gap) / l1 for
/// the dual point theta = (X'^T r - l2 b) / max(l1, dual norm). Excluded coordinates are set
/// to zero and never return.
template <class Coordinates>
void screen(Coordinates& coordinates, double* coef, std::size_t p, const ElasticNetPenalty& penalty,
            const DualityGap& gap, const std::vector<double>& correlation, ActiveSet& set) {
    const double radius = std::sqrt(2.0 * std::abs(gap.gap)) / penalty.l1;
    const double dual_scale = std::max(penalty.l1, gap.dual_norm);
    set.active.clear();
    for (std::size_t j = 0; j < p; ++j) {
        if (set.excluded[j]) {
            continue;
        }
        const double norm2 = coordinates.norm2(j);
        if (norm2 == 0.0) {
            coef[j] = 0.0;
            set.excluded[j] = 1;
            continue;
        }
        const double distance =
            (1.0 - std::abs(correlation[j] / dual_scale)) / std::sqrt(norm2 + penalty.l2);
        if (distance <= radius) {
            set.active.push_back(j);
        } else {
            if (coef[j] != 0.0) {
                coordinates.add(j, -coef[j]);
                coef[j] = 0.0;
            }
            set.excluded[j] = 1;
        }
    }
}

struct TargetOutcome {
    double gap = 0.0;
    double tolerance = 0.0;
    int n_iter = 0;
};

/// The minimiser along coordinate j of the penalised objective: soft thresholding of `target`
/// (the correlation with the coordinate's own term added back), divided by norm2 + l2.
inline double coordinate_minimum(double target, double norm2, const ElasticNetPenalty& penalty) {
    if (penalty.positive && target < 0.0) {
        return 0.0;
    }
    const double shrunk = std::max(std::abs(target) - penalty.l1, 0.0);
    return (target > 0.0 ? shrunk : target < 0.0 ? -shrunk : 0.0) / (norm2 + penalty.l2);
}

/// One pass over the active set (in order, or drawn at random from `engine`); returns the
/// largest |coefficient| and the largest change.
template <class Coordinates>
std::pair<double, double> sweep(Coordinates& coordinates, double* coef,
                                const ElasticNetPenalty& penalty, bool random, const ActiveSet& set,
                                std::mt19937_64& engine) {
    double coef_max = 0.0, change_max = 0.0;
    const std::size_t n_active = set.active.size();
    for (std::size_t f = 0; f < n_active; ++f) {
        // Each coordinate costs a pass over a column: a wide sweep is long by itself.
        if ((f & 63) == 63) {
            check_interrupt();
        }
        const std::size_t j = set.active[random ? engine() % n_active : f];
        const double norm2 = coordinates.norm2(j);
        if (norm2 == 0.0) {
            continue;
        }
        const double previous = coef[j];
        const double updated =
            coordinate_minimum(coordinates.correlation(j) + previous * norm2, norm2, penalty);
        if (updated != previous) {
            coordinates.add(j, updated - previous);
            coef[j] = updated;
        }
        change_max = std::max(change_max, std::abs(updated - previous));
        coef_max = std::max(coef_max, std::abs(updated));
    }
    return {coef_max, change_max};
}

/// Every coordinate active, none excluded.
ActiveSet full_active_set(std::size_t p) {
    ActiveSet set;
    set.excluded.assign(p, 0);
    set.active.resize(p);
    for (std::size_t j = 0; j < p; ++j) {
        set.active[j] = j;
    }
    return set;
}

/// Coordinate descent on one target, coef (p values) updated in place.
template <class Coordinates>
TargetOutcome descend(Coordinates& coordinates, double* coef, std::size_t p,
                      const ElasticNetPenalty& penalty, const CoordinateDescentSettings& settings,
                      std::uint64_t seed) {
    TargetOutcome outcome;
    outcome.tolerance = settings.tol * coordinates.y_norm2();
    const bool screening = settings.screening && penalty.l1 > 0.0;
    std::vector<double> correlation(p);
    DualityGap gap = coordinates.gap(coef, penalty, correlation.data());
    outcome.gap = gap.gap;
    if (gap.gap <= outcome.tolerance && (!Coordinates::kGapMayBeNegative || gap.gap >= 0.0)) {
        return outcome;
    }
    ActiveSet set = full_active_set(p);
    if (screening) {
        screen(coordinates, coef, p, penalty, gap, correlation, set);
    }
    std::mt19937_64 engine(seed);
    for (int iteration = 0; iteration < settings.max_iter; ++iteration) {
        check_interrupt();
        const auto [coef_max, change_max] =
            sweep(coordinates, coef, penalty, settings.random, set, engine);
        outcome.n_iter = iteration + 1;
        if (coef_max == 0.0 || change_max / coef_max <= settings.tol ||
            iteration == settings.max_iter - 1) {
            gap = coordinates.gap(coef, penalty, correlation.data());
            outcome.gap = gap.gap;
            if (gap.gap <= outcome.tolerance) {
                break;
            }
            if (screening) {
                screen(coordinates, coef, p, penalty, gap, correlation, set);
            }
        }
    }
    return outcome;
}

void check_settings(const LeastSquaresProblem& problem, const ElasticNetPenalty& penalty,
                    const CoordinateDescentSettings& settings) {
    if (!(penalty.l1 >= 0.0) || !(penalty.l2 >= 0.0) || !std::isfinite(penalty.l1) ||
        !std::isfinite(penalty.l2)) {
        throw std::invalid_argument(
            "the penalties must be finite and >= 0; got l1 = " + std::to_string(penalty.l1) +
            ", l2 = " + std::to_string(penalty.l2));
    }
    if (settings.max_iter < 1) {
        throw std::invalid_argument("max_iter = " + std::to_string(settings.max_iter) +
                                    " must be >= 1");
    }
    if (!(settings.tol >= 0.0)) {
        throw std::invalid_argument("tol = " + std::to_string(settings.tol) + " must be >= 0");
    }
    to_lapack_int(problem.n_samples(), "n_samples");
}

/// The m x m augmented Gram matrix of centred_gram() with its upper triangle filled in, so that
/// column j (its first p entries) is row j of Q = X'^T X'.
void symmetrise(std::vector<double>& gram, std::size_t m) {
    for (std::size_t j = 0; j < m; ++j) {
        for (std::size_t i = j + 1; i < m; ++i) {
            gram[j + i * m] = gram[i + j * m];
        }
    }
}

/// Runs body(t) for every target, in parallel across targets.
template <class Body>
void for_each_target(std::size_t k, const Body& body) {
    tbb::parallel_for(std::size_t{0}, k, [&](std::size_t t) { body(t); });
}

}  // namespace

namespace {

/// Runs descend() on every target of `fit` (in parallel across targets) through the
/// coordinates that make_coordinates(t, coef) gives, recording each outcome.
template <class Make>
void descend_targets(ElasticNetFit& fit, std::size_t p, const ElasticNetPenalty& penalty,
                     const CoordinateDescentSettings& settings, const Make& make_coordinates) {
    for_each_target(fit.dual_gap.size(), [&](std::size_t t) {
        double* coef = fit.coef.data() + t * p;
        auto coordinates = make_coordinates(t, coef);
        const TargetOutcome outcome =
            descend(coordinates, coef, p, penalty, settings, settings.seed + t);
        fit.dual_gap[t] = outcome.gap;
        fit.gap_tolerance[t] = outcome.tolerance;
        fit.n_iter[t] = outcome.n_iter;
    });
}

/// The Gram update on the augmented Gram matrix formed here.
Centring descend_on_formed_gram(const LeastSquaresProblem& problem,
                                const ElasticNetPenalty& penalty,
                                const CoordinateDescentSettings& settings, ElasticNetFit& fit) {
    const std::size_t p = problem.n_features(), k = problem.n_targets();
    CentredGram augmented = centred_gram(problem);
    const std::size_t m = p + k;
    symmetrise(augmented.gram, m);
    const std::vector<double>& G = augmented.gram;
    descend_targets(fit, p, penalty, settings, [&](std::size_t t, const double* coef) {
        std::vector<double> q(p);
        for (std::size_t j = 0; j < p; ++j) {
            q[j] = G[(p + t) + j * m];
        }
        return GramCoordinates(G.data(), m, std::move(q), G[(p + t) * (m + 1)], coef);
    });
    return std::move(augmented.centring);
}

/// The Gram update on the caller's p x p Gram matrix of the centred, weighted X.
Centring descend_on_given_gram(const LeastSquaresProblem& problem, const ElasticNetPenalty& penalty,
                               const CoordinateDescentSettings& settings, const double* gram,
                               ElasticNetFit& fit) {
    const std::size_t n = problem.n_samples(), p = problem.n_features();
    Centring centring = centre(problem);
    descend_targets(fit, p, penalty, settings, [&](std::size_t t, const double* coef) {
        std::vector<double> y(n), q(p);
        fill_target_column(problem, centring, t, y.data());
        double y_norm2 = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            y_norm2 += y[i] * y[i];
        }
        centred_transpose_times(problem, centring, y.data(), 1, CentredProduct::InPlace, q.data());
        return GramCoordinates(gram, p, std::move(q), y_norm2, coef);
    });
    return centring;
}

/// The residual update, X read in place.
Centring descend_on_residuals(const LeastSquaresProblem& problem, const ElasticNetPenalty& penalty,
                              const CoordinateDescentSettings& settings, ElasticNetFit& fit) {
    Centring centring = centre(problem);
    const std::vector<double> norms = ResidualCoordinates::column_norms(problem, centring);
    descend_targets(fit, problem.n_features(), penalty, settings,
                    [&](std::size_t t, const double* coef) {
                        return ResidualCoordinates(problem, centring, norms, t, coef);
                    });
    return centring;
}

}  // namespace

ElasticNetFit fit_elastic_net(const LeastSquaresProblem& problem, const ElasticNetPenalty& penalty,
                              const CoordinateDescentSettings& settings, const double* coef_init,
                              const double* gram) {
    check_settings(problem, penalty, settings);
    const std::size_t n = problem.n_samples(), p = problem.n_features(), k = problem.n_targets();
    ElasticNetFit fit;
    fit.update = settings.update;
    if (fit.update == CoordinateUpdate::Auto) {
        fit.update = gram != nullptr || n > p ? CoordinateUpdate::Gram : CoordinateUpdate::Residual;
    }
    fit.coef.assign(k * p, 0.0);
    if (coef_init != nullptr) {
        std::copy_n(coef_init, k * p, fit.coef.begin());
    }
    fit.dual_gap.assign(k, 0.0);
    fit.gap_tolerance.assign(k, 0.0);
    fit.n_iter.assign(k, 0);
    const Centring centring =
        fit.update != CoordinateUpdate::Gram ? descend_on_residuals(problem, penalty, settings, fit)
        : gram == nullptr ? descend_on_formed_gram(problem, penalty, settings, fit)
                          : descend_on_given_gram(problem, penalty, settings, gram, fit);
    // coef is k x p row-major, which is the p x k column-major layout intercepts() reads.
    fit.intercept = intercepts(problem, centring, fit.coef);
    return fit;
}

}  // namespace dorquin
