// Penalised least squares of the package: ridge (Cholesky, kernel and SVD paths), the elastic
// net's duality gap, coordinate descent (Gram and residual variants) and the FISTA/ADMM path,
// against references built here from explicitly centred data: normal equations solved by
// Gaussian elimination, the optimality (subgradient) conditions, hand-computed gaps.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/interrupt.h"
#include "core/thread_limit.h"
#include "linear/engine/centred_problem.h"
#include "linear/engine/coordinate_descent.h"
#include "linear/engine/elastic_net_gap.h"
#include "linear/engine/proximal_elastic_net.h"
#include "linear/engine/ridge_fit.h"
#include "tests/native/linear_fixtures.h"

namespace {

using dorquin::CoordinateDescentSettings;
using dorquin::CoordinateUpdate;
using dorquin::ElasticNetFit;
using dorquin::ElasticNetPenalty;
using dorquin::Layout;
using dorquin::LeastSquaresProblem;
using dorquin::RidgeMethod;
using dorquin::testing::Dense;
using dorquin::testing::expect_near_all;
using dorquin::testing::gaussian;
using dorquin::testing::kLayouts;
using dorquin::testing::name;

/// Centred, weighted data formed explicitly: Xc row i = sqrt(w_i) (x_i - mean_w(x)), likewise
/// yc for target t; column-major n x p and n values.
struct Explicit {
    std::size_t n, p;
    // Entry (i, j) of Xc sits at i + j * n, while the fixtures' row_major arrays use i * p + j, so
    // the two layouts must not be mixed. x_mean and y_mean are kept because the tests rebuild the
    // expected intercept from them.
    std::vector<double> Xc, yc, x_mean;
    double y_mean = 0.0;
};

// Scaling row i by sqrt(w_i) turns the weighted sum of squares into a plain one: Xc^T Xc equals
// the sum of w_i (x_i - mean)(x_i - mean)^T. The solvers below can then ignore weights altogether.
// A null w means unit weights; otherwise w needs n entries with a positive sum. A row of weight 0
// becomes a zero row and has no influence.
Explicit centre_explicitly(const Dense& X, const Dense& Y, std::size_t t, const double* w,
                           bool intercept) {
    const std::size_t n = X.n_rows, p = X.n_cols;
    // The vectors start at zero, which the += accumulation of the means relies on, and which is
    // also the right mean when there is no intercept.
    Explicit e{n, p, std::vector<double>(n * p), std::vector<double>(n), std::vector<double>(p)};
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        total += w ? w[i] : 1.0;
    }
    // The intercept flag is part of the loop condition, so without an intercept the loop does not
    // run, both means stay 0 and the last loop only applies the square-root weights.
    for (std::size_t i = 0; i < n && intercept; ++i) {
        const double wi = (w ? w[i] : 1.0) / total;
        for (std::size_t j = 0; j < p; ++j) {
            e.x_mean[j] += wi * X.row_major[i * p + j];
        }
        e.y_mean += wi * Y.row_major[i * Y.n_cols + t];
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double s = std::sqrt(w ? w[i] : 1.0);
        for (std::size_t j = 0; j < p; ++j) {
            e.Xc[i + j * n] = s * (X.row_major[i * p + j] - e.x_mean[j]);
        }
        e.yc[i] = s * (Y.row_major[i * Y.n_cols + t] - e.y_mean);
    }
    return e;
}

