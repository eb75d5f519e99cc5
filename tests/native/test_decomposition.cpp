#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "decomposition/pca.h"

namespace dorquin {
namespace {

// Samples (1, 2), (2, 4), (3, 6), column-major: mean (2, 4), covariance [[1, 2], [2, 4]],
// eigenvalues 0 and 5, leading eigenvector (1, 2) / sqrt(5).
const std::vector<double> kCollinear = {1, 2, 3, 2, 4, 6};

TEST(PCA, HandComputedCollinearCase) {
    PCA model(1);
    const std::vector<double> Z = model.fit_transform(kCollinear, 3, 2);
    EXPECT_EQ(model.get_mean(), (std::vector<double>{2.0, 4.0}));
    const std::vector<double>& w = model.get_components();
    ASSERT_EQ(w.size(), 2u);
    const double sign = w[0] > 0 ? 1.0 : -1.0;
    EXPECT_NEAR(sign * w[0], 1.0 / std::sqrt(5.0), 1e-14);
    EXPECT_NEAR(sign * w[1], 2.0 / std::sqrt(5.0), 1e-14);
    ASSERT_EQ(Z.size(), 3u);
    const double expected[] = {-std::sqrt(5.0), 0.0, std::sqrt(5.0)};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(sign * Z[i], expected[i], 1e-14) << "sample " << i;
    }
}

TEST(PCA, FitWithTargetsIgnoresThem) {
    const std::vector<double> X = {0.5, -1, 2, 7, 3, 1, 0, -2, 4, 4, 1, 9};  // 4 x 3
    PCA plain(2);
    plain.fit(X, 4, 3);
    for (const std::vector<double>& y : {std::vector<double>{}, std::vector<double>{1, 2, 3, 4}}) {
        SCOPED_TRACE(y.size());
        PCA with_targets(2);
        with_targets.fit(X, y, 4, 3);
        EXPECT_EQ(with_targets.get_mean(), plain.get_mean());
        EXPECT_EQ(with_targets.get_components(), plain.get_components());
    }
}

TEST(PCA, FitTransformEqualsFitThenTransform) {
    const std::vector<double> X = {0.5, -1, 2, 7, 3, 1, 0, -2, 4, 4, 1, 9};
    PCA joint(3);
    PCA separate(3);
    separate.fit(X, 4, 3);
    EXPECT_EQ(joint.fit_transform(X, 4, 3), separate.transform(X, 4, 3));
}

TEST(PCA, ManySamplesProjectLikeANaiveLoop) {
    // Enough samples that centring runs in several blocks, the last one partial.
    const std::size_t n = 300001;
    const std::size_t m = 2;
    std::vector<double> X(n * m);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i % 997) - 498.0;
        X[i] = t + 7.0;
        X[i + n] = 0.5 * t + static_cast<double>(i % 13);
    }
    PCA model(2);
    const std::vector<double> Z = model.fit_transform(X, n, m);
    ASSERT_EQ(Z.size(), n * 2);
    const std::vector<double>& mean = model.get_mean();
    const std::vector<double>& w = model.get_components();
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < 2; ++c) {
            const double expected =
                (X[i] - mean[0]) * w[c * m] + (X[i + n] - mean[1]) * w[c * m + 1];
            worst = std::max(worst, std::abs(Z[i * 2 + c] - expected));
        }
    }
    EXPECT_LT(worst, 1e-10);
}

TEST(PCA, RefusesAMatrixWhoseSizeContradictsItsShape) {
    PCA model(1);
    model.fit(kCollinear, 3, 2);
    const std::vector<double> mean = model.get_mean();
    const std::vector<double> components = model.get_components();
    const std::vector<double> short_matrix(kCollinear.begin(), kCollinear.end() - 1);
    struct Case {
        const char* name;
        std::size_t n_samples;
    } cases[] = {{"short", 3}, {"long", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double>& X = c.n_samples == 3 ? short_matrix : kCollinear;
        EXPECT_THROW(model.fit(X, c.n_samples, 2), std::invalid_argument);
        EXPECT_THROW(model.fit_transform(X, c.n_samples, 2), std::invalid_argument);
        EXPECT_THROW(model.transform(X, c.n_samples, 2), std::invalid_argument);
        EXPECT_THROW(model.predict(X, c.n_samples, 2), std::invalid_argument);
    }
    // 2^63 x 2 wraps to 0 values: it must not pass as an empty matrix.
    EXPECT_THROW(model.transform({}, std::size_t{1} << 63, 2), std::length_error);
    EXPECT_THROW(model.fit({}, std::size_t{1} << 63, 2), std::length_error);
    EXPECT_EQ(model.get_mean(), mean);
    EXPECT_EQ(model.get_components(), components);
}

}  // namespace
}  // namespace dorquin
