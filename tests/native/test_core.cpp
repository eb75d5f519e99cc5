#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/checks.h"
#include "core/fixed/class_labels.h"
#include "core/feature_matrix.h"
#include "core/engine/few_output_products.h"
#include "core/fixed/linear_algebra.h"
#include "core/probability.h"
#include "core/fixed/python_version.h"
#include "core/random.h"
#include "core/fixed/result_layout.h"
#include "core/engine/row_gram.h"
#include "core/fixed/row_loop.h"
#include "core/engine/scatter_matrix.h"
#include "core/engine/sparse_rows.h"
#include "core/thread_limit.h"
#include "core/vector_exp.h"
#include "core/vector_ops.h"
#include "tests/native/expect_message.h"
#include "tests/native/simd_levels.h"

namespace dorquin {
namespace {

// One interpreter version string and the verdict expected when the compiled release is 3.11.
struct VersionCase {
    const char* runtime;
    bool accepted;
};

// The character after the matching prefix decides: a dot, a plus sign or the end of the string
// accepts it, while another digit means a different release. "3.110.0" begins with "3.11", but the
// 0 that follows refuses it.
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
    // The compiled release is the first argument and the running one the second, the same order as
    // in interpreter_version_matches; swapping them would still compile and report the mismatch
    // the wrong way round.
    EXPECT_EQ(version_mismatch_message("3.11", "3.110.2"),
              "Python version mismatch: module was compiled for Python 3.11, but the interpreter "
              "version is incompatible: 3.110.2.");
}

TEST(FeatureMatrix, TwoByThreeIsStoredFeatureMajor) {
    // Rows (1, 2, 3) and (4, 5, 6).
    const std::vector<double> X = {1, 4, 2, 5, 3, 6};
    // Value (i, f) lies at f * n_rows + i. Row 1, feature 2 of two rows is 2 * 2 + 1 = 5, which
    // holds 6; row 0, feature 1 is index 2, which holds 2.
    EXPECT_EQ(X[feature_index(1, 2, 2)], 6.0);
    EXPECT_EQ(X[feature_index(0, 1, 2)], 2.0);
    EXPECT_EQ(column_to_row_major(X, 2, 3), (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

TEST(FeatureMatrix, RowsAreGatheredByRangeByListAndInParallel) {
    // Rows (1, 10), (2, 20), (3, 30), (4, 40).
    const std::vector<double> X = {1, 2, 3, 4, 10, 20, 30, 40};
    // The last two arguments are the first row and a number of rows, not an end: 1 and 2 give rows
    // 1 and 2. The result is row-major although X is stored by feature.
    EXPECT_EQ(gather_rows(X, 4, 2, 1, 2), (std::vector<double>{2, 20, 3, 30}));
    // A list of rows is followed as given, so row 3 comes first and appears twice.
    EXPECT_EQ(gather_rows(X, 4, 2, std::vector<std::size_t>{3, 0, 3}),
              (std::vector<double>{4, 40, 1, 10, 4, 40}));
    // Starting at the row count is allowed when no rows are asked for, and gives an empty result.
    EXPECT_TRUE(gather_rows(X, 4, 2, 4, 0).empty());
    std::vector<double> sums(4, 0.0);
    // Each call writes only to the slot of its own row, so the rows may be visited in any order
    // and on several threads without a lock. The pointer gives the row's values side by side,
    // which X itself does not store that way.
    for_each_row(X, 4, 2, [&](std::size_t i, const double* row) { sums[i] = row[0] + row[1]; });
    EXPECT_EQ(sums, (std::vector<double>{11, 22, 33, 44}));
}

TEST(LinearAlgebra, AffineScoresAddTheBiasToEachProduct) {
    // Rows (1, 10) and (2, 20); weights (0.5, -1), bias 3.
    const std::vector<double> X = {1, 2, 10, 20};
    const double weights[] = {0.5, -1.0};
    // Row 0 gives 0.5 * 1 - 1 * 10 + 3 = -6.5 and row 1 gives 0.5 * 2 - 1 * 20 + 3 = -16. All
    // these numbers are exact in binary, so equality is a fair test.
    EXPECT_EQ(affine_scores(X, 2, 2, weights, 3.0), (std::vector<double>{-6.5, -16.0}));
    // No features, or no samples: CBLAS is not called.
    EXPECT_EQ(affine_scores({}, 3, 0, nullptr, 1.5), (std::vector<double>{1.5, 1.5, 1.5}));
    // Without features there is still one score per sample, the bias; without samples there is no
    // score at all.
    EXPECT_TRUE(affine_scores({}, 0, 2, weights, 1.5).empty());
}

TEST(LinearAlgebra, UpperTriangleCopiesOnlyItsOwnEntries) {
    // 3 x 2 column-major source; the leading 2 x 2 block is (1 4; 2 5).
    const double source[] = {1, 2, 3, 4, 5, 6};
    std::vector<double> target(4, -1.0);
    // The source columns are 3 apart and the target columns 2 apart, so the second column starts
    // at source index 3 and target index 2. Target index 1 is below the diagonal and must keep its
    // -1.
    copy_upper_triangle(source, 3, 2, target.data());
    EXPECT_EQ(target, (std::vector<double>{1, -1, 4, 5}));
}

TEST(VectorOps, DotAndSquaredDistanceMatchHandSums) {
    const double a[] = {1, 2, 3, 4, 5};
    const double b[] = {2, 0, -1, 1, 0.5};
    // The terms are small binary fractions whose sums are exact in every order, so the result does
    // not depend on how the loop groups them.
    EXPECT_EQ(dot(a, b, 5), 2.0 + 0.0 - 3.0 + 4.0 + 2.5);
    EXPECT_EQ(dot(std::vector<double>{1, 2}, std::vector<double>{3, 4}), 11.0);
    // The differences are -1, 2, 4, 3 and 4.5. A length of zero gives 0, not an error.
    EXPECT_EQ(squared_distance(a, b, 5), 1.0 + 4.0 + 16.0 + 9.0 + 20.25);
    EXPECT_EQ(squared_distance(a, b, 0), 0.0);
}

TEST(VectorOps, SparseDotsGiveTheBitsOfTheDenseOnes) {
    // Magnitudes from 1e-6 to 1e6, so that another order of summation changes the bits.
    std::mt19937_64 engine(5);
    std::uniform_real_distribution<double> uniform(-6.0, 6.0);
    std::bernoulli_distribution nonzero(0.4);
    // Length 0 and every length up to 41 are covered, so whole groups and leftovers of many sizes
    // occur. The dense vector and the column and value lists are filled together and describe the
    // same numbers, with columns ascending.
    for (std::size_t n = 0; n <= 41; ++n) {
        SCOPED_TRACE(n);
        std::vector<double> a(n, 0.0), b(n);
        std::vector<std::uint32_t> columns;
        std::vector<double> values;
        for (std::size_t f = 0; f < n; ++f) {
            b[f] = std::pow(10.0, uniform(engine));
            if (nonzero(engine)) {
                // Mixed signs let large terms cancel, which makes the last bits depend strongly on
                // the order of the additions.
                a[f] = std::pow(10.0, uniform(engine)) * (uniform(engine) < 0 ? -1.0 : 1.0);
                columns.push_back(static_cast<std::uint32_t>(f));
                values.push_back(a[f]);
            }
        }
        // The comparison is exact, so the sparse sum must group its terms as the dense one does.
        // The dense length is passed as well, because the number of nonzeros does not tell it.
        EXPECT_EQ(sparse_dot_unrolled(columns.data(), values.data(), values.size(), b.data(), n),
                  dot_unrolled(a.data(), b.data(), n));
        EXPECT_EQ(sparse_squared_norm_unrolled(columns.data(), values.data(), values.size(), n),
                  dot_unrolled(a.data(), a.data(), n));
    }
}

TEST(SparseRows, HoldEachRowsNonzerosInColumnOrder) {
    // Rows (0, 2, 0, -1), (0, 0, 0, 0), (NaN, 0, -0.0, 3): NaN is kept, -0.0 is a zero.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> row_major = {0, 2, 0, -1, 0, 0, 0, 0, nan, 0, -0.0, 3};
    // The same matrix stored column by column; the expected sparse rows below are therefore the
    // same for both views.
    const std::vector<double> column_major = {0, 0, nan, 2, 0, 0, 0, 0, -0.0, -1, 0, 3};
    const MatrixView views[] = {{row_major.data(), 3, 4, Layout::RowMajor},
                                {column_major.data(), 3, 4, Layout::ColMajor}};
    for (const MatrixView& X : views) {
        SCOPED_TRACE(X.layout == Layout::RowMajor ? "row-major" : "column-major");
        const SparseRows sparse = sparse_rows(X, nonzero_offsets(X));
        // Row i occupies the entries from offsets[i] up to, but not including, offsets[i + 1]. The
        // empty middle row shows as the repeated 2, and the last offset is the total number of
        // nonzeros.
        EXPECT_EQ(sparse.offsets, (std::vector<std::size_t>{0, 2, 2, 4}));
        EXPECT_EQ(sparse.columns, (std::vector<std::uint32_t>{1, 3, 0, 3}));
        ASSERT_EQ(sparse.values.size(), 4u);
        // The values are compared one at a time because NaN is unequal to itself, so comparing the
        // whole vector would fail even on a correct result.
        EXPECT_EQ(sparse.values[0], 2.0);
        EXPECT_EQ(sparse.values[1], -1.0);
        EXPECT_TRUE(std::isnan(sparse.values[2]));
        EXPECT_EQ(sparse.values[3], 3.0);
        EXPECT_EQ(sparse.row(1).size, 0u);
        EXPECT_EQ(sparse.row(2).columns[1], 3u);
    }
    // Three rows need four offsets, and each of the four nonzeros takes 12 bytes: 8 for the value
    // and 4 for the column index.
    EXPECT_EQ(sparse_rows_bytes(3, 4), 4 * sizeof(std::size_t) + 4 * 12);
    // The shifts run from left to right, so this is 2^31 columns, which is accepted; 2^32 columns
    // are refused, since column indices are 32-bit unsigned integers.
    EXPECT_TRUE(fits_sparse_columns(std::size_t{1} << 32 >> 1));
    EXPECT_FALSE(fits_sparse_columns(std::size_t{1} << 32));
    // Three rows need four offsets, so a list of two does not belong to this matrix and is
    // refused.
    EXPECT_THROW(sparse_rows(views[0], {0, 2}), std::invalid_argument);
}

TEST(SparseRows, RebuildTheMatrixWhateverTheLayoutAndThreads) {
    // More rows than one block, 70 % zeros.
    const std::size_t n = 3001, p = 37;
    std::mt19937_64 engine(9);
    std::normal_distribution<double> normal;
    std::bernoulli_distribution nonzero(0.3);
    std::vector<double> X(n * p, 0.0), F(n * p);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t f = 0; f < p; ++f) {
            X[i * p + f] = nonzero(engine) ? normal(engine) : 0.0;
            // F holds the same matrix column by column, so both views must yield the same sparse
            // rows.
            F[i + f * n] = X[i * p + f];
        }
    }
    const MatrixView row_major{X.data(), n, p, Layout::RowMajor};
    // The single-threaded result is first checked against the matrix itself and then serves as the
    // reference for the runs with two threads.
    const SparseRows one =
        run_with_threads(1, [&] { return sparse_rows(row_major, nonzero_offsets(row_major)); });
    std::vector<double> rebuilt(n * p, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const SparseRow row = one.row(i);
        for (std::size_t k = 0; k < row.size; ++k) {
            ASSERT_NE(row.values[k], 0.0);
            // Strictly ascending columns also rule out duplicates, which the rebuilt matrix would
            // not reveal because a second value simply overwrites the first.
            ASSERT_TRUE(k == 0 || row.columns[k - 1] < row.columns[k]);
            rebuilt[i * p + row.columns[k]] = row.values[k];
        }
    }
    // The nonzero check above shows that no zero is stored; this equality shows that no nonzero is
    // lost or put in the wrong place.
    EXPECT_EQ(rebuilt, X);
    const MatrixView col_major{F.data(), n, p, Layout::ColMajor};
    for (const MatrixView& view : {row_major, col_major}) {
        const SparseRows two =
            run_with_threads(2, [&] { return sparse_rows(view, nonzero_offsets(view)); });
        EXPECT_EQ(two.offsets, one.offsets);
        EXPECT_EQ(two.columns, one.columns);
        EXPECT_EQ(two.values, one.values);
    }
}

TEST(Probability, RowsAreOneMinusPAndP) {
    EXPECT_EQ(sigmoid(0.0), 0.5);
    // Doubles just below 1 are about 1.1e-16 apart, so for a result near 0.88 this tolerance
    // leaves no room for even one step of difference.
    EXPECT_NEAR(sigmoid(2.0), 1.0 / (1.0 + std::exp(-2.0)), 1e-16);
    EXPECT_EQ(sigmoid(-800.0), 0.0);  // exp overflows to inf: no NaN
    // Each score gives two neighbouring values, first 1 - p and then p, so two scores make four
    // values and the pair of score 2.0 starts at index 2.
    const std::vector<double> rows = probability_rows({0.0, 2.0});
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], 0.5);
    EXPECT_EQ(rows[1], 0.5);
    EXPECT_EQ(rows[2] + rows[3], 1.0);
    EXPECT_EQ(rows[3], sigmoid(2.0));
}

