// The package's logistic pieces: the fused loss passes, the Moré–Thuente search, L-BFGS-B,
// Newton-Cholesky and the one-pass prediction, each against a brute-force or textbook reference.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/matrix_view.h"
#include "core/thread_limit.h"
#include "logistic/engine/lbfgsb.h"
#include "logistic/engine/logistic_fit.h"
#include "logistic/engine/logistic_loss.h"
#include "logistic/engine/logistic_predict.h"
#include "logistic/engine/more_thuente.h"
#include "logistic/engine/newton_cholesky.h"

namespace dorquin {
namespace {

using Vector = std::vector<double>;

/// A random problem: X row-major n x p (and its column-major copy), labels, weights.
struct Problem {
    // Rows, columns and number of label values. The labels run from 0 to classes - 1.
    std::size_t n, p, classes;
    // The two matrices hold the same values in different order, so a test can switch the layout
    // and keep the same expected result.
    Vector row_major, col_major, labels, weights;

    // The result borrows pointers into this Problem, so the Problem must outlive it and its
    // vectors must not be resized meanwhile. Without weighting the weight pointer is null, which
    // the reference below reads as weight 1 for each row.
    LogisticData data(Layout layout, bool weighted, bool intercept) const {
        LogisticData d;
        d.X = {layout == Layout::RowMajor ? row_major.data() : col_major.data(), n, p, layout};
        d.labels = labels.data();
        d.sample_weight = weighted ? weights.data() : nullptr;
        d.n_classes = classes;
        d.fit_intercept = intercept;
        return d;
    }
};

// The draws come from one generator in a fixed order: the p features of a row, then its label,
// then its weight. Changing that order changes the data behind each seed. Labels are drawn without
// looking at the features, so the classes overlap instead of being separated by design.
Problem make_problem(std::size_t n, std::size_t p, std::size_t classes, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform(0.2, 2.0);
    Problem problem{n, p, classes, Vector(n * p), Vector(n * p), Vector(n), Vector(n)};
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < p; ++j) {
            // The shift gives each column its own mean, 0 for the first and 1.2 for the fifth, so
            // the features are not centred and the intercept interacts with the weights.
            const double value = normal(rng) + 0.3 * static_cast<double>(j);
            // With n = 3000 and p = 5, entry (2, 3) goes to index 2 * 5 + 3 = 13 here and to 2 + 3
            // * 3000 = 9002 in the column-major copy.
            problem.row_major[i * p + j] = value;
            problem.col_major[i + j * n] = value;
        }
        problem.labels[i] = static_cast<double>(rng() % classes);
        problem.weights[i] = uniform(rng);
    }
    return problem;
}

Vector random_vector(std::size_t size, unsigned seed, double scale) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, scale);
    Vector v(size);
    for (double& x : v) {
        x = normal(rng);
    }
    return v;
}

/// The objective by a plain loop over samples with long double sums: the reference.
double reference_objective(const LogisticData& d, const Vector& coef, double l2) {
    // Coefficients are stored score by score, k blocks of p weights, followed by k intercepts if
    // there are any. With k = 4 and p = 5, the weight of score 2 on feature 3 is at index 13 and
    // the intercept of score 2 at index 22.
    const std::size_t k = d.n_scores(), p = d.n_features();
    long double total = 0.0L, weight_sum = 0.0L;
    for (std::size_t i = 0; i < d.n_samples(); ++i) {
        Vector z(k);
        for (std::size_t c = 0; c < k; ++c) {
            // Without an intercept the vector ends after k * p entries, so the read has to stay
            // behind the condition.
            z[c] = d.fit_intercept ? coef[k * p + c] : 0.0;
            for (std::size_t j = 0; j < p; ++j) {
                z[c] += coef[c * p + j] * d.X(i, j);
            }
        }
        const double w = d.sample_weight ? d.sample_weight[i] : 1.0;
        const auto y = static_cast<std::size_t>(d.labels[i]);
        double loss;
        if (k == 1) {
            // Two classes share one score z, the log-odds of class 1: the loss is log(1 + e^z) - y
            // z. At z = 0 both labels cost log 2. The plain exponential would overflow for z above
            // about 709; the tests keep coefficients small enough to stay far from that.
            loss = std::log1p(std::exp(z[0])) - (y == 1 ? z[0] : 0.0);
        } else {
            double sum = 0.0;
            for (const double v : z) {
                sum += std::exp(v);
            }
            // Softmax cross-entropy, the log of the summed exponentials minus the score of the
            // true class. Four equal scores give log 4 whichever label the row has.
            loss = std::log(sum) - z[y];
        }
        total += w * loss;
        weight_sum += w;
    }
    double penalty = 0.0;
    // The loop stops at k * p, which leaves the intercepts out of the penalty.
    for (std::size_t j = 0; j < k * p; ++j) {
        penalty += coef[j] * coef[j];
    }
    // The data term is a weighted mean, so scaling all weights by one factor changes nothing. The
    // penalty is added after the division and does not depend on the number of rows or the weight
    // sum.
    return static_cast<double>(total / weight_sum) + 0.5 * l2 * penalty;
}

