// The package's SVM solvers: the kernel column cache against a reference LRU model, the
// working-set selection against a brute-force pair search, the working-set solver against the
// optimality conditions and an exhaustive active-set search, the linear solvers against that
// search and against each other, Platt scaling and pairwise coupling against their defining
// equations, and every vector level against the plain loops.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <list>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/interrupt.h"
#include "core/engine/sparse_rows.h"
#include "core/thread_limit.h"
#include "svm/engine/kernel_cache.h"
#include "svm/kernels.h"
#include "svm/engine/linear_dual_cd.h"
#include "svm/engine/linear_svc.h"
#include "svm/engine/one_vs_one.h"
#include "svm/engine/platt.h"
#include "svm/engine/row_kernel.h"
#include "svm/engine/squared_hinge_newton.h"
#include "svm/engine/vector_kernels.h"
#include "svm/engine/working_set_selection.h"
#include "svm/engine/smo_solver.h"
#include "tests/native/simd_levels.h"

namespace dorquin {
namespace {

// Tests compare each solver stage with an answer found another way. Most tests draw labelled
// points with two_blobs, pass them on as a matrix view or a two-class dual, and compare the result
// with plain loops, a small reference model or the optimality conditions. Tiny duals are also
// solved by going through assignments of their variables to the bounds or to free, which serves
// both the kernel solver and the linear ones. Comparisons inside one vector level, or between
// layouts and thread counts, are mostly exact, while those against another algorithm carry a
// tolerance. Random input comes from fixed seeds, so a failure can be repeated.
constexpr double kInf = std::numeric_limits<double>::infinity();

/// Row-major n x p matrix of normal values, plus `shift` on the first feature of rows with
/// label +1 when labels are asked for.
struct Data {
    // X must hold n * p values. The labels in y are +1 or -1 where they are used; a test that
    // keeps its classes elsewhere leaves y empty.
    std::size_t n, p;
    std::vector<double> X;  // row-major
    std::vector<signed char> y;

    // Hands out X's own pointer, so resizing X or destroying the Data leaves earlier views
    // dangling.
    MatrixView view() const { return {X.data(), n, p, Layout::RowMajor}; }
    std::vector<double> column_major() const {
        std::vector<double> out(n * p);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t f = 0; f < p; ++f) {
                // Entry (i, f) moves from i * p + f to i + f * n: with n = 3 and p = 2, entry (1,
                // 1) goes from position 3 to position 4.
                out[i + f * n] = X[i * p + f];
            }
        }
        return out;
    }
};

// Labels alternate from +1 at row 0, so an odd n has one more positive row. The first feature
// moves by +shift or -shift with the label, which puts the class centres 2 * shift apart; a shift
// of 0 leaves the labels unrelated to the features. The draws of std::normal_distribution differ
// between standard libraries, so tests should not hard-code values from here.
Data two_blobs(std::size_t n, std::size_t p, unsigned seed, double shift) {
    std::mt19937_64 engine(seed);
    std::normal_distribution<double> normal;
    Data d{n, p, std::vector<double>(n * p), std::vector<signed char>(n)};
    for (std::size_t i = 0; i < n; ++i) {
        d.y[i] = i % 2 == 0 ? 1 : -1;
        for (std::size_t f = 0; f < p; ++f) {
            d.X[i * p + f] = normal(engine) + (f == 0 ? shift * d.y[i] : 0.0);
        }
    }
    return d;
}

// Takes row numbers a and b of d and builds the dot product and squared norms with plain double
// sums. It then uses the same kernel_from_dot as the package, so a comparison with it checks the
// products and the block code; the formulas themselves are checked against hand-computed values in
// the first kernel test.
double exact_kernel(const KernelParams& params, const Data& d, std::size_t a, std::size_t b) {
    double dot = 0.0, sq_a = 0.0, sq_b = 0.0;
    for (std::size_t f = 0; f < d.p; ++f) {
        dot += d.X[a * d.p + f] * d.X[b * d.p + f];
        sq_a += d.X[a * d.p + f] * d.X[a * d.p + f];
        sq_b += d.X[b * d.p + f] * d.X[b * d.p + f];
    }
    return kernel_from_dot(params, dot, sq_a, sq_b);
}

// Takes every row of d in order with the same bound C, so position k of the dual is row k of the
// data. Tests that need another bound for one row change upper afterwards.
TwoClassDual dual_of(const Data& d, double C) {
    TwoClassDual dual;
    for (std::size_t i = 0; i < d.n; ++i) {
        dual.rows.push_back(i);
        dual.y.push_back(d.y[i]);
        dual.upper.push_back(C);
    }
    return dual;
}

// -- kernel formulas and vector paths ----------------------------------------------------------

