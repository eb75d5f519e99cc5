#include <cblas.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "logistic/fixed/lbfgs.h"
#include "logistic/fixed/logistic_objective.h"
#include "logistic/fixed/logistic_regression.h"
#include "logistic/fixed/newton_cg.h"
#include "tests/native/expect_message.h"

namespace dorquin {
namespace {

using Vector = std::vector<double>;

/// f(x) = 0.5 x^T H x - b^T x for a small dense symmetric H (row-major), minimum at H^-1 b.
struct Quadratic {
    std::vector<Vector> H;
    Vector b;

    double operator()(const Vector& x, Vector& grad) const {
        grad.assign(x.size(), 0.0);
        double f = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            double Hx = 0.0;
            for (std::size_t j = 0; j < x.size(); ++j) {
                Hx += H[i][j] * x[j];
            }
            grad[i] = Hx - b[i];
            f += 0.5 * x[i] * Hx - b[i] * x[i];
        }
        return f;
    }
    void hessian_vector(const Vector& /*x*/, const Vector& v, Vector& out) const {
        out.assign(v.size(), 0.0);
        for (std::size_t i = 0; i < v.size(); ++i) {
            for (std::size_t j = 0; j < v.size(); ++j) {
                out[i] += H[i][j] * v[j];
            }
        }
    }
};

// Tridiagonal SPD matrix 4 on the diagonal, 1 beside it; b = 1..n. Its minimiser solves H x = b,
// checked below through the residual rather than a stored answer.
Quadratic tridiagonal_quadratic(std::size_t n) {
    Quadratic q;
    q.H.assign(n, Vector(n, 0.0));
    q.b.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        q.H[i][i] = 4.0;
        if (i + 1 < n) {
            q.H[i][i + 1] = q.H[i + 1][i] = 1.0;
        }
        q.b[i] = static_cast<double>(i + 1);
    }
    return q;
}

double residual_norm(const Quadratic& q, const Vector& x) {
    Vector grad;
    q(x, grad);
    double sum = 0.0;
    for (double g : grad) {
        sum += g * g;
    }
    return std::sqrt(sum);
}

// f(x) = sum_i exp(u_i) - u_i with u = M x - c: strictly convex, not quadratic, minimal where
// u = 0. M couples the coordinates so the minimiser is not found one axis at a time.
double coupled_exponential(const Vector& x, Vector& grad) {
    const double M[3][3] = {{2.0, 1.0, 0.0}, {0.5, 1.0, -1.0}, {0.0, -0.5, 1.5}};
    const double c[3] = {1.0, -2.0, 0.5};
    grad.assign(3, 0.0);
    double f = 0.0;
    for (int i = 0; i < 3; ++i) {
        const double u = M[i][0] * x[0] + M[i][1] * x[1] + M[i][2] * x[2] - c[i];
        f += std::exp(u) - u;
        for (int j = 0; j < 3; ++j) {
            grad[j] += (std::exp(u) - 1.0) * M[i][j];
        }
    }
    return f;
}

/// Wraps an objective and records every point it is evaluated at.
struct Recorder {
    ObjectiveFunction inner;
    std::vector<Vector> points;
    ObjectiveFunction function() {
        return [this](const Vector& x, Vector& grad) {
            points.push_back(x);
            return inner(x, grad);
        };
    }
};

// f(x) = ||x||^2 but the gradient reported with the wrong sign: every direction built from it
// goes uphill, so no Armijo trial is ever accepted.
double lying_gradient(const Vector& x, Vector& grad) {
    grad.resize(x.size());
    double f = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        grad[i] = -2.0 * x[i];
        f += x[i] * x[i];
    }
    return f;
}

// ---------------------------------------------------------------- L-BFGS minimiser

TEST(LbfgsOptimizer, ReachesKnownMinimaOfQuadraticAndConvexFunction) {
    const Quadratic q = tridiagonal_quadratic(8);
    for (int history_size : {1, 3, 10, -1}) {
        SCOPED_TRACE(history_size);
        Vector x(8, 0.0);
        LbfgsOptimizer optimizer(200, 1e-10, history_size, 1.0, 0.5, 1e-4);
        optimizer.minimize(x, std::cref(q));
        EXPECT_LE(residual_norm(q, x), 1e-10);
    }
    // At the minimum every u_i is 0, so f equals the number of terms, 3.
    Vector x = {0.0, 0.0, 0.0};
    LbfgsOptimizer optimizer(500, 1e-9, 10, 1.0, 0.5, 1e-4);
    optimizer.minimize(x, coupled_exponential);
    Vector grad;
    EXPECT_NEAR(coupled_exponential(x, grad), 3.0, 1e-12);
    for (double g : grad) {
        EXPECT_LE(std::abs(g), 1e-9);
    }
}

TEST(LbfgsOptimizer, HistoryNeverExceedsItsCap) {
    const Quadratic q = tridiagonal_quadratic(12);
    for (int history_size : {1, 2, 5}) {
        SCOPED_TRACE(history_size);
        Vector x(12, 0.0);
        LbfgsOptimizer optimizer(6, 0.0, history_size, 1.0, 0.5, 1e-4);
        optimizer.minimize(x, std::cref(q));
        EXPECT_EQ(optimizer.iterations(), 6);
        EXPECT_EQ(optimizer.stored_pairs(), static_cast<std::size_t>(history_size));
    }
    // A negative size caps nothing: one pair per iteration stays.
    Vector x(12, 0.0);
    LbfgsOptimizer optimizer(6, 0.0, -1, 1.0, 0.5, 1e-4);
    optimizer.minimize(x, std::cref(q));
    EXPECT_EQ(optimizer.stored_pairs(), 6u);
}

