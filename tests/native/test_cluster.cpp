#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "cluster/engine/centre_distances.h"
#include "cluster/engine/exact_order.h"
#include "cluster/fixed/kd_tree.h"
#include "cluster/fixed/kmeans.h"
#include "cluster/fixed/kmeans_seeding.h"
#include "cluster/engine/lloyd_blocked.h"
#include "cluster/engine/packed_scores.h"
#include "cluster/engine/score_scan.h"
#include "cluster/fixed/squared_distance.h"
#include "core/engine/column_moments.h"
#include "tests/native/simd_levels.h"

namespace dorquin {
namespace {

constexpr double kLargest = std::numeric_limits<double>::max();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

/// Plain per-coordinate sum, independent of the tree's two-lane kernel.
double brute_squared_distance(const double* a, const double* b, std::size_t dim) {
    double sum = 0.0;
    for (std::size_t f = 0; f < dim; ++f) {
        sum += (a[f] - b[f]) * (a[f] - b[f]);
    }
    return sum;
}

/// The scan by its definition: the smallest non-NaN score (the first score is not NaN), its
/// first index, and the count of scores within the window of it.
ScoreScan scan_by_definition(const double* scores, std::size_t k, double window) {
    double best_score = scores[0];
    for (std::size_t j = 0; j < k; ++j) {
        if (scores[j] < best_score) {
            best_score = scores[j];
        }
    }
    std::size_t best = 0, close = 0;
    while (!(scores[best] == best_score)) {
        ++best;
    }
    for (std::size_t j = 0; j < k; ++j) {
        close += scores[j] - best_score <= window ? 1 : 0;
    }
    return {best_score, best, close};
}

// The scan decides whether a sample's nearest centre is clear from its scores; every level
// must agree with the definition.
TEST(ScoreScan, EveryLevelMatchesTheDefinitionWithTiesNaNAndInfinity) {
    std::mt19937_64 engine(17);
    std::uniform_int_distribution<int> pick(0, 9);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Every length to five vectors, and longer rows, where the single pass runs over many
    // vectors and the best and the runner-up often share a lane.
    std::vector<std::size_t> lengths(40);
    std::iota(lengths.begin(), lengths.end(), 1);
    lengths.insert(lengths.end(), {63, 64, 65, 100, 128, 129, 200});
    for (const std::size_t k : lengths) {
        for (int trial = 0; trial < 50; ++trial) {
            std::vector<double> scores(k);
            for (std::size_t j = 0; j < k; ++j) {
                // Few distinct values, so ties and near ties are common.
                const int draw = pick(engine);
                scores[j] = draw == 0 && j > 0 ? nan : draw == 1 ? inf : -0.25 * draw;
            }
            const double window = trial % 3 == 0 ? 0.0 : 0.3;
            const ScoreScan expected = scan_by_definition(scores.data(), k, window);
            at_each_level([&](simd::Level) {
                const ScoreScan scan = scan_scores(scores.data(), k, window);
                SCOPED_TRACE("k " + std::to_string(k) + " trial " + std::to_string(trial));
                EXPECT_EQ(scan.best_score, expected.best_score);
                EXPECT_EQ(scan.best, expected.best);
                EXPECT_EQ(scan.close, expected.close);
            });
        }
    }
}

// Settling rows in bulk may only take rows whose label the per-row scan settles the same way
// (close < 2, the same index), and must take every row that is clear: a finite best, the
// others beyond a window >= 0, no NaN in front. Rows it leaves keep their label slot as it was.
TEST(ScoreScan, SettlingRowsInBulkTakesExactlyTheClearRows) {
    std::mt19937_64 engine(19);
    std::uniform_int_distribution<int> pick(0, 11);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double windows_to_draw[] = {0.0, 0.3, 0.3, 0.3, -1.0, nan};
    std::vector<std::size_t> lengths(20);
    std::iota(lengths.begin(), lengths.end(), 1);
    lengths.insert(lengths.end(), {31, 32, 33, 100});
    std::size_t settled_rows = 0;
    for (const std::size_t k : lengths) {
        for (std::size_t count = 0; count <= 17; ++count) {
            std::vector<double> table(count * k), windows(count);
            for (double& s : table) {
                // Mostly well apart, sometimes equal, near, NaN or infinite.
                const int draw = pick(engine);
                s = draw == 0 ? nan : draw == 1 ? inf : -0.25 * (draw / 2) * draw;
            }
            for (double& w : windows) {
                w = windows_to_draw[engine() % 6];
            }
            const std::size_t untouched = 999;
            at_each_level([&](simd::Level) {
                std::vector<std::size_t> best(count, untouched);
                std::vector<unsigned char> settled(count, 7);
                settle_score_rows(table.data(), count, k, windows.data(), best.data(),
                                  settled.data());
                for (std::size_t r = 0; r < count; ++r) {
                    const double* row = table.data() + r * k;
                    SCOPED_TRACE("k " + std::to_string(k) + " count " + std::to_string(count) +
                                 " row " + std::to_string(r));
                    ASSERT_LE(settled[r], 1);
                    if (std::isnan(row[0])) {
                        EXPECT_EQ(settled[r], 0);
                        continue;
                    }
                    const ScoreScan scan = scan_by_definition(row, k, windows[r]);
                    const bool clear =
                        windows[r] >= 0.0 && std::isfinite(scan.best_score) && scan.close == 1;
                    if (settled[r]) {
                        ++settled_rows;
                        EXPECT_LT(scan.close, 2u);
                        EXPECT_EQ(best[r], scan.best);
                    } else {
                        EXPECT_EQ(best[r], untouched);
                    }
                    // Every clear row in a full group of eight is taken, up to the longest
                    // rows settled in bulk.
                    if (k <= kMaxBulkScores && r < count / 8 * 8) {
                        EXPECT_EQ(settled[r] == 1, clear);
                    }
                }
            });
        }
    }
    EXPECT_GT(settled_rows, 300u);
}

/// Eight partial sums of squares, feature f to sum f mod 8, added as ((s0 + s4) + (s2 + s6)) +
/// ((s1 + s5) + (s3 + s7)): what exact_squared_distance() promises, one value at a time.
double eight_partial_sums(const double* a, const double* b, std::size_t p) {
    double part[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (std::size_t f = 0; f < p; ++f) {
        const double d = a[f] - b[f];
        part[f % 8] += d * d;
    }
    return ((part[0] + part[4]) + (part[2] + part[6])) +
           ((part[1] + part[5]) + (part[3] + part[7]));
}

// Exact distances decide close calls and report inertia: every level must give the promised
// order of summation's bits for every length around its lanes, within the rounding that
// compare_distances allows of the sum in long double.
TEST(ExactSquaredDistance, EveryLevelGivesTheSameBitsNearTheTrueSum) {
    std::mt19937_64 engine(29);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    for (std::size_t p = 0; p <= 41; ++p) {
        for (int trial = 0; trial < 20; ++trial) {
            // Offsets of different sizes, so partial sums round differently.
            std::vector<double> a(p), b(p);
            long double truth = 0.0L;
            for (std::size_t f = 0; f < p; ++f) {
                a[f] = noise(engine) * std::ldexp(1.0, trial % 7 * 5);
                b[f] = a[f] + noise(engine);
                const long double d = static_cast<long double>(a[f]) - b[f];
                truth += d * d;
            }
            const double expected = eight_partial_sums(a.data(), b.data(), p);
            SCOPED_TRACE("p " + std::to_string(p) + " trial " + std::to_string(trial));
            EXPECT_LE(std::fabs(static_cast<long double>(expected) - truth),
                      (p + 4) * (DBL_EPSILON / 2) * truth);
            at_each_level([&](simd::Level) {
                const double distance = exact_squared_distance(a.data(), b.data(), p);
                EXPECT_EQ(std::memcmp(&distance, &expected, sizeof(double)), 0);
            });
        }
    }
}

// The batched form takes rows four at a time: every count around that, every tail of features,
// each row the single call's bits, the rows after the last untouched.
TEST(ExactSquaredDistance, RowsAtOnceGiveEachRowsBits) {
    std::mt19937_64 engine(31);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    for (std::size_t p = 0; p <= 19; ++p) {
        for (std::size_t count = 0; count <= 9; ++count) {
            std::vector<double> rows(count * p), b(p);
            for (double& v : rows) {
                v = noise(engine) * 1e3;
            }
            for (double& v : b) {
                v = noise(engine) * 1e3;
            }
            SCOPED_TRACE("p " + std::to_string(p) + " count " + std::to_string(count));
            at_each_level([&](simd::Level) {
                std::vector<double> out(count + 1, -7.0);
                exact_squared_distances(rows.data(), count, b.data(), p, out.data());
                for (std::size_t r = 0; r < count; ++r) {
                    const double single = eight_partial_sums(rows.data() + r * p, b.data(), p);
                    EXPECT_EQ(std::memcmp(&out[r], &single, sizeof(double)), 0) << "row " << r;
                }
                EXPECT_EQ(out[count], -7.0);
            });
        }
    }
}

/// Scores of every row of a block against every point, from the given kernel.
std::vector<double> scores_of(const std::vector<double>& rows, std::size_t n_rows,
                              const std::vector<double>& points, std::size_t k, KMeansData data,
                              ScoreKernel kernel) {
    data.score_kernel = kernel;
    const ShiftedPoints shifted(points.data(), k, data);
    EXPECT_EQ(shifted.packed.has_value(),
              kernel == ScoreKernel::Automatic && fuses_multiply_add(simd::active_level()));
    std::vector<double> table(n_rows * k);
    block_scores(rows.data(), n_rows, shifted, table.data());
    return table;
}

// Scores against shapes around the kernel's tiles (rows in tiles of 4 or 8, up to three vectors
// of two to eight centres, padding to 8 centres): both kernels within score_margin of
// ||x - c||^2 - ||x - s||^2 in long double, and the packed one bit for bit the plain chain of
// multiply-adds from the bias over the features in order (fused on levels with FMA), so that a
// row's scores cannot depend on which block or tile it falls in.
TEST(BlockScores, BothKernelsMatchAPlainLoopOverShapesAroundTheTiles) {
    std::mt19937_64 engine(23);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    for (std::size_t p = 1; p <= 40; ++p) {
        // Far from the origin, so the shift matters.
        std::vector<double> rows(9 * p), points(33 * p);
        for (double& v : rows) {
            v = 50.0 + noise(engine);
        }
        for (double& v : points) {
            v = 50.0 + 2.0 * noise(engine);
        }
        const MatrixView X{rows.data(), 9, p, Layout::RowMajor};
        const KMeansData data = prepare_kmeans_data(X, nullptr);
        at_each_level([&](simd::Level level) {
            for (std::size_t k = 1; k <= 33; ++k) {
                const ShiftedPoints shifted(points.data(), k, data);
                const PackedCentres packed_centres(shifted.shifted.data(), shifted.bias.data(), k,
                                                   p);
                for (std::size_t n_rows = 1; n_rows <= 9; ++n_rows) {
                    SCOPED_TRACE("p " + std::to_string(p) + " k " + std::to_string(k) + " rows " +
                                 std::to_string(n_rows));
                    const std::vector<double> blas =
                        scores_of(rows, n_rows, points, k, data, ScoreKernel::Blas);
                    const std::vector<double> automatic =
                        scores_of(rows, n_rows, points, k, data, ScoreKernel::Automatic);
                    // The kernel itself, also where BLAS is chosen instead.
                    std::vector<double> packed(n_rows * k);
                    packed_scores(rows.data(), n_rows, packed_centres, packed.data());
                    for (std::size_t r = 0; r < n_rows; ++r) {
                        const double* x = rows.data() + r * p;
                        const double margin = score_margin(data.centred_norms[r], shifted);
                        for (std::size_t j = 0; j < k; ++j) {
                            const double* c = points.data() + j * p;
                            long double exact = 0.0L;
                            double chain = shifted.bias[j];
                            for (std::size_t f = 0; f < p; ++f) {
                                const long double to_c = static_cast<long double>(x[f]) - c[f];
                                const long double to_s =
                                    static_cast<long double>(x[f]) - data.shift[f];
                                exact += to_c * to_c - to_s * to_s;
                                const double term = -2.0 * (c[f] - data.shift[f]);
                                chain = fuses_multiply_add(level) ? std::fma(x[f], term, chain)
                                                                  : x[f] * term + chain;
                            }
                            const std::size_t at = r * k + j;
                            EXPECT_LE(std::fabs(static_cast<long double>(blas[at]) - exact),
                                      margin);
                            EXPECT_LE(std::fabs(static_cast<long double>(automatic[at]) - exact),
                                      margin);
                            ASSERT_EQ(packed[at], chain) << "row " << r << " point " << j;
                        }
                    }
                }
            }
        });
    }
}

TEST(KDTree, SinglePointIsTheRoot) {
    const std::vector<double> points = {3.0, -1.0};
    const KDTree tree(points, 1, 2);
    ASSERT_NE(tree.root(), nullptr);
    EXPECT_EQ(tree.root()->left, nullptr);
    EXPECT_EQ(tree.root()->right, nullptr);
    const double query[] = {1.0, 1.0};
    double distance = 0.0;
    EXPECT_EQ(tree.nearest(query, distance), 0);
    EXPECT_EQ(distance, 8.0);
}

TEST(KDTree, EmptyTreeLeavesTheBestUntouched) {
    const std::vector<double> points;
    const KDTree tree(points, 0, 3);
    EXPECT_EQ(tree.root(), nullptr);
    const double query[] = {0.0, 0.0, 0.0};
    int best_index = -1;
    double best_distance = kLargest;
    tree.nearest(tree.root(), query, best_index, best_distance);
    EXPECT_EQ(best_index, -1);
    EXPECT_EQ(best_distance, kLargest);
}

TEST(KDTree, RootSplitsOnTheFirstCoordinateAtTheMedian) {
    // (0, 0), (1, 0), (0, 1), (5, 5): sorted by x the point at position 2 is (1, 0).
    const std::vector<double> points = {0, 0, 1, 0, 0, 1, 5, 5};
    const KDTree tree(points, 4, 2);
    ASSERT_NE(tree.root(), nullptr);
    EXPECT_EQ(tree.root()->index, 1);
    EXPECT_EQ(tree.root()->axis, 0);
    // Left part holds floor(4 / 2) = 2 points split on y, right part the remaining 1.
    ASSERT_NE(tree.root()->left, nullptr);
    EXPECT_EQ(tree.root()->left->axis, 1);
    ASSERT_NE(tree.root()->right, nullptr);
    EXPECT_EQ(tree.root()->right->index, 3);
    const double query[] = {0.9, 0.1};
    double distance = 0.0;
    EXPECT_EQ(tree.nearest(query, distance), 1);
    EXPECT_NEAR(distance, 0.02, 1e-12);
}

TEST(KDTree, FarSideWithinAPlaneCloserThanOneIsSearched) {
    // Root (0, 1) splits on x = 0. For the query (0.5, 0) the near (right) side gives a best
    // squared distance of 0.3 while the plane is 0.5 away (0.25 squared); the point just left
    // of the plane is closer. Comparing the best distance with the unsquared 0.5 would prune it.
    const double near_y = std::sqrt(0.3);
    const std::vector<double> points = {-0.01, 0.0, 0.0, 1.0, 0.5, near_y};
    const KDTree tree(points, 3, 2);
    ASSERT_EQ(tree.root()->index, 1);
    const double query[] = {0.5, 0.0};
    double distance = 0.0;
    EXPECT_EQ(tree.nearest(query, distance), 0);
    EXPECT_NEAR(distance, 0.51 * 0.51, 1e-12);
}

TEST(KDTree, NonFiniteQueriesFindNothing) {
    const std::vector<double> points = {0, 0, 1, 1, 2, 2};
    const KDTree tree(points, 3, 2);
    const double queries[][2] = {{kNaN, 0.0}, {0.0, std::numeric_limits<double>::infinity()}};
    for (const auto& query : queries) {
        double distance = 0.0;
        EXPECT_EQ(tree.nearest(query, distance), -1);
        EXPECT_EQ(distance, kLargest);
    }
}

TEST(KDTree, NoCoordinatesEveryPointIsAtDistanceZero) {
    const std::vector<double> points;
    const KDTree tree(points, 3, 0);
    double distance = 1.0;
    const int index = tree.nearest(nullptr, distance);
    EXPECT_GE(index, 0);
    EXPECT_LT(index, 3);
    EXPECT_EQ(distance, 0.0);
}

TEST(KDTree, RefusesABufferShorterThanThePoints) {
    const std::vector<double> points(5, 0.0);
    EXPECT_THROW(KDTree(points, 3, 2), std::invalid_argument);
    EXPECT_NO_THROW(KDTree(points, 2, 2));
}

TEST(KDTree, MatchesBruteForceNearestSearch) {
    struct Case {
        std::size_t count;
        std::size_t dim;
        bool grid;  // small integer coordinates: many exact ties and duplicate points
    };
    const Case cases[] = {{1, 1, false},   {2, 2, false},  {7, 3, false},  {16, 2, true},
                          {100, 2, false}, {100, 5, true}, {33, 8, false}, {64, 1, true},
                          {250, 3, false}, {9, 17, false}};
    std::mt19937 generator(20261215);
    std::normal_distribution<double> normal(0.0, 3.0);
    std::uniform_int_distribution<int> grid(-2, 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "count " << c.count << ", dim " << c.dim << (c.grid ? ", grid" : ""));
        auto draw = [&] { return c.grid ? grid(generator) : normal(generator); };
        std::vector<double> points(c.count * c.dim);
        for (double& v : points) {
            v = draw();
        }
        const KDTree tree(points, c.count, c.dim);
        std::vector<double> query(c.dim);
        for (int q = 0; q < 300; ++q) {
            for (double& v : query) {
                v = draw();
            }
            double minimum = kLargest;
            for (std::size_t j = 0; j < c.count; ++j) {
                minimum = std::min(minimum, brute_squared_distance(points.data() + j * c.dim,
                                                                   query.data(), c.dim));
            }
            double distance = 0.0;
            const int index = tree.nearest(query.data(), distance);
            ASSERT_GE(index, 0);
            ASSERT_LT(index, static_cast<int>(c.count));
            EXPECT_DOUBLE_EQ(distance, minimum);
            EXPECT_DOUBLE_EQ(
                brute_squared_distance(points.data() + index * c.dim, query.data(), c.dim),
                minimum);
        }
    }
}

TEST(SquaredDistance, BlockKernelEqualsThePerSampleSum) {
    // 3 samples x 2 features, column-major; two centres feature-major (stride 2).
    const std::vector<double> X = {0, 1, 2, 10, 20, 30};
    const std::vector<double> centres = {0, 1, 10, 0};  // (0, 10) and (1, 0)
    std::vector<double> out(2 * 2);
    squared_distances_to_points(X.data(), 3, 2, 1, 2, centres.data(), 2, 2, out.data());
    // Samples 1 (1, 20) and 2 (2, 30).
    EXPECT_EQ(out, (std::vector<double>{1 + 100, 4 + 400, 0 + 400, 1 + 900}));
    const double a[] = {1, 2, 3, 4, 5};
    const double b[] = {0, 0, 0, 0, 0};
    for (std::size_t dim = 0; dim <= 5; ++dim) {
        SCOPED_TRACE(dim);
        EXPECT_EQ(squared_distance(a, b, dim), brute_squared_distance(a, b, dim));
    }
}

TEST(KMeansSeeding, SelectionWalkStopsAtTheFirstRunningSumNotBelowR) {
    struct Case {
        const char* name;
        std::vector<double> D;
        double r;
        std::size_t expected;
    };
    const Case cases[] = {
        {"r zero picks index 0", {0, 1, 0, 2}, 0.0, 0},
        {"inside the first weight", {0, 1, 0, 2}, 0.5, 1},
        {"exactly at a running sum", {0, 1, 0, 2}, 1.0, 1},
        {"skips zero weights", {0, 1, 0, 2}, 1.5, 3},
        {"the whole total", {0, 1, 0, 2}, 3.0, 3},
        {"rounding overshoot takes the last positive", {0, 2, 0}, 2.0000001, 1},
        {"overshoot with only index 0 positive", {5, 0, 0}, 6.0, 0},
        {"NaN distance has weight zero", {kNaN, 1, 0}, 0.5, 1},
        {"all zero", {0, 0, 0}, 0.0, 0},
        {"NaN r with nothing positive", {0, 0}, kNaN, 0},
        {"infinite weight",
         {1, std::numeric_limits<double>::infinity(), 1},
         std::numeric_limits<double>::infinity(),
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(select_by_cumulative_weight(c.D, c.r), c.expected);
    }
}

/// Column-major 1-feature matrix from values.
std::vector<double> column(std::initializer_list<double> values) {
    return values;
}

TEST(KMeansSeeding, DuplicatesAreNeverChosenTwiceAndSurplusCentresTakeSampleZero) {
    // Three distinct points (2 features), each repeated: 0,1,2,0,1,2,...
    const std::size_t n = 12;
    std::vector<double> X(2 * n);
    const double xs[] = {0.0, 4.0, -3.0};
    const double ys[] = {1.0, 1.0, 7.0};
    for (std::size_t i = 0; i < n; ++i) {
        X[i] = xs[i % 3];
        X[i + n] = ys[i % 3];
    }
    for (unsigned seed = 0; seed < 200; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 generator(seed);
        const std::size_t k = 5;
        std::vector<double> centroids(k * 2, 0.0);
        seed_kmeans_plus_plus(X, n, 2, k, generator, centroids);
        std::set<std::pair<double, double>> distinct;
        for (std::size_t c = 0; c < 3; ++c) {
            distinct.insert({centroids[c], centroids[c + k]});
        }
        EXPECT_EQ(distinct.size(), 3u);
        for (std::size_t c = 3; c < k; ++c) {
            EXPECT_EQ(centroids[c], X[0]);
            EXPECT_EQ(centroids[c + k], X[n]);
        }
    }
}

TEST(KMeansSeeding, SecondCentreIsDrawnProportionallyToSquaredDistance) {
    // Samples 0, 1, 3 on a line. Given centre 0 at value 0, D = (0, 1, 9): the second centre is
    // the value 1 with probability 0.1 and the value 3 with probability 0.9.
    const std::vector<double> X = column({0.0, 1.0, 3.0});
    int given_zero = 0;
    int picked_three = 0;
    for (unsigned seed = 0; seed < 6000; ++seed) {
        std::mt19937 generator(seed);
        std::vector<double> centroids(2, 0.0);
        seed_kmeans_plus_plus(X, 3, 1, 2, generator, centroids);
        ASSERT_NE(centroids[0], centroids[1]);
        if (centroids[0] == 0.0) {
            ++given_zero;
            picked_three += centroids[1] == 3.0;
        }
    }
    ASSERT_GT(given_zero, 1500);
    EXPECT_NEAR(static_cast<double>(picked_three) / given_zero, 0.9, 0.03);
}

TEST(KMeansSeeding, NaNSamplesAreOnlyEverTheFirstCentre) {
    const std::vector<double> X = column({kNaN, 0.0, 5.0, kNaN, 9.0, 20.0});
    for (unsigned seed = 0; seed < 200; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 generator(seed);
        std::vector<double> centroids(3, 0.0);
        seed_kmeans_plus_plus(X, 6, 1, 3, generator, centroids);
        if (!std::isnan(centroids[0])) {
            EXPECT_FALSE(std::isnan(centroids[1]));
            EXPECT_FALSE(std::isnan(centroids[2]));
        }
    }
}

TEST(KMeansSeeding, SameEngineStateGivesTheSameCentres) {
    std::mt19937 data_generator(7);
    std::normal_distribution<double> normal;
    const std::size_t n = 20000;
    std::vector<double> X(3 * n);
    for (double& v : X) {
        v = normal(data_generator);
    }
    std::vector<double> first(8 * 3), second(8 * 3);
    std::mt19937 a(99), b(99);
    seed_kmeans_plus_plus(X, n, 3, 8, a, first);
    seed_kmeans_plus_plus(X, n, 3, 8, b, second);
    EXPECT_EQ(first, second);
}

TEST(KMeans, FitWithTargetsIgnoresThem) {
    // One cluster: the centre ends at the mean whatever the seeding.
    const std::vector<double> X = {1, 2, 6, 10, 0, 2};  // samples (1,10), (2,0), (6,2)
    KMeans with_y(1, 5, 0.0);
    with_y.fit(X, std::vector<double>{}, 3, 2);
    KMeans without_y(1, 5, 0.0);
    without_y.fit(X, 3, 2);
    EXPECT_EQ(with_y.get_centroids(), without_y.get_centroids());
    EXPECT_DOUBLE_EQ(with_y.get_centroids()[0], 3.0);
    EXPECT_DOUBLE_EQ(with_y.get_centroids()[1], 4.0);
}

TEST(KMeans, RefusesAMatrixShorterThanItsShape) {
    KMeans model(2, 10, 1e-4);
    const std::vector<double> X(5, 0.0);
    EXPECT_THROW(model.fit(X, 3, 2), std::invalid_argument);
    EXPECT_FALSE(model.check_initialize());
    model.fit(X, 5, 1);
    EXPECT_THROW(model.predict(X, 6, 1), std::invalid_argument);
    EXPECT_THROW(model.transform(X, 6, 1), std::invalid_argument);
}

TEST(KMeans, EveryPathStaysInsideItsBuffers) {
    // Run under the sanitizers: odd shapes on both search paths, with non-finite rows.
    struct Case {
        std::size_t n_samples;
        std::size_t n_features;
        int k;
        bool use_kdtree;
        bool non_finite;
    };
    const Case cases[] = {{1, 1, 1, false, false},     {1, 3, 4, true, false},
                          {5, 0, 3, false, false},     {5, 0, 3, true, false},
                          {7, 2, 7, true, true},       {2000, 3, 5, false, true},
                          {2000, 3, 5, true, true},    {3000, 17, 40, false, false},
                          {3000, 17, 40, true, false}, {50, 1, 60, true, false}};
    std::mt19937 generator(5);
    std::normal_distribution<double> normal;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n_samples << " x " << c.n_features << ", k " << c.k
                                        << (c.use_kdtree ? ", tree" : ", scan")
                                        << (c.non_finite ? ", non-finite rows" : ""));
        std::vector<double> X(c.n_samples * c.n_features);
        for (double& v : X) {
            v = normal(generator);
        }
        if (c.non_finite && c.n_features > 0) {
            X[0] = kNaN;
            X[c.n_samples - 1] = std::numeric_limits<double>::infinity();
        }
        KMeans model(c.k, 20, 0.0, KMeansAlgorithm::STANDARD, c.use_kdtree);
        const std::vector<double> labels = model.fit_predict(X, c.n_samples, c.n_features);
        ASSERT_EQ(labels.size(), c.n_samples);
        for (double label : labels) {
            EXPECT_GE(label, -1.0);
            EXPECT_LT(label, c.k);
        }
        if (c.non_finite && c.n_features > 0) {
            EXPECT_EQ(labels.front(), -1.0);
            EXPECT_EQ(labels.back(), -1.0);
        }
        EXPECT_EQ(model.get_centroids().size(), c.k * c.n_features);
        EXPECT_EQ(model.transform(X, c.n_samples, c.n_features).size(), c.n_samples * c.k);
        EXPECT_EQ(model.predict(X, 1, c.n_features).size(), 1u);
    }
}

}  // namespace
}  // namespace dorquin