/// Solves A x = b (A order x order, column-major) by Gaussian elimination with partial pivoting.
std::vector<double> gauss_solve(std::vector<double> A, std::vector<double> b, std::size_t order) {
    // A and b were taken by value, so the elimination overwrites its own copies and the caller's
    // data stay intact. A must be nonsingular, as the pivot of each column is used as a divisor.
    for (std::size_t c = 0; c < order; ++c) {
        std::size_t pivot = c;
        for (std::size_t r = c + 1; r < order; ++r) {
            if (std::abs(A[r + c * order]) > std::abs(A[pivot + c * order])) {
                pivot = r;
            }
        }
        // The swap covers whole rows. The columns left of c are already eliminated and are not
        // read again, and when the pivot is row c itself the swap changes nothing.
        for (std::size_t k = 0; k < order; ++k) {
            std::swap(A[c + k * order], A[pivot + k * order]);
        }
        std::swap(b[c], b[pivot]);
        for (std::size_t r = c + 1; r < order; ++r) {
            const double factor = A[r + c * order] / A[c + c * order];
            // Starting at column c is enough, because the columns before it were cleared in
            // earlier rounds. The factor is computed beforehand, since this loop overwrites A[r +
            // c * order].
            for (std::size_t k = c; k < order; ++k) {
                A[r + k * order] -= factor * A[c + k * order];
            }
            b[r] -= factor * b[c];
        }
    }
    std::vector<double> x(order);
    // Back substitution runs from the last unknown to the first, each using the ones already
    // found. Testing c before decrementing it lets an unsigned index reach 0 without wrapping: for
    // order 3 the body sees 2, 1, 0, and for order 0 it does not run.
    for (std::size_t c = order; c-- > 0;) {
        double sum = b[c];
        for (std::size_t k = c + 1; k < order; ++k) {
            sum -= A[c + k * order] * x[k];
        }
        x[c] = sum / A[c + c * order];
    }
    return x;
}

/// (Xc^T Xc + alpha I) b = Xc^T yc, formed and solved naively.
std::vector<double> ridge_reference(const Explicit& e, double alpha) {
    std::vector<double> A(e.p * e.p), rhs(e.p);
    for (std::size_t a = 0; a < e.p; ++a) {
        for (std::size_t b = 0; b < e.p; ++b) {
            // Starting the diagonal sums at alpha adds alpha I. In the wide cases this is what
            // makes the system solvable: 12 centred rows give a 30 x 30 Gram matrix of rank 11 at
            // most, and gauss_solve needs full rank.
            double sum = a == b ? alpha : 0.0;
            for (std::size_t i = 0; i < e.n; ++i) {
                sum += e.Xc[i + a * e.n] * e.Xc[i + b * e.n];
            }
            A[a + b * e.p] = sum;
        }
        for (std::size_t i = 0; i < e.n; ++i) {
            rhs[a] += e.Xc[i + a * e.n] * e.yc[i];
        }
    }
    return gauss_solve(A, rhs, e.p);
}

// Fitted coefficients are stored target after target, so coefficient j of target t is at t * p +
// j. With p = 7, target 1 occupies entries 7 to 13. The caller must keep t below the number of
// targets.
std::vector<double> target_row(const std::vector<double>& coef, std::size_t t, std::size_t p) {
    return {coef.begin() + t * p, coef.begin() + (t + 1) * p};
}

// An empty vector gives 0.
double max_abs(const std::vector<double>& v) {
    double m = 0.0;
    for (double x : v) {
        m = std::max(m, std::abs(x));
    }
    return m;
}

// -- ridge ---------------------------------------------------------------------------------

TEST(Ridge, EveryPathSolvesThePenalisedNormalEquations) {
    // Tall (Gram) and wide (kernel) shapes, shifted features, two targets with their own
    // penalties, weights; Cholesky and SVD must both give the naive solution.
    struct Case {
        const char* name;
        std::size_t n, p;
        bool weighted, intercept;
    };
    const Case cases[] = {{"tall", 300, 7, false, true},
                          {"tall weighted", 300, 7, true, true},
                          {"tall no intercept", 300, 7, false, false},
                          {"wide", 12, 30, false, true},
                          {"wide weighted", 12, 30, true, true}};
    // One penalty per target, far enough apart that applying the wrong one, or the same one to
    // both targets, would show in the coefficients.
    const std::vector<double> alpha = {0.5, 20.0};
    for (const Case& c : cases) {
        const Dense X = gaussian(c.n, c.p, 1, 3.0), Y = gaussian(c.n, 2, 2, -1.0);
        std::vector<double> w(c.n);
        for (std::size_t i = 0; i < c.n; ++i) {
            // The weights cycle through 0.2, 1.2, 2.2, 3.2 and 4.2, so they do not sum to n. A fit
            // that rescaled them to mean 1 would in effect change the penalty and miss the
            // reference.
            w[i] = 0.2 + (i % 5);
        }
        const double* weights = c.weighted ? w.data() : nullptr;
        for (Layout layout : kLayouts) {
            for (RidgeMethod method : {RidgeMethod::Cholesky, RidgeMethod::Svd}) {
                SCOPED_TRACE(std::string(c.name) + ", " + name(layout) +
                             (method == RidgeMethod::Svd ? ", svd" : ", cholesky"));
                const LeastSquaresProblem problem{X.view(layout), Y.view(layout), weights,
                                                  c.intercept};
                const dorquin::RidgeFit fit = dorquin::fit_ridge(problem, alpha, method);
                // A fit can report another method than the one asked for, as the singular case in
                // the next test shows. This check makes sure that the Cholesky runs really took
                // the Cholesky path.
                EXPECT_EQ(fit.method, method);
                for (std::size_t t = 0; t < 2; ++t) {
                    const Explicit e = centre_explicitly(X, Y, t, weights, c.intercept);
                    const std::vector<double> expected = ridge_reference(e, alpha[t]);
                    // The tolerance follows the largest expected coefficient, so it stays
                    // meaningful when heavy shrinkage makes them all small.
                    const double scale = max_abs(expected);
                    expect_near_all(target_row(fit.coef, t, c.p), expected, 1e-10 * scale);
                    // The centred model y - y_mean = (x - x_mean) . b has the intercept y_mean -
                    // x_mean . b in the original coordinates. Without an intercept both means are
                    // 0, so the expected value is exactly 0.
                    double intercept = e.y_mean;
                    for (std::size_t j = 0; j < c.p; ++j) {
                        intercept -= expected[j] * e.x_mean[j];
                    }
                    EXPECT_NEAR(fit.intercept[t], intercept, 1e-9 * (1.0 + std::abs(intercept)));
                }
            }
        }
    }
}

