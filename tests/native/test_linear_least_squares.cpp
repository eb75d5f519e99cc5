// Least squares on the centred problem: the Gram/Cholesky path, the blocked QR path for
// rank-deficient X, the wide path, weights, layouts and prediction, against answers worked out
// by hand or by an equivalent problem.

#include <cblas.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/interrupt.h"
#include "core/thread_limit.h"
#include "linear/engine/centred_problem.h"
#include "linear/engine/least_squares.h"
#include "tests/native/linear_fixtures.h"

namespace {

using dorquin::Layout;
using dorquin::LinearFit;
using dorquin::MatrixView;
using dorquin::testing::Dense;
using dorquin::testing::exact_targets;
using dorquin::testing::expect_near_all;
using dorquin::testing::gaussian;
using dorquin::testing::kLayouts;
using dorquin::testing::name;

LinearFit fit(const Dense& X, const Dense& Y, Layout layout, const double* weights = nullptr,
              bool intercept = true, double tol = 1e-6) {
    dorquin::LeastSquaresProblem problem{X.view(layout), Y.view(layout), weights, intercept};
    return dorquin::fit_least_squares(problem, tol);
}

TEST(LeastSquares, RecoversAnExactModelInBothLayoutsAcrossManyBlocks) {
    // Shifted features (means far from zero) and more rows than three sample blocks, so the
    // centring and the block accumulation are both exercised; two targets.
    const std::size_t p = 4, k = 2;
    const std::size_t n = 3 * dorquin::sample_block_rows(p + k) + 17;
    const Dense X = gaussian(n, p, 1, 100.0);
    const std::vector<double> B = {1.5, -2.0, 0.25, 3.0, -1.0, 0.5, 2.0, 0.0};
    const std::vector<double> c = {7.0, -3.0};
    const Dense Y = exact_targets(X, B, c);
    for (Layout layout : kLayouts) {
        SCOPED_TRACE(name(layout));
        const LinearFit result = fit(X, Y, layout);
        expect_near_all(result.coef, B, 1e-9);
        expect_near_all(result.intercept, c, 1e-6);
        EXPECT_EQ(result.rank, static_cast<int>(p));
        EXPECT_EQ(result.singular.size(), p);
    }
}

TEST(LeastSquares, DuplicatedColumnGetsTheMinimumNormSplit) {
    // y = 2 a + 1 with X = [a, a, b]: every (c, 2 - c, 0) fits; the minimum-norm one is (1, 1, 0).
    // The centred Gram matrix is singular, so this takes the blocked QR path; the larger case
    // folds several sample blocks into R.
    for (std::size_t n : {std::size_t{5}, 3 * dorquin::sample_block_rows(4) + 5}) {
        SCOPED_TRACE(n);
        const Dense ab = gaussian(n, 2, 2, 5.0);
        std::vector<double> values, y;
        for (std::size_t i = 0; i < n; ++i) {
            const double a = ab.row_major[2 * i], b = ab.row_major[2 * i + 1];
            values.insert(values.end(), {a, a, b});
            y.push_back(2.0 * a + 1.0);
        }
        const Dense X(n, 3, values), Y(n, 1, y);
        for (Layout layout : kLayouts) {
            SCOPED_TRACE(name(layout));
            const LinearFit result = fit(X, Y, layout);
            expect_near_all(result.coef, {1.0, 1.0, 0.0}, 1e-10);
            expect_near_all(result.intercept, {1.0}, 1e-9);
            EXPECT_EQ(result.rank, 2);
            EXPECT_LT(result.singular.back(), 1e-12 * result.singular.front());
        }
    }
}

TEST(LeastSquares, NearlyCollinearColumnsAreCutAtTol) {
    // The second column differs from the first by 1e-10 of noise: its singular value is far
    // below tol * the largest, so it counts as zero and the answer is the split of the exact
    // duplicate; with tol = 0 every singular value is kept and the rank is full.
    const std::size_t n = 40;
    const Dense base = gaussian(n, 2, 3);
    std::vector<double> values, y;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = base.row_major[2 * i], noise = base.row_major[2 * i + 1];
        values.insert(values.end(), {a, a + 1e-10 * noise});
        y.push_back(4.0 * a - 1.0);
    }
    const Dense X(n, 2, values), Y(n, 1, y);
    const LinearFit cut = fit(X, Y, Layout::RowMajor);
    expect_near_all(cut.coef, {2.0, 2.0}, 1e-6);
    EXPECT_EQ(cut.rank, 1);
    const LinearFit kept = fit(X, Y, Layout::RowMajor, nullptr, true, 0.0);
    EXPECT_EQ(kept.rank, 2);
}

