#include "svm/engine/squared_hinge_newton.h"

#include <cblas.h>
#include <lapacke.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "core/conjugate_gradient.h"
#include "core/feature_matrix.h"
#include "core/interrupt.h"
#include "core/vector_ops.h"

namespace dorquin {

namespace {

// Rows per block of the sums over rows; the blocks are fixed by the sizes alone.
constexpr std::size_t kRowBlock = 4096;
// Partial sums of all groups of blocks together stay within this many doubles.
constexpr std::size_t kPartialValues = std::size_t{1} << 22;
// Conjugate gradients stop once the residual is below eta |g| with the forcing term
// eta = min(kCgMaxForcing, sqrt(|g| / |g0|)) (Eisenstat and Walker): loose far from the
// optimum, tighter near it, so the Newton steps converge superlinearly. At most kCgMaxIter.
constexpr double kCgMaxForcing = 0.1;
constexpr std::size_t kCgMaxIter = 250;
constexpr int kLineSearchSteps = 60;

/// Calls body(begin, end) over [0, n) in parallel, each row exactly once.
template <class Body>
void for_rows(std::size_t n, const Body& body) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1024),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          check_interrupt();
                          body(r.begin(), r.end());
                      });
}

/// out (m values) = sum over fixed groups of rows of body(begin, end, partial), where body adds
/// its rows' contribution into partial (m zeros on entry). The groups depend on n and m only
/// and are added in order, so the sum does not depend on the threads.
template <class Body>
void sum_over_rows(std::size_t n, std::size_t m, const Body& body, double* out) {
    const std::size_t blocks = std::max<std::size_t>(1, (n + kRowBlock - 1) / kRowBlock);
    const std::size_t groups =
        std::clamp<std::size_t>(kPartialValues / std::max<std::size_t>(m, 1), 1, blocks);
    const std::size_t rows_per_group = (n + groups - 1) / groups;
    std::vector<double> partial(groups * m, 0.0);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, groups, 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t g = r.begin(); g != r.end(); ++g) {
                              check_interrupt();
                              const std::size_t begin = std::min(n, g * rows_per_group);
                              const std::size_t end = std::min(n, begin + rows_per_group);
                              body(begin, end, partial.data() + g * m);
                          }
                      });
    std::fill_n(out, m, 0.0);
    for (std::size_t g = 0; g < groups; ++g) {
        for (std::size_t j = 0; j < m; ++j) {
            out[j] += partial[g * m + j];
        }
    }
}

double norm(const std::vector<double>& v) {
    return std::sqrt(dot_unrolled(v.data(), v.data(), v.size()));
}

/// The objective's pieces over the rows, for a problem with the squared hinge, with rows read
/// through `Rows` (AugmentedRows or SparseAugmentedRows).
template <class Rows>
class SquaredHingePrimal {
  public:
    explicit SquaredHingePrimal(const LinearSvmProblem& problem)
        : problem_(problem),
          rows_(problem),
          n_(problem.X.n_rows),
          p_(problem.X.n_cols),
          m_(problem.n_weights()) {}

    std::size_t n_weights() const { return m_; }

    /// z_i = x~_i . v for every row.
    void products(const double* v, std::vector<double>& z) const {
        z.resize(n_);
        for_rows(n_, [&](std::size_t begin, std::size_t end) {
            std::unique_ptr<double[]> scratch(new double[p_ + 1]);
            for (std::size_t i = begin; i < end; ++i) {
                z[i] = rows_.dot(rows_.row(i, scratch.get()), v);
            }
        });
    }

    /// Whether row i's loss is active (margin below 1) at products z.
    bool active(std::size_t i, const std::vector<double>& z) const {
        return problem_.C[i] > 0.0 && problem_.y[i] * z[i] < 1.0;
    }

    /// g = w + 2 sum_{active} C_i (z_i - y_i) x~_i.
    void gradient(const std::vector<double>& w, const std::vector<double>& z,
                  std::vector<double>& g) const {
        g.resize(m_);
        weighted_row_sum([&](std::size_t i,
                             const auto&) { return 2.0 * problem_.C[i] * (z[i] - problem_.y[i]); },
                         z, g.data());
        for (std::size_t j = 0; j < m_; ++j) {
            g[j] += w[j];
        }
    }

    /// out = H v = v + 2 sum_{active} C_i (x~_i . v) x~_i.
    void hessian_times(const std::vector<double>& z, const double* v, double* out) const {
        weighted_row_sum(
            [&](std::size_t i, const auto& x) { return 2.0 * problem_.C[i] * rows_.dot(x, v); }, z,
            out);
        for (std::size_t j = 0; j < m_; ++j) {
            out[j] += v[j];
        }
    }