TEST(Probability, StableSigmoidKeepsTheTwoBranchBitsAndNeverOverflows) {
    // The formulas the logistic loss, its predictions and the Platt scaling each wrote before
    // they shared one: the same bits, and finite, in [0, 1], for any score.
    for (const double z : {-1000.0, -745.2, -36.7, -2.5, -1e-300, -0.0, 0.0, 1e-300, 0.75, 36.7,
                           709.8, 1000.0}) {
        SCOPED_TRACE(z);
        const double e = std::exp(-std::fabs(z));
        EXPECT_EQ(stable_sigmoid(z), z >= 0.0 ? 1.0 / (1.0 + e) : e / (1.0 + e));
        EXPECT_EQ(stable_sigmoid(-z), z >= 0.0 ? std::exp(-z) / (1.0 + std::exp(-z))
                                               : 1.0 / (1.0 + std::exp(z)));
        EXPECT_EQ(sigmoid_from(z, e), stable_sigmoid(z));
        EXPECT_GE(stable_sigmoid(z), 0.0);
        EXPECT_LE(stable_sigmoid(z), 1.0);
        if (std::fabs(z) < 700.0) {
            EXPECT_NEAR(stable_sigmoid(z), 1.0 / (1.0 + std::exp(-z)), 1e-16);
        }
    }
}