TEST(SvmPackageKernels, SigmoidIsOfferedByThePackageOnly) {
    // The two parsers differ on purpose for this name: one accepts it and the other reports it as
    // unsupported. For the three names below they must agree, and the match is case-sensitive.
    EXPECT_EQ(parse_package_kernel("sigmoid"), KernelKind::Sigmoid);
    EXPECT_EQ(parse_kernel("sigmoid"), KernelKind::Unsupported);
    for (const char* name : {"linear", "poly", "rbf"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(parse_package_kernel(name), parse_kernel(name));
    }
    EXPECT_EQ(parse_package_kernel("Sigmoid"), KernelKind::Unsupported);
    // tanh(0.5 * 2 + 0.25) and scikit-learn's poly (gamma x.x' + coef0)^degree next to
    // SVMClassification's, which ignores gamma.
    const KernelParams sigmoid{KernelKind::Sigmoid, 0.5, 0.25, 3};
    EXPECT_DOUBLE_EQ(kernel_from_dot(sigmoid, 2.0, 0.0, 0.0), std::tanh(1.25));
    // The last field decides whether gamma enters the polynomial. Without it the value at a dot
    // product of 3 is (3 + 1)^2 = 16, with it (0.5 * 3 + 1)^2 = 6.25.
    const KernelParams poly{KernelKind::Poly, 0.5, 1.0, 2, false};
    KernelParams scaled = poly;
    scaled.scale_poly_by_gamma = true;
    EXPECT_DOUBLE_EQ(kernel_from_dot(poly, 3.0, 0.0, 0.0), 16.0);
    EXPECT_DOUBLE_EQ(kernel_from_dot(scaled, 3.0, 0.0, 0.0), 6.25);
    // The dot product is 1 * 0.5 + (-2) * 1 = -1.5, which is the value written into the expected
    // tanh.
    const double x[] = {1.0, -2.0}, z[] = {0.5, 1.0};
    EXPECT_DOUBLE_EQ(test_kernel(sigmoid, x, z, 2), std::tanh(0.5 * -1.5 + 0.25));
}

TEST(SvmPackageKernels, BlockFormulasMatchTheOneValueFormulas) {
    std::mt19937_64 engine(5);
    std::uniform_real_distribution<double> uniform(-3.0, 3.0);
    // An odd length leaves a remainder after any vector width of two or more, so the tail handling
    // runs as well as the full lanes.
    std::vector<double> dots(37), norms(37);
    for (std::size_t k = 0; k < dots.size(); ++k) {
        // Norms lie between 7 and 13 and dot products between -3 and 3. With the other squared
        // norm at 9, the rbf distance 9 + norm - 2 * dot stays above 9 + 7 - 6 = 10, so no
        // negative squared distance arises from values that belong to no real pair of points.
        norms[k] = 10.0 + uniform(engine);
        dots[k] = uniform(engine);
    }
    const KernelParams cases[] = {{KernelKind::Linear},
                                  {KernelKind::Poly, 0.7, 1.5, 3, true},
                                  {KernelKind::Rbf, 0.2, 0.0, 3},
                                  {KernelKind::Sigmoid, 0.3, -0.5, 3}};
    at_each_level([&](simd::Level) {
        for (const KernelParams& params : cases) {
            SCOPED_TRACE(static_cast<int>(params.kind));
            // The call turns dot products into kernel values in place, so each kernel needs its
            // own copy of the inputs.
            std::vector<double> values = dots;
            kernels_from_dots(params, 9.0, norms.data(), values.data(), values.size());
            for (std::size_t k = 0; k < dots.size(); ++k) {
                const double expected = kernel_from_dot(params, dots[k], 9.0, norms[k]);
                // The block's rbf exponential is within three units of std::exp.
                EXPECT_NEAR(values[k], expected, 3 * DBL_EPSILON * std::fabs(expected));
            }
        }
    });
}

// Any feature count, rows in any order: every product within rounding of the plain sum, and the
// same bits whichever block the row falls in.
TEST(SvmPackageKernels, RowDotsMatchPlainSumsOnEveryLevel) {
    at_each_level([&](simd::Level) {
        for (const std::size_t p : {1, 2, 3, 4, 5, 7, 8, 9, 22, 64}) {
            SCOPED_TRACE(p);
            const Data d = two_blobs(13, p, 3, 0.0);
            // Eleven positions out of order, with row 5 twice and the last row, 12, first. A
            // repeated row must give its value at both positions.
            const std::vector<std::size_t> rows = {12, 0, 5, 5, 7, 1, 2, 11, 3, 9, 10};
            std::vector<double> all(rows.size());
            // Row 0 of the matrix is also the fixed vector, which is why the same pointer is
            // passed twice and why the reference below reads d.X[f].
            row_dots(d.X.data(), d.X.data(), p, rows.data(), rows.size(), all.data());
            for (std::size_t k = 0; k < rows.size(); ++k) {
                // The sum is kept in long double, which on platforms where it is wider than double
                // makes the reference's own rounding negligible.
                long double reference = 0.0;
                double scale = 0.0;
                for (std::size_t f = 0; f < p; ++f) {
                    reference += static_cast<long double>(d.X[f]) * d.X[rows[k] * p + f];
                    // Rounding error grows with the sum of the absolute terms and not with the
                    // result. When large terms cancel, a bound relative to the result would be far
                    // too strict.
                    scale += std::fabs(d.X[f] * d.X[rows[k] * p + f]);
                }
                EXPECT_NEAR(all[k], static_cast<double>(reference),
                            (static_cast<double>(p) + 2.0) * DBL_EPSILON * scale);
                double alone = 0.0;
                // A single row takes whatever path handles a lone leftover, and it must return the
                // same bits as within the list. Otherwise a kernel value would depend on which
                // rows were asked for with it.
                row_dots(d.X.data(), d.X.data(), p, &rows[k], 1, &alone);
                EXPECT_EQ(alone, all[k]);
            }
            // Without a row list: rows in order.
            std::vector<double> in_order(d.n);
            row_dots(d.X.data(), d.X.data(), p, nullptr, d.n, in_order.data());
            for (std::size_t k = 0; k < rows.size(); ++k) {
                EXPECT_EQ(in_order[rows[k]], all[k]);
            }
        }
    });
}

// The solver's passes over its variables, against the plain loops they replace, bit for bit:
// ranges of every length around the lanes and at odd offsets, few distinct values so that ties
// (which go to the larger index) are common.
TEST(SvmPackageKernels, SolverPassesMatchThePlainLoopsOnEveryLevel) {
    std::mt19937_64 engine(7);
    const std::size_t n = 64;
    std::vector<signed char> y(n);
    std::vector<double> G(n), QD(n);
    std::vector<float> Q_i(n), Q_j(n);
    std::vector<std::uint8_t> flags(n);
    for (std::size_t k = 0; k < n; ++k) {
        y[k] = engine() % 2 ? 1 : -1;
        // G falls on the five values -1, -0.5, 0, 0.5 and 1 and QD on 1, 1.25 and 1.5. Both are
        // exact in binary, so equal candidates are truly equal and the tie rule is exercised.
        G[k] = 0.5 * static_cast<double>(engine() % 5) - 1.0;
        QD[k] = 1.0 + 0.25 * static_cast<double>(engine() % 3);
        Q_i[k] = 0.125f * static_cast<float>(engine() % 9) - 0.5f;
        Q_j[k] = static_cast<float>(engine() % 1000) / 999.0f;
        flags[k] = static_cast<std::uint8_t>(engine() % 4);  // none, up, low or both
    }
    // With y_i = -1 the coefficient at this position is 1.25 + QD[9] + 10 * y[9]. It is at most
    // -7.25 when y[9] is -1, and then min_quad replaces it.
    Q_i[9] = 5.0f;  // a <= 0 for some pairs: min_quad stands in
    // gmax is a fixed number and not the result of the first pass, so the two passes are tested
    // independently. As 0.7 is not on the grid of G, b is never zero: v = 0.5 gives b = 0.2 and
    // counts, v = 1 gives b = -0.3 and is skipped.
    const double gmax = 0.7, QD_i = 1.25, y_i = -1.0, min_quad = 1e-12;
    at_each_level([&](simd::Level) {
        for (std::size_t begin : {0, 1, 3}) {
            // Lengths run from 0 to 41. The empty range matters too: the passes must then return
            // the starting values, an infinity and SIZE_MAX.
            for (std::size_t end = begin; end <= begin + 41; ++end) {
                SCOPED_TRACE(testing::Message() << "[" << begin << ", " << end << ")");
                PassExtreme up{-kInf, SIZE_MAX}, best{kInf, SIZE_MAX};
                double gmax2 = -kInf;
                for (std::size_t k = begin; k < end; ++k) {
                    const double v = y[k] > 0 ? -G[k] : G[k];
                    // The comparison includes equality, so with k ascending the last of equal
                    // values wins. The vector versions must resolve ties between lanes the same
                    // way.
                    if ((flags[k] & kInUp) && v >= up.value) {
                        up = {v, k};
                    }
                    if (!(flags[k] & kInLow)) {
                        continue;
                    }
                    // This maximum covers all members of the lower set, including those the test
                    // on b drops. Moving it below that test would shrink the gap the solver stops
                    // on.
                    gmax2 = std::max(gmax2, -v);
                    const double b = gmax - v;
                    if (b > 0.0) {
                        // This is the curvature along the step that moves both variables and keeps
                        // the equality constraint. The gain of such a step is proportional to b *
                        // b / a, so the smallest change marks the best partner.
                        double a = QD_i + QD[k] - 2.0 * y_i * y[k] * Q_i[k];
                        a = a <= 0.0 ? min_quad : a;
                        const double change = -(b * b) / a;
                        if (change <= best.value) {
                            best = {change, k};
                        }
                    }
                }
                const PassExtreme found_up =
                    max_violation(y.data(), G.data(), flags.data(), kInUp, begin, end);
                EXPECT_EQ(found_up.value, up.value);
                EXPECT_EQ(found_up.index, up.index);
                double found_gmax2 = -kInf;
                PassExtreme found_best{};
                second_order_pass(y.data(), G.data(), QD.data(), flags.data(), kInLow, Q_i.data(),
                                  gmax, QD_i, y_i, min_quad, begin, end, &found_gmax2, &found_best);
                EXPECT_EQ(found_gmax2, gmax2);
                EXPECT_EQ(found_best.value, best.value);
                EXPECT_EQ(found_best.index, best.index);
                std::vector<double> updated = G, expected = G;
                for (std::size_t k = begin; k < end; ++k) {
                    // The two products are added to each other first and only then to G. Another
                    // grouping rounds differently and would break the exact comparison.
                    expected[k] += Q_i[k] * 0.3 + Q_j[k] * -1.7;
                }
                gradient_update(updated.data(), Q_i.data(), Q_j.data(), 0.3, -1.7, begin, end);
                // The whole vectors are compared, so a write before begin or past end also fails
                // the test.
                EXPECT_EQ(updated, expected);
            }
        }
    });
}

// Mean and variance run over all n * p entries together, not per feature, and the sum of squares
// is divided by the number of entries, not by one less.
TEST(SvmPackageKernels, EntryVarianceIsTheVarianceOfAllEntries) {
    const Data d = two_blobs(1000, 3, 8, 2.0);
    double mean = 0.0;
    for (const double v : d.X) {
        mean += v;
    }
    mean /= static_cast<double>(d.X.size());
    double variance = 0.0;
    for (const double v : d.X) {
        variance += (v - mean) * (v - mean);
    }
    variance /= static_cast<double>(d.X.size());
    const std::vector<double> F = d.column_major();
    EXPECT_NEAR(entry_variance(d.view()), variance, 1e-13 * variance);
    // Both layouts must give the same bits. A value derived from this variance, such as a kernel
    // width, would otherwise depend on how the caller stores the matrix.
    EXPECT_EQ(entry_variance(d.view()), entry_variance({F.data(), d.n, d.p, Layout::ColMajor}));
    // With no rows there are no entries, and the result has to be 0 and not the NaN of 0 / 0.
    EXPECT_EQ(entry_variance({d.X.data(), 0, 3, Layout::RowMajor}), 0.0);
}

TEST(SvmPackageKernels, RowKernelReadsEitherLayoutTheSameWay) {
    const Data d = two_blobs(40, 5, 9, 0.0);
    const std::vector<double> F = d.column_major();
    const KernelParams cases[] = {{KernelKind::Rbf, 0.3, 0.0, 3},
                                  {KernelKind::Poly, 0.2, 1.0, 3, true},
                                  {KernelKind::Sigmoid, 0.1, 0.5, 3},
                                  {KernelKind::Linear}};
    std::vector<std::size_t> rows(d.n);
    for (std::size_t k = 0; k < d.n; ++k) {
        // 7 and 40 share no factor, so this visits each row once in a scattered order: 0, 7, 14,
        // 21, 28, 35, 2 and so on.
        rows[k] = (7 * k) % d.n;
    }
    for (const KernelParams& params : cases) {
        SCOPED_TRACE(static_cast<int>(params.kind));
        const RowKernel by_rows(d.view(), params, false);
        const RowKernel by_columns({F.data(), d.n, d.p, Layout::ColMajor}, params, false);
        for (const std::size_t row : {std::size_t{0}, std::size_t{17}}) {
            std::vector<double> a(d.n), b(d.n);
            // Values arrive in blocks. `first` is a position in the list of rows, not a row
            // number, so a[k] ends up as the kernel of `row` with rows[k] however the list is cut.
            by_rows.for_blocks(row, rows.data(), d.n,
                               [&](std::size_t first, const double* v, std::size_t count) {
                                   std::copy_n(v, count, a.begin() + first);
                               });
            by_columns.for_blocks(row, rows.data(), d.n,
                                  [&](std::size_t first, const double* v, std::size_t count) {
                                      std::copy_n(v, count, b.begin() + first);
                                  });
            // The layouts are compared bit for bit, while the comparison with the plain sums below
            // allows for rounding.
            EXPECT_EQ(a, b);
            for (std::size_t k = 0; k < d.n; ++k) {
                const double expected = exact_kernel(params, d, row, rows[k]);
                EXPECT_NEAR(a[k], expected, 1e-13 * (1.0 + std::fabs(expected)));
            }
            EXPECT_NEAR(by_rows.diagonal(row), exact_kernel(params, d, row, row), 1e-13);
        }
    }
    // A precomputed kernel is read as it is.
    const std::vector<double> K = {2.0, 0.5, 0.5, 3.0};
    const RowKernel precomputed({K.data(), 2, 2, Layout::RowMajor}, {KernelKind::Linear}, true);
    EXPECT_EQ(precomputed.diagonal(1), 3.0);
    // One row by four columns has the same number of values as the valid matrix, but a precomputed
    // training kernel has to be square.
    EXPECT_THROW(RowKernel({K.data(), 1, 4, Layout::RowMajor}, {KernelKind::Linear}, true),
                 std::invalid_argument);
}

// -- kernel column cache -----------------------------------------------------------------------

/// Which columns an LRU cache of `capacity` entries holds, by the textbook list model.
class ReferenceLru {
  public:
    explicit ReferenceLru(std::size_t capacity) : capacity_(capacity) {}
    // Removes the requested column from the list first, so that it can't be evicted to make room
    // for itself, then drops whole columns from the front until the request fits, and puts the
    // column back as the most recent.
    void touch(std::size_t index, std::size_t length) {
        std::size_t held = 0;
        for (auto it = order_.begin(); it != order_.end(); ++it) {
            if (it->first == index) {
                held = it->second;
                order_.erase(it);
                break;
            }
        }
        const std::size_t extra = length > held ? length - held : 0;
        // The column was erased above, so used() no longer counts it and its old length is added
        // back. With capacity 30 and three columns of 10, a new column of 10 gives 30 + 0 + 10 >
        // 30 and drops the front one. If the list runs empty the column is stored even when it is
        // longer than the capacity.
        while (used() + held + extra > capacity_ && !order_.empty()) {
            order_.pop_front();
        }
        // A shorter request doesn't cut a column: one held at length 8 and asked for at 3 stays at
        // 8.
        order_.emplace_back(index, std::max(held, length));
    }
    // Returns 0 for a column that isn't held; the list has no entries of length zero as long as
    // requests are at least 1 long, as they are in the test.
    std::size_t length(std::size_t index) const {
        for (const auto& [i, len] : order_) {
            if (i == index) {
                return len;
            }
        }
        return 0;
    }
    std::size_t used() const {
        std::size_t sum = 0;
        for (const auto& entry : order_) {
            sum += entry.second;
        }
        return sum;
    }

  private:
    // Counted in entries, like the cache's own capacity(), whereas the cache's constructor takes
    // bytes.
    std::size_t capacity_;
    std::list<std::pair<std::size_t, std::size_t>> order_;  // least recent first
};

TEST(KernelColumnCache, EvictsLeastRecentlyUsedWithinTheBudget) {
    const std::size_t n = 10;
    // The budget is passed in bytes and reported in floats, hence the factor here and its absence
    // in the next line.
    KernelColumnCache cache(n, 3 * n * sizeof(float));  // three full columns
    ASSERT_EQ(cache.capacity(), 3 * n);
    for (const std::size_t i : {0, 1, 2}) {
        const auto column = cache.column(i, n);
        // `filled` is the number of leading entries that are already there. The caller has to
        // compute the entries from filled up to the requested length, which for a new column means
        // all of them.
        EXPECT_EQ(column.filled, 0u);
        std::fill_n(column.data, n, static_cast<float>(i));
    }
    // The hit changes the order from 0, 1, 2 to 0, 2, 1, with the oldest first. The next two new
    // columns therefore push out 0 and then 2, and column 1 survives both.
    EXPECT_EQ(cache.column(1, n).filled, n);  // a hit, now the most recent
    cache.column(3, n);                       // evicts 0, the least recent
    EXPECT_EQ(cache.cached_length(0), 0u);
    EXPECT_EQ(cache.cached_length(1), n);
    EXPECT_EQ(cache.cached_length(2), n);
    cache.column(4, n);  // evicts 2
    EXPECT_EQ(cache.cached_length(2), 0u);
    EXPECT_EQ(cache.column(1, n).data[n - 1], 1.0f);  // contents survive
    EXPECT_EQ(cache.used(), 3 * n);

    // Random requests of random prefixes: the same columns as the reference model, never more
    // entries than the budget.
    std::mt19937_64 engine(4);
    // 400 entries hold eight full columns of 50, so the fifty indices compete constantly and
    // evictions, extensions and hits all come up.
    KernelColumnCache random_cache(50, 400 * sizeof(float));
    ReferenceLru reference(400);
    for (int step = 0; step < 5000; ++step) {
        const std::size_t index = engine() % 50, length = 1 + engine() % 50;
        const auto column = random_cache.column(index, length);
        // Nothing is ever written to these columns, yet they are reported as filled on the next
        // request: asking for a prefix counts as having computed it. Callers must therefore fill
        // what they asked for before asking again. The check comes before touch, which would
        // already record the new length.
        EXPECT_EQ(column.filled, std::min(reference.length(index), length));
        reference.touch(index, length);
        ASSERT_LE(random_cache.used(), random_cache.capacity());
        ASSERT_EQ(random_cache.used(), reference.used());
        for (std::size_t i = 0; i < 50; ++i) {
            ASSERT_EQ(random_cache.cached_length(i), reference.length(i)) << step;
        }
    }
}

TEST(KernelColumnCache, ExtendsPrefixesAndKeepsTwoColumnsWhateverTheBudget) {
    const std::size_t n = 8;
    KernelColumnCache cache(n, 0);
    // A budget of zero is raised to two full columns, 16 entries here. A solver step reads the
    // columns of both its variables at once, so with fewer the second request could evict the
    // first.
    EXPECT_EQ(cache.capacity(), 2 * n);
    auto column = cache.column(5, 3);
    std::fill_n(column.data, 3, 7.0f);
    // The returned column is taken anew because the data may sit elsewhere after the extension.
    // The three entries written before must have come along, so only 3 to 7 are left to compute.
    column = cache.column(5, n);
    EXPECT_EQ(column.filled, 3u);
    EXPECT_EQ(column.data[2], 7.0f);
    std::fill_n(column.data + 3, n - 3, 8.0f);
    const auto other = cache.column(6, n);  // both fit: the one before survives
    EXPECT_EQ(other.filled, 0u);
    EXPECT_EQ(cache.cached_length(5), n);
    // For a request shorter than what is held, `filled` is capped at the request, 4 here and not
    // 8.
    EXPECT_EQ(cache.column(5, 4).filled, 4u);  // a shorter request is a hit
}

TEST(KernelColumnCache, SwapsPositionsInEveryCachedColumn) {
    const std::size_t n = 6;
    // The columns below take 23 entries in total, well under 100. Nothing is evicted, so a column
    // missing after the swaps was dropped by them.
    KernelColumnCache cache(n, 100 * sizeof(float));
    // Column c holds entry k = 10 c + k, over prefixes of different lengths.
    const std::size_t lengths[] = {6, 2, 4, 6, 0, 5};
    for (std::size_t c = 0; c < n; ++c) {
        // Column 4 is not requested at all, so the swap also meets a position without a column.
        if (lengths[c] > 0) {
            auto column = cache.column(c, lengths[c]);
            for (std::size_t k = 0; k < lengths[c]; ++k) {
                column.data[k] = static_cast<float>(10 * c + k);
            }
        }
    }
    cache.swap_indices({{1, 4}, {3, 0}});
    // Columns move with their positions: old 1 (length 2) is at 4, old 4 (none) at 1.
    EXPECT_EQ(cache.cached_length(1), 0u);
    EXPECT_EQ(cache.cached_length(4), 0u);  // length 2 < 4 < ... held only entry 1: dropped
    // Old 2 holds 4 entries: entry 1 is there but entry 4 was never computed: dropped.
    EXPECT_EQ(cache.cached_length(2), 0u);
    // Old 0 (now at 3) and old 3 (now at 0) are complete: entries 1<->4 and 3<->0 swapped.
    const float expect_at_3[] = {3, 4, 2, 0, 1, 5};
    const auto at_3 = cache.column(3, n);
    const auto at_0 = cache.column(0, n);
    for (std::size_t k = 0; k < n; ++k) {
        EXPECT_EQ(at_3.data[k], expect_at_3[k]);
        EXPECT_EQ(at_0.data[k], 30.0f + expect_at_3[k]);
    }
    // Old 5 (length 5) holds entries 0..4: both swaps are inside it.
    const auto at_5 = cache.column(5, 5);
    EXPECT_EQ(at_5.filled, 5u);
    // The entries 50 51 52 53 54 become 53 54 52 50 51. Position 5, which this column doesn't
    // hold, isn't touched by either swap, so it keeps its length.
    EXPECT_EQ(at_5.data[1], 54.0f);
    EXPECT_EQ(at_5.data[3], 50.0f);
}

// -- working-set selection ---------------------------------------------------------------------

struct SelectionCase {
    // Holds what one selection step reads: labels, gradients, the diagonal of Q, the membership
    // bits and the signed kernel columns.
    std::vector<signed char> y;
    std::vector<double> G, QD;
    std::vector<std::uint8_t> flags;
    std::vector<float> Q;  // n x n, column-major
};

// Draws gradients and alphas independently, so the state needn't be one a solver could reach.
// Selection only reads the arrays, and this way it meets combinations a real run would rarely
// show.
SelectionCase random_selection_case(std::size_t n, unsigned seed) {
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    const Data d = two_blobs(n, 3, seed, 0.5);
    const KernelParams rbf{KernelKind::Rbf, 0.4, 0.0, 3};
    SelectionCase c;
    c.y = d.y;
    c.Q.resize(n * n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            // Stored as float because the cached columns are, so the brute-force search sees the
            // same rounded values as the selection.
            c.Q[i * n + j] = static_cast<float>(d.y[i] * d.y[j] * exact_kernel(rbf, d, i, j));
        }
        c.QD.push_back(exact_kernel(rbf, d, i, i));
        // Gradients on a coarse grid, so that ties happen; alphas at 0, at C or free.
        c.G.push_back(std::round(4.0 * uniform(engine)) / 4.0);
        // With an upper bound of 1 the three alphas stand for the lower bound, the upper bound and
        // a free variable, so on average a third of the variables are in both sets.
        const double alpha = std::array<double, 3>{0.0, 1.0, 0.5}[engine() % 3];
        c.flags.push_back(dual_membership(alpha, 1.0, d.y[i]));
    }
    return c;
}