TEST(LeastSquares, WideProblemsGetTheMinimumNormAnswer) {
    // Without intercept: X = [[1, 0, 0, 0], [0, 2, 0, 0]], y = (2, 3) -> (2, 1.5, 0, 0).
    const Dense X1(2, 4, {1, 0, 0, 0, 0, 2, 0, 0}), Y1(2, 1, {2, 3});
    // With intercept: centred X = [[-1, -1, 0], [1, 1, 0]], centred y = (-2, 2): coef (1, 1, 0),
    // intercept 2 - (1 * 2 + 1 * 2) = -2.
    const Dense X2(2, 3, {1, 1, 0, 3, 3, 0}), Y2(2, 1, {0, 4});
    for (Layout layout : kLayouts) {
        SCOPED_TRACE(name(layout));
        const LinearFit r1 = fit(X1, Y1, layout, nullptr, false);
        expect_near_all(r1.coef, {2.0, 1.5, 0.0, 0.0}, 1e-12);
        expect_near_all(r1.singular, {2.0, 1.0}, 1e-12);
        const LinearFit r2 = fit(X2, Y2, layout);
        expect_near_all(r2.coef, {1.0, 1.0, 0.0}, 1e-12);
        expect_near_all(r2.intercept, {-2.0}, 1e-12);
        EXPECT_EQ(r2.rank, 1);
    }
}

TEST(LeastSquares, WideAnswerAcrossFeatureBlocksMatchesTheSampleSpaceNormalEquations) {
    // With full row rank the minimum-norm answer is Xc^T (Xc Xc^T)^-1 yc, computed here by
    // hand in sample space; p spans three feature blocks of the solver.
    const std::size_t n = 16, p = 3 * dorquin::sample_block_rows(n) + 3;
    const Dense X = gaussian(n, p, 9, -2.0), Y = gaussian(n, 1, 10);
    std::vector<double> mean(p, 0.0);
    double y_mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < p; ++j) {
            mean[j] += X.row_major[i * p + j] / n;
        }
        y_mean += Y.row_major[i] / n;
    }
    auto centred = [&](std::size_t i, std::size_t j) { return X.row_major[i * p + j] - mean[j]; };
    // K = Xc Xc^T is singular (its rows sum to zero), so solve (K + 1 1^T) z = yc instead: the
    // added term has no effect on Xc^T z because Xc^T 1 = 0, and it makes the system regular.
    std::vector<double> K(n * n, 1.0), z(n);
    for (std::size_t a = 0; a < n; ++a) {
        for (std::size_t b = 0; b < n; ++b) {
            for (std::size_t j = 0; j < p; ++j) {
                K[a * n + b] += centred(a, j) * centred(b, j);
            }
        }
        z[a] = Y.row_major[a] - y_mean;
    }
    // Gaussian elimination without pivoting: K + 1 1^T is symmetric positive definite.
    for (std::size_t c = 0; c < n; ++c) {
        for (std::size_t r = c + 1; r < n; ++r) {
            const double factor = K[r * n + c] / K[c * n + c];
            for (std::size_t k = c; k < n; ++k) {
                K[r * n + k] -= factor * K[c * n + k];
            }
            z[r] -= factor * z[c];
        }
    }
    for (std::size_t c = n; c-- > 0;) {
        for (std::size_t k = c + 1; k < n; ++k) {
            z[c] -= K[c * n + k] * z[k];
        }
        z[c] /= K[c * n + c];
    }
    std::vector<double> expected(p, 0.0);
    for (std::size_t j = 0; j < p; ++j) {
        for (std::size_t i = 0; i < n; ++i) {
            expected[j] += centred(i, j) * z[i];
        }
    }
    for (Layout layout : kLayouts) {
        SCOPED_TRACE(name(layout));
        const LinearFit result = fit(X, Y, layout);
        expect_near_all(result.coef, expected, 1e-12);
        EXPECT_EQ(result.rank, static_cast<int>(n) - 1);  // centring removes one dimension
    }
}

