#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "cluster/kd_tree.h"
#include "cluster/kmeans.h"
#include "cluster/kmeans_seeding.h"
#include "cluster/squared_distance.h"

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