TEST(WorkingSetSelection, MembershipFollowsTheBoundsAndLabels) {
    // A variable is in the up set when y * alpha can still grow and in the low set when it can
    // still fall. For label -1 the roles of the bounds are reversed: at alpha = 0 it can only
    // grow, which lowers y * alpha, so it is in the low set alone.
    EXPECT_EQ(dual_membership(0.0, 1.0, 1), kInUp);
    EXPECT_EQ(dual_membership(1.0, 1.0, 1), kInLow);
    EXPECT_EQ(dual_membership(0.0, 1.0, -1), kInLow);
    EXPECT_EQ(dual_membership(1.0, 1.0, -1), kInUp);
    EXPECT_EQ(dual_membership(0.3, 1.0, 1), kInUp | kInLow);
    EXPECT_EQ(dual_membership(0.3, 1.0, -1), kInUp | kInLow);
}

TEST(WorkingSetSelection, PicksTheBestSecondOrderPairOfABruteForceSearch) {
    // With three variables one of the sets can easily be empty, which tests the results without a
    // pair. 29 leaves a remainder for vector lanes, and 200 gives long runs.
    for (const std::size_t n : {std::size_t{3}, std::size_t{29}, std::size_t{200}}) {
        for (unsigned seed = 0; seed < 20; ++seed) {
            SCOPED_TRACE(testing::Message() << "n " << n << " seed " << seed);
            const SelectionCase c = random_selection_case(n, seed);
            // Brute force: the most violating i of I_up (the last of equal ones, as libsvm),
            // then over every j of I_low the objective decrease b^2 / a of the pair's step.
            auto v = [&](std::size_t k) { return -c.y[k] * c.G[k]; };
            std::size_t i = WorkingSet::kNoVariable;
            double up = -kInf, low = -kInf;
            for (std::size_t k = 0; k < n; ++k) {
                if ((c.flags[k] & kInUp) && v(k) >= up) {
                    up = v(k);
                    i = k;
                }
                if (c.flags[k] & kInLow) {
                    // The larger value of -v over the low set, so up + low is the largest
                    // violation over pairs and reaches zero or less at an optimum.
                    low = std::max(low, -v(k));
                }
            }
            std::size_t j = WorkingSet::kNoVariable;
            double best_decrease = 0.0;
            // Without an i there is nothing to pair, so the loop is skipped and j stays at
            // kNoVariable.
            for (std::size_t k = 0; k < n && i != WorkingSet::kNoVariable; ++k) {
                const double b = up - v(k);
                if (!(c.flags[k] & kInLow) || b <= 0.0) {
                    continue;
                }
                double a = c.QD[i] + c.QD[k] - 2.0 * c.y[i] * c.y[k] * c.Q[i * n + k];
                a = a > 0.0 ? a : kMinQuadraticCoefficient;
                // Both b and a are positive here, so a first candidate beats the starting 0, and
                // equality again lets the larger index win.
                if (b * b / a >= best_decrease) {
                    best_decrease = b * b / a;
                    j = k;
                }
            }
            const SelectionInput input{n, c.y.data(), c.G.data(), c.QD.data(), c.flags.data()};
            auto column = [&](std::size_t k) { return c.Q.data() + k * n; };
            at_each_level([&](simd::Level) {
                const WorkingSet set = select_working_set(input, column);
                EXPECT_EQ(set.i, i);
                EXPECT_EQ(set.j, j);
                // An empty set leaves minus infinity in up or low. As neither can be plus
                // infinity, the sum is minus infinity and not NaN, and the equality still holds.
                EXPECT_EQ(set.gap, up + low);
            });
        }
    }
}