struct LossCase {
    std::size_t classes;
    Layout layout;
    bool weighted;
    bool intercept;
};

// Names the case in a failure message; flags that are off add no text. The second case below reads
// "2 classes, column-major, weighted, intercept".
std::string describe(const LossCase& c) {
    return std::to_string(c.classes) + " classes, " +
           (c.layout == Layout::RowMajor ? "row-major" : "column-major") +
           (c.weighted ? ", weighted" : "") + (c.intercept ? ", intercept" : "");
}

// Not the full product of options, but both class counts meet both layouts, weights on and off,
// and an intercept present and absent.
const std::vector<LossCase> kLossCases = {
    {2, Layout::RowMajor, false, true}, {2, Layout::ColMajor, true, true},
    {2, Layout::RowMajor, true, false}, {4, Layout::RowMajor, false, true},
    {4, Layout::ColMajor, true, true},  {4, Layout::ColMajor, false, false},
};

// -- LogisticLoss -------------------------------------------------------------------------------

TEST(LogisticLoss, ValueAndGradientMatchBruteForceAndFiniteDifferences) {
    for (const LossCase& c : kLossCases) {
        SCOPED_TRACE(describe(c));
        // 3000 rows: several blocks and chunks.
        const Problem problem = make_problem(3000, 5, c.classes, 11);
        const LogisticData data = problem.data(c.layout, c.weighted, c.intercept);
        const double l2 = 0.05;
        const LogisticLoss loss(data, l2);
        const Vector coef = random_vector(data.n_coef(), 5, 0.3);
        Vector grad(coef.size());
        const double value = loss.loss_gradient(coef.data(), grad.data());
        // The tolerance is relative to the value, leaving room for rounding differences between
        // two summation orders but not for a different formula.
        EXPECT_NEAR(value, reference_objective(data, coef, l2), 1e-12 * std::fabs(value));
        for (std::size_t j = 0; j < coef.size(); ++j) {
            Vector plus = coef, minus = coef;
            // A central difference has a truncation error of order h^2, about 1e-10, and a
            // rounding error of order 1e-16 / h, about 1e-11. Both stay well under the 1e-7
            // allowed below. A much smaller step would let the rounding part grow.
            const double h = 1e-5;
            plus[j] += h;
            minus[j] -= h;
            const double numeric =
                (reference_objective(data, plus, l2) - reference_objective(data, minus, l2)) /
                (2 * h);
            EXPECT_NEAR(grad[j], numeric, 1e-7) << "coefficient " << j;
        }
    }
}