TEST(Random, DeviceSeededEnginesDiffer) {
    // Two fresh engines drawing the same first four values would mean a fixed seed.
    std::mt19937 first = device_seeded_engine();
    std::mt19937 second = device_seeded_engine();
    bool differ = false;
    for (int k = 0; k < 4; ++k) {
        // The two engines advance in step until the first difference; after that the short circuit
        // stops drawing.
        differ = differ || first() != second();
    }
    EXPECT_TRUE(differ);
}

TEST(FeatureMatrix, LapackNarrowingRefusesWhatDoesNotFit) {
    EXPECT_EQ(to_lapack_int(static_cast<std::size_t>(INT_MAX), "n"), INT_MAX);
    try {
        // The cast comes before the addition, since INT_MAX + 1 computed in int would overflow.
        // The result, 2147483648, is the first value that does not fit.
        to_lapack_int(static_cast<std::size_t>(INT_MAX) + 1, "n_samples");
        // Reached only if the call returns normally; without it, a missing exception would let the
        // test pass unnoticed.
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("n_samples = 2147483648"), std::string::npos)
            << e.what();
    }
}

TEST(ResultLayout, ColumnsComeFromIntegerDivision) {
    // The first argument is the number of values and the second the number of samples. Ten values
    // over five samples make two columns; with no samples the answer is 0 and no division by zero
    // takes place.
    EXPECT_EQ(result_columns(10, 5), 2u);
    EXPECT_EQ(result_columns(11, 5), 2u);  // the tail value is dropped
    EXPECT_EQ(result_columns(3, 5), 0u);
    EXPECT_EQ(result_columns(7, 0), 0u);  // no samples: a (0, 0) result
}

TEST(ResultLayout, ShortLabelsAreRefused) {
    EXPECT_NO_THROW(check_label_count(5, 5));
    EXPECT_THROW(check_label_count(0, 1), std::invalid_argument);
}