// Steepest descent with the same backtracking, written independently of the optimiser.
Vector steepest_descent(const Quadratic& q, Vector x, int iterations) {
    Vector g;
    double f = q(x, g);
    for (int it = 0; it < iterations; ++it) {
        double gg = 0.0;
        for (double v : g) {
            gg += v * v;
        }
        double alpha = 1.0;
        Vector trial(x.size());
        Vector g_trial;
        double f_trial = 0.0;
        for (;;) {
            for (std::size_t i = 0; i < x.size(); ++i) {
                trial[i] = x[i] - alpha * g[i];
            }
            f_trial = q(trial, g_trial);
            if (f_trial <= f - alpha * 1e-4 * gg || alpha * 0.5 < 1e-10) {
                break;
            }
            alpha *= 0.5;
        }
        x = trial;
        g = g_trial;
        f = f_trial;
    }
    return x;
}

TEST(LbfgsOptimizer, ZeroHistoryKeepsNothingAndDescendsAlongMinusGradient) {
    const Quadratic q = tridiagonal_quadratic(5);
    for (int iterations : {1, 4}) {
        SCOPED_TRACE(iterations);
        Vector x(5, 0.5);
        LbfgsOptimizer optimizer(iterations, 0.0, 0, 1.0, 0.5, 1e-4);
        optimizer.minimize(x, std::cref(q));
        EXPECT_EQ(optimizer.stored_pairs(), 0u);
        const Vector expected = steepest_descent(q, Vector(5, 0.5), iterations);
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_DOUBLE_EQ(x[i], expected[i]);
        }
    }
    // With history the first step is still -g (k = 0, gamma = 1).
    Vector x(5, 0.5);
    LbfgsOptimizer optimizer(1, 0.0, 10, 1.0, 0.5, 1e-4);
    optimizer.minimize(x, std::cref(q));
    EXPECT_EQ(optimizer.iterations(), 1);
    const Vector expected = steepest_descent(q, Vector(5, 0.5), 1);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_DOUBLE_EQ(x[i], expected[i]);
    }
}

// Textbook L-BFGS (Nocedal & Wright, algorithm 7.4) with the same backtracking, kept apart
// from the optimiser's code so a slip in the two-loop order or the scaling shows up.
Vector textbook_lbfgs(const Quadratic& q, Vector x, int iterations, std::size_t memory) {
    const std::size_t n = x.size();
    std::vector<Vector> S, Y;
    Vector g;
    double f = q(x, g);
    for (int it = 0; it < iterations; ++it) {
        Vector r = g;
        std::vector<double> a(S.size());
        for (std::size_t i = S.size(); i-- > 0;) {
            double sy = 0, sr = 0;
            for (std::size_t j = 0; j < n; ++j) {
                sy += S[i][j] * Y[i][j];
                sr += S[i][j] * r[j];
            }
            a[i] = sr / sy;
            for (std::size_t j = 0; j < n; ++j)
                r[j] -= a[i] * Y[i][j];
        }
        if (!S.empty()) {
            double sy = 0, yy = 0;
            for (std::size_t j = 0; j < n; ++j) {
                sy += S.back()[j] * Y.back()[j];
                yy += Y.back()[j] * Y.back()[j];
            }
            for (double& v : r)
                v *= sy / yy;
        }
        for (std::size_t i = 0; i < S.size(); ++i) {
            double sy = 0, yr = 0;
            for (std::size_t j = 0; j < n; ++j) {
                sy += S[i][j] * Y[i][j];
                yr += Y[i][j] * r[j];
            }
            for (std::size_t j = 0; j < n; ++j)
                r[j] += (a[i] - yr / sy) * S[i][j];
        }
        double gtd = 0;
        for (std::size_t j = 0; j < n; ++j)
            gtd -= g[j] * r[j];
        double alpha = 1.0;
        Vector trial(n), g_trial;
        double f_trial = 0;
        for (;;) {
            for (std::size_t j = 0; j < n; ++j)
                trial[j] = x[j] - alpha * r[j];
            f_trial = q(trial, g_trial);
            if (f_trial <= f + alpha * 1e-4 * gtd || alpha * 0.5 < 1e-10)
                break;
            alpha *= 0.5;
        }
        Vector s(n), y(n);
        for (std::size_t j = 0; j < n; ++j) {
            s[j] = trial[j] - x[j];
            y[j] = g_trial[j] - g[j];
        }
        if (S.size() == memory) {
            S.erase(S.begin());
            Y.erase(Y.begin());
        }
        S.push_back(s);
        Y.push_back(y);
        x = trial;
        g = g_trial;
        f = f_trial;
    }
    return x;
}

TEST(LbfgsOptimizer, IteratesMatchTextbookRecursion) {
    Quadratic q = tridiagonal_quadratic(7);
    q.H[0][0] = 40.0;  // ill-conditioned enough that the pairs matter
    q.H[6][6] = 0.5;
    for (std::size_t memory : {1u, 3u}) {
        for (int iterations : {2, 6}) {
            SCOPED_TRACE(testing::Message()
                         << "memory " << memory << ", iterations " << iterations);
            Vector x(7, 1.0);
            LbfgsOptimizer optimizer(iterations, 0.0, static_cast<int>(memory), 1.0, 0.5, 1e-4);
            optimizer.minimize(x, std::cref(q));
            const Vector expected = textbook_lbfgs(q, Vector(7, 1.0), iterations, memory);
            for (std::size_t j = 0; j < 7; ++j) {
                EXPECT_NEAR(x[j], expected[j], 1e-12 * (1.0 + std::abs(expected[j])));
            }
        }
    }
}

