/*
 * Checks a PCA model class that takes column-major vectors, and three free PCA solvers that take a
 * MatrixView, against hand-worked values, naive loops and each other. The first group of tests
 * fits a model, reads back its mean and components, and checks projections, refused shapes and
 * what survives a refusal. The second group draws seeded random data, holds the two exact solvers
 * to a long double covariance, and then uses the SVD solver as the reference for the randomized
 * one. Tests that compare with EXPECT_EQ demand identical bits, not just close values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "decomposition/fixed/pca.h"
#include "decomposition/engine/pca_solvers.h"

namespace dorquin {
namespace {

// Samples (1, 2), (2, 4), (3, 6), column-major: mean (2, 4), covariance [[1, 2], [2, 4]],
// eigenvalues 0 and 5, leading eigenvector (1, 2) / sqrt(5).
const std::vector<double> kCollinear = {1, 2, 3, 2, 4, 6};

TEST(PCA, HandComputedCollinearCase) {
    PCA model(1);
    // The centred samples are (-1, -2), (0, 0) and (1, 2). Projecting the last onto (1, 2) /
    // sqrt(5) gives (1 + 4) / sqrt(5) = sqrt(5), hence the expected scores -sqrt(5), 0, sqrt(5).
    const std::vector<double> Z = model.fit_transform(kCollinear, 3, 2);
    EXPECT_EQ(model.get_mean(), (std::vector<double>{2.0, 4.0}));
    const std::vector<double>& w = model.get_components();
    ASSERT_EQ(w.size(), 2u);
    // An eigenvector is fixed only up to its sign, and flipping it flips every score with it, so
    // one factor taken from w[0] aligns both the components and Z.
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
    // Runs once with no targets and once with one target per sample; neither may change a bit of
    // the fit.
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
    // Keeping all three components compares the full projection, and both routes must agree
    // exactly.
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
        // The second column follows half of the first plus a remainder from 0 to 12, so the
        // columns are correlated but not collinear and both components carry variance.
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
            // Scores are stored sample by sample and components one per row: the second score of
            // sample i is Z[i * 2 + 1] and uses w[2] and w[3].
            const double expected =
                (X[i] - mean[0]) * w[c * m] + (X[i + n] - mean[1]) * w[c * m + 1];
            // Tracking the largest error leaves a single assertion instead of 600002.
            worst = std::max(worst, std::abs(Z[i * 2 + c] - expected));
        }
    }
    EXPECT_LT(worst, 1e-10);
}

TEST(PCA, RefusesAMatrixWhoseSizeContradictsItsShape) {
    PCA model(1);
    model.fit(kCollinear, 3, 2);
    // These are copies, not references: a reference into the model would change along with it and
    // the final comparison would prove nothing.
    const std::vector<double> mean = model.get_mean();
    const std::vector<double> components = model.get_components();
    const std::vector<double> short_matrix(kCollinear.begin(), kCollinear.end() - 1);
    // Claiming 3 x 2 for five values is one too few, and claiming 2 x 2 for six values is two too
    // many. The sample count also selects the matrix inside the loop.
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
    // After all the refused calls, including the refits, the model must still hold its first fit.
    EXPECT_EQ(model.get_mean(), mean);
    EXPECT_EQ(model.get_components(), components);
}

}  // namespace
}  // namespace dorquin

// ---- the package's PCA solvers ------------------------------------------------------------

namespace dorquin {
namespace {

/// n x p row-major data with distinct variances per direction, far from the origin.
std::vector<double> anisotropic(std::size_t n, std::size_t p, unsigned seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal;
    std::vector<double> X(n * p);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t f = 0; f < p; ++f) {
            // Feature f has mean 50 and standard deviation f + 1, so for p = 5 the variances
            // before mixing are 1, 4, 9, 16 and 25.
            X[i * p + f] = 50.0 + static_cast<double>(f + 1) * normal(engine);
        }
    }
    // Mix the columns so the components are not the axes.
    for (std::size_t i = 0; i < n; ++i) {
        // With p = 5 this raises the variance of column 0 from 1 to 1 + 0.25 * 25 = 7.25 and gives
        // it a covariance of 12.5 with the last column.
        X[i * p] += 0.5 * X[i * p + p - 1];
    }
    return X;
}

/// Reference covariance in long double from centred data (no cancellation).
std::vector<long double> reference_covariance(const std::vector<double>& X, std::size_t n,
                                              std::size_t p) {
    std::vector<long double> mean(p, 0.0L), covariance(p * p, 0.0L);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t f = 0; f < p; ++f) {
            mean[f] += X[i * p + f];
        }
    }
    for (long double& m : mean) {
        m /= n;
    }
    // Needs the finished means, so it cannot be merged with the first pass.
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t a = 0; a < p; ++a) {
            for (std::size_t b = 0; b < p; ++b) {
                covariance[a * p + b] += (X[i * p + a] - mean[a]) * (X[i * p + b] - mean[b]);
            }
        }
    }
    for (long double& c : covariance) {
        // Unbiased divisor; n must be at least 2.
        c /= (n - 1);
    }
    return covariance;
}

TEST(PackagePCA, ExactSolversAreEigenpairsOfTheCovarianceWithFlippedSigns) {
    const std::size_t n = 40000, p = 5;  // many blocks and tasks for both reductions
    const std::vector<double> X = anisotropic(n, p, 3);
    const std::vector<long double> covariance = reference_covariance(X, n, p);
    const MatrixView view{X.data(), n, p, Layout::RowMajor};
    for (const PcaDecomposition& fit : {pca_by_covariance(view), pca_by_svd(view)}) {
        ASSERT_EQ(fit.components.size(), p * p);
        for (std::size_t r = 0; r < p; ++r) {
            SCOPED_TRACE(r);
            const double* v = fit.components.data() + r * p;
            const double lambda = fit.explained_variance[r];
            if (r > 0) {
                // Components come in strictly falling order of variance, which the distinct
                // variances of the data make testable.
                EXPECT_LT(lambda, fit.explained_variance[r - 1]);
            }
            // C v = lambda v, to rounding of the largest eigenvalue.
            for (std::size_t a = 0; a < p; ++a) {
                long double product = 0.0L;
                for (std::size_t b = 0; b < p; ++b) {
                    product += covariance[a * p + b] * v[b];
                }
                EXPECT_NEAR(static_cast<double>(product), lambda * v[a],
                            1e-10 * fit.explained_variance[0]);
            }
            // Sign rule: the entry of largest magnitude must be positive, so (0.6, -0.8) has to be
            // returned as (-0.6, 0.8).
            std::size_t largest = 0;
            for (std::size_t f = 1; f < p; ++f) {
                largest = std::fabs(v[f]) > std::fabs(v[largest]) ? f : largest;
            }
            EXPECT_GT(v[largest], 0.0);
            // The covariance is Xc^T Xc / (n - 1) for centred data Xc, so each eigenvalue is a
            // squared singular value over n - 1.
            EXPECT_NEAR(fit.singular[r] * fit.singular[r] / static_cast<double>(n - 1), lambda,
                        1e-10 * fit.explained_variance[0]);
        }
    }
}

TEST(PackagePCA, LayoutsGiveTheSameBits) {
    const std::size_t n = 3000, p = 4;
    const std::vector<double> rows = anisotropic(n, p, 4);
    std::vector<double> columns(n * p);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t f = 0; f < p; ++f) {
            // Transposes the storage only: feature f of sample i moves from i * p + f to i + f *
            // n.
            columns[i + f * n] = rows[i * p + f];
        }
    }
    const MatrixView C{rows.data(), n, p, Layout::RowMajor};
    const MatrixView F{columns.data(), n, p, Layout::ColMajor};
    EXPECT_EQ(pca_by_covariance(C).components, pca_by_covariance(F).components);
    EXPECT_EQ(pca_by_svd(C).components, pca_by_svd(F).components);
    std::mt19937 engine(7);
    std::normal_distribution<double> normal;
    // Both randomized calls share this one draw of three directions, so a difference in the result
    // can come only from the layout.
    std::vector<double> omega(p * 3);
    for (double& value : omega) {
        value = normal(engine);
    }
    EXPECT_EQ(pca_randomized(C, 2, omega.data(), 3, 4, PowerNormalizer::LU, false).components,
              pca_randomized(F, 2, omega.data(), 3, 4, PowerNormalizer::LU, false).components);
}

TEST(PackagePCA, RandomizedWithEveryDirectionSampledIsTheSvd) {
    const std::size_t n = 2000, p = 6;
    const std::vector<double> X = anisotropic(n, p, 5);
    const MatrixView view{X.data(), n, p, Layout::RowMajor};
    const PcaDecomposition exact = pca_by_svd(view);
    std::mt19937 engine(6);
    std::normal_distribution<double> normal;
    // Six Gaussian directions in six dimensions span the whole feature space.
    std::vector<double> omega(p * 6);
    for (double& value : omega) {
        value = normal(engine);
    }
    for (const PowerNormalizer normalizer :
         {PowerNormalizer::None, PowerNormalizer::LU, PowerNormalizer::QR}) {
        // With all directions sampled the range is exact: the decomposition is the SVD.
        const PcaDecomposition fit = pca_randomized(view, 3, omega.data(), 6, 2, normalizer, false);
        // The first 3 * p values are the three leading rows of the exact result. No sign alignment
        // is done, so both solvers must follow the same sign rule.
        for (std::size_t v = 0; v < 3 * p; ++v) {
            EXPECT_NEAR(fit.components[v], exact.components[v], 1e-9);
        }
        // The total must match that of the exact solver although only three of the six components
        // are kept.
        EXPECT_NEAR(fit.total_variance, exact.total_variance, 1e-9 * exact.total_variance);
    }
}

// One sample leaves n - 1 = 0 as the variance divisor, so both exact solvers must throw.
TEST(PackagePCA, OneSampleIsRefused) {
    const std::vector<double> X = {1.0, 2.0};
    const MatrixView view{X.data(), 1, 2, Layout::RowMajor};
    EXPECT_THROW(pca_by_covariance(view), std::invalid_argument);
    EXPECT_THROW(pca_by_svd(view), std::invalid_argument);
}

}  // namespace
}  // namespace dorquin
