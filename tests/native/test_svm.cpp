#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "svm/kernels.h"
#include "svm/random_features.h"
#include "svm/smo.h"

namespace {

using dorquin::svm::KernelKind;
using dorquin::svm::KernelParams;

/// Column-major n x d matrix of reproducible values.
std::vector<double> random_matrix(std::size_t n, std::size_t d, unsigned seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> X(n * d);
    for (double& v : X) {
        v = normal(engine);
    }
    return X;
}

double row_dot(const std::vector<double>& X, std::size_t n, std::size_t d, std::size_t i,
               std::size_t j) {
    double s = 0.0;
    for (std::size_t f = 0; f < d; ++f) {
        s += X[i + f * n] * X[j + f * n];
    }
    return s;
}

double row_sq_dist(const std::vector<double>& X, std::size_t n, std::size_t d, std::size_t i,
                   std::size_t j) {
    double s = 0.0;
    for (std::size_t f = 0; f < d; ++f) {
        const double diff = X[i + f * n] - X[j + f * n];
        s += diff * diff;
    }
    return s;
}

TEST(SvmKernels, NamesAreComparedExactly) {
    EXPECT_EQ(dorquin::svm::parse_kernel("linear"), KernelKind::Linear);
    EXPECT_EQ(dorquin::svm::parse_kernel("poly"), KernelKind::Poly);
    EXPECT_EQ(dorquin::svm::parse_kernel("rbf"), KernelKind::Rbf);
    for (const char* name : {"RBF", "Linear", "rbf ", "", "sigmoid"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(dorquin::svm::parse_kernel(name), KernelKind::Unsupported);
    }
    KernelParams unsupported;
    EXPECT_THROW(dorquin::svm::kernel_from_dot(unsupported, 1.0, 1.0, 1.0), std::invalid_argument);
    const double x[] = {1.0, 2.0};
    EXPECT_EQ(dorquin::svm::test_kernel(unsupported, x, x, 2), 0.0);
}

TEST(SvmKernels, PooledVarianceGamma) {
    // 2 x 2 with entries 1, 2, 3, 4: mean 2.5, pooled variance 1.25.
    EXPECT_DOUBLE_EQ(dorquin::svm::pooled_variance_gamma({1, 2, 3, 4}, 2, 2), 1.0 / (2 * 1.25));
    // Zero variance and an empty matrix fall back to v = 1.
    EXPECT_DOUBLE_EQ(dorquin::svm::pooled_variance_gamma(std::vector<double>(12, 0.0), 4, 3),
                     1.0 / 3.0);
    EXPECT_DOUBLE_EQ(dorquin::svm::pooled_variance_gamma({}, 0, 5), 1.0 / 5.0);
}

TEST(SvmKernels, GramMatrixMatchesPairwiseFormulas) {
    const std::size_t n = 23, d = 4;
    const auto X = random_matrix(n, d, 7);
    const auto sq = dorquin::svm::squared_row_norms(X, n, d);
    const KernelParams cases[] = {
        {KernelKind::Rbf, 0.3, 0.0, 3},
        {KernelKind::Poly, 0.0, 1.5, 3},
        {KernelKind::Poly, 0.0, -0.5, 2},
    };
    for (const auto& params : cases) {
        SCOPED_TRACE(static_cast<int>(params.kind));
        std::vector<double> gram(5, -1.0);  // stale contents are replaced
        dorquin::svm::build_gram_matrix(X, n, d, params, sq, gram);
        ASSERT_EQ(gram.size(), n * n);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                const double expected =
                    params.kind == KernelKind::Rbf
                        ? std::exp(-params.gamma * row_sq_dist(X, n, d, i, j))
                        : std::pow(row_dot(X, n, d, i, j) + params.coef0, params.degree);
                EXPECT_NEAR(gram[i + j * n], expected, 1e-12 * (1.0 + std::fabs(expected)));
                EXPECT_EQ(gram[i + j * n], gram[j + i * n]);
            }
        }
    }
}