TEST(Ridge, SingularGramWithoutPenaltyFallsBackToTheMinimumNormSvd) {
    // Two equal columns and alpha = 0: the Cholesky factorisation fails; the SVD path splits
    // the weight evenly between the twins (the minimum-norm answer).
    std::vector<double> values;
    for (int i = 0; i < 40; ++i) {
        const double x = std::sin(i);
        values.insert(values.end(), {x, x});
    }
    const Dense X(40, 2, values);
    std::vector<double> y(40);
    for (int i = 0; i < 40; ++i) {
        // The noise-free target is 4 x + 1, so every pair of coefficients with sum 4 fits exactly.
        // Among them (2, 2) has the smallest squared norm, 8, against 16 for (4, 0).
        y[i] = 4.0 * values[2 * i] + 1.0;
    }
    const Dense Y(40, 1, y);
    const LeastSquaresProblem problem{X.view(Layout::RowMajor), Y.view(Layout::RowMajor), nullptr,
                                      true};
    // Cholesky is requested on purpose. The centred Gram matrix has four equal entries and no
    // penalty on its diagonal, so it has rank 1, and the reported method must show the switch to
    // SVD.
    const dorquin::RidgeFit fit = dorquin::fit_ridge(problem, {0.0}, RidgeMethod::Cholesky);
    EXPECT_EQ(fit.method, RidgeMethod::Svd);
    expect_near_all(fit.coef, {2.0, 2.0}, 1e-10);
    EXPECT_NEAR(fit.intercept[0], 1.0, 1e-10);
}

TEST(Ridge, RefusesBadPenalties) {
    const Dense X = gaussian(10, 2, 3), Y = gaussian(10, 1, 4);
    const LeastSquaresProblem problem{X.view(Layout::RowMajor), Y.view(Layout::RowMajor), nullptr,
                                      true};
    // Y has a single target, so two penalties are a length mismatch.
    EXPECT_THROW(dorquin::fit_ridge(problem, {1.0, 2.0}, RidgeMethod::Cholesky),
                 std::invalid_argument);
    EXPECT_THROW(dorquin::fit_ridge(problem, {-1.0}, RidgeMethod::Svd), std::invalid_argument);
    // NaN needs a case of its own, because every ordered comparison with it is false and a plain
    // test for alpha < 0 would let it through.
    EXPECT_THROW(dorquin::fit_ridge(problem, {NAN}, RidgeMethod::Svd), std::invalid_argument);
}

// -- the duality gap ------------------------------------------------------------------------