    /// H (m x m, row-major, upper triangle) = I + 2 sum_{active} C_i x~_i x~_i^T, by DSYRK
    /// over blocks of the active rows scaled by sqrt(2 C_i).
    void hessian(const std::vector<double>& z, std::vector<double>& H) const {
        H.assign(m_ * m_, 0.0);
        const int mi = to_lapack_int(m_, "weights");
        std::vector<double> block(kRowBlock * m_);
        std::unique_ptr<double[]> scratch(new double[p_ + 1]);
        for (std::size_t first = 0; first < n_; first += kRowBlock) {
            check_interrupt();
            const std::size_t end = std::min(n_, first + kRowBlock);
            std::size_t count = 0;
            for (std::size_t i = first; i < end; ++i) {
                if (!active(i, z)) {
                    continue;
                }
                const double scale = std::sqrt(2.0 * problem_.C[i]);
                const double* x = rows_.row(i, scratch.get());
                double* out = block.data() + count * m_;
                for (std::size_t f = 0; f < p_; ++f) {
                    out[f] = scale * x[f];
                }
                if (m_ > p_) {
                    out[p_] = scale * problem_.bias;
                }
                ++count;
            }
            if (count > 0) {
                cblas_dsyrk(CblasRowMajor, CblasUpper, CblasTrans, mi, static_cast<int>(count), 1.0,
                            block.data(), mi, 1.0, H.data(), mi);
            }
        }
        for (std::size_t j = 0; j < m_; ++j) {
            H[j * m_ + j] += 1.0;
        }
    }

    /// phi'(t) and phi''(t) of phi(t) = f(w + t s), from z = X~ w, d = X~ s, w . s and s . s.
    void line_derivatives(double t, const std::vector<double>& z, const std::vector<double>& d,
                          double ws, double ss, double& first, double& second) const {
        double sums[2];
        sum_over_rows(
            n_, 2,
            [&](std::size_t begin, std::size_t end, double* partial) {
                for (std::size_t i = begin; i < end; ++i) {
                    const double C = problem_.C[i], y = problem_.y[i];
                    const double zi = z[i] + t * d[i];
                    if (C > 0.0 && y * zi < 1.0) {
                        partial[0] += 2.0 * C * (zi - y) * d[i];
                        partial[1] += 2.0 * C * d[i] * d[i];
                    }
                }
            },
            sums);
        first = ws + t * ss + sums[0];
        second = ss + sums[1];
    }

  private:
    /// out = sum_{active} weight(i, x_i) x~_i.
    template <class Weight>
    void weighted_row_sum(const Weight& weight, const std::vector<double>& z, double* out) const {
        sum_over_rows(
            n_, m_,
            [&](std::size_t begin, std::size_t end, double* partial) {
                std::unique_ptr<double[]> scratch(new double[p_ + 1]);
                for (std::size_t i = begin; i < end; ++i) {
                    if (!active(i, z)) {
                        continue;
                    }
                    const auto x = rows_.row(i, scratch.get());
                    rows_.axpy(x, weight(i, x), partial);
                }
            },
            out);
    }

    const LinearSvmProblem& problem_;
    Rows rows_;
    std::size_t n_, p_, m_;
};

/// Conjugate gradients to a residual of forcing * |g|, in dot_unrolled's sums.
struct ForcingCgRule : CgRule {
    double stop = 0.0;  ///< on r.r

    double dot(const std::vector<double>& a, const std::vector<double>& b) const {
        return dot_unrolled(a.data(), b.data(), a.size());
    }
    bool solved(const std::vector<double>&, double rr) const { return !(rr > stop); }
};

/// s solving H s = -g by conjugate gradients on Hessian-vector products, to a residual of
/// forcing * |g|.
template <class Rows>
std::vector<double> conjugate_gradient_step(const SquaredHingePrimal<Rows>& f,
                                            const std::vector<double>& z,
                                            const std::vector<double>& g, double forcing) {
    ForcingCgRule rule;
    rule.max_steps = kCgMaxIter;
    rule.stop = forcing * forcing * dot_unrolled(g.data(), g.data(), g.size());
    return conjugate_gradient(
        g,
        [&](const std::vector<double>& d, std::vector<double>& Hd) {
            f.hessian_times(z, d.data(), Hd.data());
        },
        rule);
}