// -- working-set solver ------------------------------------------------------------------------

/// Checks the returned solution against the optimality conditions in exact double arithmetic:
/// box and equality constraints, the largest KKT violation within tol, and rho within the
/// interval the conditions leave for it.
void expect_optimal(const Data& d, const KernelParams& params, const TwoClassDual& dual,
                    const TwoClassSolution& solution, double tol) {
    const std::size_t n = dual.rows.size();
    double balance = 0.0, scale = 0.0;
    std::vector<double> alpha(n);
    for (std::size_t k = 0; k < n; ++k) {
        // coef holds y * alpha, and since y is +1 or -1, multiplying by it once more gives alpha
        // back.
        alpha[k] = dual.y[k] * solution.coef[k];
        // The bounds must hold exactly, without slack. A fatal assertion here leaves only this
        // helper, not the test that called it.
        ASSERT_GE(alpha[k], 0.0);
        ASSERT_LE(alpha[k], dual.upper[k]);
        balance += solution.coef[k];
        scale += alpha[k];
    }
    // The allowed error grows with the sum of the alphas, since with a large C each rounded update
    // can be off by more.
    EXPECT_NEAR(balance, 0.0, 1e-12 * std::max(scale, 1.0));
    double up = -kInf, low = -kInf, rho_low = -kInf, rho_high = kInf;
    for (std::size_t k = 0; k < n; ++k) {
        double G = -1.0;
        for (std::size_t l = 0; l < n; ++l) {
            G += dual.y[k] * solution.coef[l] * exact_kernel(params, d, dual.rows[k], dual.rows[l]);
        }
        // Membership is decided by exact comparison with the bounds. An alpha just short of its
        // bound counts as free and then constrains both sides, so the solver has to set such
        // variables exactly to the bound.
        const std::uint8_t flags = dual_membership(alpha[k], dual.upper[k], dual.y[k]);
        const double v = -dual.y[k] * G;
        if (flags & kInUp) {
            up = std::max(up, v);
            // Members of the up set limit rho from above and those of the low set from below. A
            // free variable does both and pins rho to its own y * G.
            rho_high = std::min(rho_high, -v);
        }
        if (flags & kInLow) {
            low = std::max(low, -v);
            rho_low = std::max(rho_low, -v);
        }
    }
    // Kernel columns are floats: allow their rounding on top of tol.
    EXPECT_LE(up + low, tol + 1e-5);
    // Within tol the lower limit may exceed the upper one slightly, so the two are sorted before
    // the interval is used.
    EXPECT_GE(solution.rho, std::min(rho_low, rho_high) - 1e-5);
    EXPECT_LE(solution.rho, std::max(rho_low, rho_high) + 1e-5);
}

TEST(WorkingSetSolver, ReachesTheOptimalityConditionsForEveryKernel) {
    const Data d = two_blobs(120, 4, 21, 1.0);
    const KernelParams kernels[] = {{KernelKind::Rbf, 0.3, 0.0, 3},
                                    {KernelKind::Linear},
                                    {KernelKind::Poly, 0.3, 1.0, 2, true},
                                    {KernelKind::Sigmoid, 0.05, -0.5, 3}};
    for (const KernelParams& params : kernels) {
        for (const double C : {0.1, 10.0}) {
            SCOPED_TRACE(testing::Message()
                         << "kind " << static_cast<int>(params.kind) << " C " << C);
            const RowKernel kernel(d.view(), params, false);
            const TwoClassDual dual = dual_of(d, C);
            const TwoClassSolution solution = solve_two_class_dual(kernel, dual, {1e-6});
            expect_optimal(d, params, dual, solution, 1e-6);
            EXPECT_FALSE(solution.reached_max_iter);
        }
    }
}