TEST(LbfgsOptimizer, StopsWithoutIteratingWhenStartIsGoodEnoughOrNoIterationsAllowed) {
    const Quadratic q = tridiagonal_quadratic(3);
    struct Case {
        const char* name;
        int max_iter;
        double tol;
    };
    // Gradient at x = 0 is -b = -(1, 2, 3), norm sqrt(14) ~ 3.742.
    for (const Case& c : {Case{"tol above start norm", 50, 3.75}, Case{"max_iter 0", 0, 0.0},
                          Case{"max_iter negative", -3, 0.0}}) {
        SCOPED_TRACE(c.name);
        Recorder recorder{std::cref(q), {}};
        Vector x(3, 0.0);
        LbfgsOptimizer optimizer(c.max_iter, c.tol, 10, 1.0, 0.5, 1e-4);
        optimizer.minimize(x, recorder.function());
        EXPECT_EQ(x, Vector(3, 0.0));
        EXPECT_EQ(recorder.points.size(), 1u);
        EXPECT_EQ(optimizer.iterations(), 0);
    }
}

TEST(LbfgsOptimizer, CurvatureGuardDropsFlatPairs) {
    // A linear function: every gradient change is zero, so s.y = 0 and nothing is stored.
    auto linear = [](const Vector& x, Vector& grad) {
        grad = {1.0, -2.0};
        return x[0] - 2.0 * x[1];
    };
    Vector x = {0.0, 0.0};
    LbfgsOptimizer optimizer(4, 0.0, 10, 1.0, 0.5, 1e-4);
    optimizer.minimize(x, linear);
    EXPECT_EQ(optimizer.iterations(), 4);
    EXPECT_EQ(optimizer.stored_pairs(), 0u);
    // Unit steps along -g each time (the first trial passes the Armijo test).
    EXPECT_DOUBLE_EQ(x[0], -4.0);
    EXPECT_DOUBLE_EQ(x[1], 8.0);
}

TEST(LbfgsOptimizer, FailedLineSearchMovesOnlyToAnEvaluatedPointAndTerminates) {
    struct Case {
        const char* name;
        double rho;
        std::size_t trials_per_search;
    };
    // rho 0.5 from 1.0: 34 trials until the next step would drop below 1e-10. A factor that
    // does not shrink the step must not loop forever: one trial per search.
    for (const Case& c : {Case{"rho 0.5", 0.5, 34}, Case{"rho 1", 1.0, 1}, Case{"rho 2", 2.0, 1}}) {
        SCOPED_TRACE(c.name);
        Recorder recorder{lying_gradient, {}};
        Vector x = {1.0, -2.0};
        LbfgsOptimizer optimizer(3, 0.0, 10, 1.0, c.rho, 1e-4);
        testing::internal::CaptureStderr();
        optimizer.minimize(x, recorder.function());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(optimizer.iterations(), 3);
        EXPECT_EQ(recorder.points.size(), 1 + 3 * c.trials_per_search);
        EXPECT_EQ(x, recorder.points.back());
    }
}

TEST(LbfgsOptimizer, RefusesEmptyObjectiveAndMisSizedGradient) {
    Vector x = {1.0};
    LbfgsOptimizer optimizer(5, 1e-6, 10, 1.0, 0.5, 1e-4);
    EXPECT_THROW(optimizer.minimize(x, ObjectiveFunction()), std::bad_function_call);
    auto short_gradient = [](const Vector&, Vector& grad) {
        grad.clear();
        return 0.0;
    };
    EXPECT_THROW(optimizer.minimize(x, short_gradient), std::invalid_argument);
}

// ---------------------------------------------------------------- Newton-CG

TEST(NewtonCg, SolvesQuadraticInOneNewtonStep) {
    const Quadratic q = tridiagonal_quadratic(10);
    Vector x(10, 0.0);
    NewtonCgSettings settings;
    settings.tol = 1e-10;
    const auto report = newton_cg_minimize(
        x, std::cref(q),
        [&q](const Vector& at, const Vector& v, Vector& out) { q.hessian_vector(at, v, out); },
        settings);
    // CG in 10 dimensions ends at cg_tol = 0.1 * ||g||: a few more outer steps reach 1e-10.
    EXPECT_LE(residual_norm(q, x), 1e-10);
    EXPECT_LE(report.iterations, 12);
    EXPECT_EQ(report.failed_line_searches, 0);
}

TEST(NewtonCg, NonPositiveCurvatureEndsInnerSolveAndFallsBackToMinusGradient) {
    // H = diag(1, -1) from x = (1, 1): g = (1, -1), the first CG direction d = -g has d.Hd = 0.
    // Without a guard that divides by zero; with it p = 0 and the step is along -g.
    Quadratic q;
    q.H = {{1.0, 0.0}, {0.0, -1.0}};
    q.b = {0.0, 0.0};
    Recorder recorder{std::cref(q), {}};
    Vector x = {1.0, 1.0};
    NewtonCgSettings settings;
    settings.max_iter = 1;
    newton_cg_minimize(
        x, recorder.function(),
        [&q](const Vector& at, const Vector& v, Vector& out) { q.hessian_vector(at, v, out); },
        settings);
    ASSERT_EQ(recorder.points.size(), 2u);  // the first trial (alpha 1) is accepted
    EXPECT_EQ(x, (Vector{0.0, 2.0}));
}

