#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <vector>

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

TEST(ResultLayout, ShortTargetsAndLabelsAreRefused) {
    EXPECT_NO_THROW(check_target_length(5, 5));
    EXPECT_NO_THROW(check_target_length(9, 5));
    EXPECT_THROW(check_target_length(4, 5), std::invalid_argument);
    EXPECT_NO_THROW(check_label_count(5, 5));
    EXPECT_THROW(check_label_count(0, 1), std::invalid_argument);
}

}  // namespace
}  // namespace dorquin