/// The exact optimum of a tiny box QP 0.5 a^T H a - sum a, lo <= a <= hi, with sum_k s_k a_k = 0
/// when `equality`: every assignment of the variables to the lower bound, the upper bound (when
/// finite) or free, the free ones from the KKT linear system, the best feasible one kept.
std::vector<double> exhaustive_box_qp(const std::vector<double>& H, const std::vector<double>& hi,
                                      const std::vector<double>& s, bool equality) {
    const std::size_t n = hi.size();
    std::vector<double> best;
    double best_value = kInf;
    // Works as a number in base 3 with one digit per variable, so the outer loop runs 3^n times:
    // 2187 for seven variables, 6561 for eight. Keep n small.
    std::vector<int> state(n, 0);  // 0 lower, 1 upper, 2 free
    for (;;) {
        std::vector<std::size_t> free;
        std::vector<double> a(n, 0.0);
        bool valid = true;
        for (std::size_t k = 0; k < n; ++k) {
            if (state[k] == 1) {
                // An infinite bound can't be taken as a value, so such an assignment is dropped
                // before its infinity enters any sum.
                valid = valid && std::isfinite(hi[k]);
                a[k] = hi[k];
            } else if (state[k] == 2) {
                free.push_back(k);
            }
        }
        const std::size_t m = free.size() + (equality ? 1 : 0);
        if (valid && m > 0) {
            // [H_FF s_F; s_F^T 0] [a_F; nu] = [1 - H_FB a_B; -s_B^T a_B], by Gaussian elimination.
            std::vector<double> A(m * (m + 1), 0.0);
            for (std::size_t r = 0; r < free.size(); ++r) {
                double rhs = 1.0;
                for (std::size_t k = 0; k < n; ++k) {
                    // Variables at the lower bound are zero and contribute nothing, so only those
                    // at the upper bound move to the right-hand side.
                    if (state[k] == 1) {
                        rhs -= H[free[r] * n + k] * a[k];
                    }
                }
                for (std::size_t c = 0; c < free.size(); ++c) {
                    A[r * (m + 1) + c] = H[free[r] * n + free[c]];
                }
                if (equality) {
                    A[r * (m + 1) + free.size()] = s[free[r]];
                }
                A[r * (m + 1) + m] = rhs;
            }
            if (equality) {
                double rhs = 0.0;
                for (std::size_t k = 0; k < n; ++k) {
                    rhs -= s[k] * a[k];
                }
                for (std::size_t c = 0; c < free.size(); ++c) {
                    A[free.size() * (m + 1) + c] = s[free[c]];
                }
                A[free.size() * (m + 1) + m] = rhs;
            }
            for (std::size_t c = 0; c < m && valid; ++c) {
                // The largest entry of the column becomes the pivot. With the equality row the
                // last diagonal entry starts at zero, so eliminating without row exchanges could
                // divide by zero.
                std::size_t pivot = c;
                for (std::size_t r = c + 1; r < m; ++r) {
                    if (std::fabs(A[r * (m + 1) + c]) > std::fabs(A[pivot * (m + 1) + c])) {
                        pivot = r;
                    }
                }
                // A singular system ends this assignment. That is common for the linear hinge
                // dual, where the rank of H is at most the number of features, so larger free sets
                // have dependent columns.
                if (std::fabs(A[pivot * (m + 1) + c]) < 1e-12) {
                    valid = false;
                    break;
                }
                for (std::size_t cc = 0; cc <= m; ++cc) {
                    std::swap(A[c * (m + 1) + cc], A[pivot * (m + 1) + cc]);
                }
                // Eliminates above the pivot as well as below it. The matrix ends up diagonal, and
                // each unknown is its right-hand side over its diagonal entry, without back
                // substitution.
                for (std::size_t r = 0; r < m; ++r) {
                    if (r != c) {
                        const double f = A[r * (m + 1) + c] / A[c * (m + 1) + c];
                        for (std::size_t cc = c; cc <= m; ++cc) {
                            A[r * (m + 1) + cc] -= f * A[c * (m + 1) + cc];
                        }
                    }
                }
            }
            // Only the free variables are read back; the multiplier of the equality, if there is
            // one, is the last unknown and isn't needed. A value outside its bounds rules the
            // assignment out.
            for (std::size_t r = 0; r < free.size() && valid; ++r) {
                a[free[r]] = A[r * (m + 1) + m] / A[r * (m + 1) + r];
                valid = a[free[r]] >= -1e-12 && a[free[r]] <= hi[free[r]] + 1e-12;
            }
        } else if (valid && equality) {
            double balance = 0.0;
            for (std::size_t k = 0; k < n; ++k) {
                balance += s[k] * a[k];
            }
            valid = std::fabs(balance) < 1e-12;
        }
        if (valid) {
            double value = 0.0;
            for (std::size_t k = 0; k < n; ++k) {
                value -= a[k];
                for (std::size_t l = 0; l < n; ++l) {
                    value += 0.5 * a[k] * H[k * n + l] * a[l];
                }
            }
            // Requires a real improvement, so assignments that describe the same point, such as a
            // free variable landing on its bound, don't replace each other through rounding.
            if (value < best_value - 1e-13) {
                best_value = value;
                best = a;
            }
        }
        std::size_t k = 0;
        // Adds one to the base-3 number, lowest digit first. From 2 0 0 the first digit overflows
        // to 0 and the second becomes 1, giving 0 1 0. When every digit has overflowed, k reaches
        // n and the search is over.
        while (k < n && ++state[k] == 3) {
            state[k++] = 0;
        }
        if (k == n) {
            return best;
        }
    }
}

TEST(WorkingSetSolver, MatchesAnExhaustiveActiveSetSearch) {
    for (unsigned seed = 0; seed < 6; ++seed) {
        SCOPED_TRACE(seed);
        const Data d = two_blobs(7, 2, 100 + seed, 0.6);
        const KernelParams rbf{KernelKind::Rbf, 0.5, 0.0, 3};
        TwoClassDual dual = dual_of(d, 1.0);
        dual.upper[3] = 0.25;  // a per-row C, as sample weights give
        std::vector<double> H(d.n * d.n), s(d.n);
        for (std::size_t k = 0; k < d.n; ++k) {
            // The labels are the coefficients of the equality constraint, sum_k y_k a_k = 0.
            s[k] = d.y[k];
            for (std::size_t l = 0; l < d.n; ++l) {
                H[k * d.n + l] = d.y[k] * d.y[l] * exact_kernel(rbf, d, k, l);
            }
        }
        const std::vector<double> reference = exhaustive_box_qp(H, dual.upper, s, true);
        // The search returns an empty vector if it accepted no assignment, and indexing it below
        // would then be out of range.
        ASSERT_EQ(reference.size(), d.n);
        const TwoClassSolution solution =
            solve_two_class_dual(RowKernel(d.view(), rbf, false), dual, {1e-10});
        for (std::size_t k = 0; k < d.n; ++k) {
            // The rbf kernel matrix of distinct points is positive definite, so the optimum is
            // unique and the alphas can be compared one by one, not just the objective.
            EXPECT_NEAR(d.y[k] * solution.coef[k], reference[k], 1e-6);
        }
    }
}

TEST(WorkingSetSolver, CacheSizeThreadsAndVectorPathsDoNotChangeTheResult) {
    // More variables than the parallel threshold, so the loops and kernel blocks go to threads.
    const Data d = two_blobs(17000, 3, 31, 2.0);
    const KernelParams rbf{KernelKind::Rbf, 0.5, 0.0, 3};
    const RowKernel kernel(d.view(), rbf, false);
    const TwoClassDual dual = dual_of(d, 1.0);
    // One kernel column takes 17000 floats or 68000 bytes, so 200 << 20 bytes hold about 3084 of
    // the 17000 columns. Even the large cache can't hold the full matrix.
    auto solve = [&](int threads, std::size_t cache_bytes) {
        return run_with_threads(threads, [&] {
            return solve_two_class_dual(kernel, dual, {1e-3, true, -1, cache_bytes});
        });
    };
    // Solved before the loop over the levels, to give them a common value to be compared with.
    const TwoClassSolution first = solve(1, 200 << 20);
    at_each_level([&](simd::Level) {
        // Solved again for each level, because exact equality over threads and cache sizes is only
        // required within one level.
        const TwoClassSolution reference = solve(1, 200 << 20);
        // Both pairs must have the same type for the braced list, which is why the sizes are
        // written as std::size_t.
        for (const auto& [threads, cache] :
             {std::pair{2, std::size_t{200} << 20}, std::pair{2, std::size_t{0}}}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, cache " << cache);
            const TwoClassSolution other = solve(threads, cache);
            EXPECT_EQ(other.coef, reference.coef);
            EXPECT_EQ(other.rho, reference.rho);
            EXPECT_EQ(other.n_iter, reference.n_iter);
        }
        // Another level: the same selection and updates, kernel values that differ in
        // rounding only (another dot product order and exponential), so the solution agrees
        // within tol.
        EXPECT_NEAR(reference.objective, first.objective, 1e-6 * std::fabs(first.objective));
    });
}

TEST(WorkingSetSolver, ShrinkingDoesNotChangeTheOptimum) {
    const Data d = two_blobs(400, 3, 41, 0.8);
    const KernelParams rbf{KernelKind::Rbf, 0.7, 0.0, 3};
    const RowKernel kernel(d.view(), rbf, false);
    const TwoClassDual dual = dual_of(d, 3.0);
    const TwoClassSolution with = solve_two_class_dual(kernel, dual, {1e-7, true});
    const TwoClassSolution without = solve_two_class_dual(kernel, dual, {1e-7, false});
    // Near the optimum the objective is flat, so a small error in the alphas changes it only to
    // second order. rho follows the gradients directly, hence its looser tolerance in the next
    // check.
    EXPECT_NEAR(with.objective, without.objective, 1e-7 * std::fabs(without.objective));
    EXPECT_NEAR(with.rho, without.rho, 1e-4);
    // Computes the gradients of all rows from the returned coefficients, so a variable set aside
    // by shrinking and not checked again would show up here.
    expect_optimal(d, rbf, dual, with, 1e-7);
}

