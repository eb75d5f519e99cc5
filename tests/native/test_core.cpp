#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <stdexcept>
#include <vector>

#include "core/checks.h"
#include "core/feature_matrix.h"
#include "core/python_version.h"
#include "core/result_layout.h"

namespace dorquin {
namespace {

struct VersionCase {
    const char* runtime;
    bool accepted;
};

TEST(InterpreterVersion, AcceptsOnlyTheCompiledRelease) {
    const VersionCase cases[] = {
        {"3.11.7 (main, May  9 2026) [GCC 12.2.0]", true},
        {"3.11", true},  // nothing after the release
        {"3.11+ (heads/3.11:abc)", true},
        {"3.110.0 (main)", false},  // shares the prefix but is another release
        {"3.1.4", false},           // shorter release
        {"3.12.1", false},
        {"2.11.0", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runtime);
        EXPECT_EQ(interpreter_version_matches("3.11", c.runtime), c.accepted);
    }
}

TEST(InterpreterVersion, MismatchMessageNamesBothVersions) {
    EXPECT_EQ(version_mismatch_message("3.11", "3.110.2"),
              "Python version mismatch: module was compiled for Python 3.11, but the interpreter "
              "version is incompatible: 3.110.2.");
}

TEST(FeatureMatrix, TwoByThreeIsStoredFeatureMajor) {
    // Rows (1, 2, 3) and (4, 5, 6).
    const std::vector<double> X = {1, 4, 2, 5, 3, 6};
    EXPECT_EQ(X[feature_index(1, 2, 2)], 6.0);
    EXPECT_EQ(X[feature_index(0, 1, 2)], 2.0);
    EXPECT_EQ(column_to_row_major(X, 2, 3), (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

TEST(FeatureMatrix, LapackNarrowingRefusesWhatDoesNotFit) {
    EXPECT_EQ(to_lapack_int(static_cast<std::size_t>(INT_MAX), "n"), INT_MAX);
    try {
        to_lapack_int(static_cast<std::size_t>(INT_MAX) + 1, "n_samples");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("n_samples = 2147483648"), std::string::npos)
            << e.what();
    }
}

TEST(ResultLayout, ColumnsComeFromIntegerDivision) {
    EXPECT_EQ(result_columns(10, 5), 2u);
    EXPECT_EQ(result_columns(11, 5), 2u);  // the tail value is dropped
    EXPECT_EQ(result_columns(3, 5), 0u);
    EXPECT_EQ(result_columns(7, 0), 0u);  // no samples: a (0, 0) result
}

TEST(ResultLayout, ShortLabelsAreRefused) {
    EXPECT_NO_THROW(check_label_count(5, 5));
    EXPECT_THROW(check_label_count(0, 1), std::invalid_argument);
}

// Each refusal names the operation and the sizes that were wrong.
TEST(InputChecks, RefusalsNameOperationAndSizes) {
    const std::size_t huge = std::size_t{1} << 63;
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {"short matrix", [] { check_matrix_size("fit", 5, 3, 2); },
         "fit: X holds 5 values, expected n_samples * n_features = 3 * 2"},
        {"long matrix", [] { check_matrix_size("fit", 7, 3, 2); },
         "fit: X holds 7 values, expected n_samples * n_features = 3 * 2"},
        {"wrapping shape", [huge] { check_matrix_size("predict", 0, huge, 2); },
         "predict: n_samples * n_features overflows (9223372036854775808 * 2)"},
        {"short covering matrix", [] { check_matrix_covers("predict", 5, 3, 2); },
         "predict: X holds 5 values, fewer than n_samples * n_features = 3 * 2"},
        {"wrapping covering shape", [huge] { check_matrix_covers("fit", 0, huge, 2); },
         "fit: n_samples * n_features overflows (9223372036854775808 * 2)"},
        {"short targets", [] { check_target_size("fit", 39, 40); },
         "fit: y has 39 values but X has 40 rows"},
        {"feature count", [] { check_feature_count("transform", 3, 4, "KMeans"); },
         "transform: X has 3 features, but KMeans was fitted with 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(InputChecks, ExactSizesAndLongerInputsPass) {
    EXPECT_NO_THROW(check_matrix_size("fit", 6, 3, 2));
    EXPECT_NO_THROW(check_matrix_size("fit", 0, 0, 2));
    EXPECT_NO_THROW(check_matrix_covers("fit", 9, 3, 2));
    EXPECT_NO_THROW(check_target_size("fit", 9, 5));
    EXPECT_NO_THROW(check_feature_count("predict", 4, 4, "the model"));
}

TEST(InputChecks, NotFittedIsOneTypeSeenAsValueError) {
    EXPECT_NO_THROW(check_fitted(true, "predict", "unused"));
    try {
        check_fitted(false, "predict", "the tree is not fitted; call fit first");
        ADD_FAILURE() << "no exception";
    } catch (const NotFittedError& e) {
        EXPECT_STREQ(e.what(), "predict: the tree is not fitted; call fit first");
    }
    // pybind11 maps std::invalid_argument to ValueError.
    EXPECT_THROW(check_fitted(false, "predict", "x"), std::invalid_argument);
}

}  // namespace
}  // namespace dorquin