TEST(LeastSquares, IntegerWeightsEqualRepeatedRows) {
    // Weight 3 on a row is the same problem as that row three times, on every path; the
    // "blocks" cases span several sample blocks, one with a first block of zero weight only.
    const std::size_t block = dorquin::sample_block_rows(3 + 2);
    struct Case {
        const char* name;
        std::size_t n, p;
        std::size_t zero_rows;  // leading rows of weight zero
    };
    const Case cases[] = {{"tall", 30, 3, 0},
                          {"wide", 5, 9, 0},
                          {"blocks", 2 * block + 50, 3, 0},
                          {"zero-weight block", 2 * block + 50, 3, block + 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Dense X = gaussian(c.n, c.p, 5, 2.0), Y = gaussian(c.n, 2, 6);
        std::vector<double> weights(c.n), x_rep, y_rep;
        for (std::size_t i = 0; i < c.n; ++i) {
            weights[i] = i < c.zero_rows ? 0.0 : static_cast<double>(i % 3);
            for (std::size_t r = 0; r < weights[i]; ++r) {
                x_rep.insert(x_rep.end(), X.row_major.begin() + i * c.p,
                             X.row_major.begin() + (i + 1) * c.p);
                y_rep.insert(y_rep.end(), Y.row_major.begin() + i * 2,
                             Y.row_major.begin() + (i + 1) * 2);
            }
        }
        const Dense X_rep(x_rep.size() / c.p, c.p, x_rep), Y_rep(y_rep.size() / 2, 2, y_rep);
        for (Layout layout : kLayouts) {
            SCOPED_TRACE(name(layout));
            const LinearFit weighted = fit(X, Y, layout, weights.data());
            const LinearFit repeated = fit(X_rep, Y_rep, Layout::RowMajor);
            expect_near_all(weighted.coef, repeated.coef, 1e-9);
            expect_near_all(weighted.intercept, repeated.intercept, 1e-9);
            // Rows of weight zero only add zero singular values (min(n, p) counts them).
            std::vector<double> singular = repeated.singular;
            singular.resize(weighted.singular.size(), 0.0);
            expect_near_all(weighted.singular, singular, 1e-9 * singular[0]);
            EXPECT_EQ(weighted.rank, repeated.rank);
        }
    }
}

TEST(LeastSquares, ResultDoesNotDependOnTheThreadCount) {
    const Dense X = gaussian(5000, 12, 7, 1.0), Y = gaussian(5000, 1, 8);
    auto run = [&](int threads) {
        return dorquin::run_with_threads(threads, [&] { return fit(X, Y, Layout::RowMajor); });
    };
    const LinearFit one = run(1), all = run(0);
    EXPECT_EQ(one.coef, all.coef);
    EXPECT_EQ(one.intercept, all.intercept);
    EXPECT_EQ(one.singular, all.singular);
}

TEST(LeastSquares, PollsForInterruptsOncePerBlock) {
    // Tall well-conditioned X: one poll per sample block of the single pass. Each pass of the
    // other paths polls too: stopping at the first poll of the last pass must interrupt. On one
    // thread every poll reaches the scope (other threads' polls only watch for cancellation).
    const std::size_t p = 3, rows = dorquin::sample_block_rows(p + 1);
    const Dense X = gaussian(2 * rows + 1, p, 11), Y = gaussian(2 * rows + 1, 1, 12);
    const auto fit_on_one_thread = [](const Dense& A, const Dense& B, Layout layout) {
        return dorquin::run_with_threads(1, [&] { return fit(A, B, layout); });
    };
    int polls = 0;
    {
        dorquin::InterruptScope scope([&] { return ++polls, false; }, std::chrono::seconds(0));
        fit_on_one_thread(X, Y, Layout::RowMajor);
    }
    EXPECT_EQ(polls, 3);

    std::vector<double> duplicated;
    for (std::size_t i = 0; i < 50; ++i) {
        duplicated.insert(duplicated.end(), {X.row_major[i], X.row_major[i]});
    }
    const Dense rank_deficient(50, 2, duplicated), wide = gaussian(4, 9, 13);
    const Dense y50 = gaussian(50, 1, 14), y4 = gaussian(4, 1, 15);
    struct Case {
        const char* name;
        const Dense& X;
        const Dense& Y;
        int stop_at;  // the poll that asks to stop
    };
    const Case cases[] = {{"tall, last Gram block", X, Y, 3},
                          {"rank-deficient, QR pass", rank_deficient, y50, 2},
                          {"wide, coefficient pass", wide, y4, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        dorquin::InterruptScope scope([&] { return ++calls == c.stop_at; },
                                      std::chrono::seconds(0));
        EXPECT_THROW(fit_on_one_thread(c.X, c.Y, Layout::ColMajor), dorquin::Interrupted);
        EXPECT_EQ(calls, c.stop_at);
    }
}

TEST(LeastSquares, RefusesInconsistentInput) {
    const Dense X(3, 2, {1, 2, 3, 4, 5, 7}), Y(3, 1, {1, 2, 3}), Y_short(2, 1, {1, 2});
    const double negative[] = {1.0, -1.0, 1.0}, zeros[] = {0.0, 0.0, 0.0};
    EXPECT_THROW(fit(X, Y_short, Layout::RowMajor), std::invalid_argument);
    EXPECT_THROW(fit(X, Y, Layout::RowMajor, negative), std::invalid_argument);
    EXPECT_THROW(fit(X, Y, Layout::RowMajor, zeros), std::invalid_argument);
    EXPECT_THROW(fit(X, Y, Layout::RowMajor, nullptr, true, -1.0), std::invalid_argument);
    const Dense empty(0, 2, {}), empty_y(0, 1, {});
    EXPECT_THROW(fit(empty, empty_y, Layout::RowMajor), std::invalid_argument);
}

TEST(PredictLinear, MatchesHandProductsInBothLayouts) {
    const Dense X(2, 3, {1, 2, 3, 4, 5, 6});
    const std::vector<double> one_target = {1, 0, -1}, two_targets = {1, 0, -1, 0, 2, 0};
    const std::vector<double> one_intercept = {10}, two_intercepts = {10, -1};
    for (Layout layout : kLayouts) {
        SCOPED_TRACE(name(layout));
        std::vector<double> out1(2), out2(4);
        EXPECT_TRUE(dorquin::predict_linear(X.view(layout), one_target.data(), one_intercept.data(),
                                            1, {out1.data(), 2, 1, Layout::RowMajor}));
        EXPECT_EQ(out1, (std::vector<double>{8, 8}));
        EXPECT_TRUE(dorquin::predict_linear(X.view(layout), two_targets.data(),
                                            two_intercepts.data(), 2,
                                            {out2.data(), 2, 2, Layout::RowMajor}));
        EXPECT_EQ(out2, (std::vector<double>{8, 3, 8, 9}));
    }
    std::vector<double> wrong(3);
    EXPECT_THROW(
        dorquin::predict_linear(X.view(Layout::RowMajor), one_target.data(), one_intercept.data(),
                                1, {wrong.data(), 3, 1, Layout::RowMajor}),
        std::invalid_argument);
}

TEST(PredictLinear, LayoutsGiveTheSameBitsForSeveralOutputs) {
    // Thousands of rows and three outputs: the paths that run several blocks and outputs.
    const Dense X = gaussian(5000, 13, 21), coef = gaussian(3, 13, 22);
    const std::vector<double> intercepts = {0.5, -2.0, 7.0};
    std::vector<double> by_rows(5000 * 3), by_columns(5000 * 3);
    EXPECT_TRUE(dorquin::predict_linear(X.view(Layout::RowMajor), coef.row_major.data(),
                                        intercepts.data(), 3,
                                        {by_rows.data(), 5000, 3, Layout::RowMajor}));
    EXPECT_TRUE(dorquin::predict_linear(X.view(Layout::ColMajor), coef.row_major.data(),
                                        intercepts.data(), 3,
                                        {by_columns.data(), 5000, 3, Layout::RowMajor}));
    EXPECT_EQ(by_rows, by_columns);
    for (std::size_t i = 0; i < 5000; i += 997) {
        for (std::size_t j = 0; j < 3; ++j) {
            double sum = intercepts[j];
            for (std::size_t f = 0; f < 13; ++f) {
                sum += X.row_major[i * 13 + f] * coef.row_major[j * 13 + f];
            }
            EXPECT_NEAR(by_rows[i * 3 + j], sum, 1e-12 * (1 + std::fabs(sum)));
        }
    }
}

// Callers skip their own pass over X for NaN and infinity and rely on this flag, so it must
// see one even where its coefficient is 0 and wherever the blocks fall.
TEST(PredictLinear, ReportsNonFiniteInputEvenUnderZeroCoefficients) {
    const std::size_t n = 5000, p = 3;
    std::vector<double> values(n * p);
    for (std::size_t v = 0; v < values.size(); ++v) {
        values[v] = static_cast<double>(v % 7) - 3.0;
    }
    // Column 1 has coefficient 0 in both targets.
    const std::vector<double> coef = {1, 0, -1, 2, 0, 1}, intercept = {0.5, -0.5};
    for (std::size_t targets : {1, 2}) {
        const std::vector<double> B(coef.begin(), coef.begin() + targets * p);
        const std::vector<double> c(intercept.begin(), intercept.begin() + targets);
        const Dense clean(n, p, values);
        const Dense expected = exact_targets(clean, B, c);
        for (const double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
            std::vector<double> with_bad = values;
            with_bad[(n - 11) * p + 1] = bad;
            const Dense X(n, p, with_bad);
            for (Layout layout : kLayouts) {
                SCOPED_TRACE(std::to_string(targets) + " targets, " + std::to_string(bad) + ", " +
                             name(layout));
                std::vector<double> out(n * targets);
                const dorquin::MutableMatrixView out_view{out.data(), n, targets, Layout::RowMajor};
                EXPECT_TRUE(dorquin::predict_linear(clean.view(layout), B.data(), c.data(), targets,
                                                    out_view));
                EXPECT_EQ(out, expected.row_major);
                EXPECT_FALSE(
                    dorquin::predict_linear(X.view(layout), B.data(), c.data(), targets, out_view));
            }
        }
    }
}

}  // namespace

namespace {

/// Xc^T U in long double from the definition: sum_i sqrt(w_i) (x_ij - mean_j) u_it.
std::vector<double> reference_transpose_times(const Dense& X, const dorquin::Centring& centring,
                                              const std::vector<double>& U, std::size_t k) {
    const std::size_t n = X.n_rows, p = X.n_cols;
    std::vector<double> out(p * k);
    for (std::size_t t = 0; t < k; ++t) {
        for (std::size_t j = 0; j < p; ++j) {
            long double sum = 0.0L;
            for (std::size_t i = 0; i < n; ++i) {
                const long double scale =
                    centring.sqrt_weight.empty() ? 1.0L : centring.sqrt_weight[i];
                sum += scale *
                       (static_cast<long double>(X.row_major[i * p + j]) - centring.x_mean[j]) *
                       U[i + t * n];
            }
            out[j + t * p] = static_cast<double>(sum);
        }
    }
    return out;
}

TEST(CentredTransposeTimes, BothFormsGiveTheCentredWeightedProduct) {
    const std::size_t n = 300, p = 7, k = 3;
    const Dense X = gaussian(n, p, 21, 4.0), Y = gaussian(n, 1, 22), U = gaussian(n, k, 23);
    std::vector<double> weights(n);
    for (std::size_t i = 0; i < n; ++i) {
        weights[i] = 0.5 + static_cast<double>(i % 5);
    }
    std::vector<double> u(U.row_major.size());  // column-major n x k
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t t = 0; t < k; ++t) {
            u[i + t * n] = U.row_major[i * k + t];
        }
    }
    const double* const weightings[] = {nullptr, weights.data()};
    for (const double* w : weightings) {
        for (Layout layout : kLayouts) {
            SCOPED_TRACE(name(layout));
            const dorquin::LeastSquaresProblem problem{X.view(layout), Y.view(layout), w, true};
            const dorquin::Centring centring = dorquin::centre(problem);
            const std::vector<double> expected = reference_transpose_times(X, centring, u, k);
            for (const auto how :
                 {dorquin::CentredProduct::CentreFirst, dorquin::CentredProduct::InPlace}) {
                std::vector<double> out(p * k, NAN);
                dorquin::centred_transpose_times(problem, centring, u.data(), k, how, out.data());
                expect_near_all(out, expected, 1e-11);
            }
        }
    }
}