// Sizes from caller extents: products that wrap are refused by name, whatever the order of
// the factors; a zero factor makes any product 0.
TEST(CheckedSizes, ProductsAndSumsThatWrapAreRefused) {
    // With a 64-bit size this is 2^63, so doubling it gives 2^64, which wraps to 0 and would look
    // like a harmless size.
    const std::size_t huge = std::size_t{1} << 63;
    const std::size_t max = std::numeric_limits<std::size_t>::max();
    EXPECT_EQ(checked_product("fit", "a * b", {3, 4, 5}), 60u);
    // The zero sits between two factors whose product would wrap, so a check that multiplies the
    // nonzero factors first would refuse a product that is really 0.
    EXPECT_EQ(checked_product("fit", "a * b", {huge, 0, huge}), 0u);
    // The largest representable value is still a valid result; only going beyond it is refused.
    // The same edge is tested for the sum below, and a product of no factors is 1.
    EXPECT_EQ(checked_product("fit", "a * b", {max, 1}), max);
    EXPECT_EQ(checked_product("fit", "none", {}), 1u);
    EXPECT_EQ(checked_sum("fit", "a + b", max - 1, 1), max);
    // One call and the text its exception must carry. The factors are listed as given, not as a
    // wrapped product, so the text stays meaningful. With three factors, 3 * 2^62 still fits in 64
    // bits and only the final doubling passes 2^64, so every step of the product has to be
    // checked.
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {"wrapping matrix", [huge] { check_matrix_size("predict", 0, huge, 2); },
         "predict: n_samples * n_features overflows (9223372036854775808 * 2)"},
        {"wrapping covering matrix", [huge] { check_matrix_covers("fit", 0, huge, 2); },
         "fit: n_samples * n_features overflows (9223372036854775808 * 2)"},
        // 2^59 + 1 rows of 32 values: 2^64 + 32, which would wrap to 32.
        {"wrapping to small",
         [] { checked_product("transform", "n_samples * k", {(std::size_t{1} << 59) + 1, 32}); },
         "transform: n_samples * k overflows (576460752303423489 * 32)"},
        {"three factors",
         [] { checked_product("predict_proba", "t * n * k", {3, std::size_t{1} << 62, 2}); },
         "predict_proba: t * n * k overflows (3 * 4611686018427387904 * 2)"},
        {"sum", [max] { checked_sum("fit", "n_features + 1", max, 1); },
         "fit: n_features + 1 overflows (18446744073709551615 + 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_message<std::length_error>(c.call, c.message);
    }
}

TEST(CheckedSizes, BuffersBeyondTheMachinesMemoryAreMemoryErrors) {
    // The limit is the memory of the machine running the test, so the sizes and the expected text
    // are derived from it instead of being fixed numbers.
    const std::size_t memory = physical_memory_bytes();
    ASSERT_GT(memory, 0u);
    // Half the memory in doubles passes; one double more than all of it does not.
    EXPECT_EQ(checked_buffer_size("fit", "n", {memory / 16}), memory / 16);
    // The division rounds down, so one more value is always too many: with 1000 bytes, 1000 / 8 +
    // 1 = 126 values need 1008 bytes.
    const std::size_t too_many = memory / sizeof(double) + 1;
    try {
        // The factor of 1 does not change the size but must still appear in the message, which
        // lists every factor before the bytes needed.
        checked_buffer_size("transform", "n_samples * k", {too_many, 1});
        FAIL() << "no exception";
    } catch (const std::bad_alloc& e) {  // MemoryError in Python
        const std::string expected = "transform: n_samples * k = " + std::to_string(too_many) +
                                     " * 1 values of 8 bytes need " + std::to_string(too_many * 8) +
                                     " bytes, more than the " + std::to_string(memory) +
                                     " bytes of memory of this machine";
        EXPECT_EQ(e.what(), expected);
    }
    // Bytes that wrap although the count does not: 2^62 ints.
    EXPECT_THROW(checked_buffer_size("fit", "n", {std::size_t{1} << 62}, 4), AllocationError);
    // A wrapping count stays a length error.
    EXPECT_THROW(checked_buffer_size("fit", "n", {std::size_t{1} << 63, 2}), std::length_error);
}

// Each refusal names the operation and the sizes that were wrong.
TEST(InputChecks, RefusalsNameOperationAndSizes) {
    // check_matrix_size wants exactly n_samples * n_features values, so both 5 and 7 are refused
    // for 3 * 2. check_matrix_covers refuses only too few, and its message says "fewer than"
    // accordingly.
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {"short matrix", [] { check_matrix_size("fit", 5, 3, 2); },
         "fit: X holds 5 values, expected n_samples * n_features = 3 * 2"},
        {"long matrix", [] { check_matrix_size("fit", 7, 3, 2); },
         "fit: X holds 7 values, expected n_samples * n_features = 3 * 2"},
        {"short covering matrix", [] { check_matrix_covers("predict", 5, 3, 2); },
         "predict: X holds 5 values, fewer than n_samples * n_features = 3 * 2"},
        {"short targets", [] { check_target_size("fit", 39, 40); },
         "fit: y has 39 values but X has 40 rows"},
        {"feature count", [] { check_feature_count("transform", 3, 4, "KMeans"); },
         "transform: X has 3 features, but KMeans was fitted with 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sizes that disagree are std::invalid_argument, whereas sizes whose product wraps are
        // std::length_error.
        expect_message<std::invalid_argument>(c.call, c.message);
    }
}

TEST(ClassLabels, IntegerPartsWithEveryClassFromZeroUp) {
    // Labels are cut towards zero, so -0.5 becomes 0 and -1.5 becomes -1. The range applies to the
    // integer part: 2147483647.9 is accepted because its integer part is the largest 32-bit int.
    EXPECT_EQ(classes_of_labels({1.9, -0.5, -1.5, 2147483647.9}, 4),
              (std::vector<int>{1, 0, -1, 2147483647}));
    // The count is the largest class plus one. Negative classes add no slot, and there is at least
    // one class even if the labels are all negative or absent.
    EXPECT_EQ(count_classes({0, 2, -1}), 3u);  // class 1 has a slot though absent
    EXPECT_EQ(count_classes({-3}), 1u);
    EXPECT_EQ(count_classes({}), 1u);
    expect_message<std::invalid_argument>(
        [] { class_of_label(std::nan(""), 2); },
        "fit: label nan of sample 2 is not a number whose integer part fits a 32-bit int");
    // The integer part is one more than the largest 32-bit int, so this is the first whole number
    // refused.
    EXPECT_THROW(class_of_label(2147483648.0, 0), std::invalid_argument);
    expect_message<std::invalid_argument>([] { classes_of_labels({0, 1}, 3); },
                                          "fit: y has 2 values but X has 3 rows");
}

