// Numerical steps that several solvers share: the blocked QR of a tall matrix, the centred
// block copy, conjugate gradients and the LAPACK status check, each against a direct
// computation.

#include <gtest/gtest.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/checks.h"
#include "core/conjugate_gradient.h"
#include "core/engine/centred_block.h"
#include "core/engine/tall_qr.h"
#include "core/thread_limit.h"

namespace dorquin {
namespace {

std::vector<double> gaussian_values(std::size_t count, unsigned seed, double shift = 0.0) {
    std::mt19937_64 engine(seed);
    std::normal_distribution<double> normal(shift, 1.0);
    std::vector<double> values(count);
    for (double& v : values) {
        v = normal(engine);
    }
    return values;
}

/// Rows [first, first + count) of the column-major n x m matrix A into a column-major block.
auto block_filler(const std::vector<double>& A, std::size_t n, std::size_t m) {
    return [&A, n, m](std::size_t first, std::size_t count, double* block, std::size_t ld) {
        for (std::size_t c = 0; c < m; ++c) {
            std::copy_n(A.data() + c * n + first, count, block + c * ld);
        }
    };
}

/// R of the whole column-major n x m matrix by DGEQRF, rows flipped to a positive diagonal.
std::vector<double> reference_r(std::vector<double> A, std::size_t n, std::size_t m) {
    std::vector<double> tau(m);
    EXPECT_EQ(LAPACKE_dgeqrf(LAPACK_COL_MAJOR, static_cast<int>(n), static_cast<int>(m), A.data(),
                             static_cast<int>(n), tau.data()),
              0);
    std::vector<double> R(m * m, 0.0);
    for (std::size_t j = 0; j < m; ++j) {
        for (std::size_t i = 0; i <= j; ++i) {
            R[i + j * m] = A[i + j * n];
        }
    }
    return R;
}

/// Each row of the upper-triangular R negated where its diagonal is negative (R is unique up
/// to those signs).
std::vector<double> positive_diagonal(std::vector<double> R, std::size_t m) {
    for (std::size_t i = 0; i < m; ++i) {
        if (R[i + i * m] < 0.0) {
            for (std::size_t j = i; j < m; ++j) {
                R[i + j * m] = -R[i + j * m];
            }
        }
    }
    return R;
}

TEST(TallQr, MatchesTheHouseholderFactorOfTheWholeMatrixAcrossTasks) {
    // Four tasks of several blocks each, and a ragged last block.
    const std::size_t m = 5, n = 4 * kTallQrRowsPerTask + 37;
    const std::vector<double> A = gaussian_values(n * m, 1, 2.0);
    const std::vector<double> R =
        positive_diagonal(tall_r_factor(n, m, 1000, block_filler(A, n, m)), m);
    const std::vector<double> expected = positive_diagonal(reference_r(A, n, m), m);
    for (std::size_t v = 0; v < m * m; ++v) {
        EXPECT_NEAR(R[v], expected[v], 1e-11 * std::fabs(expected[0])) << v;
    }
}

TEST(TallQr, OneTaskFoldsItsBlocksInOrderAndTasksMergePairwise) {
    // Two tasks of 256 blocks: each task's R is the in-order fold of its blocks (as one
    // sequential pass gives), and the result folds the second task's R into the first's.
    const std::size_t m = 3, rows = 64, per_task = kTallQrRowsPerTask / rows;
    const std::size_t n = 2 * per_task * rows;
    const std::vector<double> A = gaussian_values(n * m, 2, -1.0);
    const auto fill = block_filler(A, n, m);
    std::vector<double> T, block(rows * m);
    auto fold_task = [&](std::size_t start) {
        std::vector<double> R(m * m, 0.0);
        for (std::size_t b = 0; b < per_task; ++b) {
            fill(start + b * rows, rows, block.data(), rows);
            fold_into_r(R.data(), m, block.data(), rows, rows, false, T);
        }
        return R;
    };
    std::vector<double> expected = fold_task(0), right = fold_task(per_task * rows);
    fold_into_r(expected.data(), m, right.data(), m, m, true, T);
    EXPECT_EQ(tall_r_factor(n, m, rows, fill), expected);
    // Fewer rows than a task: the single sequential fold.
    const std::size_t short_n = per_task * rows;
    EXPECT_EQ(tall_r_factor(short_n, m, rows, block_filler(A, n, m)), fold_task(0));
}

TEST(TallQr, SameBitsWhateverTheThreadCount) {
    const std::size_t m = 7, n = 3 * kTallQrRowsPerTask + 11;
    const std::vector<double> A = gaussian_values(n * m, 3);
    auto run = [&](int threads) {
        return run_with_threads(threads,
                                [&] { return tall_r_factor(n, m, 500, block_filler(A, n, m)); });
    };
    EXPECT_EQ(run(1), run(0));
    EXPECT_EQ(run(2), run(0));
}

TEST(CentredBlock, SubtractsTheMeanAndScalesRowsInEitherLayout) {
    const std::size_t n = 6, m = 3, first = 2, count = 3, ld = 4;
    const std::vector<double> row_major = gaussian_values(n * m, 4, 5.0);
    std::vector<double> col_major(n * m);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < m; ++c) {
            col_major[i + c * n] = row_major[i * m + c];
        }
    }
    const std::vector<double> mean{5.0, -1.0, 0.25};
    const std::vector<double> sqrt_weight{1.0, 2.0, 0.5, 3.0, 0.0, 1.5};
    for (const double* weights : {static_cast<const double*>(nullptr), sqrt_weight.data()}) {
        std::vector<double> from_rows(ld * m, -7.0), from_columns(ld * m, -7.0);
        centred_block({row_major.data(), n, m, Layout::RowMajor}, mean.data(), weights, first,
                      count, from_rows.data(), ld);
        centred_block({col_major.data(), n, m, Layout::ColMajor}, mean.data(), weights, first,
                      count, from_columns.data(), ld);
        EXPECT_EQ(from_rows, from_columns);
        for (std::size_t c = 0; c < m; ++c) {
            for (std::size_t r = 0; r < ld; ++r) {
                const double scale = weights == nullptr ? 1.0 : weights[first + r];
                const double expected =
                    r < count ? (row_major[(first + r) * m + c] - mean[c]) * scale : -7.0;
                EXPECT_EQ(from_rows[r + c * ld], expected) << r << ", " << c;
            }
        }
    }
    // In place on a column-major block of its own.
    std::vector<double> block(col_major.begin(), col_major.begin() + n * m), expected(n * m);
    centred_block({col_major.data(), n, m, Layout::ColMajor}, mean.data(), sqrt_weight.data(), 0, n,
                  expected.data(), n);
    centred_block({block.data(), n, m, Layout::ColMajor}, mean.data(), sqrt_weight.data(), 0, n,
                  block.data(), n);
    EXPECT_EQ(block, expected);
}