TEST(ElasticNetGap, MatchesHandComputedValues) {
    // X' = I (2 x 2), y' = (3, 1), l1 = 1. At b = 0: r = y, X'^T r = (3, 1), the dual point
    // r / 3, P = 5, D = -1/2 * 10 / 9 + 10 / 3 = 25 / 9, gap = 20 / 9. At the optimum
    // b = (2, 0): r = (1, 1), P = 1 + 2 = 3 = D. With l2 = 2 at b = (1, 0): r = (2, 1),
    // X'^T r - l2 b = (0, 1), P = 1/2 (5 + 2) + 1 = 4.5, D = -1/2 * 7 + 7 = 3.5, gap = 1.
    // With l1 = 0 the ridge dual (formulation B) at the optimum b = (1, 1/3) for l2 = 2 is 0.
    struct Case {
        const char* name;
        std::vector<double> coef, correlation;
        double l1, l2, residual_norm2, residual_dot_y, gap;
    };
    // Since X' is the identity, the correlation column equals the residual r itself, before l2 b
    // is subtracted. The last inputs are r . r and r . y: for the elastic net r = (2, 1) gives 4 +
    // 1 = 5 and 2 * 3 + 1 * 1 = 7.
    const Case cases[] = {{"lasso at zero", {0, 0}, {3, 1}, 1, 0, 10, 10, 20.0 / 9.0},
                          {"lasso at the optimum", {2, 0}, {1, 1}, 1, 0, 2, 4, 0.0},
                          {"elastic net", {1, 0}, {2, 1}, 1, 2, 5, 7, 1.0},
                          {"ridge at the optimum",
                           {1, 1.0 / 3},
                           {2, 2.0 / 3},
                           0,
                           2,
                           4.0 + 4.0 / 9,
                           6.0 + 2.0 / 3,
                           0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases are const, and the gap function is handed a mutable pointer, so each case
        // works on its own copy.
        std::vector<double> correlation = c.correlation;
        const dorquin::DualityGap gap =
            dorquin::elastic_net_gap(c.coef.data(), 2, {c.l1, c.l2, false}, c.residual_norm2,
                                     c.residual_dot_y, correlation.data());
        EXPECT_NEAR(gap.gap, c.gap, 1e-12);
    }
}

// -- coordinate descent ---------------------------------------------------------------------

/// Largest violation of the elastic net's optimality conditions at coef, from explicit data:
/// g_j = Xc_j . r - l2 b_j must be l1 sign(b_j) where b_j != 0 and within [-l1, l1] (below
/// l1 with `positive`) where b_j = 0.
double optimality_violation(const Explicit& e, const std::vector<double>& coef,
                            const ElasticNetPenalty& penalty) {
    // The residual is rebuilt from the explicit data instead of being taken from the fit, so an
    // error that drifted into the solver's own running residual or gradient cannot hide here.
    std::vector<double> r = e.yc;
    for (std::size_t j = 0; j < e.p; ++j) {
        for (std::size_t i = 0; i < e.n; ++i) {
            r[i] -= e.Xc[i + j * e.n] * coef[j];
        }
    }
    double violation = 0.0;
    for (std::size_t j = 0; j < e.p; ++j) {
        double g = -penalty.l2 * coef[j];
        for (std::size_t i = 0; i < e.n; ++i) {
            g += e.Xc[i + j * e.n] * r[i];
        }
        // At a nonzero coefficient the penalty has a slope, so g must match it exactly. In the
        // hand-worked lasso above, b = (2, 0) gives g = (1, 1) with l1 = 1: the first entry
        // contributes |1 - 1| = 0 and the second, at zero, |1| - 1 = 0.
        if (coef[j] > 0.0) {
            violation = std::max(violation, std::abs(g - penalty.l1));
        } else if (coef[j] < 0.0) {
            violation = std::max(violation, std::abs(g + penalty.l1));
        } else {
            // At zero the excess over l1 may be negative, which the running maximum ignores. With
            // the positive constraint a very negative g is fine, since it could only push the
            // coefficient below 0, where it may not go.
            violation =
                std::max(violation, penalty.positive ? g - penalty.l1 : std::abs(g) - penalty.l1);
        }
        if (penalty.positive) {
            // A wrong sign is recorded as a failure of the calling test, not added to the returned
            // violation, and the loop goes on to the remaining coefficients.
            EXPECT_GE(coef[j], 0.0) << "coefficient " << j;
        }
    }
    return violation;
}

/// A sparse model: y = X b + noise with 3 of p coefficients nonzero, shifted features.
struct SparseProblem {
    Dense X, Y;
};

SparseProblem sparse_problem(std::size_t n, std::size_t p, std::size_t k, unsigned seed) {
    Dense X = gaussian(n, p, seed, 2.0);
    const Dense noise = gaussian(n, k, seed + 1);
    std::vector<double> y(n * k);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t t = 0; t < k; ++t) {
            const double* x = X.row_major.data() + i * p;
            // All targets share the support 0, p / 2 and p - 1, and differ in the last
            // coefficient, 1 + t, and in their noise. The constant 5 makes a fitted intercept
            // necessary. For p = 2 the last two positions coincide, so their coefficients merge
            // into -2 + 1 + t.
            y[i * k + t] = 3.0 * x[0] - 2.0 * x[p / 2] + (1.0 + t) * x[p - 1] + 5.0 +
                           0.5 * noise.row_major[i * k + t];
        }
    }
    return {std::move(X), Dense(n, k, y)};
}