TEST(InputChecks, ExactSizesAndLongerInputsPass) {
    EXPECT_NO_THROW(check_matrix_size("fit", 6, 3, 2));
    // A matrix without samples is valid as long as it holds no values, since 0 * 2 = 0.
    EXPECT_NO_THROW(check_matrix_size("fit", 0, 0, 2));
    EXPECT_NO_THROW(check_matrix_covers("fit", 9, 3, 2));
    // Targets may outnumber the rows; only too few are refused. The same holds for the covering
    // check above, where 9 values are enough for 3 * 2.
    EXPECT_NO_THROW(check_target_size("fit", 9, 5));
    EXPECT_NO_THROW(check_feature_count("predict", 4, 4, "the model"));
}

TEST(InputChecks, NotFittedIsOneTypeSeenAsValueError) {
    EXPECT_NO_THROW(check_fitted(true, "predict", "unused"));
    // First the exact type and text are expected, then the base class. NotFittedError must stay
    // derived from std::invalid_argument, or Python callers that catch ValueError would no longer
    // see it.
    expect_message<NotFittedError>(
        [] { check_fitted(false, "predict", "the tree is not fitted; call fit first"); },
        "predict: the tree is not fitted; call fit first");
    // pybind11 maps std::invalid_argument to ValueError.
    EXPECT_THROW(check_fitted(false, "predict", "x"), std::invalid_argument);
}

TEST(InputChecks, RowsFiniteFindsEachNonFiniteValueInItsRowsOnly) {
    // 7 x 5: odd sizes, so values fall both in the four-wide part and in the tail.
    const std::size_t n = 7, p = 5;
    const double inf = std::numeric_limits<double>::infinity();
    for (const Layout layout : {Layout::RowMajor, Layout::ColMajor}) {
        for (const double bad : {std::nan(""), inf, -inf}) {
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t j = 0; j < p; ++j) {
                    // The filler is finite, but two such values already add up to more than a
                    // double can hold. A check that summed the values and tested the total would
                    // therefore report good rows as bad.
                    std::vector<double> values(n * p, -1e308);
                    // The bad value lands at the same row and column in both layouts: row 2,
                    // column 3 is index 2 * 5 + 3 = 13 by rows and 3 * 7 + 2 = 23 by columns.
                    values[layout == Layout::RowMajor ? i * p + j : j * n + i] = bad;
                    const MatrixView M{values.data(), n, p, layout};
                    EXPECT_FALSE(rows_finite(M, 0, n));
                    EXPECT_FALSE(rows_finite(M, i, i + 1));
                    // Row ranges are half-open, so the rows before and after the bad one must
                    // pass. For the first and the last row one of these ranges is empty, and an
                    // empty range counts as finite.
                    EXPECT_TRUE(rows_finite(M, 0, i));
                    EXPECT_TRUE(rows_finite(M, i + 1, n));
                    EXPECT_THROW(require_finite("predict", M, "X"), NonFiniteInputError);
                }
            }
        }
        std::vector<double> values(n * p, 1e308);
        EXPECT_TRUE(rows_finite(MatrixView{values.data(), n, p, layout}, 0, n));
    }
}

// -- few-output products -------------------------------------------------------------------------

TEST(FewOutputProducts, MatchPlainSumsForEveryOutputCountAndTail) {
    at_each_level([](simd::Level level) {
        // Worth it only where the level fuses its multiply-adds; BLAS serves the others.
        EXPECT_EQ(few_output_products_available(1), fuses_multiply_add(level));
        EXPECT_FALSE(few_output_products_available(0));
        EXPECT_FALSE(few_output_products_available(kMaxFewOutputs + 1));
        std::mt19937 engine(11);
        std::uniform_real_distribution<double> uniform(-2.0, 2.0);
        for (std::size_t m = 1; m <= kMaxFewOutputs; ++m) {
            for (const std::size_t p : {0, 1, 3, 7, 8, 9, 17, 100}) {
                SCOPED_TRACE(testing::Message() << "m " << m << ", p " << p);
                // More rows than a block of the kernel, so blocks and passes meet.
                const std::size_t count = 37;
                std::vector<double> R(count * p), A(m * p), a(m), Z(count * m);
                for (double& v : R)
                    v = uniform(engine);
                for (double& v : A)
                    v = uniform(engine);
                for (double& v : a)
                    v = uniform(engine);
                few_output_products(R.data(), count, p, A.data(), a.data(), m, Z.data());
                std::vector<double> without_offsets(count * m);
                few_output_products(R.data(), count, p, A.data(), nullptr, m,
                                    without_offsets.data());
                for (std::size_t r = 0; r < count; ++r) {
                    for (std::size_t j = 0; j < m; ++j) {
                        long double sum = 0, size = std::fabs(a[j]);
                        for (std::size_t f = 0; f < p; ++f) {
                            sum += static_cast<long double>(R[r * p + f]) * A[j * p + f];
                            size += std::fabs(R[r * p + f] * A[j * p + f]);
                        }
                        // Any order of p products and p + 1 additions, each rounded once.
                        const double tolerance = (2.0 * static_cast<double>(p) + 2.0) *
                                                 DBL_EPSILON * static_cast<double>(size);
                        EXPECT_NEAR(Z[r * m + j], static_cast<double>(sum + a[j]), tolerance);
                        EXPECT_NEAR(without_offsets[r * m + j], static_cast<double>(sum),
                                    tolerance);
                    }
                }
                // A row's values do not depend on the rows computed with it.
                std::vector<double> last(m);
                few_output_products(R.data() + (count - 1) * p, 1, p, A.data(), a.data(), m,
                                    last.data());
                EXPECT_TRUE(std::equal(last.begin(), last.end(), Z.begin() + (count - 1) * m));
            }
        }
    });
}

// -- exponentials in bulk ------------------------------------------------------------------------

/// Distance between two finite doubles in units of |b| DBL_EPSILON (at most two units in the
/// last place of b), or of the least subnormal for results that small.
double ulps_apart(double a, double b) {
    // For b = 1 the unit is about 2.2e-16. For b = 0, or so small that the product underflows, the
    // floor of one least subnormal prevents a division by zero.
    return std::fabs(a - b) / std::max(std::fabs(b) * DBL_EPSILON, DBL_TRUE_MIN);
}