TEST(LogisticLoss, HessianAndItsProductsMatchFiniteDifferencesOfTheGradient) {
    for (const LossCase& c : kLossCases) {
        SCOPED_TRACE(describe(c));
        const Problem problem = make_problem(1500, 4, c.classes, 12);
        const LogisticData data = problem.data(c.layout, c.weighted, c.intercept);
        const LogisticLoss loss(data, 0.1);
        // Includes the intercepts: four classes on four features with an intercept give 4 * 4 + 4
        // = 20 coefficients and a Hessian of 400 entries.
        const std::size_t size = data.n_coef();
        const Vector coef = random_vector(size, 6, 0.3);
        Vector grad(size), hessian(size * size);
        loss.loss_gradient_hessian(coef.data(), grad.data(), hessian.data());
        const Vector v = random_vector(size, 7, 1.0);
        Vector product(size);
        // The product is requested without passing the matrix, so comparing it with the explicit
        // Hessian times v checks two separate routes to the same numbers.
        loss.hessian_product(coef.data(), v.data(), product.data());
        for (std::size_t a = 0; a < size; ++a) {
            Vector plus = coef, minus = coef, g_plus(size), g_minus(size);
            const double h = 1e-6;
            plus[a] += h;
            minus[a] -= h;
            // The gradient serves as the reference here because the test above ties it to the
            // brute-force objective. If both tests fail, start with that one.
            loss.loss_gradient(plus.data(), g_plus.data());
            loss.loss_gradient(minus.data(), g_minus.data());
            // Builds entry a of the Hessian times v from row a, for comparison with the
            // matrix-free product after the inner loop.
            double Hv = 0.0;
            for (std::size_t b = 0; b < size; ++b) {
                EXPECT_NEAR(hessian[a * size + b], (g_plus[b] - g_minus[b]) / (2 * h), 1e-6)
                    << "entry " << a << ", " << b;
                EXPECT_NEAR(hessian[a * size + b], hessian[b * size + a], 1e-15);
                Hv += hessian[a * size + b] * v[b];
            }
            // The added 1 keeps the tolerance from collapsing when the entry of the product is
            // close to zero.
            EXPECT_NEAR(product[a], Hv, 1e-12 * (1 + std::fabs(Hv)));
        }
    }
}

