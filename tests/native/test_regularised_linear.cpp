#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "linear/admm.h"
#include "linear/fista.h"
#include "linear/fixed/bias_augmentation.h"
#include "linear/fixed/elasticnet_regression.h"
#include "linear/fixed/lasso_regression.h"
#include "linear/fixed/regularised_model.h"
#include "linear/fixed/ridge_regression.h"
#include "linear/soft_threshold.h"

namespace dorquin {
namespace {

template <class Call>
std::string message_of(Call call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(nothing thrown)";
}

TEST(RegularisedSoftThreshold, BothBoundariesGiveZero) {
    struct Case {
        double value, threshold, expected;
    };
    const Case cases[] = {{3.0, 1.0, 2.0},  {-3.0, 1.0, -2.0}, {1.0, 1.0, 0.0},
                          {-1.0, 1.0, 0.0}, {0.5, 1.0, 0.0},   {-0.5, 1.0, 0.0},
                          {0.0, 0.0, 0.0},  {2.5, 0.0, 2.5},   {-2.5, 0.0, -2.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " / " + std::to_string(c.threshold));
        const double got = soft_threshold(c.value, c.threshold);
        EXPECT_EQ(got, c.expected);
        EXPECT_FALSE(std::signbit(got) && got == 0.0) << "boundary must give +0";
    }
}

TEST(RegularisedSoftThreshold, BiasShrunkOnlyWhenPenalised) {
    const std::vector<double> theta = {3.0, -0.5, -4.0, 5.0};  // three weights, bias last
    std::vector<double> out(4);
    shrink_coefficients(theta.data(), out.data(), 3, 1.0, false);
    EXPECT_EQ(out, (std::vector<double>{2.0, 0.0, -3.0, 5.0}));
    shrink_coefficients(theta.data(), out.data(), 3, 1.0, true);
    EXPECT_EQ(out, (std::vector<double>{2.0, 0.0, -3.0, 4.0}));
}

TEST(RegularisedLipschitz, LargestEigenvalueOfSymmetricMatrix) {
    // [[2, 1], [1, 2]] has eigenvalues 1 and 3.
    EXPECT_NEAR(computeLipschitzConstant({2.0, 1.0, 1.0, 2.0}, 2), 3.0, 1e-14);
    // Negative spectrum: the maximum is over every eigenvalue, not the largest magnitude.
    EXPECT_NEAR(computeLipschitzConstant({-5.0, 0.0, 0.0, -1.0}, 2), -1.0, 1e-14);
}

TEST(RegularisedLipschitz, EigenvalueFailureHasItsMessage) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(message_of([&] { computeLipschitzConstant({nan, nan, nan, nan}, 2); }),
              "Eigenvalue computation failed in computeLipschitzConstant");
}

TEST(RegularisedLipschitz, TallAndWideDesignsAgreeWithFullGram) {
    // A = [X | 1] for 2 x 1 X = (1, 3): A^T A = [[10, 4], [4, 2]], largest eigenvalue 6 + sqrt(32).
    const std::vector<double> tall = bias_column_appended(std::vector<double>{1, 3}.data(), 2, 1);
    const double expected = 6.0 + std::sqrt(32.0);
    EXPECT_NEAR(lipschitz_constant(tall, 2, 2, 0.0), expected, 1e-12);
    EXPECT_NEAR(lipschitz_constant(tall, 2, 2, 0.5), expected + 0.5, 1e-12);
    // One sample, three features: A A^T = 1 + 4 + 9 + 1 = 15 is the only nonzero eigenvalue.
    const std::vector<double> wide =
        bias_column_appended(std::vector<double>{1, 2, 3}.data(), 1, 3);
    EXPECT_NEAR(lipschitz_constant(wide, 1, 4, 0.0), 15.0, 1e-12);
    EXPECT_NEAR(lipschitz_constant(wide, 1, 4, -2.0), 13.0, 1e-12);
}

// Orthogonal columns decouple the lasso: theta_j = soft(a_j^T y, l1) / ||a_j||^2.
struct OrthogonalProblem {
    // X columns (1, -1, 1, -1) and (1, 1, -1, -1), both orthogonal to the ones column.
    std::vector<double> X = {1, -1, 1, -1, 1, 1, -1, -1};
    std::vector<double> y = {6, -2, 3, 1};
    std::vector<double> A = bias_column_appended(X.data(), 4, 2);
    // a^T y = (6 + 2 + 3 - 1, 6 - 2 - 3 - 1, 6 - 2 + 3 + 1) = (10, 0, 8); squared norms 4.
    std::vector<double> solution(double l1, bool penalize_bias) const {
        return {soft_threshold(10.0, l1) / 4.0, soft_threshold(0.0, l1) / 4.0,
                penalize_bias ? soft_threshold(8.0, l1) / 4.0 : 2.0};
    }
};

TEST(RegularisedSolvers, FistaAndAdmmReachTheClosedFormOnOrthogonalDesign) {
    const OrthogonalProblem problem;
    for (bool penalize_bias : {false, true}) {
        for (double l1 : {0.0, 3.0, 9.0}) {
            SCOPED_TRACE("l1 = " + std::to_string(l1) + (penalize_bias ? " penalised" : ""));
            const SparseObjective objective{l1, 0.0, penalize_bias};
            const SparseSolverSettings settings{5000, 1e-13, 1.0};
            const auto expected = problem.solution(l1, penalize_bias);
            const auto by_fista = fista(problem.A, 4, 3, problem.y.data(), objective, settings);
            const auto by_admm = admm(problem.A, 4, 3, problem.y.data(), objective, settings);
            for (int j = 0; j < 3; ++j) {
                EXPECT_NEAR(by_fista[j], expected[j], 1e-10) << j;
                EXPECT_NEAR(by_admm[j], expected[j], 1e-10) << j;
            }
            // The second weight sits in the dead zone: both solvers end on an exact zero.
            if (l1 > 0.0) {
                EXPECT_EQ(by_fista[1], 0.0);
                EXPECT_EQ(by_admm[1], 0.0);
            }
        }
    }
}

TEST(RegularisedSolvers, AdmmDoesNotStopWhenOnlyThePrimalResidualIsSmall) {
    // Elastic net on the orthogonal design: each coordinate solves
    // (4 + l2) theta_j = soft(a_j^T y, l1). With x = z holding after a few steps the primal test
    // alone stops far from this point; the dual residual keeps the iteration going.
    const OrthogonalProblem problem;
    const SparseObjective objective{3.0, 2.0, false};
    const auto theta = admm(problem.A, 4, 3, problem.y.data(), objective,
                            SparseSolverSettings{100000, 1e-13, 0.05});
    EXPECT_NEAR(theta[0], 7.0 / 6.0, 1e-11);
    EXPECT_EQ(theta[1], 0.0);
    EXPECT_NEAR(theta[2], 8.0 / 6.0, 1e-11);
}

TEST(RegularisedSolvers, AdmmRefusesAnIndefiniteSystem) {
    const OrthogonalProblem problem;
    EXPECT_EQ(message_of([&] {
                  admm(problem.A, 4, 3, problem.y.data(), {1.0, 0.0, false}, {10, 1e-6, -5.0});
              }),
              "Cholesky factorization failed in ADMM");
}

// One sample X = (1, 2), y = 3: A = a^T with a = (1, 2, 1), and by Sherman-Morrison
// (a a^T + c I)^{-1} a y = a y / (a^T a + c) = a * 3 / (6 + c). Fewer rows than columns, so both
// solvers below go through the 1 x 1 kernel system.
TEST(RegularisedSolvers, WideAdmmStepThroughTheKernelSystem) {
    const std::vector<double> A = bias_column_appended(std::vector<double>{1, 2}.data(), 1, 2);
    const std::vector<double> y = {3.0};
    for (double l1 : {0.0, 0.2}) {
        SCOPED_TRACE(l1);
        // c = l2 + rho = 0.5 + 0.5; threshold l1 / rho; the bias is left unshrunk.
        const auto theta = admm(A, 1, 3, y.data(), {l1, 0.5, false}, {1, 1e-6, 0.5});
        const double scale = 3.0 / 7.0;
        EXPECT_NEAR(theta[0], soft_threshold(1.0 * scale, l1 / 0.5), 1e-14);
        EXPECT_NEAR(theta[1], soft_threshold(2.0 * scale, l1 / 0.5), 1e-14);
        EXPECT_NEAR(theta[2], 1.0 * scale, 1e-14);
    }
    EXPECT_EQ(message_of([&] { admm(A, 1, 3, y.data(), {0.0, 1.0, false}, {1, 1e-6, -1.0}); }),
              "Cholesky factorization failed in ADMM");
}

TEST(RegularisedModels, WideRidgeThroughTheKernelSystem) {
    const std::vector<double> X = {1, 2};
    const std::vector<double> y = {3};
    RidgeRegression penalised(1.0, true);
    penalised.fit(X, y, 1, 2);
    // theta = a * 3 / (6 + lambda)
    EXPECT_NEAR(penalised.get_weights()[0], 3.0 / 7.0, 1e-14);
    EXPECT_NEAR(penalised.get_weights()[1], 6.0 / 7.0, 1e-14);
    EXPECT_NEAR(penalised.get_bias(), 3.0 / 7.0, 1e-14);
    // A free bias takes the single target whole; the weights have nothing left to explain.
    RidgeRegression free_bias(1.0, false);
    free_bias.fit(X, y, 1, 2);
    EXPECT_EQ(free_bias.get_weights(), (std::vector<double>{0.0, 0.0}));
    EXPECT_NEAR(free_bias.get_bias(), 3.0, 1e-14);
    EXPECT_NEAR(free_bias.predict({5, -1, 0, 0}, 2, 2)[0], 3.0, 1e-14);
}

TEST(RegularisedModels, InputSizeChecksAndTheirOrder) {
    const std::vector<double> X = {1, 2, 3, 4, 5, 6};
    const std::vector<double> y = {1, 2, 3};
    RidgeRegression ridge(1.0);
    LassoRegression lasso(1.0, 10, 1e-6);
    ElasticnetRegression elasticnet(1.0, 1.0, 10, 1e-6);
    // A mode outside the enumeration is stored and only reported after the size checks.
    LassoRegression lasso_bad_mode(1.0, 10, 1e-6, static_cast<LassoSolverMode>(7));
    ElasticnetRegression elasticnet_bad_mode(1.0, 1.0, 10, 1e-6,
                                             static_cast<ElasticNetSolverMode>(-1));
    std::vector<RegressionBase*> models = {&ridge, &lasso, &elasticnet, &lasso_bad_mode,
                                           &elasticnet_bad_mode};
    for (std::size_t k = 0; k < models.size(); ++k) {
        SCOPED_TRACE(k);
        RegressionBase& model = *models[k];
        EXPECT_EQ(message_of([&] { model.fit(X, y, 0, 2); }), "Invalid dimensions for X");
        EXPECT_EQ(message_of([&] { model.fit(X, y, 3, 0); }), "Invalid dimensions for X");
        EXPECT_EQ(message_of([&] { model.fit(X, y, 2, 2); }),
                  "Input size does not match dimensions");
        EXPECT_EQ(message_of([&] { model.fit(X, {1, 2}, 3, 2); }),
                  "Input size does not match dimensions");
        EXPECT_EQ(message_of([&] { model.predict(X, 3, 2); }),
                  "Feature dimension does not match the trained model");
        EXPECT_EQ(message_of([&] { model.predict(X, 0, 2); }), "Invalid dimensions for X");
        EXPECT_THROW(model.fit(X, {1, 2}, 3, 2), std::invalid_argument);
    }
    EXPECT_EQ(message_of([&] { lasso_bad_mode.fit(X, y, 3, 2); }), "Unsupported solver mode");
    EXPECT_EQ(message_of([&] { elasticnet_bad_mode.fit(X, y, 3, 2); }), "Unsupported solver mode");
    EXPECT_THROW(lasso_bad_mode.fit(X, y, 3, 2), std::runtime_error);
}

TEST(RegularisedModels, AugmentWithBiasMembersShareOneAugmentation) {
    const std::vector<double> X = {1, 4, 2, 5, 3, 6};  // 2 x 3, column-major
    const std::vector<double> expected = {1, 4, 2, 5, 3, 6, 1, 1};
    EXPECT_EQ(RidgeRegression(1.0).augmentWithBias(X.data(), 2, 3), expected);
    EXPECT_EQ(LassoRegression(1.0, 1, 1.0).augmentWithBias(X.data(), 2, 3), expected);
    EXPECT_EQ(ElasticnetRegression(1.0, 1.0, 1, 1.0).augmentWithBias(X.data(), 2, 3), expected);
}

}  // namespace
}  // namespace dorquin