// Each level against std::exp over the whole range (results from the largest double to
// subnormals and zero) and the special values, at every length around the vectors' lanes.
TEST(ExpValues, CloseToTheLibraryExpOnEveryLevel) {
    std::mt19937_64 engine(41);
    std::uniform_real_distribution<double> wide(-750.0, 712.0), narrow(-1.0, 1.0);
    std::vector<double> x;
    for (int i = 0; i < 200000; ++i) {
        x.push_back(i % 2 == 0 ? wide(engine) : narrow(engine));
    }
    const double inf = std::numeric_limits<double>::infinity();
    x.insert(x.end(), {0.0, -0.0, 1.0, -1.0, 709.78, 709.79, -708.4, -740.0, -745.1, -745.2,
                       std::log(2.0) / 2, -std::log(2.0) / 2, 1e-300, -1e-300, inf, -inf,
                       std::numeric_limits<double>::quiet_NaN(), 1e300, -1e300});
    std::vector<double> fused;  // the first level with FMA: every such level gives its bits
    at_each_level([&](simd::Level level) {
        std::vector<double> out(x.size());
        exp_values(x.data(), x.size(), out.data());
        // Two roundings per step of the series instead of one cost a unit more.
        const double bound = fuses_multiply_add(level) ? 2.0 : 3.0;
        double worst = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double expected = std::exp(x[i]);
            SCOPED_TRACE(testing::Message() << "x = " << x[i]);
            if (std::isnan(expected) || std::isinf(expected) || expected == 0.0) {
                ASSERT_TRUE(std::isnan(expected) ? std::isnan(out[i]) : out[i] == expected);
                continue;
            }
            worst = std::max(worst, ulps_apart(out[i], expected));
            ASSERT_LE(ulps_apart(out[i], expected), bound);
        }
        EXPECT_GT(worst, 0.0);  // not the library's own bits everywhere: the vector path ran
        if (fuses_multiply_add(level)) {
            if (fused.empty()) {
                fused = out;
            }
            for (std::size_t i = 0; i < x.size(); ++i) {
                ASSERT_TRUE(std::memcmp(&out[i], &fused[i], sizeof(double)) == 0) << x[i];
            }
        }
        // Lengths around the lanes: the tail is masked, values past n stay as they were; in
        // place too.
        for (std::size_t n = 0; n <= 17; ++n) {
            std::vector<double> tail(n + 1, 5.0), in_place(x.begin(), x.begin() + n);
            exp_values(x.data(), n, tail.data());
            exp_values(in_place.data(), n, in_place.data());
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_EQ(tail[i], out[i]);
                EXPECT_EQ(in_place[i], out[i]);
            }
            EXPECT_EQ(tail[n], 5.0);
        }
    });
}

// -- row Gram matrices ---------------------------------------------------------------------------

TEST(RowGram, LowerTriangleMatchesPlainSumsAcrossTileAndChunkEdges) {
    std::mt19937 engine(13);
    std::uniform_real_distribution<double> uniform(-2.0, 2.0);
    // Widths around the tiles' vectors of two to eight values and their bands of up to three
    // (four left go as two and two), rows around a chunk of kPanelRows.
    struct Case {
        std::size_t p, count;
        std::vector<double> R, G, fused;
    };
    std::vector<Case> cases;
    for (const std::size_t p : {1, 2, 3, 4, 5, 7, 8, 9, 12, 13, 23, 24, 25, 32, 33, 41, 100}) {
        for (const std::size_t count : {1, 47, 95, 96, 97, 200}) {
            Case c{p, count, std::vector<double>(count * p), std::vector<double>((p + 3) * p), {}};
            for (double& v : c.R)
                v = uniform(engine);
            for (double& v : c.G)
                v = uniform(engine);
            cases.push_back(std::move(c));
        }
    }
    at_each_level([&](simd::Level level) {
        EXPECT_EQ(row_gram_available(1), fuses_multiply_add(level));
        EXPECT_FALSE(row_gram_available(0));
        EXPECT_FALSE(row_gram_available(kMaxRowGramColumns + 1));
        for (Case& c : cases) {
            const std::size_t p = c.p, count = c.count;
            SCOPED_TRACE(testing::Message() << "p " << p << ", rows " << count);
            // Leading dimension p + 3, starting from values that must be added to; the three
            // rows below each column must stay untouched.
            const std::size_t ldg = p + 3;
            const std::vector<double>& before = c.G;
            std::vector<double> G = before;
            row_gram_accumulate(c.R.data(), count, p, G.data(), ldg);
            for (std::size_t j = 0; j < p; ++j) {
                for (std::size_t i = j; i < p; ++i) {
                    long double sum = before[j * ldg + i], size = std::fabs(before[j * ldg + i]);
                    for (std::size_t r = 0; r < count; ++r) {
                        sum += static_cast<long double>(c.R[r * p + i]) * c.R[r * p + j];
                        size += std::fabs(c.R[r * p + i] * c.R[r * p + j]);
                    }
                    // count products and additions in row order, each rounded once.
                    EXPECT_NEAR(G[j * ldg + i], static_cast<double>(sum),
                                (2.0 * static_cast<double>(count) + 2.0) * DBL_EPSILON *
                                    static_cast<double>(size));
                }
                for (std::size_t i = p; i < ldg; ++i) {
                    EXPECT_EQ(G[j * ldg + i], before[j * ldg + i]);
                }
            }
            // Each entry adds its products in row order: the same bits on every level with FMA.
            if (fuses_multiply_add(level)) {
                if (c.fused.empty()) {
                    c.fused = G;
                }
                for (std::size_t j = 0; j < p; ++j) {
                    for (std::size_t i = j; i < p; ++i) {
                        EXPECT_EQ(G[j * ldg + i], c.fused[j * ldg + i]);
                    }
                }
            }
        }
    });
}

// -- scatter matrix ------------------------------------------------------------------------------