TEST(LogisticLoss, ResultDoesNotDependOnTheThreadCount) {
    const Problem problem = make_problem(50'000, 7, 3, 13);
    const LogisticData data = problem.data(Layout::RowMajor, true, true);
    const LogisticLoss loss(data, 0.01);
    const Vector coef = random_vector(data.n_coef(), 8, 0.2);
    // Appends the objective to the gradient, so that one vector comparison covers both results.
    auto evaluate = [&](int threads) {
        Vector grad(coef.size());
        const double value =
            run_with_threads(threads, [&] { return loss.loss_gradient(coef.data(), grad.data()); });
        grad.push_back(value);
        return grad;
    };
    const Vector one = evaluate(1);
    // Equality is exact on purpose. Floating-point addition is not associative, so this holds only
    // if the way rows are grouped and partial sums are combined does not follow the number of
    // threads.
    EXPECT_EQ(evaluate(2), one);
    EXPECT_EQ(evaluate(4), one);
}

TEST(LogisticLoss, RefusesLabelsOutsideTheClassesAndBadWeights) {
    Problem problem = make_problem(10, 2, 3, 14);
    // With three classes the valid labels are 0, 1 and 2, so 3 is the first value past the range.
    // Used as an index it would read beyond the scores.
    problem.labels[4] = 3.0;
    EXPECT_THROW(LogisticLoss(problem.data(Layout::RowMajor, false, true), 1.0),
                 std::invalid_argument);
    // Inside the range but not a whole number; a bare conversion to an index would silently turn
    // it into class 0.
    problem.labels[4] = 0.5;
    EXPECT_THROW(LogisticLoss(problem.data(Layout::RowMajor, false, true), 1.0),
                 std::invalid_argument);
    // The label becomes valid again, so that the exceptions below can come only from the weights.
    problem.labels[4] = 1.0;
    // Weights that sum to zero leave the weighted mean undefined.
    problem.weights.assign(10, 0.0);
    EXPECT_THROW(LogisticLoss(problem.data(Layout::RowMajor, true, true), 1.0),
                 std::invalid_argument);
    problem.weights[2] = -1.0;
    EXPECT_THROW(LogisticLoss(problem.data(Layout::RowMajor, true, true), 1.0),
                 std::invalid_argument);
}

// -- Moré–Thuente -------------------------------------------------------------------------------

struct LineFunction {
    // Plain function pointers suffice because the lambdas in the table capture nothing.
    const char* name;
    double (*value)(double);
    double (*derivative)(double);
};

// The first two test functions of Moré and Thuente (1994), with beta = 2 and beta = 0.004.
const LineFunction kLineFunctions[] = {
    {"-a / (a^2 + 2)", [](double a) { return -a / (a * a + 2.0); },
     [](double a) { return (a * a - 2.0) / ((a * a + 2.0) * (a * a + 2.0)); }},
    {"(a + 0.004)^5 - 2 (a + 0.004)^4",
     [](double a) { return std::pow(a + 0.004, 5) - 2.0 * std::pow(a + 0.004, 4); },
     [](double a) { return 5.0 * std::pow(a + 0.004, 4) - 8.0 * std::pow(a + 0.004, 3); }},
};

// Steps and evaluation counts of SciPy's port of MINPACK-2's dcsrch (scipy.optimize._dcsrch)
// on the same functions and settings (ftol 1e-3, gtol 0.1, xtol 1e-10), per first step.
struct SearchReference {
    double first_step;
    double final_step;
    // Counts calls to next(), so the evaluation at step zero is not included.
    int evaluations;
};
// The outer index follows kLineFunctions, so the two tables must keep the same order. In the first
// row, a first step of 10 is accepted at once: the slope there is 98 / 102^2, about 0.009, against
// an allowed 0.1 * 0.5 = 0.05.
const std::vector<SearchReference> kScipySearches[] = {
    {{1e-3, 1.365, 6}, {1e-1, 1.4413720790892741, 3}, {1e1, 10.0, 1}, {1e3, 36.88760696396662, 4}},
    {{1e-3, 1.596000000186075, 12},
     {1e-1, 1.5960000000049348, 8},
     {1e1, 1.5959999997572032, 8},
     {1e3, 1.595999998872531, 11}},
};

TEST(MoreThuente, TakesScipysStepsToAStrongWolfePoint) {
    const double ftol = 1e-3, gtol = 0.1;
    for (std::size_t fi = 0; fi < 2; ++fi) {
        const LineFunction& f = kLineFunctions[fi];
        for (const SearchReference& reference : kScipySearches[fi]) {
            SCOPED_TRACE(std::string(f.name) + ", first step " +
                         std::to_string(reference.first_step));
            // The last two arguments bound the step. The upper bound lies far above the largest
            // first step of 1e3, so it does not shape these searches.
            MoreThuenteSearch search(ftol, gtol, 1e-10, 0.0, 1e10);
            const double f0 = f.value(0.0), g0 = f.derivative(0.0);
            search.start(f0, g0, reference.first_step);
            MoreThuenteSearch::Status status = MoreThuenteSearch::Status::Evaluate;
            int evaluations = 0;
            // The search never calls the function itself: step() hands out a trial point and
            // next() takes the value and slope found there. The cap of 30 is well above the
            // largest recorded count of 12, and makes a search that does not end fail the
            // assertion instead of hanging.
            while (status == MoreThuenteSearch::Status::Evaluate && evaluations < 30) {
                const double a = search.step();
                status = search.next(f.value(a), f.derivative(a));
                ++evaluations;
            }
            ASSERT_EQ(status, MoreThuenteSearch::Status::Converged);
            const double a = search.step();
            // Sufficient decrease. The slope g0 is negative, so the bound falls below f0 as the
            // step grows.
            EXPECT_LE(f.value(a), f0 + ftol * a * g0);
            // The strong curvature condition bounds the absolute slope, which also rules out
            // points where the function already climbs steeply.
            EXPECT_LE(std::fabs(f.derivative(a)), gtol * std::fabs(g0));
            EXPECT_NEAR(a, reference.final_step, 1e-12 * reference.final_step);
            EXPECT_EQ(evaluations, reference.evaluations);
        }
    }
}

TEST(MoreThuente, RefusesAnAscentDirection) {
    MoreThuenteSearch search(1e-3, 0.9, 0.1, 0.0, 10.0);
    // A positive slope at zero means that no small step decreases the function.
    EXPECT_THROW(search.start(0.0, 1.0, 1.0), std::invalid_argument);
    // The direction descends this time, but the first step of 20 exceeds the upper bound of 10.
    EXPECT_THROW(search.start(0.0, -1.0, 20.0), std::invalid_argument);
}

// -- L-BFGS-B -----------------------------------------------------------------------------------

double rosenbrock(const double* x, double* g, std::size_t n) {
    double f = 0.0;
    // The gradient must be cleared first because the loop adds to it: an inner coordinate receives
    // parts from two neighbouring terms. At (-1.2, 1) the value is 100 * 0.44^2 + 2.2^2 = 24.2 and
    // the gradient is (-215.6, -88).
    std::fill(g, g + n, 0.0);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double a = x[i + 1] - x[i] * x[i], b = 1.0 - x[i];
        f += 100.0 * a * a + b * b;
        g[i] += -400.0 * a * x[i] - 2.0 * b;
        g[i + 1] += 200.0 * a;
    }
    return f;
}