/// A symmetric positive definite n x n matrix (row-major) and its product.
struct SpdSystem {
    std::size_t n;
    std::vector<double> H;
    void times(const std::vector<double>& d, std::vector<double>& Hd) const {
        for (std::size_t i = 0; i < n; ++i) {
            double sum = 0.0;
            for (std::size_t j = 0; j < n; ++j) {
                sum += H[i * n + j] * d[j];
            }
            Hd[i] = sum;
        }
    }
};

SpdSystem spd_system(std::size_t n, unsigned seed) {
    const std::vector<double> A = gaussian_values(n * n, seed);
    SpdSystem system{n, std::vector<double>(n * n, 0.0)};
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            for (std::size_t k = 0; k < n; ++k) {
                system.H[i * n + j] += A[k * n + i] * A[k * n + j];
            }
        }
        system.H[i * n + i] += 1.0;
    }
    return system;
}

TEST(ConjugateGradient, SolvesAPositiveDefiniteSystemLikeCholesky) {
    const std::size_t n = 12;
    const SpdSystem system = spd_system(n, 5);
    const std::vector<double> g = gaussian_values(n, 6);
    CgRule rule;
    rule.max_steps = 4 * n;
    struct Converged : CgRule {
        bool solved(const std::vector<double>&, double rr) const { return rr < 1e-28; }
    } converged;
    converged.max_steps = 4 * n;
    std::vector<double> expected(g), H = system.H;
    for (double& v : expected) {
        v = -v;
    }
    ASSERT_EQ(LAPACKE_dposv(LAPACK_ROW_MAJOR, 'L', static_cast<int>(n), 1, H.data(),
                            static_cast<int>(n), expected.data(), 1),
              0);
    const auto times = [&](const std::vector<double>& d, std::vector<double>& Hd) {
        system.times(d, Hd);
    };
    const std::vector<double> p = conjugate_gradient(g, times, converged);
    for (std::size_t j = 0; j < n; ++j) {
        EXPECT_NEAR(p[j], expected[j], 1e-9 * std::fabs(expected[j]) + 1e-12) << j;
    }
    // The plain rule runs all its steps: on a solved system they change p by rounding only.
    const std::vector<double> q = conjugate_gradient(g, times, rule);
    for (std::size_t j = 0; j < n; ++j) {
        EXPECT_NEAR(q[j], expected[j], 1e-6 * std::fabs(expected[j]) + 1e-9) << j;
    }
}