TEST(NewtonCg, FailedLineSearchWarnsOncePerSearchAndKeepsStateConsistent) {
    // ls_c = 2 asks for twice the linear decrease, which no step on a convex quadratic gives.
    const Quadratic q = tridiagonal_quadratic(4);
    for (int max_iter : {1, 3}) {
        SCOPED_TRACE(max_iter);
        Recorder recorder{std::cref(q), {}};
        Vector x(4, 0.0);
        NewtonCgSettings settings;
        settings.max_iter = max_iter;
        settings.ls_c = 2.0;
        std::ostringstream warnings;
        const auto report = newton_cg_minimize(
            x, recorder.function(),
            [&q](const Vector& at, const Vector& v, Vector& out) { q.hessian_vector(at, v, out); },
            settings, warnings);
        std::string expected;
        for (int i = 0; i < max_iter; ++i) {
            expected += "Warning: Line search did not converge after 50 iterations.\n";
        }
        EXPECT_EQ(warnings.str(), expected);
        EXPECT_EQ(report.iterations, max_iter);
        EXPECT_EQ(report.failed_line_searches, max_iter);
        EXPECT_EQ(recorder.points.size(), 1u + 50u * max_iter);
        EXPECT_EQ(x, recorder.points.back());
    }
}

TEST(NewtonCg, NoIterationWhenStartIsGoodEnoughOrNoIterationsAllowed) {
    const Quadratic q = tridiagonal_quadratic(3);
    for (auto [max_iter, tol] : {std::pair{0, 0.0}, std::pair{-1, 0.0}, std::pair{10, 3.75}}) {
        SCOPED_TRACE(max_iter);
        Recorder recorder{std::cref(q), {}};
        Vector x(3, 0.0);
        NewtonCgSettings settings;
        settings.max_iter = max_iter;
        settings.tol = tol;
        const auto report = newton_cg_minimize(
            x, recorder.function(),
            [&q](const Vector& at, const Vector& v, Vector& out) { q.hessian_vector(at, v, out); },
            settings);
        EXPECT_EQ(x, Vector(3, 0.0));
        EXPECT_EQ(report.iterations, 0);
        EXPECT_EQ(recorder.points.size(), 1u);
    }
}

// ---------------------------------------------------------------- objective

// 4 samples x 2 features (column-major) augmented with the ones column.
const Vector kDesign = {0.5, -1.0, 2.0, 0.0, 1.5, 0.25, -0.75, 1.0, 1, 1, 1, 1};
const Vector kLabels = {1, 0, 1, 0};

// Straight from the definition, independent of CBLAS.
double reference_loss(const Vector& A, const Vector& y, const Vector& theta, double lambda) {
    const std::size_t n = y.size();
    double loss = 0.0;
    double norm2 = 0.0;
    for (double t : theta) {
        norm2 += t * t;
    }
    for (std::size_t i = 0; i < n; ++i) {
        double z = 0.0;
        for (std::size_t j = 0; j < theta.size(); ++j) {
            z += A[i + j * n] * theta[j];
        }
        const double p = 1.0 / (1.0 + std::exp(-z));
        loss += (y[i] - 1.0) * std::log(1.000000000000001 - p) - y[i] * std::log(p + 1e-15);
    }
    return loss + 0.5 * lambda * norm2;
}

TEST(LogisticObjective, ValueGradientAndHessianMatchDefinitionAndDifferences) {
    LogisticObjective objective(kDesign, 4, 3, kLabels, 0.7);
    const Vector theta = {0.3, -0.2, 0.1};
    Vector grad;
    EXPECT_NEAR(objective.value_and_gradient(theta, grad),
                reference_loss(kDesign, kLabels, theta, 0.7), 1e-12);
    ASSERT_EQ(grad.size(), 3u);
    const double h = 1e-6;
    for (std::size_t j = 0; j < 3; ++j) {
        SCOPED_TRACE(j);
        Vector plus = theta, minus = theta;
        plus[j] += h;
        minus[j] -= h;
        const double numeric = (reference_loss(kDesign, kLabels, plus, 0.7) -
                                reference_loss(kDesign, kLabels, minus, 0.7)) /
                               (2 * h);
        EXPECT_NEAR(grad[j], numeric, 1e-7);
    }
    // H v against the gradient's central difference along v.
    const Vector v = {1.0, 0.5, -2.0};
    Vector Hv;
    objective.hessian_vector_product(theta, v, Hv);
    Vector plus(3), minus(3), g_plus, g_minus;
    for (std::size_t j = 0; j < 3; ++j) {
        plus[j] = theta[j] + h * v[j];
        minus[j] = theta[j] - h * v[j];
    }
    objective.value_and_gradient(plus, g_plus);
    objective.value_and_gradient(minus, g_minus);
    for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_NEAR(Hv[j], (g_plus[j] - g_minus[j]) / (2 * h), 1e-6);
    }
}