TEST(Lbfgsb, MinimisesRosenbrockToTheGradientTolerance) {
    for (const std::size_t n : {2, 3}) {  // from n = 4 on a second local minimum appears
        SCOPED_TRACE(n);
        Vector x(n, -1.2);
        x[1] = 1.0;
        LbfgsbSettings settings;
        settings.gtol = 1e-9;
        // Zero keeps the relative-decrease rule from ending the run early, so the gradient rule
        // decides.
        settings.ftol = 0.0;
        const LbfgsbReport report = minimize_lbfgsb(
            x, [&](const double* p, double* g) { return rosenbrock(p, g, n); }, settings);
        EXPECT_EQ(report.status, LbfgsbStatus::GradientTolerance);
        for (const double v : x) {
            EXPECT_NEAR(v, 1.0, 1e-7);
        }
        // The trace has one entry per iteration and none for the starting point.
        EXPECT_EQ(report.trace_value.size(), static_cast<std::size_t>(report.iterations));
        EXPECT_LE(report.trace_gradient.back(), 1e-9);
        // Each accepted step decreased the objective.
        EXPECT_TRUE(std::is_sorted(report.trace_value.rbegin(), report.trace_value.rend()));
    }
}

TEST(Lbfgsb, StoppingRulesInScipysOrder) {
    auto objective = [](const double* p, double* g) { return rosenbrock(p, g, 2); };
    {
        Vector x = {1.0, 1.0};  // already optimal: no iteration
        const LbfgsbReport report = minimize_lbfgsb(x, objective, LbfgsbSettings{});
        EXPECT_EQ(report.status, LbfgsbStatus::GradientTolerance);
        EXPECT_EQ(report.iterations, 0);
    }
    {
        Vector x = {-1.2, 1.0};
        LbfgsbSettings settings;
        settings.max_iter = 3;
        const LbfgsbReport report = minimize_lbfgsb(x, objective, settings);
        EXPECT_EQ(report.status, LbfgsbStatus::IterationLimit);
        EXPECT_EQ(report.iterations, 3);
    }
    {
        Vector x = {-1.2, 1.0};
        LbfgsbSettings settings;
        // With a zero gradient tolerance, a nonzero gradient cannot end the run, which leaves the
        // decision to ftol.
        settings.gtol = 0.0;
        settings.ftol = 1e-3;  // stops on the relative decrease long before the minimum
        const LbfgsbReport report = minimize_lbfgsb(x, objective, settings);
        EXPECT_EQ(report.status, LbfgsbStatus::RelativeReduction);
        const std::size_t last = report.trace_value.size() - 1;
        ASSERT_GE(last, 1u);
        const double before = report.trace_value[last - 1], after = report.trace_value[last];
        // The decrease is measured against the larger of the two values and 1, so the rule becomes
        // absolute once the objective is below 1 in size.
        EXPECT_LE(before - after, 1e-3 * std::max({std::fabs(before), std::fabs(after), 1.0}));
    }
}