TEST(CentredTransposeTimes, InPlaceIsOneMatrixVectorProductCorrectedByTheMean) {
    // The coordinate-descent gap relies on these exact bits: X^T (sqrt(w) u) - mean sum(sqrt(w) u).
    const std::size_t n = 50, p = 4;
    const Dense X = gaussian(n, p, 24, 2.0), Y = gaussian(n, 1, 25), U = gaussian(n, 1, 26);
    std::vector<double> weights(n, 2.0);
    const dorquin::LeastSquaresProblem problem{X.view(Layout::ColMajor), Y.view(Layout::ColMajor),
                                               weights.data(), true};
    const dorquin::Centring centring = dorquin::centre(problem);
    std::vector<double> v(n), expected(p);
    double v_sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = centring.sqrt_weight[i] * U.row_major[i];
    }
    for (std::size_t i = 0; i < n; ++i) {
        v_sum += v[i];
    }
    const MatrixView view = X.view(Layout::ColMajor);
    cblas_dgemv(CblasColMajor, CblasTrans, static_cast<int>(n), static_cast<int>(p), 1.0, view.data,
                static_cast<int>(n), v.data(), 1, 0.0, expected.data(), 1);
    for (std::size_t j = 0; j < p; ++j) {
        expected[j] -= centring.x_mean[j] * v_sum;
    }
    std::vector<double> out(p);
    dorquin::centred_transpose_times(problem, centring, U.row_major.data(), 1,
                                     dorquin::CentredProduct::InPlace, out.data());
    EXPECT_EQ(out, expected);
}

TEST(CentredTransposeTimes, CentringFirstKeepsItsAccuracyUnderLargeMeans) {
    // Means 1e6 times the spread: the in-place form cancels about 20 bits, centring first none.
    const std::size_t n = 2000, p = 3;
    const Dense X = gaussian(n, p, 27, 1e6), Y = gaussian(n, 1, 28), U = gaussian(n, 1, 29);
    const dorquin::LeastSquaresProblem problem{X.view(Layout::RowMajor), Y.view(Layout::RowMajor),
                                               nullptr, true};
    const dorquin::Centring centring = dorquin::centre(problem);
    const std::vector<double> expected = reference_transpose_times(X, centring, U.row_major, 1);
    std::vector<double> out(p);
    dorquin::centred_transpose_times(problem, centring, U.row_major.data(), 1,
                                     dorquin::CentredProduct::CentreFirst, out.data());
    expect_near_all(out, expected, 1e-9);
}

}  // namespace