TEST(LogisticObjective, HessianProductDoesNotDependOnEarlierEvaluations) {
    const Vector theta = {0.3, -0.2, 0.1};
    const Vector other = {-1.0, 2.0, 0.5};
    const Vector v = {1.0, 0.5, -2.0};
    LogisticObjective fresh(kDesign, 4, 3, kLabels, 0.7);
    Vector expected;
    fresh.hessian_vector_product(theta, v, expected);

    LogisticObjective reused(kDesign, 4, 3, kLabels, 0.7);
    Vector grad, out;
    reused.value_and_gradient(other, grad);  // remembered probabilities belong to `other`
    reused.hessian_vector_product(theta, v, out);
    EXPECT_EQ(out, expected);
    reused.value_and_gradient(theta, grad);  // now they belong to theta and are reused
    reused.hessian_vector_product(theta, v, out);
    EXPECT_EQ(out, expected);
}

TEST(LogisticObjective, SaturatedProbabilitiesKeepLossFinite) {
    LogisticObjective objective(kDesign, 4, 3, kLabels, 0.0);
    Vector grad;
    for (double scale : {1e3, -1e3}) {
        SCOPED_TRACE(scale);
        EXPECT_TRUE(std::isfinite(objective.value_and_gradient({scale, scale, scale}, grad)));
    }
}

TEST(LogisticObjective, ZeroSamplesGivePenaltyOnly) {
    const Vector empty_design;
    const Vector no_labels;
    LogisticObjective objective(empty_design, 0, 1, no_labels, 2.0);
    Vector grad = {99.0};
    EXPECT_DOUBLE_EQ(objective.value_and_gradient({3.0}, grad), 9.0);
    EXPECT_EQ(grad, Vector{6.0});
}

TEST(LogisticObjective, RefusesMisSizedInputs) {
    struct Case {
        const char* message;
        std::function<void()> call;
    };
    LogisticObjective objective(kDesign, 4, 3, kLabels, 1.0);
    Vector out;
    const std::vector<Case> cases = {
        {"X_config size does not match n * m",
         [] { LogisticObjective(kDesign, 4, 2, kLabels, 1.0); }},
        {"y size does not match n", [] { LogisticObjective(kDesign, 4, 3, Vector{1, 0, 1}, 1.0); }},
        {"theta size does not match number of features",
         [&] { objective.value_and_gradient({1.0, 2.0}, out); }},
        {"theta or v size does not match number of features",
         [&] { objective.hessian_vector_product({1.0, 2.0, 3.0}, {1.0}, out); }},
        {"theta or v size does not match number of features",
         [&] { objective.hessian_vector_product({1.0}, {1.0, 2.0, 3.0}, out); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        expect_message<std::runtime_error>(c.call, c.message);
    }
}

TEST(LogisticObjective, ValueAloneEqualsValueWithGradient) {
    const Vector theta = {0.3, -0.2, 0.1};
    LogisticObjective with_gradient(kDesign, 4, 3, kLabels, 0.7);
    LogisticObjective alone(kDesign, 4, 3, kLabels, 0.7);
    Vector grad;
    EXPECT_EQ(alone.value(theta), with_gradient.value_and_gradient(theta, grad));
    EXPECT_THROW(alone.value({1.0}), std::runtime_error);
}

// ---------------------------------------------------------------- line functions

// A two-feature logistic problem, augmented with the ones column (n x 3, column-major).
struct SmallLogisticProblem {
    std::size_t n;
    Vector A;
    Vector y;
    explicit SmallLogisticProblem(std::size_t n_samples = 30)
        : n(n_samples), A(3 * n_samples, 1.0), y(n_samples) {
        for (std::size_t i = 0; i < n; ++i) {
            A[i] = std::sin(0.7 * static_cast<double>(i));
            A[i + n] = std::cos(1.3 * static_cast<double>(i));
            y[i] = (A[i] - 0.5 * A[i + n] + 0.2 * std::sin(5.0 * i) > 0) ? 1.0 : 0.0;
        }
    }
};

void expect_close(const Vector& actual, const Vector& expected, double tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i], expected[i], tolerance * (1.0 + std::fabs(expected[i])))
            << "entry " << i;
    }
}

TEST(LogisticObjective, LineAgreesWithObjectiveAlongTheRay) {
    LogisticObjective objective(kDesign, 4, 3, kLabels, 0.7);
    LogisticObjective reference(kDesign, 4, 3, kLabels, 0.7);
    const Vector theta = {0.3, -0.2, 0.1};
    const Vector direction = {-1.5, 2.0, 0.75};
    auto line = objective.line(theta, direction);
    for (double alpha : {1.0, 0.5, 1e-3, 1e-10, 7.0}) {
        SCOPED_TRACE(alpha);
        Vector point(theta);
        for (std::size_t j = 0; j < 3; ++j) {
            point[j] += alpha * direction[j];
        }
        const double expected = reference_loss(kDesign, kLabels, point, 0.7);
        EXPECT_NEAR(line.value(alpha), expected, 1e-13 * (1.0 + std::fabs(expected)));
        Vector grad, expected_grad;
        const double f = line.value_and_gradient(alpha, grad);
        EXPECT_NEAR(f, expected, 1e-13 * (1.0 + std::fabs(expected)));
        reference.value_and_gradient(point, expected_grad);
        expect_close(grad, expected_grad, 1e-13);
    }
    expect_message<std::runtime_error>([&] { objective.line(theta, Vector{1.0}); },
                                       "theta or direction size does not match number of features");
    EXPECT_THROW(objective.line(Vector{1.0}, direction), std::runtime_error);
}