// -- the logistic solvers -----------------------------------------------------------------------

TEST(LogisticSolvers, NewtonCholeskyLbfgsAndNewtonCgReachOneMinimiser) {
    for (const std::size_t classes : {2, 3}) {
        // An infinite C removes the penalty, so the minimiser is then fixed by the data alone.
        for (const double C : {0.5, std::numeric_limits<double>::infinity()}) {
            SCOPED_TRACE(std::to_string(classes) + " classes, C = " + std::to_string(C));
            const Problem problem = make_problem(400, 3, classes, 15);
            const LogisticData data = problem.data(Layout::ColMajor, true, true);
            std::vector<LogisticFit> fits;
            for (const LogisticSolver solver :
                 {LogisticSolver::Lbfgs, LogisticSolver::NewtonCholesky,
                  LogisticSolver::NewtonCg}) {
                LogisticSettings settings;
                settings.solver = solver;
                settings.C = C;
                // Tight enough that the remaining error of each solver stays below the 1e-6 used
                // to compare them.
                settings.tol = 1e-10;
                settings.max_iter = 1000;
                fits.push_back(fit_logistic(data, settings, nullptr));
                EXPECT_TRUE(fits.back().converged) << "solver " << static_cast<int>(solver);
            }
            // Results sit in the order of the solver list above: index 0 is L-BFGS and index 1
            // Newton-Cholesky, the reference here. Reordering the list would change the meaning of
            // the iteration check below.
            for (const LogisticFit& fit : fits) {
                for (std::size_t j = 0; j < fit.coef.size(); ++j) {
                    EXPECT_NEAR(fit.coef[j], fits[1].coef[j], 1e-6);
                }
                double intercept_sum = 0.0;
                for (std::size_t c = 0; c < fit.intercept.size(); ++c) {
                    EXPECT_NEAR(fit.intercept[c], fits[1].intercept[c], 1e-6);
                    intercept_sum += fit.intercept[c];
                }
                // Adding one constant to all class intercepts leaves the softmax probabilities
                // unchanged, so the loss alone cannot pick a solution. The zero sum fixes which
                // one is returned. Two classes have a single intercept and no such freedom.
                if (classes > 2) {  // the symmetric parametrisation
                    EXPECT_NEAR(intercept_sum, 0.0, 1e-9);
                }
            }
            EXPECT_LT(fits[1].n_iter, fits[0].n_iter);  // Newton: few iterations
        }
    }
}

TEST(LogisticSolvers, SingularHessianFallsBackToLbfgs) {
    // Two identical columns and no penalty: the Hessian is singular, as in scikit-learn's
    // case that warns and resorts to lbfgs. The answer splits the weight evenly.
    Vector X = {1.0, 1.0, 2.0, 2.0, 3.0, 3.0, 4.0, 4.0};
    // The labels alternate along the feature, so no threshold separates them and the best fit
    // stays finite even without a penalty.
    Vector y = {0.0, 1.0, 0.0, 1.0};
    LogisticData data;
    data.X = {X.data(), 4, 2, Layout::RowMajor};
    data.labels = y.data();
    LogisticSettings settings;
    settings.solver = LogisticSolver::NewtonCholesky;
    settings.C = std::numeric_limits<double>::infinity();
    settings.max_iter = 50;
    const LogisticFit fit = fit_logistic(data, settings, nullptr);
    ASSERT_EQ(fit.warnings.size(), 1u);
    EXPECT_NE(fit.warnings[0].find("singular or very ill-conditioned Hessian"), std::string::npos);
    // The loss sees only the sum of the two weights. Their gradient entries are equal, so an
    // iteration that starts from equal weights keeps them equal.
    EXPECT_NEAR(fit.coef[0], fit.coef[1], 1e-8);
    // Class 1 has feature values 2 and 4, class 0 has 1 and 3, so the fitted slope points upwards.
    EXPECT_GT(fit.coef[0], 0.0);
}