TEST(WorkingSetSolver, StopsAtMaxIterAndPollsForInterrupts) {
    const Data d = two_blobs(300, 3, 51, 0.3);
    const RowKernel kernel(d.view(), {KernelKind::Rbf, 1.0, 0.0, 3}, false);
    const TwoClassDual dual = dual_of(d, 100.0);
    // Running out of iterations is reported in the result and isn't an error, so the partial
    // solution is still returned.
    const TwoClassSolution limited = solve_two_class_dual(kernel, dual, {1e-3, true, 25});
    EXPECT_TRUE(limited.reached_max_iter);
    EXPECT_EQ(limited.n_iter, 25);
    int polls = 0;
    // The callback asks to stop at its 40th call. The large C and the small tolerance below make
    // the solve long enough to get there, and the exact count afterwards shows that polling ends
    // with the request.
    InterruptScope scope([&] { return ++polls == 40; }, std::chrono::seconds(0));
    EXPECT_THROW(solve_two_class_dual(kernel, dual, {1e-6}), Interrupted);
    EXPECT_EQ(polls, 40);
}

TEST(WorkingSetSolver, RefusesMalformedProblems) {
    const Data d = two_blobs(4, 2, 1, 0.0);
    const RowKernel kernel(d.view(), {KernelKind::Linear}, false);
    TwoClassDual bad_label = dual_of(d, 1.0);
    // Each of the three problems has one defect: a label other than +1 or -1, an upper bound that
    // isn't positive, and arrays of different lengths. The tolerance of 0 further down is refused
    // even with a valid problem.
    bad_label.y[1] = 0;
    TwoClassDual bad_bound = dual_of(d, 1.0);
    bad_bound.upper[2] = 0.0;
    TwoClassDual short_y = dual_of(d, 1.0);
    short_y.y.pop_back();
    for (const TwoClassDual* dual : {&bad_label, &bad_bound, &short_y}) {
        EXPECT_THROW(solve_two_class_dual(kernel, *dual, {}), std::invalid_argument);
    }
    EXPECT_THROW(solve_two_class_dual(kernel, dual_of(d, 1.0), {0.0}), std::invalid_argument);
}

// -- one-vs-one --------------------------------------------------------------------------------

TEST(OneVsOne, LaysOutPairsAsLibsvmAndPredictsWithThem) {
    // Three classes on a line: pairs (0,1), (0,2), (1,2), each solved alone for reference.
    Data d{9, 1, {0.0, 0.2, 0.4, 2.0, 2.2, 2.4, 4.0, 4.2, 4.4}, {}};
    const std::vector<std::int32_t> classes = {0, 0, 0, 1, 1, 1, 2, 2, 2};
    OneVsOneProblem problem;
    problem.X = d.view();
    problem.classes = classes.data();
    problem.n_classes = 3;
    problem.class_C = {1.0, 1.0, 1.0};
    problem.kernel = {KernelKind::Linear};
    // A tight tolerance, so that the joint fit and the pairs solved alone can be compared closely.
    problem.settings.tol = 1e-8;
    const OneVsOneFit fit = fit_one_vs_one(problem);
    ASSERT_EQ(fit.intercept.size(), 3u);
    const std::size_t n_sv = fit.support.size();
    // Each support vector has one coefficient for each of the other classes, so three classes give
    // two rows of n_sv values.
    ASSERT_EQ(fit.dual_coef.size(), 2 * n_sv);
    // Support vectors by class, ascending rows.
    EXPECT_TRUE(std::is_sorted(fit.support.begin(), fit.support.end()));
    const RowKernel kernel(d.view(), problem.kernel, false);
    const std::pair<int, int> pairs[] = {{0, 1}, {0, 2}, {1, 2}};
    std::vector<double> decision(d.n * 3);
    OneVsOneModel model;
    std::vector<double> sv_values;
    // The values are copied before the model takes their address, as a later push_back could move
    // them. The model is given pointers into sv_values and fit, so both have to stay alive while
    // it is used.
    for (const std::int32_t row : fit.support) {
        sv_values.push_back(d.X[row]);
    }
    model.support_vectors = {sv_values.data(), n_sv, 1, Layout::RowMajor};
    model.support = fit.support.data();
    model.n_support = fit.n_support.data();
    model.n_classes = 3;
    model.dual_coef = {fit.dual_coef.data(), 2, n_sv, Layout::RowMajor};
    model.intercept = fit.intercept.data();
    model.kernel = problem.kernel;
    one_vs_one_decision(model, d.view(), {decision.data(), d.n, 3, Layout::RowMajor});
    for (std::size_t p = 0; p < 3; ++p) {
        const auto [a, b] = pairs[p];
        TwoClassDual pair;
        for (std::size_t i = 0; i < d.n; ++i) {
            if (classes[i] == a || classes[i] == b) {
                pair.rows.push_back(i);
                // The first class of the pair is the positive one. Swapping the two would flip the
                // sign of the coefficients, the intercept and the decision.
                pair.y.push_back(classes[i] == a ? 1 : -1);
                pair.upper.push_back(1.0);
            }
        }
        const TwoClassSolution alone = solve_two_class_dual(kernel, pair, {1e-8});
        // The fit stores the intercept to be added, while the solver returns rho to be subtracted.
        EXPECT_NEAR(fit.intercept[p], -alone.rho, 1e-12);
        for (std::size_t i = 0; i < d.n; ++i) {
            double f = -alone.rho;
            for (std::size_t k = 0; k < pair.rows.size(); ++k) {
                // With the linear kernel and one feature the kernel value is just the product of
                // the two numbers, so the decision can be checked without the package's kernel
                // code.
                f += alone.coef[k] * d.X[pair.rows[k]] * d.X[i];
            }
            EXPECT_NEAR(decision[i * 3 + p], f, 1e-9);
        }
    }
}

TEST(OneVsOne, RefusesAClassWithoutPositiveWeights) {
    const Data d = two_blobs(6, 2, 3, 1.0);
    const std::vector<std::int32_t> classes = {0, 1, 0, 1, 0, 1};
    // The rows of class 1 have the weights 0, 0 and -1, so none of them has a positive bound and
    // its pair would have only one class left.
    const std::vector<double> weights = {1, 0, 1, 0, 1, -1};
    OneVsOneProblem problem;
    problem.X = d.view();
    problem.classes = classes.data();
    problem.n_classes = 2;
    problem.class_C = {1.0, 1.0};
    problem.kernel = {KernelKind::Linear};
    problem.sample_weight = weights.data();
    EXPECT_THROW(fit_one_vs_one(problem), std::invalid_argument);
    problem.sample_weight = nullptr;
    // Without sample weights, a class C of zero leaves class 1 without a positive bound in the
    // same way.
    problem.class_C = {1.0, 0.0};
    EXPECT_THROW(fit_one_vs_one(problem), std::invalid_argument);
}

// -- Platt scaling and pairwise coupling -------------------------------------------------------

TEST(Platt, SigmoidZeroesTheGradientOfTheSmoothedLoss) {
    std::mt19937_64 engine(12);
    std::normal_distribution<double> normal;
    std::vector<double> f;
    std::vector<signed char> y;
    for (int k = 0; k < 300; ++k) {
        // 100 rows are negative and 200 positive. The unequal counts give the classes different
        // targets, so mixing up the two counts would not go unnoticed.
        y.push_back(k % 3 == 0 ? -1 : 1);
        f.push_back(y.back() + 1.2 * normal(engine));
    }
    const PlattSigmoid s = fit_platt_sigmoid(f.data(), y.data(), f.size());
    // d/dA and d/dB of sum_k t_k log(1/p_k) + (1 - t_k) log(1/(1 - p_k)) with Platt's targets.
    double n_pos = 0, n_neg = 0;
    for (const signed char label : y) {
        (label > 0 ? n_pos : n_neg) += 1;
    }
    double gA = 0.0, gB = 0.0;
    for (std::size_t k = 0; k < f.size(); ++k) {
        // The targets are pulled away from 0 and 1: with these counts they are 201 / 202 for a
        // positive row and 1 / 102 for a negative one.
        const double t = y[k] > 0 ? (n_pos + 1) / (n_pos + 2) : 1 / (n_neg + 2);
        const double p = platt_probability(f[k], s);
        // For p = 1 / (1 + exp(A f + B)) the derivative of one row's loss with respect to A f + B
        // is t - p. The chain rule adds a factor f for A and 1 for B.
        gA += (t - p) * f[k];
        gB += t - p;
    }
    EXPECT_NEAR(gA, 0.0, 1e-5);
    EXPECT_NEAR(gB, 0.0, 1e-5);
    EXPECT_LT(s.a, 0.0);  // larger decision values, more likely +1
    // Such large decision values would overflow a plain exponential, so both ends must reach their
    // limits without giving NaN.
    EXPECT_NEAR(platt_probability(1e6, s), 1.0, 1e-12);
    EXPECT_NEAR(platt_probability(-1e6, s), 0.0, 1e-12);
}

TEST(Platt, CouplingRecoversConsistentPairwiseProbabilities) {
    // r(i, j) = p_i / (p_i + p_j) is consistent: the coupled probabilities are p itself.
    const std::vector<double> p = {0.5, 0.3, 0.15, 0.05};
    const std::size_t k = p.size();
    std::vector<double> r(k * k, 0.0), out(k);
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = 0; j < k; ++j) {
            // For example r(0, 1) = 0.5 / 0.8 = 0.625 and r(1, 0) = 0.3 / 0.8 = 0.375, which add
            // up to 1 as pairwise probabilities must.
            r[i * k + j] = p[i] / (p[i] + p[j]);
        }
    }
    couple_pairwise_probabilities(r.data(), k, out.data());
    for (std::size_t i = 0; i < k; ++i) {
        EXPECT_NEAR(out[i], p[i], 2e-3);
    }
    // With two classes there is a single pair, so the coupled probabilities are the pairwise ones.
    // The value has a loose tolerance, but the sum must be 1 almost exactly.
    const double two[] = {0.0, 0.8, 0.2, 0.0};
    std::vector<double> binary(2);
    couple_pairwise_probabilities(two, 2, binary.data());
    EXPECT_NEAR(binary[0], 0.8, 1e-3);
    EXPECT_NEAR(binary[0] + binary[1], 1.0, 1e-12);
}