// A line that starts where the last one took its gradient carries z over; it must still agree
// with a fresh evaluation there, and the objective's own results must not change because of it.
TEST(LogisticObjective, LineStartingWhereTheLastEndedAgreesWithFreshEvaluation) {
    LogisticObjective objective(kDesign, 4, 3, kLabels, 0.7);
    LogisticObjective fresh(kDesign, 4, 3, kLabels, 0.7);
    const Vector theta = {0.3, -0.2, 0.1};
    const Vector first = {-1.5, 2.0, 0.75};
    const Vector second = {0.25, 0.5, -1.0};
    Vector grad;
    objective.line(theta, first).value_and_gradient(0.5, grad);
    Vector end(theta);
    for (std::size_t j = 0; j < 3; ++j) {
        end[j] += 0.5 * first[j];
    }
    EXPECT_NEAR(objective.line(end, second).value(0.25), fresh.line(end, second).value(0.25),
                1e-13);
    Vector own_grad, fresh_grad;
    EXPECT_EQ(objective.value_and_gradient(end, own_grad),
              fresh.value_and_gradient(end, fresh_grad));
    EXPECT_EQ(own_grad, fresh_grad);
}

// At alpha = 0 a line must repeat the value the minimiser holds for its start bit for bit,
// whichever evaluation produced it; otherwise rounding noise in the summed loss could fail
// every Armijo trial where the true decrease is below it.
TEST(LogisticObjective, LineAtZeroRepeatsTheLastValueReportedAtItsStart) {
    // Enough samples that A (theta + alpha d) and A theta + alpha A d differ in their last bits.
    const SmallLogisticProblem problem(2000);
    LogisticObjective objective(problem.A, problem.n, 3, problem.y, 0.7);
    const Vector theta = {3.3, -2.9, 1.7};
    const Vector direction = {-15.0 / 7.0, 20.0 / 3.0, -7.5 / 11.0};
    const Vector next = {1.0 / 3.0, 1.0, -1.0 / 9.0};
    Vector grad;
    const double at_theta = objective.value_and_gradient(theta, grad);
    EXPECT_EQ(objective.line(theta, direction).value(0.0), at_theta);

    const double alpha = 0.3711;
    const double at_end = objective.line(theta, direction).value_and_gradient(alpha, grad);
    Vector end(theta);  // formed as the minimisers form it
    cblas_daxpy(3, alpha, direction.data(), 1, end.data(), 1);
    // A Hessian product at the end point (as Newton takes between searches) changes nothing.
    Vector product;
    objective.hessian_vector_product(end, direction, product);
    EXPECT_EQ(objective.line(end, next).value(0.0), at_end);
    // Once the objective reports its own value there, that is the one repeated.
    const double own = objective.value(end);
    EXPECT_EQ(objective.line(end, next).value(0.0), own);
}

// Labels other than 0 and 1 keep both loss terms.
TEST(LogisticObjective, LossMatchesDefinitionForFractionalLabels) {
    const Vector labels = {1.0, 0.25, 0.0, 0.75};
    LogisticObjective objective(kDesign, 4, 3, labels, 0.7);
    const Vector theta = {0.3, -0.2, 0.1};
    const double expected = reference_loss(kDesign, labels, theta, 0.7);
    EXPECT_NEAR(objective.value(theta), expected, 1e-13 * std::fabs(expected));
    EXPECT_NEAR(objective.line(Vector(3, 0.0), theta).value(1.0), expected,
                1e-13 * std::fabs(expected));
}

/// Line functions of the small logistic problem, counting how many lines were built.
struct LogisticLines {
    LogisticObjective& objective;
    int built = 0;
    bool with_gradient = true;
    LineFunction operator()(const Vector& x, const Vector& d) {
        ++built;
        auto line = std::make_shared<LogisticObjective::Line>(objective.line(x, d));
        LineFunction function;
        function.value = [line](double alpha) { return line->value(alpha); };
        if (with_gradient) {
            function.value_and_gradient = [line](double alpha, Vector& grad) {
                return line->value_and_gradient(alpha, grad);
            };
        }
        return function;
    }
};

// Scoring trials along the ray must give the iterates of the objective alone up to rounding,
// also when every search fails (ls_c = 2), with the gradient from the line or from the
// objective.
TEST(LineFunctionTrials, LogisticIteratesMatchTheObjectivePath) {
    const SmallLogisticProblem problem;
    const std::size_t n = problem.n;
    for (double ls_c : {1e-4, 2.0}) {
        for (bool line_gradient : {true, false}) {
            SCOPED_TRACE(::testing::Message()
                         << "ls_c " << ls_c << " line gradient " << line_gradient);
            LogisticObjective objective(problem.A, n, 3, problem.y, 0.5);
            int gradients = 0;
            auto with_gradient = [&](const Vector& theta, Vector& grad) {
                ++gradients;
                return objective.value_and_gradient(theta, grad);
            };
            auto hessian = [&](const Vector& theta, const Vector& v, Vector& out) {
                objective.hessian_vector_product(theta, v, out);
            };
            LogisticLines lines{objective};
            lines.with_gradient = line_gradient;
            auto factory = [&lines](const Vector& x, const Vector& d) { return lines(x, d); };

            Vector plain(3, 0.0), by_line(3, 0.0);
            LbfgsOptimizer optimizer(8, 1e-12, 10, 1.0, 0.5, ls_c);
            optimizer.minimize(plain, with_gradient);
            const int plain_iterations = optimizer.iterations();
            gradients = 0;
            optimizer.minimize(by_line, with_gradient, factory);
            expect_close(by_line, plain, 1e-12);
            EXPECT_EQ(optimizer.iterations(), plain_iterations);
            EXPECT_EQ(lines.built, optimizer.iterations());
            // Only the start needs the full objective when the line supplies gradients.
            EXPECT_EQ(gradients, line_gradient ? 1 : 1 + optimizer.iterations());

            NewtonCgSettings settings;
            settings.max_iter = 4;
            settings.tol = 1e-12;
            settings.ls_c = ls_c;
            std::ostringstream plain_warnings, line_warnings;
            plain.assign(3, 0.0);
            by_line.assign(3, 0.0);
            lines.built = 0;
            newton_cg_minimize(plain, with_gradient, hessian, settings, plain_warnings);
            const auto report = newton_cg_minimize(by_line, with_gradient, hessian, settings,
                                                   line_warnings, factory);
            expect_close(by_line, plain, 1e-12);
            EXPECT_EQ(line_warnings.str(), plain_warnings.str());
            EXPECT_EQ(lines.built, report.iterations);
            EXPECT_EQ(report.failed_line_searches > 0, ls_c > 1.0);
        }
    }
}