/// s solving H s = -g with the explicit Hessian; empty when H is not positive definite
/// numerically (it is I plus a positive semidefinite matrix, so only rounding can do that).
std::vector<double> cholesky_step(const SquaredHingePrimal<AugmentedRows>& f,
                                  const std::vector<double>& z, const std::vector<double>& g) {
    const std::size_t m = g.size();
    std::vector<double> H;
    f.hessian(z, H);
    const int mi = static_cast<int>(m);
    if (LAPACKE_dpotrf(LAPACK_ROW_MAJOR, 'U', mi, H.data(), mi) != 0) {
        return {};
    }
    std::vector<double> s(m);
    for (std::size_t j = 0; j < m; ++j) {
        s[j] = -g[j];
    }
    LAPACKE_dpotrs(LAPACK_ROW_MAJOR, 'U', mi, 1, H.data(), mi, s.data(), 1);
    return s;
}

/// The step length t > 0 minimising phi(t) = f(w + t s): phi' is piecewise linear and
/// increasing, so Newton's method on it, kept inside the bracket [lo, hi] of its sign change,
/// lands on the root once no margin crosses 1 between iterates.
template <class Rows>
double exact_line_search(const SquaredHingePrimal<Rows>& f, const std::vector<double>& z,
                         const std::vector<double>& d, double ws, double ss, double slope0) {
    double lo = 0.0, hi = std::numeric_limits<double>::infinity(), t = 1.0;
    for (int step = 0; step < kLineSearchSteps; ++step) {
        double first = 0.0, second = 0.0;
        f.line_derivatives(t, z, d, ws, ss, first, second);
        if (std::fabs(first) <= 1e-12 * std::fabs(slope0)) {
            return t;
        }
        (first < 0.0 ? lo : hi) = t;
        double next = t - first / second;
        if (!(next > lo && next < hi)) {
            next = std::isfinite(hi) ? 0.5 * (lo + hi) : 2.0 * t;
        }
        if (next == t) {
            return t;
        }
        t = next;
    }
    return t;
}

template <class Rows>
LinearSvmSolution solve_primal(const LinearSvmProblem& problem,
                               const PrimalNewtonSettings& settings) {
    const SquaredHingePrimal<Rows> f(problem);
    const std::size_t n = problem.X.n_rows, m = f.n_weights();
    std::size_t n_pos = 0, l = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (problem.C[i] > 0.0) {
            ++l;
            n_pos += problem.y[i] > 0;
        }
    }
    const double scale = static_cast<double>(std::max<std::size_t>(std::min(n_pos, l - n_pos), 1)) /
                         static_cast<double>(std::max<std::size_t>(l, 1));
    const double tol = settings.tol * scale;

    LinearSvmSolution solution;
    std::vector<double>& w = solution.w;
    w.assign(m, 0.0);
    std::vector<double> z(n, 0.0), d, g;
    f.gradient(w, z, g);
    const double g0 = norm(g);
    std::int64_t iter = 0;
    while (iter < settings.max_iter && norm(g) > tol * g0) {
        check_interrupt();
        std::vector<double> s;
        // A sparse view means few nonzeros per row: Hessian-vector products cost that much,
        // the explicit Hessian n m^2 whatever the zeros.
        if constexpr (std::is_same_v<Rows, AugmentedRows>) {
            if (m <= kExplicitHessianMax) {
                s = cholesky_step(f, z, g);
            }
        }
        if (s.empty()) {
            const double forcing = std::min(kCgMaxForcing, std::sqrt(norm(g) / g0));
            s = conjugate_gradient_step(f, z, g, forcing);
        }
        const double slope0 = dot_unrolled(g.data(), s.data(), m);
        if (!(slope0 < 0.0)) {
            break;  // no descent left at this precision
        }
        f.products(s.data(), d);
        const double ws = dot_unrolled(w.data(), s.data(), m);
        const double ss = dot_unrolled(s.data(), s.data(), m);
        const double t = exact_line_search(f, z, d, ws, ss, slope0);
        for (std::size_t j = 0; j < m; ++j) {
            w[j] += t * s[j];
        }
        for (std::size_t i = 0; i < n; ++i) {
            z[i] += t * d[i];
        }
        ++iter;
        f.gradient(w, z, g);
    }
    solution.n_iter = iter;
    return solution;
}

}  // namespace

LinearSvmSolution solve_squared_hinge_primal(const LinearSvmProblem& problem,
                                             const PrimalNewtonSettings& settings) {
    if (!problem.squared_hinge) {
        throw std::invalid_argument(
            "the primal Newton solver needs the squared hinge loss (the hinge loss has no "
            "gradient at margin 1)");
    }
    if (!(settings.tol > 0.0)) {
        throw std::invalid_argument("tol = " + std::to_string(settings.tol) + " must be > 0");
    }
    if (problem.sparse != nullptr) {
        return solve_primal<SparseAugmentedRows>(problem, settings);
    }
    return solve_primal<AugmentedRows>(problem, settings);
}

}  // namespace dorquin