// The fit includes an intercept and starts cold: the two null arguments are the starting
// coefficients and a ready-made Gram matrix, which other tests supply themselves. The tight
// default tol is meant for comparing optima; tests that compare the path taken pass a looser one.
ElasticNetFit descend(const SparseProblem& data, Layout layout, const double* weights,
                      const ElasticNetPenalty& penalty, CoordinateUpdate update, double tol = 1e-12,
                      bool screening = true) {
    CoordinateDescentSettings settings;
    settings.tol = tol;
    settings.max_iter = 100000;
    settings.update = update;
    settings.screening = screening;
    const LeastSquaresProblem problem{data.X.view(layout), data.Y.view(layout), weights, true};
    return dorquin::fit_elastic_net(problem, penalty, settings, nullptr, nullptr);
}

TEST(CoordinateDescent, BothVariantsReachTheOptimumInBothLayouts) {
    // Tall and wide problems, lasso, elastic net, ridge-like, positive, weighted.
    struct Case {
        const char* name;
        std::size_t n, p;
        ElasticNetPenalty penalty;
        bool weighted;
    };
    // The penalty fields are l1, l2 and positive. With l1 = 0 the optimality conditions reduce to
    // Xc_j . r = l2 b_j for every j, the ridge normal equations, so that case exercises the solver
    // without any thresholding.
    const Case cases[] = {{"tall lasso", 200, 12, {40.0, 0.0, false}, false},
                          {"tall elastic net weighted", 200, 12, {20.0, 30.0, false}, true},
                          {"tall positive", 200, 12, {10.0, 0.0, true}, false},
                          {"l1 = 0", 200, 12, {0.0, 50.0, false}, false},
                          {"wide lasso", 25, 60, {5.0, 0.0, false}, false},
                          {"wide elastic net weighted", 25, 60, {3.0, 1.0, false}, true}};
    for (const Case& c : cases) {
        const SparseProblem data = sparse_problem(c.n, c.p, 2, 5);
        std::vector<double> w(c.n);
        for (std::size_t i = 0; i < c.n; ++i) {
            w[i] = 0.5 + (i % 3);
        }
        const double* weights = c.weighted ? w.data() : nullptr;
        for (CoordinateUpdate update : {CoordinateUpdate::Gram, CoordinateUpdate::Residual}) {
            for (Layout layout : kLayouts) {
                SCOPED_TRACE(std::string(c.name) + ", " + name(layout) +
                             (update == CoordinateUpdate::Gram ? ", Gram" : ", residual"));
                const ElasticNetFit fit = descend(data, layout, weights, c.penalty, update);
                // An explicit choice must be honoured even where it looks unattractive, such as a
                // 60 x 60 Gram matrix built from 25 rows.
                EXPECT_EQ(fit.update, update);
                for (std::size_t t = 0; t < 2; ++t) {
                    const Explicit e = centre_explicitly(data.X, data.Y, t, weights, true);
                    const std::vector<double> coef = target_row(fit.coef, t, c.p);
                    // The conditions compare gradients with l1, so the bound grows with it: 4.1e-5
                    // for l1 = 40, and 1e-6 when l1 is 0.
                    EXPECT_LT(optimality_violation(e, coef, c.penalty),
                              1e-6 * (1.0 + c.penalty.l1));
                    // This checks the solver's own stopping measure, while the violation above is
                    // computed independently of it; both are needed to show that it stopped for
                    // the right reason.
                    EXPECT_LE(fit.dual_gap[t], fit.gap_tolerance[t]);
                    double intercept = e.y_mean;
                    for (std::size_t j = 0; j < c.p; ++j) {
                        intercept -= coef[j] * e.x_mean[j];
                    }
                    EXPECT_NEAR(fit.intercept[t], intercept, 1e-9 * (1.0 + std::abs(intercept)));
                }
            }
        }
    }
}