// -- linear SVM solvers ------------------------------------------------------------------------

/// w = sum_k a_k y_k x~_k for the exhaustive optimum of LinearSVC's dual on a tiny problem.
std::vector<double> exhaustive_linear_svm(const Data& d, double C, double bias, bool squared) {
    const std::size_t n = d.n, m = d.p + (bias > 0 ? 1 : 0);
    // A positive bias adds one constant feature of that value, so the intercept is learnt as an
    // ordinary weight and is regularised with the others.
    auto feature = [&](std::size_t k, std::size_t f) { return f < d.p ? d.X[k * d.p + f] : bias; };
    // The squared hinge has no upper bound on its dual variables. The coefficients s stay zero and
    // unused: with the intercept inside w there is no equality constraint, so the search is called
    // without one.
    std::vector<double> H(n * n), hi(n, squared ? kInf : C), s(n, 0.0);
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t l = 0; l < n; ++l) {
            double dot = 0.0;
            for (std::size_t f = 0; f < m; ++f) {
                dot += feature(k, f) * feature(l, f);
            }
            // The squared hinge adds 1 / (2C) to the diagonal instead, 0.625 for C = 0.8. This
            // also makes H positive definite, so its alphas are unique.
            H[k * n + l] = d.y[k] * d.y[l] * dot + (squared && k == l ? 0.5 / C : 0.0);
        }
    }
    const std::vector<double> a = exhaustive_box_qp(H, hi, s, false);
    std::vector<double> w(m, 0.0);
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t f = 0; f < m; ++f) {
            w[f] += a[k] * d.y[k] * feature(k, f);
        }
    }
    return w;
}

TEST(LinearSvmSolvers, DualCoordinateDescentMatchesAnExhaustiveSearch) {
    for (const bool squared : {false, true}) {
        for (const double bias : {0.0, 1.0, 10.0}) {
            SCOPED_TRACE(testing::Message() << "squared " << squared << " bias " << bias);
            const Data d = two_blobs(8, 2, 61, 0.7);
            const std::vector<double> reference = exhaustive_linear_svm(d, 0.8, bias, squared);
            const std::vector<double> C(d.n, 0.8);
            const LinearSvmProblem problem{d.view(), d.y.data(), C.data(), bias, squared};
            const LinearSvmSolution solution =
                solve_linear_svm_dual(problem, {1e-12, 100000, 7, true});
            ASSERT_EQ(solution.w.size(), reference.size());
            for (std::size_t f = 0; f < reference.size(); ++f) {
                // Weights are compared and not alphas: with the plain hinge several alphas can be
                // optimal, but they share the same w.
                EXPECT_NEAR(solution.w[f], reference[f], 1e-8);
            }
        }
    }
}

/// d with each value kept with probability `density`, the others zero.
Data mostly_zero(Data d, double density, unsigned seed) {
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<double> uniform;
    for (double& x : d.X) {
        if (uniform(engine) >= density) {
            x = 0.0;
        }
    }
    return d;
}

/// Checks a dual solution against the optimality conditions of the dual, from scratch: a within
/// its box (0 for rows of C = 0), w = sum_i a_i y_i x~_i, and each projected gradient of
/// 0.5 a^T (Q + D) a - sum a within tol of zero.
void expect_dual_optimal(const Data& d, const std::vector<double>& C, double bias, bool squared,
                         const LinearSvmSolution& solution, double tol) {
    const std::size_t m = d.p + (bias > 0.0 ? 1 : 0);
    auto feature = [&](std::size_t i, std::size_t f) { return f < d.p ? d.X[i * d.p + f] : bias; };
    ASSERT_EQ(solution.alpha.size(), d.n);
    ASSERT_EQ(solution.w.size(), m);
    // Rebuilt from the alphas and then used for the gradients below, so an error the solver
    // accumulated in its own w can't hide in the check.
    std::vector<double> w(m, 0.0);
    for (std::size_t i = 0; i < d.n; ++i) {
        for (std::size_t f = 0; f < m; ++f) {
            w[f] += solution.alpha[i] * d.y[i] * feature(i, f);
        }
    }
    for (std::size_t f = 0; f < m; ++f) {
        EXPECT_NEAR(solution.w[f], w[f], 1e-9 * (1.0 + std::fabs(w[f])));
    }
    for (std::size_t i = 0; i < d.n; ++i) {
        const double a = solution.alpha[i];
        // A row without weight has the box [0, 0], and this check also avoids dividing by C[i]
        // further down.
        if (C[i] == 0.0) {
            EXPECT_EQ(a, 0.0) << "row " << i;
            continue;
        }
        const double upper = squared ? kInf : C[i];
        double margin = 0.0;
        for (std::size_t f = 0; f < m; ++f) {
            margin += w[f] * feature(i, f);
        }
        const double G = d.y[i] * margin - 1.0 + (squared ? a * 0.5 / C[i] : 0.0);
        EXPECT_GE(a, 0.0) << "row " << i;
        EXPECT_LE(a, upper) << "row " << i;
        // At a bound only the direction back into the box counts. With a = 0, a gradient of 0.4 is
        // fine and gives 0, while -0.4 means a should grow and stays a violation. At the upper
        // bound the signs are reversed.
        const double projected = a == 0.0 ? std::min(G, 0.0) : a == upper ? std::max(G, 0.0) : G;
        EXPECT_LE(std::fabs(projected), tol) << "row " << i << " a " << a << " G " << G;
    }
}

TEST(LinearSvmSolvers, NonzerosOfTheRowsGiveTheDenseBitsAtTheOptimum) {
    // 90 % zeros, an all-zero row, and 63 features, so that the last three fall outside the four
    // partial sums of the dense products.
    Data d = mostly_zero(two_blobs(300, 63, 63, 3.0), 0.1, 64);
    // With no bias this row has a zero norm, so a step can't divide by its own diagonal in the
    // plain hinge. Its gradient stays at -1 whatever w is, and only a = C satisfies the
    // conditions.
    std::fill_n(d.X.begin() + 5 * d.p, d.p, 0.0);
    const std::vector<double> F = d.column_major();
    std::vector<double> C(d.n, 0.7);
    // One row with no weight and one with a larger C, so mixing up the bounds of different rows
    // would show.
    C[7] = 0.0;
    C[8] = 3.0;
    const MatrixView views[] = {d.view(), {F.data(), d.n, d.p, Layout::ColMajor}};
    for (const MatrixView& X : views) {
        const SparseRows sparse = sparse_rows(X, nonzero_offsets(X));
        for (const bool squared : {false, true}) {
            for (const double bias : {0.0, 1.0}) {
                SCOPED_TRACE(testing::Message()
                             << (X.layout == Layout::RowMajor ? "row-major" : "column-major")
                             << " squared " << squared << " bias " << bias);
                LinearSvmProblem problem{X, d.y.data(), C.data(), bias, squared};
                const LinearSvmSolution dense =
                    solve_linear_svm_dual(problem, {1e-9, 100000, 5, true});
                // The same problem is solved again with only the nonzeros added. Both runs have
                // the same seed, so even the iteration counts can be required to match.
                problem.sparse = &sparse;
                const LinearSvmSolution nonzeros =
                    solve_linear_svm_dual(problem, {1e-9, 100000, 5, true});
                EXPECT_EQ(nonzeros.w, dense.w);
                EXPECT_EQ(nonzeros.alpha, dense.alpha);
                EXPECT_EQ(nonzeros.n_iter, dense.n_iter);
                // Equal bits only show that the two paths agree; this shows that what they agree
                // on is the optimum.
                expect_dual_optimal(d, C, bias, squared, nonzeros, 1e-8);
            }
        }
    }
    // The nonzeros of another matrix are refused.
    const MatrixView head{d.X.data(), 10, d.p, Layout::RowMajor};
    // Built from the first 10 rows while the problem has 300, so its row offsets can't describe
    // the matrix.
    const SparseRows other = sparse_rows(head, nonzero_offsets(head));
    LinearSvmProblem problem{d.view(), d.y.data(), C.data(), 1.0, true, &other};
    EXPECT_THROW(solve_linear_svm_dual(problem, {1e-9, 100, 5, true}), std::invalid_argument);
}