// The minimisers only see callables: a non-logistic function with its own line function (the
// exponential objective restricted to a ray, u = u0 + alpha v) takes the same path too.
TEST(LineFunctionTrials, GenericFunctionIteratesMatchTheObjectivePath) {
    const double M[3][3] = {{2.0, 1.0, 0.0}, {0.5, 1.0, -1.0}, {0.0, -0.5, 1.5}};
    const double c[3] = {1.0, -2.0, 0.5};
    auto apply = [&M](const Vector& x, int i) {
        return M[i][0] * x[0] + M[i][1] * x[1] + M[i][2] * x[2];
    };
    auto factory = [&](const Vector& x, const Vector& d) {
        Vector u0(3), v(3);
        for (int i = 0; i < 3; ++i) {
            u0[i] = apply(x, i) - c[i];
            v[i] = apply(d, i);
        }
        LineFunction line;
        line.value = [u0, v](double alpha) {
            double f = 0.0;
            for (int i = 0; i < 3; ++i) {
                const double u = u0[i] + alpha * v[i];
                f += std::exp(u) - u;
            }
            return f;
        };
        return line;
    };
    auto hessian = [&](const Vector& x, const Vector& w, Vector& out) {
        // M^T diag(exp(M x - c)) M w
        out.assign(3, 0.0);
        for (int i = 0; i < 3; ++i) {
            const double scale = std::exp(apply(x, i) - c[i]) * apply(w, i);
            for (int j = 0; j < 3; ++j) {
                out[j] += M[i][j] * scale;
            }
        }
    };
    for (double ls_c : {1e-4, 2.0}) {
        SCOPED_TRACE(ls_c);
        Vector plain(3, 0.0), by_line(3, 0.0);
        LbfgsOptimizer optimizer(12, 1e-12, 5, 1.0, 0.5, ls_c);
        optimizer.minimize(plain, coupled_exponential);
        optimizer.minimize(by_line, coupled_exponential, factory);
        expect_close(by_line, plain, 1e-12);

        NewtonCgSettings settings;
        settings.max_iter = 6;
        settings.tol = 1e-12;
        settings.ls_c = ls_c;
        std::ostringstream plain_warnings, line_warnings;
        plain.assign(3, 0.0);
        by_line.assign(3, 0.0);
        newton_cg_minimize(plain, coupled_exponential, hessian, settings, plain_warnings);
        newton_cg_minimize(by_line, coupled_exponential, hessian, settings, line_warnings, factory);
        expect_close(by_line, plain, 1e-12);
        EXPECT_EQ(line_warnings.str(), plain_warnings.str());
    }
    // With enough iterations the line path reaches the minimum, where u = M x - c = 0.
    Vector x(3, 0.0);
    LbfgsOptimizer optimizer(100, 1e-10, 5, 1.0, 0.5, 1e-4);
    optimizer.minimize(x, coupled_exponential, factory);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(apply(x, i), c[i], 1e-9);
    }
    // A line function without its value member cannot judge a trial.
    auto no_value = [](const Vector&, const Vector&) { return LineFunction(); };
    Vector start(3, 0.0);
    EXPECT_THROW(optimizer.minimize(start, coupled_exponential, no_value), std::bad_function_call);
}