TEST(CoordinateDescent, TheSparseSupportIsRecovered) {
    const SparseProblem data = sparse_problem(500, 30, 1, 9);
    const ElasticNetFit fit =
        descend(data, Layout::RowMajor, nullptr, {100.0, 0.0, false}, CoordinateUpdate::Auto);
    EXPECT_EQ(fit.update, CoordinateUpdate::Gram);
    for (std::size_t j = 0; j < 30; ++j) {
        // For p = 30 the generator uses columns 0, 15 and 29. Comparing with exactly 0 is valid
        // because soft thresholding sets a coefficient to 0 rather than to something tiny.
        const bool in_model = j == 0 || j == 15 || j == 29;
        EXPECT_EQ(fit.coef[j] != 0.0, in_model) << "coefficient " << j;
    }
}

TEST(CoordinateDescent, VariantsScreeningAndAGivenGramAgree) {
    // The same updates in exact arithmetic: the variants agree to rounding, screening changes
    // nothing but the work, and a Gram matrix handed in equals the one built from X.
    const SparseProblem data = sparse_problem(150, 10, 1, 21);
    // The loose tol of 1e-4 in the runs below stops them short of full convergence. Agreement to
    // 1e-10 and equal sweep counts then show that both variants follow the same path, not merely
    // that they share an optimum.
    const ElasticNetPenalty penalty{15.0, 5.0, false};
    const ElasticNetFit gram =
        descend(data, Layout::ColMajor, nullptr, penalty, CoordinateUpdate::Gram, 1e-4);
    const ElasticNetFit residual =
        descend(data, Layout::RowMajor, nullptr, penalty, CoordinateUpdate::Residual, 1e-4);
    const ElasticNetFit unscreened =
        descend(data, Layout::ColMajor, nullptr, penalty, CoordinateUpdate::Gram, 1e-4, false);
    expect_near_all(residual.coef, gram.coef, 1e-10);
    EXPECT_EQ(residual.n_iter, gram.n_iter);
    // Screening may change which coordinates are visited and when, so only closeness of the
    // results is required here, with no check on the sweep count.
    expect_near_all(unscreened.coef, gram.coef, 1e-6);

    // The problem has an intercept, so the Gram matrix handed in must come from centred columns;
    // one built from the raw shifted features would describe a different problem.
    const Explicit e = centre_explicitly(data.X, data.Y, 0, nullptr, true);
    std::vector<double> Q(100);
    for (std::size_t a = 0; a < 10; ++a) {
        for (std::size_t b = 0; b < 10; ++b) {
            for (std::size_t i = 0; i < 150; ++i) {
                Q[a * 10 + b] += e.Xc[i + a * 150] * e.Xc[i + b * 150];
            }
        }
    }
    // These settings keep their defaults, unlike the runs above, which set tol explicitly. The
    // 1e-10 comparison below therefore also depends on where the default tolerance stops the fit.
    CoordinateDescentSettings settings;
    const LeastSquaresProblem problem{data.X.view(Layout::RowMajor), data.Y.view(Layout::RowMajor),
                                      nullptr, true};
    const ElasticNetFit given =
        dorquin::fit_elastic_net(problem, penalty, settings, nullptr, Q.data());
    EXPECT_EQ(given.update, CoordinateUpdate::Gram);
    expect_near_all(given.coef, gram.coef, 1e-10);
}