TEST(ConjugateGradient, GivesTheBitsOfTheTextbookLoop) {
    // The loop each solver had: r = -g, d = r; alpha = r.r / d.Hd; p += alpha d;
    // r -= alpha Hd; d = r + (r'.r' / r.r) d, for a fixed number of steps.
    const std::size_t n = 9, steps = 5;
    const SpdSystem system = spd_system(n, 7);
    const std::vector<double> g = gaussian_values(n, 8);
    std::vector<double> p(n, 0.0), r(n), Hd(n);
    for (std::size_t j = 0; j < n; ++j) {
        r[j] = -g[j];
    }
    std::vector<double> d = r;
    double rr = dot(r, r);
    for (std::size_t step = 0; step < steps; ++step) {
        system.times(d, Hd);
        const double alpha = rr / dot(d, Hd);
        for (std::size_t j = 0; j < n; ++j) {
            p[j] += alpha * d[j];
            r[j] -= alpha * Hd[j];
        }
        const double rr_next = dot(r, r);
        for (std::size_t j = 0; j < n; ++j) {
            d[j] = r[j] + rr_next / rr * d[j];
        }
        rr = rr_next;
    }
    CgRule rule;
    rule.max_steps = steps;
    const std::vector<double> actual = conjugate_gradient(
        g, [&](const std::vector<double>& v, std::vector<double>& out) { system.times(v, out); },
        rule);
    EXPECT_EQ(actual, p);
}

TEST(ConjugateGradient, CurvatureVerdictsStopBeforeOrAfterTheStep) {
    // H = -I: the first curvature is -g.g, and the step along d = -g of length
    // r.r / d.Hd = -1 lands on p = g.
    const std::vector<double> g{1.0, -2.0, 0.5};
    const auto negated = [](const std::vector<double>& d, std::vector<double>& Hd) {
        for (std::size_t j = 0; j < d.size(); ++j) {
            Hd[j] = -d[j];
        }
    };
    struct StepThenStop : CgRule {
        CgCurvature curvature(double, double, std::size_t) const {
            return CgCurvature::StepThenStop;
        }
    } step_then_stop;
    struct Stop : CgRule {
        CgCurvature curvature(double, double, std::size_t) const { return CgCurvature::Stop; }
    } stop;
    step_then_stop.max_steps = stop.max_steps = 10;
    EXPECT_EQ(conjugate_gradient(g, negated, step_then_stop), g);
    EXPECT_EQ(conjugate_gradient(g, negated, stop), std::vector<double>(3, 0.0));
}

TEST(CheckLapack, WordsTheFailureAsTheCallerAsks) {
    EXPECT_NO_THROW(check_lapack(0, "LAPACKE_dpotrf"));
    EXPECT_NO_THROW(check_lapack(0, "prefix (", LapackMessage::AppendInfo));
    try {
        check_lapack(-4, "LAPACKE_dtpqrt");
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "LAPACKE_dtpqrt failed (info = -4)");
    }
    try {
        check_lapack(3, "分解に失敗しました (LAPACKE_dpotrf returned ", LapackMessage::AppendInfo);
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "分解に失敗しました (LAPACKE_dpotrf returned 3)");
    }
}

}  // namespace
}  // namespace dorquin