// ---- the package's k-means ----------------------------------------------------------------

namespace dorquin {
namespace {

/// Exact squared distance of dyadic points: coordinates are integers times 2^-20, so the sum of
/// squares times 2^40 is an exact 128-bit integer.
__int128 scaled_exact_distance(const std::vector<double>& x, const std::vector<double>& c) {
    __int128 total = 0;
    for (std::size_t f = 0; f < x.size(); ++f) {
        const auto d = static_cast<__int128>(std::ldexp(x[f] - c[f], 20));
        total += d * d;
    }
    return total;
}

TEST(ExactOrder, SignMatchesIntegerArithmeticOnNearTies) {
    // x, a random; b mirrors a through x on coordinate 0 (equal terms) and moves a unit or two
    // on coordinate 1, where x and a nearly agree: the exact distances differ by a few units
    // or tie, far below the rounding of the other terms.
    std::mt19937_64 engine(11);
    std::uniform_int_distribution<long long> coordinate(-(1LL << 40), 1LL << 40);
    std::uniform_int_distribution<int> small(-3, 3);
    int ties = 0, hidden = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        SCOPED_TRACE(trial);
        const std::size_t p = 2 + static_cast<std::size_t>(trial % 6);
        std::vector<double> x(p), a(p);
        for (std::size_t f = 0; f < p; ++f) {
            x[f] = std::ldexp(static_cast<double>(coordinate(engine)), -20);
            a[f] = std::ldexp(static_cast<double>(coordinate(engine)), -20);
        }
        a[1] = x[1] + std::ldexp(static_cast<double>(small(engine)), -20);
        std::vector<double> b = a;
        b[0] = 2.0 * x[0] - a[0];
        b[1] = x[1] + std::ldexp(static_cast<double>(small(engine)), -20);
        const __int128 da = scaled_exact_distance(x, a), db = scaled_exact_distance(x, b);
        const int expected = da < db ? -1 : (da > db ? 1 : 0);
        const double rounded_a = exact_squared_distance(x.data(), a.data(), p);
        const double rounded_b = exact_squared_distance(x.data(), b.data(), p);
        ties += expected == 0;
        hidden += expected != 0 && rounded_a == rounded_b;
        EXPECT_EQ(compare_distances(x.data(), a.data(), rounded_a, b.data(), rounded_b, p),
                  expected);
        EXPECT_EQ(compare_distances(x.data(), b.data(), rounded_b, a.data(), rounded_a, p),
                  -expected);
    }
    // The table holds exact ties and differences the rounded sums cannot see.
    EXPECT_GT(ties, 100);
    EXPECT_GT(hidden, 100);
}

/// Index of the nearest row of `centres` by the exact order, lowest on ties.
int brute_force_nearest(const double* x, const std::vector<double>& centres, std::size_t k,
                        std::size_t p) {
    int best = 0;
    for (std::size_t j = 1; j < k; ++j) {
        const double* c = centres.data() + j * p;
        const double* b = centres.data() + static_cast<std::size_t>(best) * p;
        if (compare_distances(x, c, exact_squared_distance(x, c, p), b,
                              exact_squared_distance(x, b, p), p) < 0) {
            best = static_cast<int>(j);
        }
    }
    return best;
}

struct GridProblem {
    std::vector<double> X;  // row-major
    std::size_t n, p;
};

/// Samples on a coarse grid far from the origin: many exact ties between centres.
GridProblem grid_problem(std::size_t n, std::size_t p, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> level(0, 6);
    GridProblem problem{std::vector<double>(n * p), n, p};
    for (double& value : problem.X) {
        value = 1000.0 + 0.5 * level(engine);
    }
    return problem;
}

// Both score kernels, as the scores only pick the candidates that are compared exactly: the
// labels, and so the centres, are the same bits on either. With more than kMaxBulkScores
// centres Lloyd's passes also skip the samples their bounds settle, with the same labels.
TEST(PackageKMeans, EveryAlgorithmLabelsByTheExactOrderAndAgreesBitForBit) {
    const GridProblem problem = grid_problem(3000, 3, 5);
    const MatrixView X{problem.X.data(), problem.n, problem.p, Layout::RowMajor};
    for (const std::size_t k : {std::size_t{9}, kMaxBulkScores + 8}) {
        SCOPED_TRACE(testing::Message() << "k " << k);
        std::vector<double> init(problem.X.begin(), problem.X.begin() + k * problem.p);
        std::vector<KMeansRun> runs;
        for (const ScoreKernel kernel : {ScoreKernel::Automatic, ScoreKernel::Blas}) {
            KMeansData data = prepare_kmeans_data(X, nullptr);
            data.score_kernel = kernel;
            for (const KMeansMethod method :
                 {KMeansMethod::Lloyd, KMeansMethod::Elkan, KMeansMethod::Hamerly}) {
                KMeansOptions options;
                options.n_clusters = k;
                options.max_iter = 50;
                options.method = method;
                runs.push_back(run_kmeans(data, init, options));
            }
        }
        const KMeansRun& lloyd = runs[0];
        for (std::size_t i = 0; i < problem.n; ++i) {
            ASSERT_EQ(lloyd.labels[i], brute_force_nearest(problem.X.data() + i * problem.p,
                                                           lloyd.centres, k, problem.p))
                << "sample " << i;
        }
        for (const KMeansRun& run : runs) {
            EXPECT_EQ(run.labels, lloyd.labels);
            EXPECT_EQ(run.centres, lloyd.centres);
            EXPECT_EQ(run.n_iter, lloyd.n_iter);
            EXPECT_EQ(run.inertia, lloyd.inertia);
        }
        ASSERT_GT(lloyd.n_iter, 2);
        // Every pass but the last labels all samples from all centres, unless bounds apply.
        const unsigned long long every = problem.n * k * (lloyd.n_iter + 1);
        for (const std::size_t lloyd_run : {0, 3}) {
            if (k <= kMaxBulkScores) {
                EXPECT_GE(runs[lloyd_run].sample_distances, every - problem.n * k);
            } else {
                EXPECT_LT(runs[lloyd_run].sample_distances, every - problem.n * k);
            }
            EXPECT_LT(runs[lloyd_run + 1].sample_distances, every / 2);
            EXPECT_LT(runs[lloyd_run + 2].sample_distances, every / 2);
        }
    }
}

// Prediction against the initial centres (ties and near ties on the grid) on both kernels, in
// both layouts.
TEST(PackageKMeans, NearestCentresAreTheExactNearestOnBothKernels) {
    const GridProblem problem = grid_problem(700, 5, 9);
    const std::size_t k = 13;
    const std::vector<double> centres(problem.X.begin() + 50 * problem.p,
                                      problem.X.begin() + (50 + k) * problem.p);
    std::vector<double> by_column(problem.X.size());
    for (std::size_t i = 0; i < problem.n; ++i) {
        for (std::size_t f = 0; f < problem.p; ++f) {
            by_column[f * problem.n + i] = problem.X[i * problem.p + f];
        }
    }
    std::vector<int> expected(problem.n);
    for (std::size_t i = 0; i < problem.n; ++i) {
        expected[i] = brute_force_nearest(problem.X.data() + i * problem.p, centres, k, problem.p);
    }
    for (const ScoreKernel kernel : {ScoreKernel::Automatic, ScoreKernel::Blas}) {
        for (const MatrixView X :
             {MatrixView{problem.X.data(), problem.n, problem.p, Layout::RowMajor},
              MatrixView{by_column.data(), problem.n, problem.p, Layout::ColMajor}}) {
            SCOPED_TRACE(std::string(kernel == ScoreKernel::Blas ? "blas" : "automatic") +
                         (X.layout == Layout::RowMajor ? " row-major" : " column-major"));
            EXPECT_EQ(nearest_centres(X, nullptr, centres, k, nullptr, nullptr, kernel), expected);
        }
    }
}

TEST(PackageKMeans, ConvergedCentresAreTheMeansOfTheirSamples) {
    const GridProblem problem = grid_problem(500, 2, 8);
    const MatrixView X{problem.X.data(), problem.n, problem.p, Layout::RowMajor};
    KMeansOptions options;
    options.n_clusters = 4;
    const KMeansRun run = run_kmeans(prepare_kmeans_data(X, nullptr),
                                     {problem.X.begin(), problem.X.begin() + 8}, options);
    ASSERT_TRUE(run.converged_strictly);
    for (std::size_t j = 0; j < 4; ++j) {
        double sums[2] = {0.0, 0.0};
        double count = 0.0;
        for (std::size_t i = 0; i < problem.n; ++i) {
            if (run.labels[i] == static_cast<int>(j)) {
                sums[0] += problem.X[2 * i];
                sums[1] += problem.X[2 * i + 1];
                count += 1.0;
            }
        }
        ASSERT_GT(count, 0.0);
        EXPECT_NEAR(run.centres[2 * j], sums[0] / count, 1e-9);
        EXPECT_NEAR(run.centres[2 * j + 1], sums[1] / count, 1e-9);
    }
}

TEST(PackageKMeans, FarCentreWithoutSamplesMovesToTheFarthestSample) {
    // Samples 0..3 near the origin, sample 4 at 10: centre 1 starts far away and gets nothing.
    std::vector<double> X = {0.0, 0.1, 0.2, 0.3, 10.0};
    const MatrixView view{X.data(), 5, 1, Layout::RowMajor};
    KMeansOptions options;
    options.n_clusters = 2;
    options.max_iter = 1;
    const KMeansRun run = run_kmeans(prepare_kmeans_data(view, nullptr), {0.0, 1000.0}, options);
    // Centre 1 took sample 4 (the farthest from its centre 0); centre 0 kept the mean of 0..3.
    EXPECT_DOUBLE_EQ(run.centres[1], 10.0);
    EXPECT_NEAR(run.centres[0], 0.15, 1e-15);
    EXPECT_EQ(run.labels, (std::vector<int>{0, 0, 0, 0, 1}));
}

TEST(ColumnMoments, MatchTwoPassReferenceInBothLayouts) {
    const std::size_t n = 10007, p = 3;
    std::vector<double> rows(n * p), columns(n * p);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t f = 0; f < p; ++f) {
            const double value =
                1e6 * static_cast<double>(f) + std::sin(0.1 * static_cast<double>(i * (f + 1)));
            rows[i * p + f] = value;
            columns[i + f * n] = value;
        }
    }
    for (const MatrixView X : {MatrixView{rows.data(), n, p, Layout::RowMajor},
                               MatrixView{columns.data(), n, p, Layout::ColMajor}}) {
        const ColumnMoments moments = column_moments(X);
        for (std::size_t f = 0; f < p; ++f) {
            long double mean = 0.0L, squares = 0.0L;
            for (std::size_t i = 0; i < n; ++i) {
                mean += rows[i * p + f];
            }
            mean /= n;
            for (std::size_t i = 0; i < n; ++i) {
                squares += (rows[i * p + f] - mean) * (rows[i * p + f] - mean);
            }
            EXPECT_NEAR(moments.mean[f], static_cast<double>(mean),
                        1e-14 * std::fabs(static_cast<double>(mean)) + 1e-15);
            EXPECT_NEAR(moments.variance[f], static_cast<double>(squares / n),
                        1e-12 * static_cast<double>(squares / n));
        }
    }
}

}  // namespace
}  // namespace dorquin