struct ScatterCase {
    // The case table fills these fields by position, so a new field belongs at the end and needs a
    // default, or the existing rows change their meaning.
    const char* name;
    Layout layout;
    double offset;  ///< added to column 1 of X in the rows from `offset_from` on
    std::size_t offset_from;
    std::size_t n_targets;
    // When false, the scatter is taken about zero and the expected means are all zero.
    bool centred;
    // Weights then repeat 0, 1, 2, 3 down the rows, so every fourth row must have no effect.
    bool weighted;
    std::size_t p = 300;  ///< about 870 rows per block: 2,000 rows span three blocks
    std::size_t n = 2000;
    // False asks for the BLAS path even where the tiled kernel could run.
    bool tiled_kernel = true;
    std::size_t offset_rows = SIZE_MAX;  ///< rows from `offset_from` that get the offset
    double tolerance = 0.0;              ///< relative error allowed; 0: from the offset
};

/// Two-pass scatter of [X | Y], the reference: the weighted mean in long double, then the rows
/// centred on it in long double and rounded, and their products summed in double over runs of
/// kReferenceRun rows, each run's sum added in long double. With u = 2^-53, a product is within
/// 3u of the exact one and a run's sum within kReferenceRun u of the sum of |products|, which
/// Cauchy-Schwarz bounds by sqrt(S_aa S_bb): at most 8e-15 of the scale the test divides by,
/// well under its tolerances, at a fraction of the cost of long double throughout.
constexpr std::size_t kReferenceRun = 64;

std::vector<long double> reference_scatter(const std::vector<double>& Z, std::size_t n,
                                           std::size_t m, const std::vector<double>& w,
                                           bool centred, std::vector<long double>& mean) {
    long double total = 0;
    mean.assign(m, 0);
    for (std::size_t i = 0; i < n; ++i) {
        total += w[i];
        for (std::size_t c = 0; c < m; ++c) {
            mean[c] += static_cast<long double>(w[i]) * Z[i * m + c];
        }
    }
    for (auto& value : mean) {
        value = centred ? value / total : 0;
    }
    std::vector<long double> S(m * m, 0);
    std::vector<double> D(kReferenceRun * m), run(m * m);
    for (std::size_t first = 0; first < n; first += kReferenceRun) {
        const std::size_t count = std::min(kReferenceRun, n - first);
        for (std::size_t r = 0; r < count; ++r) {
            for (std::size_t c = 0; c < m; ++c) {
                D[r * m + c] = static_cast<double>(Z[(first + r) * m + c] - mean[c]);
            }
        }
        std::fill(run.begin(), run.end(), 0.0);
        for (std::size_t r = 0; r < count; ++r) {
            const double* d = &D[r * m];
            for (std::size_t a = 0; a < m; ++a) {
                const double wd = w[first + r] * d[a];
                double* row = &run[a * m];
                for (std::size_t b = a; b < m; ++b) {
                    row[b] += wd * d[b];
                }
            }
        }
        for (std::size_t a = 0; a < m; ++a) {
            for (std::size_t b = a; b < m; ++b) {
                S[a * m + b] += run[a * m + b];
            }
        }
    }
    return S;
}