TEST(CoordinateDescent, IntegerWeightsEqualRepeatedRows) {
    const SparseProblem data = sparse_problem(60, 8, 1, 31);
    std::vector<double> weights(60), repeated_x, repeated_y;
    for (std::size_t i = 0; i < 60; ++i) {
        // The weights cycle through 0, 1 and 2, so a third of the rows disappear from the repeated
        // data and a third occur twice: 20 * 0 + 20 * 1 + 20 * 2 = 60 rows.
        weights[i] = static_cast<double>(i % 3);
        for (int copy = 0; copy < static_cast<int>(weights[i]); ++copy) {
            repeated_x.insert(repeated_x.end(), data.X.row_major.begin() + i * 8,
                              data.X.row_major.begin() + (i + 1) * 8);
            repeated_y.push_back(data.Y.row_major[i]);
        }
    }
    const std::size_t m = repeated_y.size();
    const SparseProblem repeated{Dense(m, 8, repeated_x), Dense(m, 1, repeated_y)};
    for (CoordinateUpdate update : {CoordinateUpdate::Gram, CoordinateUpdate::Residual}) {
        SCOPED_TRACE(update == CoordinateUpdate::Gram ? "Gram" : "residual");
        // The same penalty serves both fits because the loss is a weighted sum, not a mean: a row
        // of weight 2 adds as much as two copies, so the balance with l1 and l2 is unchanged.
        const ElasticNetPenalty penalty{8.0, 2.0, false};
        const ElasticNetFit a = descend(data, Layout::RowMajor, weights.data(), penalty, update);
        const ElasticNetFit b = descend(repeated, Layout::RowMajor, nullptr, penalty, update);
        expect_near_all(a.coef, b.coef, 1e-8);
        expect_near_all(a.intercept, b.intercept, 1e-8);
    }
}

TEST(CoordinateDescent, WarmStartAtTheOptimumTakesNoSweep) {
    const SparseProblem data = sparse_problem(100, 6, 1, 41);
    const ElasticNetPenalty penalty{20.0, 0.0, false};
    const ElasticNetFit cold =
        descend(data, Layout::RowMajor, nullptr, penalty, CoordinateUpdate::Residual, 1e-6);
    CoordinateDescentSettings settings;
    // The warm fit uses the tolerance of the cold one, so the coefficients it starts from already
    // satisfy its stopping test. A tighter value could legitimately require more sweeps.
    settings.tol = 1e-6;
    settings.update = CoordinateUpdate::Residual;
    const LeastSquaresProblem problem{data.X.view(Layout::RowMajor), data.Y.view(Layout::RowMajor),
                                      nullptr, true};
    const ElasticNetFit warm =
        dorquin::fit_elastic_net(problem, penalty, settings, cold.coef.data(), nullptr);
    EXPECT_GT(cold.n_iter[0], 0);
    EXPECT_EQ(warm.n_iter[0], 0);
    // Exact equality holds only if the starting coefficients are returned untouched, without even
    // one update that rounds them.
    EXPECT_EQ(warm.coef, cold.coef);
}

TEST(CoordinateDescent, ResultDoesNotDependOnTheThreadCount) {
    // Three targets fitted in parallel, random coordinate order with a fixed seed.
    const SparseProblem data = sparse_problem(400, 20, 3, 51);
    CoordinateDescentSettings settings;
    settings.random = true;
    settings.seed = 12345;
    for (CoordinateUpdate update : {CoordinateUpdate::Gram, CoordinateUpdate::Residual}) {
        settings.update = update;
        const LeastSquaresProblem problem{data.X.view(Layout::RowMajor),
                                          data.Y.view(Layout::RowMajor), nullptr, true};
        auto run = [&](int threads) {
            return dorquin::run_with_threads(threads, [&] {
                return dorquin::fit_elastic_net(problem, {30.0, 10.0, false}, settings, nullptr,
                                                nullptr);
            });
        };
        const ElasticNetFit one = run(1), all = run(0), again = run(0);
        // Equality is exact, not approximate. It requires each target's arithmetic and random
        // coordinate order to be independent of which thread handles it and of what the other
        // targets do; the third run checks that repeating the parallel fit changes nothing.
        EXPECT_EQ(one.coef, all.coef);
        EXPECT_EQ(one.n_iter, all.n_iter);
        EXPECT_EQ(again.coef, all.coef);
    }
}

