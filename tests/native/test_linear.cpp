/*
 * Checks the step that appends a column of ones to a column-major matrix, and the input checks of
 * LinearRegression::fit. The copy tests hold the sequential schedule, the parallel one and the
 * model's own method to the same output. The last test fits once and then offers bad sizes to that
 * same model, so its cases all depend on the first fit.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "linear/fixed/bias_augmentation.h"
#include "linear/fixed/linear_regression.h"
#include "tests/native/expect_message.h"

namespace dorquin {
namespace {

std::vector<double> counting_matrix(std::size_t n_samples, std::size_t n_features) {
    std::vector<double> X(n_samples * n_features);
    for (std::size_t k = 0; k < X.size(); ++k) {
        // Values run -3.0, -2.5, -2.0 and so on; all differ and are exact in binary, so a
        // misplaced block shows up under plain equality.
        X[k] = 0.5 * static_cast<double>(k) - 3.0;
    }
    return X;
}

TEST(BiasAugmentation, CopiesFeatureBlocksAndAppendsOnes) {
    const std::vector<double> X = {1, 4, 2, 5, 3, 6};  // 2 x 3, column-major
    std::vector<double> A;
    bias_column_appended(X.data(), 2, 3, A, BlockCopy::Sequential);
    EXPECT_EQ(A, (std::vector<double>{1, 4, 2, 5, 3, 6, 1, 1}));
}

TEST(BiasAugmentation, SequentialAndParallelCopiesAgree) {
    for (std::size_t n_features : {1u, 9u, 10u, 37u}) {
        SCOPED_TRACE(n_features);
        const std::size_t n_samples = 13;
        const auto X = counting_matrix(n_samples, n_features);
        std::vector<double> sequential;
        std::vector<double> parallel(3, -1.0);  // stale contents must be overwritten
        bias_column_appended(X.data(), n_samples, n_features, sequential, BlockCopy::Sequential);
        bias_column_appended(X.data(), n_samples, n_features, parallel, BlockCopy::Parallel);
        EXPECT_EQ(sequential, parallel);
        // The overload without a schedule must return the same values, whichever copy it uses.
        EXPECT_EQ(bias_column_appended(X.data(), n_samples, n_features), sequential);
    }
}

TEST(BiasAugmentation, MemberSwitchesScheduleAtNineFeaturesWithSameResult) {
    LinearRegression model;
    for (int n_features : {9, 10}) {
        const auto X = counting_matrix(4, n_features);
        const std::vector<double> A = model.augmentWithBias(X.data(), 4, n_features);
        ASSERT_EQ(A.size(), 4u * (n_features + 1));
        EXPECT_TRUE(std::equal(X.begin(), X.end(), A.begin()));
        for (int i = 0; i < 4; ++i) {
            // The ones start right after the features: for 9 features they fill indices 36 to 39
            // of 40.
            EXPECT_EQ(A[n_features * 4 + i], 1.0);
        }
    }
}

}  // namespace

namespace {

TEST(LinearRegressionSizes, MismatchedInputsAreRefusedAndKeepThePreviousFit) {
    // y = 1 + 2 x on three points.
    const std::vector<double> X = {0, 1, 2};
    LinearRegression model(LinearDecompositionMode::QR);
    model.fit(X, {1, 3, 5}, 3, 1);
    // A fatal check, because the loop below compares against this fit.
    ASSERT_NEAR(model.get_weights().at(0), 2.0, 1e-12);
    struct Case {
        std::vector<double> X, y;
        std::size_t n_samples, n_features;
        const char* message;
    };
    // In turn: y too short, X too short, and zero samples. The last also contradicts the size of
    // X, yet the dimension message is expected, so that check has to win.
    const Case cases[] = {
        {X, {1, 3}, 3, 1, "入力サイズが次元と一致しません"},
        {{0, 1}, {1, 3, 5}, 3, 1, "入力サイズが次元と一致しません"},
        {X, {1, 3, 5}, 0, 1, "X の次元が不正です"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        expect_message<std::invalid_argument>(
            [&] { model.fit(c.X, c.y, c.n_samples, c.n_features); }, c.message);
        // Tested after each refusal, so a case that damages the fit is named by its trace.
        EXPECT_NEAR(model.get_weights().at(0), 2.0, 1e-12);
        EXPECT_NEAR(model.get_bias(), 1.0, 1e-12);
    }
}

}  // namespace
}  // namespace dorquin