TEST(SvmKernels, TestTimeKernelFormulas) {
    const double x[] = {1.0, -2.0, 0.5};
    const double z[] = {0.0, 1.0, 2.5};
    // |x - z|^2 = 1 + 9 + 4 = 14, x . z = 0 - 2 + 1.25 = -0.75
    EXPECT_DOUBLE_EQ(dorquin::svm::test_kernel({KernelKind::Rbf, 0.1, 0.0, 3}, x, z, 3),
                     std::exp(-1.4));
    EXPECT_DOUBLE_EQ(dorquin::svm::test_kernel({KernelKind::Poly, 9.0, 2.0, 3}, x, z, 3),
                     std::pow(1.25, 3));
    EXPECT_DOUBLE_EQ(dorquin::svm::test_kernel({KernelKind::Linear, 9.0, 2.0, 3}, x, z, 3), -0.75);
}

TEST(SvmKernels, GramMatrixTooLargeNamesItsSize) {
    const KernelParams rbf{KernelKind::Rbf, 1.0, 0.0, 3};
    struct Case {
        std::size_t n;
        const char* text;
    };
    const Case cases[] = {
        {std::size_t{1} << 28, "268435456 x 268435456"},  // 2^59 bytes: more than any memory
        {std::size_t{1} << 40, "1099511627776 x 1099511627776"},  // n^2 overflows size_t
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<double> gram;
        try {
            // X is never read: the size is refused first.
            dorquin::svm::build_gram_matrix({}, c.n, 1, rbf, {}, gram);
            FAIL() << "no exception";
        } catch (const std::bad_alloc& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
        EXPECT_TRUE(gram.empty());
    }
}

TEST(SvmRandomFeatures, DrawsNormalsFirstThenPhasesFromSeed42) {
    const std::size_t m = 3, D = 5;
    const double gamma = 0.7;
    std::vector<double> weights, offsets;
    dorquin::svm::draw_random_features(m, D, gamma, weights, offsets);
    std::mt19937 engine(42);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> expected_weights(m * D);
    for (double& w : expected_weights) {
        w = std::sqrt(2 * gamma) * normal(engine);
    }
    std::uniform_real_distribution<double> uniform(0.0, 2 * M_PI);
    std::vector<double> expected_offsets(D);
    for (double& b : expected_offsets) {
        b = uniform(engine);
    }
    EXPECT_EQ(weights, expected_weights);
    EXPECT_EQ(offsets, expected_offsets);

    // A second draw is identical.
    std::vector<double> again_w, again_b;
    dorquin::svm::draw_random_features(m, D, gamma, again_w, again_b);
    EXPECT_EQ(again_w, weights);
    EXPECT_EQ(again_b, offsets);
}

TEST(SvmRandomFeatures, MapsEveryRowAndApproximatesTheRbfKernel) {
    const std::size_t n = 40, m = 3, D = 2000;
    const double gamma = 0.2;
    const auto X = random_matrix(n, m, 3);
    std::vector<double> weights, offsets, Z;
    dorquin::svm::draw_random_features(m, D, gamma, weights, offsets);
    dorquin::svm::apply_random_features(X, n, m, weights, offsets, D, Z);
    ASSERT_EQ(Z.size(), n * D);
    const double scale = std::sqrt(2.0 / D);
    for (std::size_t i : {std::size_t{0}, std::size_t{17}, n - 1}) {
        for (std::size_t j : {std::size_t{0}, std::size_t{999}, D - 1}) {
            double t = offsets[j];
            for (std::size_t f = 0; f < m; ++f) {
                t += weights[j * m + f] * X[i + f * n];
            }
            EXPECT_NEAR(Z[i + j * n], scale * std::cos(t), 1e-12);
        }
    }
    // z(x) . z(x') estimates exp(-gamma |x - x'|^2) with error O(1 / sqrt(D)).
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < n; ++k) {
            double approx = 0.0;
            for (std::size_t j = 0; j < D; ++j) {
                approx += Z[i + j * n] * Z[k + j * n];
            }
            worst =
                std::max(worst, std::fabs(approx - std::exp(-gamma * row_sq_dist(X, n, m, i, k))));
        }
    }
    EXPECT_LT(worst, 0.15);
}

TEST(SvmRandomFeatures, RefusesAnotherColumnCount) {
    std::vector<double> weights, offsets, Z;
    dorquin::svm::draw_random_features(3, 10, 1.0, weights, offsets);
    const auto X = random_matrix(4, 5, 1);
    try {
        dorquin::svm::apply_random_features(X, 4, 5, weights, offsets, 10, Z);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "X has 5 features, but the random feature map was drawn for 3");
    }
    std::vector<double> none;
    EXPECT_THROW(dorquin::svm::apply_random_features(X, 4, 5, none, none, 10, Z),
                 std::invalid_argument);
}

}  // namespace