TEST(CoordinateDescent, PollsForInterruptsEverySweep) {
    const SparseProblem data = sparse_problem(80, 5, 1, 61);
    CoordinateDescentSettings settings;
    settings.tol = 0.0;  // never converges: runs max_iter sweeps
    settings.max_iter = 7;
    settings.update = CoordinateUpdate::Residual;
    const LeastSquaresProblem problem{data.X.view(Layout::ColMajor), data.Y.view(Layout::ColMajor),
                                      nullptr, true};
    int polls = 0;
    {
        // The callback counts its calls, and the comma expression returns false, meaning carry on.
        // The zero interval removes any waiting time between polls, so the count does not depend
        // on how fast the sweeps run. The braces end this scope before the second one is
        // installed.
        dorquin::InterruptScope scope([&] { return ++polls, false; }, std::chrono::seconds(0));
        const ElasticNetFit fit =
            dorquin::fit_elastic_net(problem, {1.0, 0.0, false}, settings, nullptr, nullptr);
        EXPECT_EQ(fit.n_iter[0], 7);
    }
    // A lower bound, as polls outside the sweeps are allowed too.
    EXPECT_GE(polls, 7);
    int calls = 0;
    // The third poll answers true, well before the seven sweeps are over, and the fit must leave
    // by throwing Interrupted instead of returning a partial result.
    dorquin::InterruptScope scope([&] { return ++calls == 3; }, std::chrono::seconds(0));
    EXPECT_THROW(dorquin::fit_elastic_net(problem, {1.0, 0.0, false}, settings, nullptr, nullptr),
                 dorquin::Interrupted);
}

TEST(CoordinateDescent, RefusesBadSettings) {
    const SparseProblem data = sparse_problem(10, 2, 1, 71);
    const LeastSquaresProblem problem{data.X.view(Layout::RowMajor), data.Y.view(Layout::RowMajor),
                                      nullptr, true};
    CoordinateDescentSettings settings;
    EXPECT_THROW(dorquin::fit_elastic_net(problem, {-1.0, 0.0, false}, settings, nullptr, nullptr),
                 std::invalid_argument);
    EXPECT_THROW(dorquin::fit_elastic_net(problem, {1.0, NAN, false}, settings, nullptr, nullptr),
                 std::invalid_argument);
    // The iteration limit is spoiled only after the penalty checks, so that those two exceptions
    // can come from nothing but the penalty.
    settings.max_iter = 0;
    EXPECT_THROW(dorquin::fit_elastic_net(problem, {1.0, 0.0, false}, settings, nullptr, nullptr),
                 std::invalid_argument);
}

// -- FISTA and ADMM ------------------------------------------------------------------------

TEST(ProximalElasticNet, StopsOnTheGapAtTheCoordinateDescentOptimum) {
    const SparseProblem data = sparse_problem(120, 15, 2, 81);
    const ElasticNetPenalty penalty{30.0, 10.0, false};
    const LeastSquaresProblem problem{data.X.view(Layout::RowMajor), data.Y.view(Layout::RowMajor),
                                      nullptr, true};
    for (dorquin::ProximalSolver solver :
         {dorquin::ProximalSolver::Fista, dorquin::ProximalSolver::Admm}) {
        SCOPED_TRACE(solver == dorquin::ProximalSolver::Fista ? "FISTA" : "ADMM");
        const ElasticNetFit fit =
            dorquin::fit_elastic_net_proximal(problem, penalty, 100000, 1e-10, solver);
        for (std::size_t t = 0; t < 2; ++t) {
            EXPECT_LE(fit.dual_gap[t], fit.gap_tolerance[t]);
            EXPECT_GT(fit.n_iter[t], 0);
            // The limit of 100000 is itself a multiple of ten, so this would also hold for a run
            // that used up its iterations; the gap check above is what shows convergence.
            EXPECT_EQ(fit.n_iter[t] % 10, 0);  // the gap is checked every ten iterations
            const Explicit e = centre_explicitly(data.X, data.Y, t, nullptr, true);
            // The bound is looser than for coordinate descent, which would be allowed 3.1e-5 at l1
            // = 30. A small gap limits the error in the objective, and the gradient conditions
            // follow it less closely.
            EXPECT_LT(optimality_violation(e, target_row(fit.coef, t, 15), penalty), 1e-3);
        }
    }
    // The positive constraint is the only thing wrong with this call: the proximal path has to
    // refuse it rather than ignore it and return negative coefficients.
    EXPECT_THROW(dorquin::fit_elastic_net_proximal(problem, {1.0, 0.0, true}, 10, 1e-4,
                                                   dorquin::ProximalSolver::Fista),
                 std::invalid_argument);
}

}  // namespace