TEST(ScatterMatrix, MatchesTwoPassReferenceWhateverTheMeansLayoutAndThreads) {
    // Several blocks per case. A large offset on one column (from a middle block on, or
    // everywhere) must not cost accuracy. The tiled kernel runs where the CPU has it, the BLAS
    // paths where a case asks for them.
    const ScatterCase cases[] = {
        {"row-major, centred", Layout::RowMajor, 0.0, 0, 2, true, false},
        {"column-major, centred", Layout::ColMajor, 0.0, 0, 2, true, false},
        {"offset everywhere", Layout::RowMajor, 1e7, 0, 1, true, false},
        {"offset in later blocks", Layout::ColMajor, 1e7, 1200, 2, true, false},
        {"no targets", Layout::RowMajor, 3.0, 0, 0, true, false},
        {"mean near the spread", Layout::RowMajor, 2.5, 0, 1, true, false},
        {"about zero", Layout::RowMajor, 1e3, 0, 1, false, false},
        {"weighted, offset", Layout::ColMajor, 1e7, 0, 1, true, true},
        {"narrow, centred", Layout::RowMajor, 0.0, 0, 2, true, false, 100, 6000},
        {"narrow, offset in later blocks", Layout::RowMajor, 1e7, 3000, 1, true, false, 100, 6000},
        {"narrow, offset everywhere", Layout::RowMajor, 1e7, 0, 0, true, false, 100, 6000},
        {"narrow, about zero", Layout::RowMajor, 1e3, 0, 2, false, false, 100, 6000},
        {"narrow, weighted", Layout::RowMajor, 1e7, 0, 1, true, true, 100, 6000},
        // The first rows of a block shift it far from its mean: an outlier, or a cluster whose
        // shift would cancel 13 bits in a block of 87,000 rows if it were kept.
        {"narrow, outlier first", Layout::RowMajor, 1e7, 0, 1, true, false, 100, 6000, true, 1},
        {"cluster first", Layout::RowMajor, 1e4, 0, 1, true, false, 2, 100000, true, 8, 1e-13},
        {"BLAS, row-major", Layout::RowMajor, 0.0, 0, 2, true, false, 300, 2000, false},
        {"BLAS, column-major", Layout::ColMajor, 0.0, 0, 2, true, false, 300, 2000, false},
        {"BLAS, offset in later blocks", Layout::RowMajor, 1e7, 1200, 1, true, false, 300, 2000,
         false},
        {"BLAS, about zero", Layout::ColMajor, 1e3, 0, 1, false, false, 300, 2000, false},
        {"BLAS, weighted", Layout::RowMajor, 1e7, 0, 1, true, true, 300, 2000, false},
    };
    for (const ScatterCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.n, p = c.p;
        const std::size_t m = p + c.n_targets;
        // The engine is seeded anew for each case, so cases with the same shape get the same
        // normal values and differ only in offset, weights, layout or path.
        std::mt19937 engine(5);
        std::normal_distribution<double> normal;
        std::vector<double> Z(n * m), w(n, 1.0), sqrt_w(n, 1.0);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t col = 0; col < m; ++col) {
                // The row is compared with offset_from before the subtraction, so the unsigned
                // difference cannot wrap. With offset_from 0 and offset_rows 1 only row 0 is
                // shifted; with 1200 and the default, every row from 1200 on.
                Z[i * m + col] =
                    normal(engine) +
                    (col == 1 && i >= c.offset_from && i - c.offset_from < c.offset_rows ? c.offset
                                                                                         : 0);
            }
            if (c.weighted) {
                w[i] = static_cast<double>(i % 4);
                sqrt_w[i] = std::sqrt(w[i]);
            }
        }
        // Z keeps features and targets side by side by rows for the reference; here it is split
        // into X and Y in the layout of the case. Without targets Y is empty.
        std::vector<double> X(n * p), Y(n * c.n_targets);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t col = 0; col < p; ++col) {
                X[c.layout == Layout::RowMajor ? i * p + col : col * n + i] = Z[i * m + col];
            }
            for (std::size_t t = 0; t < c.n_targets; ++t) {
                Y[c.layout == Layout::RowMajor ? i * c.n_targets + t : t * n + i] =
                    Z[i * m + p + t];
            }
        }
        // Null weight pointers mean unweighted. The reference still uses w, whose entries are then
        // all 1, so one formula serves both.
        const ScatterInput input{MatrixView{X.data(), n, p, c.layout},
                                 MatrixView{Y.data(), n, c.n_targets, c.layout},
                                 c.weighted ? w.data() : nullptr,
                                 c.weighted ? sqrt_w.data() : nullptr,
                                 c.centred,
                                 c.tiled_kernel};
        const auto run = [&](int threads) {
            // The arena caps the number of threads that parallel loops inside the call may use.
            tbb::task_arena arena(threads);
            return arena.execute([&] { return scatter_matrix(input, "non-finite"); });
        };
        const Scatter one = run(1), two = run(2);
        // Exact equality means the partial results must be combined in an order that does not
        // depend on the number of threads.
        EXPECT_EQ(one.matrix, two.matrix);
        EXPECT_EQ(one.mean, two.mean);
        std::vector<long double> mean;
        const std::vector<long double> S = reference_scatter(Z, n, m, w, c.centred, mean);
        double worst = 0.0;
        for (std::size_t a = 0; a < m; ++a) {
            EXPECT_NEAR(one.mean[a], static_cast<double>(mean[a]),
                        1e-14 * (1.0 + std::fabs(static_cast<double>(mean[a]))));
            for (std::size_t b = a; b < m; ++b) {
                // No off-diagonal entry exceeds this value in magnitude, by the Cauchy-Schwarz
                // inequality. Dividing by it measures the error against the spread of the two
                // columns, where dividing by the entry itself would blow up for nearly
                // uncorrelated columns.
                const long double scale = std::sqrt(S[a * m + a] * S[b * m + b]);
                const long double error = std::fabs(one.matrix[a * m + b] - S[a * m + b]);
                worst = std::max(worst, static_cast<double>(error / scale));
            }
        }
        // A mean is known to about eps * |mean|, which bounds any centring; forming the scatter
        // about zero and centring afterwards would lose eps * mean^2 instead.
        EXPECT_LT(worst, c.tolerance > 0 ? c.tolerance : 1e-12 + 64 * DBL_EPSILON * c.offset);
    }
}

TEST(Random, SplitMixStreamsKeepTheReferenceBits) {
    // Outputs of the reference splitmix64.c (state += 0x9e3779b97f4a7c15, then the finaliser):
    // the trees' draws and every stream seed rest on them.
    const std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>> streams = {
        {0, {0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL, 0x06c45d188009454fULL,
             0xf88bb8a8724c81ecULL}},
        {1, {0x910a2dec89025cc1ULL, 0xbeeb8da1658eec67ULL, 0xf893a2eefb32555eULL,
             0x71c18690ee42c90bULL}},
        {0x6a09e667f3bcc908ULL,
         {0x1ac046dda8e86e2aULL, 0xbe2c3b00b1d348c8ULL, 0x9b1a66a95412ff75ULL,
          0xc448c2b1f05f7e4cULL}},
        {~std::uint64_t{0},
         {0xe4d971771b652c20ULL, 0xe99ff867dbf682c9ULL, 0x382ff84cb27281e9ULL,
          0x6d1db36ccba982d2ULL}},
    };
    for (const auto& [seed, expected] : streams) {
        SplitMix64 rng(seed);
        for (std::size_t k = 0; k < expected.size(); ++k) {
            EXPECT_EQ(rng.next(), expected[k]) << "seed " << seed << ", output " << k;
            // Stream k of a computation is output k + 1 of the generator.
            EXPECT_EQ(stream_seed(seed, k), expected[k]) << "seed " << seed << ", stream " << k;
        }
    }
}

TEST(Random, SplitMixBoundedAndUniformDrawsKeepTheirBits) {
    // Seed 42's first outputs scaled by hand: floor(x * bound / 2^64) and (x >> 11) / 2^53.
    SplitMix64 by_thousand(42), by_seven(42), unit(42);
    const std::uint64_t thousand[] = {741, 159, 278}, seven[] = {5, 1, 1};
    const double uniform[] = {0x1.7bae644c5fd6dp-1, 0x1.477f199d93378p-3, 0x1.1d499d5c4c3e6p-2};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(by_thousand.below(1000), thousand[k]);
        EXPECT_EQ(by_seven.below(7), seven[k]);
        EXPECT_EQ(unit.uniform(), uniform[k]);
    }
    EXPECT_EQ(stream_seed(12345, 2), 0x1e9a57bc80e6721dULL);
}

}  // namespace
}  // namespace dorquin