// The model's own fits take the line path; they must land where the plain objective path does.
// Both paths judge steps by objective values, and those differ in their last bits between the
// paths (the line scores z + alpha w, the plain path A theta) and between BLAS kernels. Near
// the minimum a step gains about |g|^2 / (2 L), L the largest Hessian eigenvalue; once that
// sinks below the rounding of f the searches stall wherever rounding leaves them, so the two
// ends are compared through the minimiser they share: the objective is lambda-strongly
// convex, so a point with gradient g lies within |g| / lambda of it.
TEST(LineFunctionTrials, ModelFitsMatchPlainMinimisers) {
    const SmallLogisticProblem problem;
    const std::size_t n = problem.n;
    const double lambda = 0.5;
    const Vector X(problem.A.begin(), problem.A.begin() + 2 * n);
    // |A|_F^2 / 4 + lambda bounds the largest eigenvalue of A^T diag(p (1 - p)) A + lambda I.
    const double L = 0.25 * cblas_ddot(static_cast<int>(problem.A.size()), problem.A.data(), 1,
                                       problem.A.data(), 1) +
                     lambda;
    for (auto solver :
         {LogisticRegressionSolverType::LBFGS, LogisticRegressionSolverType::NEWTON}) {
        SCOPED_TRACE(static_cast<int>(solver));
        LogisticRegression model(solver, lambda, 1e-10, 15);
        model.fit(X, problem.y, n, 2);
        LogisticObjective objective(problem.A, n, 3, problem.y, lambda);
        auto with_gradient = [&](const Vector& theta, Vector& grad) {
            return objective.value_and_gradient(theta, grad);
        };
        Vector theta(3, 0.0);
        if (solver == LogisticRegressionSolverType::LBFGS) {
            LbfgsOptimizer(15, 1e-10, 10, 1.0, 0.5, 1e-4).minimize(theta, with_gradient);
        } else {
            NewtonCgSettings settings;
            settings.max_iter = 15;
            settings.tol = 1e-10;
            newton_cg_minimize(
                theta, with_gradient,
                [&](const Vector& t, const Vector& v, Vector& out) {
                    objective.hessian_vector_product(t, v, out);
                },
                settings);
        }
        Vector fitted = model.get_weights();
        fitted.push_back(model.get_bias());
        Vector fitted_grad, plain_grad;
        const double f = objective.value_and_gradient(fitted, fitted_grad);
        objective.value_and_gradient(theta, plain_grad);
        const double fitted_norm = cblas_dnrm2(3, fitted_grad.data(), 1);
        const double plain_norm = cblas_dnrm2(3, plain_grad.data(), 1);
        // A sum of n positive terms is off by at most n eps f: below a gradient of
        // sqrt(2 L n eps f) no search can tell a better point, above it both get there.
        const double resolvable = std::sqrt(2.0 * L * static_cast<double>(n) *
                                            std::numeric_limits<double>::epsilon() * f);
        EXPECT_LE(fitted_norm, resolvable);
        EXPECT_LE(plain_norm, resolvable);
        Vector gap(fitted);
        cblas_daxpy(3, -1.0, theta.data(), 1, gap.data(), 1);
        EXPECT_LE(cblas_dnrm2(3, gap.data(), 1), (fitted_norm + plain_norm) / lambda + 1e-14);
    }
}

// ---------------------------------------------------------------- model, native-only paths

TEST(LogisticRegressionNative, RefusesFeatureMatrixOfWrongLengthBeforeReadingIt) {
    LogisticRegression model;
    const Vector X = {0.0, 1.0, 2.0, 3.0};
    const Vector y = {0, 1, 0, 1};
    model.fit(X, y, 4, 1);
    const Vector weights = model.get_weights();
    for (auto solver :
         {LogisticRegressionSolverType::LBFGS, LogisticRegressionSolverType::NEWTON}) {
        LogisticRegression other(solver);
        // Two values where four are promised.
        expect_message<std::runtime_error>([&] { other.fit(Vector{1.0, 2.0}, y, 4, 1); },
                                           "X_config size does not match n * m");
    }
    EXPECT_THROW(model.predict(Vector{1.0}, 4, 1), std::invalid_argument);
    EXPECT_THROW(model.predict_proba(Vector{1.0}, 4, 1), std::invalid_argument);
    EXPECT_EQ(model.get_weights(), weights);
}

TEST(LogisticRegressionNative, LabelCountMismatchKeepsPreviousFit) {
    // The Python bridge never passes such a y; a native caller (the SVM calibrator) could.
    const Vector X = {0.0, 1.0, 2.0, 3.0};
    const Vector y = {0, 1, 0, 1};
    for (auto solver : {LogisticRegressionSolverType::LBFGS, LogisticRegressionSolverType::NEWTON,
                        LogisticRegressionSolverType::CD}) {
        LogisticRegression model(solver);
        model.fit(X, y, 4, 1);
        const Vector weights = model.get_weights();
        const double bias = model.get_bias();
        for (const Vector& labels : {Vector{0, 1, 0}, Vector{0, 1, 0, 1, 1}}) {
            SCOPED_TRACE(labels.size());
            expect_message<std::runtime_error>(
                [&] { model.fit(Vector{5.0, 6.0, 7.0, 8.0}, labels, 4, 1); },
                "y size does not match n");
            EXPECT_EQ(model.get_weights(), weights);
            EXPECT_EQ(model.get_bias(), bias);
        }
    }
}

TEST(LogisticRegressionNative, HeldByValueAndFittedOnOneFeatureLikeACalibrator) {
    // Decision values with labels mostly following their sign.
    const Vector scores = {-2.0, -1.0, -0.5, 0.5, 1.0, 2.0, -0.2, 0.3};
    const Vector labels = {0, 0, 1, 1, 1, 1, 0, 0};
    struct Holder {
        LogisticRegression calibrator;
    } holder;
    holder.calibrator.fit(scores, labels, 8, 1);
    ASSERT_EQ(holder.calibrator.get_weights().size(), 1u);
    EXPECT_GT(holder.calibrator.get_weights()[0], 0.0);
    const Vector proba = holder.calibrator.predict_proba(scores, 8, 1);
    ASSERT_EQ(proba.size(), 16u);
    for (std::size_t i = 0; i + 1 < 8; ++i) {
        EXPECT_DOUBLE_EQ(proba[2 * i] + proba[2 * i + 1], 1.0);
    }
    EXPECT_LT(proba[1], proba[11]);  // P(1 | -2) < P(1 | 2)
}

}  // namespace
}  // namespace dorquin