// -- prediction ---------------------------------------------------------------------------------

TEST(PredictLogistic, OutputsAgreeWithTheScoresInBothLayouts) {
    for (const std::size_t k : {1, 4}) {
        // Only the matrix of this problem is used; the class count affects just the labels, which
        // prediction does not read.
        const Problem problem = make_problem(2000, 6, 2, 16);
        const Vector coef = random_vector(k * 6, 9, 0.5), intercept = random_vector(k, 10, 0.5);
        for (const Layout layout : {Layout::RowMajor, Layout::ColMajor}) {
            SCOPED_TRACE(std::to_string(k) + " scores");
            const MatrixView X = problem.data(layout, false, true).X;
            // A single score still yields two probability columns, one for each class.
            const std::size_t columns = k == 1 ? 2 : k;
            Vector decision(2000 * k), proba(2000 * columns), index(2000);
            ASSERT_TRUE(predict_logistic(X, coef.data(), intercept.data(), k,
                                         LogisticOutput::Decision,
                                         {decision.data(), 2000, k, Layout::RowMajor}));
            ASSERT_TRUE(predict_logistic(X, coef.data(), intercept.data(), k,
                                         LogisticOutput::Probability,
                                         {proba.data(), 2000, columns, Layout::RowMajor}));
            ASSERT_TRUE(predict_logistic(X, coef.data(), intercept.data(), k,
                                         LogisticOutput::ClassIndex,
                                         {index.data(), 2000, 1, Layout::RowMajor}));
            for (std::size_t i = 0; i < 2000; ++i) {
                // Starting below zero lets the first probability replace it. The strict comparison
                // further down keeps the lowest class on a tie.
                double sum = 0.0, best = -1.0;
                std::size_t best_class = 0;
                for (std::size_t c = 0; c < k; ++c) {
                    double z = intercept[c];
                    for (std::size_t j = 0; j < 6; ++j) {
                        z += coef[c * 6 + j] * X(i, j);
                    }
                    EXPECT_NEAR(decision[i * k + c], z, 1e-12 * (1 + std::fabs(z)));
                }
                for (std::size_t c = 0; c < columns; ++c) {
                    sum += proba[i * columns + c];
                    if (proba[i * columns + c] > best) {
                        best = proba[i * columns + c];
                        best_class = c;
                    }
                }
                EXPECT_NEAR(sum, 1.0, 1e-14);
                // Class indices are written as doubles, hence the cast. For one score, the larger
                // of the two probabilities corresponds to the sign of the score.
                EXPECT_EQ(index[i], static_cast<double>(best_class));
            }
        }
    }
}

TEST(PredictLogistic, ReportsNonFiniteScores) {
    // The NaN sits in the second row, so the first row still has the finite score 1 - 2 = -1. A
    // class index cannot show that a score was NaN, which is why the return value has to report
    // it.
    Vector X = {1.0, 2.0, std::numeric_limits<double>::quiet_NaN(), 0.0};
    const Vector coef = {1.0, -1.0}, intercept = {0.0};
    Vector out(2);
    EXPECT_FALSE(predict_logistic({X.data(), 2, 2, Layout::RowMajor}, coef.data(), intercept.data(),
                                  1, LogisticOutput::ClassIndex,
                                  {out.data(), 2, 1, Layout::RowMajor}));
    // Replacing the NaN makes the second score 3 - 0 = 3. The same call then succeeds, which shows
    // that the refusal came from that one entry.
    X[2] = 3.0;
    EXPECT_TRUE(predict_logistic({X.data(), 2, 2, Layout::RowMajor}, coef.data(), intercept.data(),
                                 1, LogisticOutput::ClassIndex,
                                 {out.data(), 2, 1, Layout::RowMajor}));
    EXPECT_EQ(out[0], 0.0);  // 1 - 2 < 0
    EXPECT_EQ(out[1], 1.0);  // 3 - 0 > 0
}

}  // namespace
}  // namespace dorquin