TEST(LinearSvmSolvers, PrimalNewtonAndDualDescentAgreeOnTheSquaredHinge) {
    struct Case {
        const char* name;
        std::size_t n, p;
        std::int64_t max_steps;  // Newton steps; a first-order method would need hundreds
        bool nonzeros;           // the rows' nonzeros given: conjugate gradients over them
    };
    // The second case has more weights than kExplicitHessianMax: inexact steps by conjugate
    // gradients, and margins crossing 1 at every step on 60 rows in 2100 dimensions.
    const Case cases[] = {{"Cholesky", 3000, 12, 8, false},
                          {"conjugate gradients", 60, 2100, 60, false},
                          {"conjugate gradients over the nonzeros", 500, 120, 60, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Data d = c.nonzeros ? mostly_zero(two_blobs(c.n, c.p, 71, 0.5), 0.1, 72)
                                  : two_blobs(c.n, c.p, 71, 0.5);
        std::vector<double> C(d.n, 0.5);
        C[3] = 0.0;  // a row of weight zero takes no part
        C[4] = 2.0;
        LinearSvmProblem problem{d.view(), d.y.data(), C.data(), 1.0, true};
        // Built in each case but only handed over in the third. It lives as long as the problem,
        // which is given its address.
        const SparseRows sparse = sparse_rows(d.view(), nonzero_offsets(d.view()));
        if (c.nonzeros) {
            problem.sparse = &sparse;
        }
        const LinearSvmSolution primal = solve_squared_hinge_primal(problem, {1e-10, 100});
        const LinearSvmSolution dual = solve_linear_svm_dual(problem, {1e-10, 100000, 3, true});
        EXPECT_LE(primal.n_iter, c.max_steps);
        double scale = 0.0;
        for (const double w : dual.w) {
            // The tolerance is relative to the largest weight. With thousands of weights some are
            // close to zero, and a relative error on each of those would be too strict.
            scale = std::max(scale, std::fabs(w));
        }
        for (std::size_t f = 0; f < dual.w.size(); ++f) {
            EXPECT_NEAR(primal.w[f], dual.w[f], 1e-6 * scale);
        }
    }
}

TEST(LinearSvmSolvers, ResultsDoNotDependOnLayoutOrThreads) {
    // Dense rows, and rows of 95 % zeros, which the dual solvers share as their nonzeros.
    struct Case {
        const char* name;
        Data d;
        bool dual;
    };
    const Case cases[] = {
        {"dual", two_blobs(3000, 5, 81, 0.4), true},
        {"primal", two_blobs(3000, 5, 81, 0.4), false},
        {"dual, mostly zeros", mostly_zero(two_blobs(3000, 40, 82, 4.0), 0.05, 83), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Data& d = c.d;
        const bool dual = c.dual;
        const std::vector<double> F = d.column_major();
        std::vector<std::int32_t> classes(d.n);
        for (std::size_t i = 0; i < d.n; ++i) {
            // The classes go round in threes while two_blobs shifts rows by their parity, so the
            // classes overlap heavily and the solvers have real work to do.
            classes[i] = static_cast<std::int32_t>(i % 3);
        }
        LinearSvcProblem problem;
        problem.classes = classes.data();
        problem.n_classes = 3;
        problem.class_weight = {1.0, 2.0, 0.5};
        problem.bias = 1.0;
        problem.dual = dual;
        problem.seed = 11;
        problem.X = d.view();
        // Everything but the thread count is the same, seed included, so the coefficients must
        // match bit for bit.
        const LinearSvcFit one = run_with_threads(1, [&] { return fit_linear_svc(problem); });
        const LinearSvcFit two = run_with_threads(2, [&] { return fit_linear_svc(problem); });
        problem.X = {F.data(), d.n, d.p, Layout::ColMajor};
        // Runs with whatever thread count is in force, so it varies the layout and possibly the
        // threads at once.
        const LinearSvcFit column_major = fit_linear_svc(problem);
        EXPECT_EQ(one.coef, two.coef);
        EXPECT_EQ(one.coef, column_major.coef);
        EXPECT_EQ(one.intercept, column_major.intercept);
    }
}

TEST(LinearSvmSolvers, PollForInterrupts) {
    const Data d = two_blobs(5000, 4, 91, 0.1);
    // Overlapping classes, a large C and a tolerance of 1e-12 keep the solver from finishing
    // before the third poll.
    const std::vector<double> C(d.n, 100.0);
    const LinearSvmProblem problem{d.view(), d.y.data(), C.data(), 1.0, false};
    int polls = 0;
    InterruptScope scope([&] { return ++polls == 3; }, std::chrono::seconds(0));
    EXPECT_THROW(solve_linear_svm_dual(problem, {1e-12, 100000, 1, true}), Interrupted);
    EXPECT_EQ(polls, 3);
}

}  // namespace

TEST(OneVsOneDecision, RefusesSupportCountsOutsideTheSupportVectors) {
    // Counts that sum to the number of support vectors but are negative somewhere would index
    // past the matrix (as a tampered model file could ask).
    const std::vector<double> sv = {0.5, -1.0, 2.0}, X = {1.0, -2.0};
    const std::vector<std::int32_t> support = {0, 1, 2};
    const std::vector<double> dual_coef(2 * 3, 0.25), intercept(3, 0.0);
    OneVsOneModel model;
    model.support_vectors = {sv.data(), 3, 1, Layout::RowMajor};
    model.support = support.data();
    model.n_classes = 3;
    model.dual_coef = {dual_coef.data(), 2, 3, Layout::RowMajor};
    model.intercept = intercept.data();
    model.kernel = {KernelKind::Linear};
    // -7 is a value the decisions don't take, so the check after each refusal shows that the
    // output wasn't partly written.
    std::vector<double> out(2 * 3, -7.0);
    using Counts = std::vector<std::int32_t>;
    // Each list adds up to 3, the number of support vectors, so a check of the sum alone would
    // accept them. In the first, class 0 would reach index 4 of three rows.
    for (const Counts& counts : {Counts{5, -2, 0}, Counts{3, 1, -1}, Counts{-1, 2, 2}}) {
        SCOPED_TRACE(::testing::PrintToString(counts));
        model.n_support = counts.data();
        EXPECT_THROW(one_vs_one_decision(model, {X.data(), 2, 1, Layout::RowMajor},
                                         {out.data(), 2, 3, Layout::RowMajor}),
                     std::invalid_argument);
        EXPECT_EQ(out, std::vector<double>(6, -7.0));
    }
    const Counts fitting = {1, 1, 1};
    model.n_support = fitting.data();
    one_vs_one_decision(model, {X.data(), 2, 1, Layout::RowMajor},
                        {out.data(), 2, 3, Layout::RowMajor});
    // Pair (0, 1): 0.25 * (sv0 + sv1) * x; a hand-computed value against the dot products.
    EXPECT_DOUBLE_EQ(out[0], 0.25 * (0.5 - 1.0) * 1.0);
}

TEST(OneVsOneDecision, ModelCheckRefusesArraysThatDisagree) {
    // Three classes of one support vector each, on one feature or a precomputed kernel of four
    // training rows; each case spoils one array.
    const std::vector<double> sv = {0.5, -1.0, 2.0}, dual_coef(2 * 3, 0.25);
    using Ints = std::vector<std::int32_t>;
    // A null message marks a model that must be accepted; otherwise it is a piece of text the
    // error must contain. A precomputed kernel needs no support vectors, so sv_rows is 0 in those
    // cases.
    struct Spoilt {
        const char* what;
        Ints n_support, support;
        std::size_t sv_rows, dual_rows, n_columns;
        bool precomputed;
        const char* message;
    };
    const std::vector<Spoilt> cases = {
        {"valid", {1, 1, 1}, {0, 1, 2}, 3, 2, 1, false, nullptr},
        {"valid precomputed", {1, 1, 1}, {0, 3, 2}, 0, 2, 4, true, nullptr},
        {"counts short of the columns", {1, 1, 0}, {0, 1, 2}, 3, 2, 1, false, "sums to 2"},
        {"a count past the columns", {1, 1, 2}, {0, 1, 2}, 3, 2, 1, false, "n_support[2]"},
        {"one class", {3}, {0, 1, 2}, 3, 0, 1, false, "dual_coef"},
        {"support vectors short", {1, 1, 1}, {0, 1, 2}, 2, 2, 1, false, "support vectors"},
        {"features disagree", {1, 1, 1}, {0, 1, 2}, 3, 2, 2, false, "support vectors"},
        {"a training row past the kernel", {1, 1, 1}, {0, 4, 2}, 0, 2, 4, true, "row 4"},
        {"a negative training row", {1, 1, 1}, {0, -1, 2}, 0, 2, 4, true, "row -1"},
    };
    for (const Spoilt& c : cases) {
        SCOPED_TRACE(c.what);
        OneVsOneModel model;
        model.support_vectors = {sv.data(), c.sv_rows, 1, Layout::RowMajor};
        model.support = c.support.data();
        model.n_support = c.n_support.data();
        // The number of classes follows the counts. The case of one class therefore has no
        // coefficient rows, which makes its dual_coef unusable.
        model.n_classes = c.n_support.size();
        model.dual_coef = {dual_coef.data(), c.dual_rows, 3, Layout::RowMajor};
        model.precomputed = c.precomputed;
        if (c.message == nullptr) {
            // The result holds the position where each class's support vectors start, plus the
            // total: counts of 1, 1 and 1 give 0, 1, 2, 3.
            EXPECT_EQ(check_one_vs_one_model(model, c.n_columns),
                      (std::vector<std::size_t>{0, 1, 2, 3}));
            continue;
        }
        try {
            check_one_vs_one_model(model, c.n_columns);
            // Reached only if the call above didn't throw. An exception of another type isn't
            // caught here and fails the test too.
            ADD_FAILURE() << "not refused";
        } catch (const std::invalid_argument& error) {
            // Looks for the message as a substring, so the wording around it may change, but the
            // error must still name the array or row that is wrong.
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

}  // namespace dorquin
