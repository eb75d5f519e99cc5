/*
 * Checks split search, tree growth, bootstrap draws and forests by comparing them with slow
 * recomputations and with numbers worked out by hand. Helpers at the top build trees from named
 * settings and score bin boundaries from scratch, and the tests feed the same data to a reference
 * and to the library. The search tests work on one feature or one node, the tree tests route the
 * training samples through the fitted nodes again, and the forest tests replay the random draws
 * from a known seed. Matrices are column-major: sample i of feature f is at X[f * n + i].
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/checks.h"
#include "tests/native/expect_message.h"
#include "tree/fixed/bootstrap.h"
#include "tree/fixed/decision_tree.h"
#include "tree/impurity.h"
#include "tree/fixed/random_forest.h"
#include "tree/fixed/split_search.h"

namespace dorquin {
namespace {

// NaN compares unequal to itself, so a test that expects it has to use std::isnan; EXPECT_EQ or
// EXPECT_NEAR against this constant would fail.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

/// Tree settings by name for make_tree(). Defaults: max_depth 3, min_samples_split 2,
/// max_bins 4, Gini, min_samples_leaf 1, max_leaf_nodes 10, min_impurity_decrease 0 and every
/// feature at every node; a test names only what it changes.
class TreeSettings {
  public:
    TreeSettings& max_depth(int value) { return set(max_depth_, value); }
    TreeSettings& min_samples_split(int value) { return set(min_samples_split_, value); }
    TreeSettings& max_bins(int value) { return set(max_bins_, value); }
    TreeSettings& criterion(Criterion value) { return set(criterion_, value); }
    TreeSettings& split_algorithm(SplitAlgorithm value) { return set(split_algorithm_, value); }
    TreeSettings& min_samples_leaf(int value) { return set(min_samples_leaf_, value); }
    TreeSettings& max_leaf_nodes(int value) { return set(max_leaf_nodes_, value); }
    TreeSettings& min_impurity_decrease(double value) { return set(min_impurity_decrease_, value); }
    TreeSettings& max_features(int value) { return set(max_features_, value); }

    // Passes the settings by position. Many of them are ints, so swapping two of those here would
    // still compile and would only show up as wrong test results.
    DecisionTreeClassification build() const {
        return DecisionTreeClassification(max_depth_, min_samples_split_, max_bins_, criterion_,
                                          split_algorithm_, min_samples_leaf_, max_leaf_nodes_,
                                          min_impurity_decrease_, max_features_);
    }

  private:
    // Returning *this from the shared setter is what lets calls be chained. T is deduced from the
    // field and the value together, so both must have the same type.
    template <class T>
    TreeSettings& set(T& field, T value) {
        field = value;
        return *this;
    }

    int max_depth_ = 3;
    int min_samples_split_ = 2;
    int max_bins_ = 4;
    Criterion criterion_ = Criterion::Gini;
    SplitAlgorithm split_algorithm_ = SplitAlgorithm::Standard;
    int min_samples_leaf_ = 1;
    int max_leaf_nodes_ = 10;
    double min_impurity_decrease_ = 0.0;
    int max_features_ = 0;
};

// Returns a temporary, and the setters return references to it. A chain must therefore end in
// build() within the same expression; a stored reference to the chain's result would dangle.
TreeSettings make_tree() {
    return TreeSettings();
}

// ---------------------------------------------------------------------------------------------
// Independent references

/// Textbook impurity with p = count / n.
double reference_impurity(const std::vector<int>& counts, std::size_t n, Criterion criterion) {
    // n is passed separately because it may exceed the sum of counts when samples with negative
    // classes are present. Counts {1, 1} with n = 3 give Gini 1 - (1/9 + 1/9) = 7/9, not 0.5.
    double total = 0.0;
    for (int c : counts) {
        const double p = static_cast<double>(c) / static_cast<double>(n);
        switch (criterion) {
            case Criterion::Entropy:
                // Without the guard an absent class would compute 0 * log(0), which is NaN and
                // would spoil the sum. With n = 0 the guard also skips the 0/0 share, so an empty
                // node scores 0.
                total += c > 0 ? -p * std::log(p) : 0.0;
                break;
            case Criterion::Gini:
                total += p * p;
                break;
            case Criterion::Logloss:
                // An absent class would otherwise add -log(0), which is infinity.
                total += c > 0 ? -std::log(p) : 0.0;
                break;
        }
    }
    // Gini sums the squared shares in the loop and is turned into an impurity only here. For n = 0
    // the shares are 0/0, so Gini gives NaN where the two logarithmic criteria give 0.
    return criterion == Criterion::Gini ? 1.0 - total : total;
}

/// Every bin boundary scored from scratch: the minimum weighted child impurity and the bins
/// that reach it. Empty when no boundary leaves samples on both sides.
struct BruteForce {
    // Stays infinite when no boundary is usable. The tree test relies on that: an infinite minimum
    // over the features means the node has to be a leaf.
    double best = std::numeric_limits<double>::infinity();
    std::vector<int> best_bins;
    // Kept so that a caller can rebuild the centre of bin b as min + width * (b + 0.5), the form
    // in which the search reports thresholds.
    double min = 0, width = 0;
};

BruteForce brute_force_split(const std::vector<double>& values, const std::vector<int>& classes,
                             std::size_t n_classes, int max_bins, Criterion criterion) {
    BruteForce result;
    // The range starts inverted so that the first number replaces both ends. If the values are all
    // NaN it stays inverted, each position comes out NaN, every sample lands in the last bin, and
    // no boundary is found.
    double lo = std::numeric_limits<double>::max();
    double hi = -lo;
    for (double v : values) {
        if (!std::isnan(v)) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    // A constant feature would have width 0 and an infinite reciprocal below, and fewer than two
    // bins leave no boundary to score. Returning early keeps best infinite and best_bins empty.
    if (values.empty() || lo == hi || max_bins < 2) {
        return result;
    }
    result.min = lo;
    result.width = (hi - lo) / max_bins;
    const std::size_t n = values.size();
    std::vector<double> scores;
    // Boundary b puts bins 0 to b on the left and the rest on the right, so max_bins bins have
    // max_bins - 1 boundaries and the last bin is never a candidate.
    for (int b = 0; b + 1 < max_bins; ++b) {
        std::vector<int> left(n_classes, 0), right(n_classes, 0);
        std::size_t n_left = 0;
        for (std::size_t j = 0; j < n; ++j) {
            // A negative class adds to neither count list nor to n_left. As n_right is n - n_left,
            // such a sample weighs on the right side wherever its value lies. For classes {0, -1,
            // 1, -3, 1} and only the first sample on the left, n_right is 4 with counts {0, 2}, so
            // its Gini is 1 - (2/4)^2 = 0.75.
            if (classes[j] < 0) {
                continue;
            }
            // Same binning rule as the search: truncation, maximum and NaN in the last bin.
            const double position = (values[j] - lo) * (1.0 / result.width);
            // NaN and positions past the end are sorted out before the cast, because converting
            // NaN or a value outside the int range to int is undefined. Multiplying by the
            // reciprocal matters too: dividing by the width can round differently and move a
            // sample that sits on a bin edge.
            const int bin = std::isnan(position) || position >= max_bins
                                ? max_bins - 1
                                : static_cast<int>(position);
            if (bin <= b) {
                ++left[classes[j]];
                ++n_left;
            } else {
                ++right[classes[j]];
            }
        }
        // With uncounted samples n_left cannot reach n, so a boundary that has all counted samples
        // on its left is still scored.
        if (n_left == 0 || n_left == n) {
            // The NaN placeholder keeps scores[b] aligned with boundary b, which the tie
            // collection below depends on.
            scores.push_back(kNaN);
            continue;
        }
        const std::size_t n_right = n - n_left;
        scores.push_back((n_left * reference_impurity(left, n_left, criterion) +
                          n_right * reference_impurity(right, n_right, criterion)) /
                         n);
    }
    for (double s : scores) {
        if (!std::isnan(s)) {
            result.best = std::min(result.best, s);
        }
    }
    // Ties need a second pass because the minimum must be known first. The tolerance absorbs
    // rounding between boundaries that are equal on paper but were summed in a different order.
    for (int b = 0; b + 1 < max_bins; ++b) {
        if (!std::isnan(scores[b]) && std::fabs(scores[b] - result.best) <= 1e-12) {
            result.best_bins.push_back(b);
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Impurity

TEST(TreeImpurity, MatchesHandComputedValues) {
    struct Case {
        const char* name;
        std::vector<int> counts;
        std::size_t n;
        Criterion criterion;
        double expected;
    };
    // In the row with an uncounted sample the counts add up to 2 while n is 3, so the shares are
    // 1/3 each and the result is 1 - 2/9 rather than 0.5.
    const std::vector<Case> cases = {
        {"entropy 1/3",
         {1, 3},
         4,
         Criterion::Entropy,
         -0.25 * std::log(0.25) - 0.75 * std::log(0.75)},
        {"gini 1/3", {1, 3}, 4, Criterion::Gini, 0.375},
        // Unweighted: -ln 0.25 - ln 0.75, about 1.674, not the cross-entropy.
        {"logloss 1/3", {1, 3}, 4, Criterion::Logloss, -std::log(0.25) - std::log(0.75)},
        {"gini with an uncounted sample", {1, 1}, 3, Criterion::Gini, 1.0 - 2.0 / 9.0},
        {"logloss skips absent classes", {0, 2, 2}, 4, Criterion::Logloss, 2 * std::log(2.0)},
        {"pure entropy", {0, 5}, 5, Criterion::Entropy, 0.0},
        {"pure gini", {7}, 7, Criterion::Gini, 0.0},
        {"pure logloss", {0, 0, 3}, 3, Criterion::Logloss, 0.0},
        {"empty entropy", {0, 0}, 0, Criterion::Entropy, 0.0},
        {"empty logloss", {0, 0}, 0, Criterion::Logloss, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(compute_impurity(c.counts, c.n, c.criterion), c.expected, 1e-15);
    }
    // Kept out of the table because EXPECT_NEAR fails on NaN. Gini of an empty node is 1 -
    // (0/0)^2, while the two logarithmic criteria skip zero counts and return 0.
    EXPECT_TRUE(std::isnan(compute_impurity(std::vector<int>{0, 0}, 0, Criterion::Gini)));
    // Repeats the logloss row against a literal, so the expected value does not come from the same
    // formula: ln 4 + ln(4/3) = 1.386 + 0.288 = 1.674.
    EXPECT_NEAR(compute_impurity(std::vector<int>{1, 3}, 4, Criterion::Logloss), 1.674, 1e-3);
}

TEST(TreeImpurity, UnknownCriterionMessages) {
    expect_message<std::runtime_error>(
        [&] { compute_impurity(std::vector<int>{1}, 1, static_cast<Criterion>(3)); },
        "Unknown criterion in impurity calculation");
    // The check made up front has a shorter text than the impurity calculation. The tests of
    // failed fits expect this text from trees and forests, and the split search test expects the
    // longer one from score_feature().
    expect_message<std::runtime_error>([&] { check_criterion(static_cast<Criterion>(-1)); },
                                       "Unknown criterion");
    EXPECT_NO_THROW(check_criterion(Criterion::Logloss));
}

// ---------------------------------------------------------------------------------------------
// Split search

struct SearchCase {
    const char* name;
    std::vector<double> values;
    // A negative entry is a sample that belongs to its node but is counted in no class.
    std::vector<int> classes;
    std::size_t n_classes;
    int max_bins;
    Criterion criterion;
};

// A case added here needs at least one boundary with samples on both sides, because the test
// asserts that the reference found one. Inputs without a boundary go into
// OutcomesWithoutABoundary.
std::vector<SearchCase> search_cases() {
    // The "empty bins tie" row has width 0.2, so 0 and 0.1 fall into bin 0 and 9.9 (position 49.5)
    // and 10 into bin 49. Boundaries 0 to 48 all give the same pure split, 49 tied bins in total.
    std::vector<SearchCase> cases = {
        {"separable", {0, 1, 2, 3, 4, 5}, {0, 0, 0, 1, 1, 1}, 2, 6, Criterion::Gini},
        {"maximum clamped", {0, 1, 2, 3}, {0, 0, 1, 1}, 2, 3, Criterion::Entropy},
        {"empty bins tie", {0, 0.1, 9.9, 10}, {0, 0, 1, 1}, 2, 50, Criterion::Gini},
        {"three classes",
         {5, 1, 3, 3, 2, 8, 7, 1},
         {2, 0, 1, 1, 0, 2, 2, 1},
         3,
         4,
         Criterion::Logloss},
        {"uncounted samples", {1, 2, 3, 4, 5}, {0, -1, 1, -3, 1}, 2, 5, Criterion::Gini},
        {"nan values", {1, kNaN, 2, 5, kNaN, 6}, {0, 1, 0, 1, 1, 1}, 2, 4, Criterion::Entropy},
        {"absent class slot", {3, 1, 2}, {2, 0, 2}, 3, 2, Criterion::Gini},
        {"two bins", {-4, -1, 0.5, 7}, {1, 0, 1, 0}, 2, 2, Criterion::Entropy},
    };
    // A larger random table with repeated values, so ties and empty bins are common.
    std::mt19937 engine(7);
    // The label -1 makes some samples uncounted, next to the four real classes 0 to 3. Ten
    // possible levels spread over 64 bins leave at least 54 of them empty, which forces runs of
    // tied boundaries.
    std::uniform_int_distribution<int> level(0, 9), label(-1, 3);
    for (int bins : {2, 5, 16, 64}) {
        for (Criterion criterion : kCriteria) {
            SearchCase c{"random", {}, {}, 4, bins, criterion};
            for (int j = 0; j < 40; ++j) {
                c.values.push_back(level(engine) * 0.37);
                c.classes.push_back(label(engine));
            }
            cases.push_back(c);
        }
    }
    return cases;
}

TEST(TreeSplitSearch, AgreesWithBruteForceOverEveryBinBoundary) {
    for (const SearchCase& c : search_cases()) {
        SCOPED_TRACE(std::string(c.name) + " bins=" + std::to_string(c.max_bins) +
                     " criterion=" + std::to_string(static_cast<int>(c.criterion)));
        const BruteForce reference =
            brute_force_split(c.values, c.classes, c.n_classes, c.max_bins, c.criterion);
        // Without this the loop over tied bins would have nothing to compare with, and the failure
        // would look like a wrong threshold.
        ASSERT_FALSE(reference.best_bins.empty());
        const FeatureSplit split =
            score_feature(c.values, c.classes, c.n_classes, c.max_bins, c.criterion);
        ASSERT_FALSE(split.all_left);
        EXPECT_NEAR(split.impurity, reference.best, 1e-12);
        // Equal scores may be settled in either sub-range of the reduction, so the threshold is
        // checked against the whole set of tied bins rather than one index.
        bool centre_of_tied_bin = false;
        for (int b : reference.best_bins) {
            const double centre = reference.min + reference.width * (b + 0.5);
            // Compared exactly, not within a tolerance: the search has to arrive at the same
            // double as min + width * (b + 0.5). Reordering that arithmetic on either side can
            // break the test through rounding alone.
            centre_of_tied_bin = centre_of_tied_bin || split.threshold == centre;
        }
        EXPECT_TRUE(centre_of_tied_bin) << "threshold " << split.threshold;
        std::size_t n_left = 0;
        // Recounts by threshold instead of by bin, as the reported sizes must describe where
        // samples go when they are routed. NaN fails the comparison and counts as right, and
        // samples with a negative class are included.
        for (double v : c.values) {
            n_left += v <= split.threshold ? 1 : 0;
        }
        EXPECT_EQ(split.n_left, n_left);
        EXPECT_EQ(split.n_right, c.values.size() - n_left);
    }
}

TEST(TreeSplitSearch, HandComputedThresholdIsTheBinCentre) {
    // Bins of width 1 over [0, 3]: 3 lands on 3.0 and is clamped into bin 2. The pure split is
    // after bin 1, whose centre is 1.5.
    const FeatureSplit split = score_feature({0, 1, 2, 3}, {0, 0, 1, 1}, 2, 3, Criterion::Gini);
    EXPECT_EQ(split.threshold, 1.5);
    EXPECT_EQ(split.impurity, 0.0);
    EXPECT_EQ(split.n_left, 2u);

    // Width 2 over [0, 4]: bin 0 holds 0 and 1.5, bin 1 holds 2 and 4 (clamped). The only
    // boundary scores {0, 1.5} | {2, 4}, but the centre 1.0 sends 1.5 right.
    const FeatureSplit centre = score_feature({0, 1.5, 2, 4}, {0, 0, 1, 1}, 2, 2, Criterion::Gini);
    EXPECT_EQ(centre.threshold, 1.0);
    // The impurity is that of the bin partition {0, 1.5} | {2, 4}, which is pure, while the two
    // sizes below follow the threshold and are 1 and 3. The two need not describe the same
    // partition when a bin has values on both sides of its centre.
    EXPECT_EQ(centre.impurity, 0.0);
    EXPECT_EQ(centre.n_left, 1u);
    EXPECT_EQ(centre.n_right, 3u);
}

TEST(TreeSplitSearch, OutcomesWithoutABoundary) {
    struct Case {
        const char* name;
        std::vector<double> values;
        std::vector<int> classes;
        int max_bins;
        double threshold;
    };
    // Where there is no boundary the threshold is the middle of the range: (1 + 5) / 2 = 3 with a
    // single bin, (0 + 4) / 2 = 2 when no sample is counted, and the value itself for a constant
    // feature. An empty node has no range and gets minus infinity.
    const std::vector<Case> cases = {
        {"constant feature", {2.5, 2.5, 2.5}, {0, 1, 0}, 8, 2.5},
        {"one bin", {1, 3, 5}, {0, 1, 0}, 1, 3.0},
        {"no bins", {1, 3, 5}, {0, 1, 0}, 0, 3.0},
        {"negative bins", {1, 3, 5}, {0, 1, 0}, -4, 3.0},
        {"only uncounted classes", {0, 4}, {-1, -2}, 4, 2.0},
        {"empty node", {}, {}, 4, -kInf},
        {"constant with nan", {kNaN, 1, 1}, {0, 1, 0}, 4, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FeatureSplit split =
            score_feature(c.values, c.classes, 2, c.max_bins, Criterion::Entropy);
        EXPECT_TRUE(split.all_left);
        EXPECT_EQ(split.threshold, c.threshold);
        EXPECT_EQ(split.impurity, 0.0);
        // An all-left result counts every sample as left, NaN included. In the "constant with nan"
        // row n_left is 3, although NaN <= 1.0 is false.
        EXPECT_EQ(split.n_left, c.values.size());
        EXPECT_EQ(split.n_right, 0u);
    }
}

TEST(TreeSplitSearch, InfiniteAndAllNaNValuesStayInBounds) {
    // Range arithmetic with infinities yields NaN bin positions; they must land in a real bin.
    for (const std::vector<double>& values :
         {std::vector<double>{-kInf, 0, 1, kInf}, std::vector<double>{kNaN, kNaN},
          std::vector<double>{-1e308, 1e308, 0}}) {
        // In the last value set the range is 2e308, above the largest double (about 1.8e308), so
        // it overflows to infinity with finite input. No particular split is expected from these
        // sets; the check is that each sample is counted on exactly one side.
        const FeatureSplit split = score_feature(values, {0, 1, 0, 1}, 2, 4, Criterion::Gini);
        EXPECT_EQ(split.n_left + split.n_right, values.size());
    }
}

// The expected text is the one from the impurity calculation, so the error arises while boundaries
// are being scored and still has to reach the caller with its type and message intact.
TEST(TreeSplitSearch, UnknownCriterionIsCarriedOutOfTheReduction) {
    expect_message<std::runtime_error>(
        [&] { score_feature({0, 1, 2}, {0, 1, 0}, 2, 4, static_cast<Criterion>(9)); },
        "Unknown criterion in impurity calculation");
}

TEST(TreeSplitSearch, FindBestThresholdPartitionsInListOrder) {
    // 2 features x 6 samples, column-major; the node holds samples 5, 0, 3, 1 in that order.
    const std::vector<double> X = {0, 1, 2, 3, 4, 5, 9, 4, 7, 8, 1, 3};
    const std::vector<double> y = {0, 1.9, 0, 1, 0, -0.5};  // classes 0 1 0 1 0 0
    const std::vector<int> indices = {5, 0, 3, 1};
    double threshold = 0, impurity = -1;
    // Filled with a junk value to show that the call replaces the old contents of both lists
    // rather than appending to them.
    std::vector<int> left = {42}, right = {42};
    find_best_threshold(X, 6, 2, y, indices, 1, 2, Criterion::Gini, 4, threshold, impurity, left,
                        right);
    // Feature 1 values of the node: 3, 9, 8, 4 with classes 0, 0, 1, 1.
    const BruteForce reference =
        brute_force_split({3, 9, 8, 4}, {0, 0, 1, 1}, 2, 4, Criterion::Gini);
    EXPECT_NEAR(impurity, reference.best, 1e-12);
    std::vector<int> expected_left, expected_right;
    // Bins of width 1.5 over [3, 9] put 3 and 4 in bin 0 and 8 and 9 in bin 3, so three boundaries
    // tie, with centres 3.75, 5.25 and 6.75. Any of them gives left {5, 1} and right {0, 3}. The
    // order is that of the node's list, not sorted, so {1, 5} would fail.
    for (int i : indices) {
        (X[6 + i] <= threshold ? expected_left : expected_right).push_back(i);
    }
    EXPECT_EQ(left, expected_left);
    EXPECT_EQ(right, expected_right);

    // Sample 6 is one past the last of six samples, and in the next call feature 2 is one past the
    // last of two. Both must be refused instead of being used to index X.
    EXPECT_THROW(find_best_threshold(X, 6, 2, y, {0, 6}, 0, 2, Criterion::Gini, 4, threshold,
                                     impurity, left, right),
                 std::invalid_argument);
    EXPECT_THROW(find_best_threshold(X, 6, 2, y, indices, 2, 2, Criterion::Gini, 4, threshold,
                                     impurity, left, right),
                 std::invalid_argument);
}

// ---------------------------------------------------------------------------------------------
// Tree growth

/// Column-major matrix from rows.
std::vector<double> column_major(const std::vector<std::vector<double>>& rows) {
    const std::size_t n = rows.size();
    // Guards rows[0] for an empty list. The first row sets the width, so each further row must be
    // at least as long or the copy below reads past its end.
    const std::size_t f = n ? rows[0].size() : 0;
    std::vector<double> X(n * f);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < f; ++j) {
            // For example {{0, 5}, {1, 5}} becomes {0, 1, 5, 5}: all of column 0, then all of
            // column 1.
            X[j * n + i] = rows[i][j];
        }
    }
    return X;
}

/// Training samples that reach each node, found by routing them from the root.
std::vector<std::vector<int>> route_samples(const std::vector<TreeNode>& nodes,
                                            const std::vector<double>& X, std::size_t n) {
    std::vector<std::vector<int>> reached(nodes.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Needs a non-empty node list whenever n is above 0, since each sample starts at node 0.
        reached[0].push_back(static_cast<int>(i));
    }
    // One forward pass is enough because a child has a higher index than its parent, so a node's
    // list is complete before it is handed on.
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        if (nodes[k].is_leaf) {
            continue;
        }
        for (int i : reached[k]) {
            const double v = X[nodes[k].feature * n + i];
            // The same rule as prediction: equal values go left, and NaN goes right because the
            // comparison is false.
            reached[v <= nodes[k].threshold ? nodes[k].left : nodes[k].right].push_back(i);
        }
    }
    return reached;
}

TEST(DecisionTree, EveryNodeIsTheBestAcceptedSplitInPreOrder) {
    std::mt19937 engine(11);
    std::uniform_int_distribution<int> level(0, 6), label(-1, 2);
    std::normal_distribution<double> noise;
    const std::size_t n = 80, n_features = 3;
    std::vector<double> X(n * n_features), y(n);
    for (std::size_t i = 0; i < n; ++i) {
        X[i] = level(engine);
        X[n + i] = noise(engine);
        X[2 * n + i] = level(engine) * 0.5 + (i % 2);
        y[i] = label(engine) + 0.7;  // integer part is the class; -0.3 is class 0
    }
    std::vector<int> classes(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Labels are truncated towards zero, so the four values -0.3, 0.7, 1.7 and 2.7 become
        // classes 0, 0, 1 and 2. There are no negative classes here, and class counts add up to
        // the node size.
        classes[i] = static_cast<int>(y[i]);
    }
    const int max_depth = 5, min_samples_split = 4, max_bins = 8;
    for (Criterion criterion : kCriteria) {
        SCOPED_TRACE(static_cast<int>(criterion));
        // min_impurity_decrease -1 accepts every boundary, so the choice is a plain minimum.
        DecisionTreeClassification tree = make_tree()
                                              .max_depth(max_depth)
                                              .min_samples_split(min_samples_split)
                                              .max_bins(max_bins)
                                              .criterion(criterion)
                                              .split_algorithm(SplitAlgorithm::Histogram)
                                              .max_leaf_nodes(1 << 30)
                                              .min_impurity_decrease(-1.0)
                                              .build();
        tree.fit(X, y, n, n_features);
        const std::vector<TreeNode>& nodes = tree.get_nodes();
        const auto reached = route_samples(nodes, X, n);

        std::vector<int> depth(nodes.size(), 0), subtree(nodes.size(), 1);
        // Runs backwards so that both children already have their subtree sizes when the parent
        // adds them up. The decrement inside the condition lets the unsigned index reach 0 and
        // stop.
        for (std::size_t k = nodes.size(); k-- > 0;) {
            if (!nodes[k].is_leaf) {
                subtree[k] = 1 + subtree[nodes[k].left] + subtree[nodes[k].right];
            }
        }
        int leaves = 0;
        for (std::size_t k = 0; k < nodes.size(); ++k) {
            SCOPED_TRACE("node " + std::to_string(k));
            const TreeNode& node = nodes[k];
            const std::vector<int>& samples = reached[k];
            // If routing by threshold gave other sizes than the tree recorded, the remaining
            // checks would be made on the wrong samples, so the test stops here.
            ASSERT_EQ(node.n_samples, static_cast<int>(samples.size()));
            std::vector<int> counts(3, 0), node_classes;
            for (int i : samples) {
                node_classes.push_back(classes[i]);
                if (classes[i] >= 0) {
                    ++counts[classes[i]];
                }
            }
            EXPECT_NEAR(node.impurity, reference_impurity(counts, samples.size(), criterion),
                        1e-12);

            double best = std::numeric_limits<double>::infinity();
            std::vector<BruteForce> per_feature;
            for (std::size_t f = 0; f < n_features; ++f) {
                std::vector<double> values;
                for (int i : samples) {
                    values.push_back(X[f * n + i]);
                }
                per_feature.push_back(
                    brute_force_split(values, node_classes, 3, max_bins, criterion));
                best = std::min(best, per_feature.back().best);
            }
            // A node may stop for three reasons: depth, too few samples, or no feature with a
            // boundary. Purity is not among them, because a decrease of 0 is above the floor of
            // -1. The leaf budget of 1 << 30 is far too large to matter with 80 samples.
            const bool must_stop = depth[k] >= max_depth ||
                                   samples.size() < static_cast<std::size_t>(min_samples_split) ||
                                   std::isinf(best);
            EXPECT_EQ(node.is_leaf, must_stop);
            if (node.is_leaf) {
                ++leaves;
                for (int c = 0; c < 3; ++c) {
                    // An exact comparison, so the expected value has to be formed as count times
                    // the reciprocal of n. Writing count / n can differ in the last bit.
                    EXPECT_EQ(node.class_probabilities[c],
                              counts[c] * (1.0 / static_cast<double>(samples.size())));
                }
                // max_element returns the first maximum, so tied classes resolve to the lowest
                // one, as the tree must do.
                const int expected = static_cast<int>(
                    std::max_element(counts.begin(), counts.end()) - counts.begin());
                EXPECT_EQ(node.predicted_class, expected);
                continue;
            }
            EXPECT_TRUE(node.class_probabilities.empty());
            // Pre-order: the left child follows its parent, the right one its left subtree.
            EXPECT_EQ(node.left, static_cast<int>(k) + 1);
            // If node 4 has a left child whose subtree holds 3 nodes, those are 5, 6 and 7, and
            // the right child is 4 + 1 + 3 = 8.
            EXPECT_EQ(node.right, static_cast<int>(k) + 1 + subtree[node.left]);
            // Filling in the children's depth here works because the loop visits a parent before
            // its children.
            depth[node.left] = depth[node.right] = depth[k] + 1;
            // The first feature reaching the minimum wins; ties by score, not by bin.
            std::size_t first_best = 0;
            // Stops at the latest on the feature that produced best. The tolerance keeps a
            // rounding difference from passing over an earlier feature with an equal score.
            while (per_feature[first_best].best > best + 1e-12) {
                ++first_best;
            }
            EXPECT_EQ(node.feature, static_cast<int>(first_best));
            const BruteForce& chosen = per_feature[node.feature];
            bool centre = false;
            for (int b : chosen.best_bins) {
                centre = centre || node.threshold == chosen.min + chosen.width * (b + 0.5);
            }
            EXPECT_TRUE(centre);
        }
        EXPECT_EQ(tree.get_leaf_count(), leaves);
        // Keeps the test from passing on a tree so small that hardly any splits were checked.
        EXPECT_GT(nodes.size(), 7u);
    }
}

TEST(DecisionTree, StoppingRulesAndLeafBudget) {
    // One feature; the best root split separates {0, 1} from the rest.
    const std::vector<double> X = {0, 1, 10, 11, 12, 13};
    const std::vector<double> y = {0, 0, 1, 1, 0, 1};
    struct Case {
        const char* name;
        int max_depth, min_samples_split, min_samples_leaf, max_leaf_nodes;
        std::size_t n_nodes;
        // Can be lower than the number of leaves in the tree, because a leaf created once the
        // budget is spent is not counted. With a budget of 0 even the root goes uncounted.
        int leaf_count;
    };
    // Negative values for min_samples_split and min_samples_leaf stop growth at the root instead
    // of lifting the limit, and that root is still a counted leaf.
    const std::vector<Case> cases = {
        {"depth 0", 0, 2, 1, 10, 1, 1},
        {"negative depth", -3, 2, 1, 10, 1, 1},
        {"no leaf budget", 5, 2, 1, 0, 1, 0},
        {"negative budget", 5, 2, 1, -1, 1, 0},
        {"negative min split", 5, -1, 1, 10, 1, 1},
        {"negative min leaf", 5, 2, -1, 10, 1, 1},
        // Budget 1: the root splits, its left child {0, 1} (n < 3) is the first counted leaf,
        // the right child is created after the budget is spent and becomes an uncounted leaf.
        {"budget of one", 5, 3, 1, 1, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecisionTreeClassification tree = make_tree()
                                              .max_depth(c.max_depth)
                                              .min_samples_split(c.min_samples_split)
                                              .max_bins(13)
                                              .min_samples_leaf(c.min_samples_leaf)
                                              .max_leaf_nodes(c.max_leaf_nodes)
                                              .build();
        tree.fit(X, y, 6, 1);
        EXPECT_EQ(tree.get_nodes().size(), c.n_nodes);
        EXPECT_EQ(tree.get_leaf_count(), c.leaf_count);
        if (c.n_nodes == 1) {
            // Majority of {0, 0, 1, 1, 0, 1} is a tie, settled by the lower class.
            EXPECT_EQ(tree.predict({-5, 20}, 2, 1), (std::vector<double>{0, 0}));
        }
    }
}

TEST(DecisionTree, LabelsAndDistributions) {
    struct Case {
        const char* name;
        std::vector<double> y;
        std::vector<double> expected;  // root leaf distribution
        double predicted;
    };
    // The class count is the highest truncated label plus one, and 1 if no label is counted, so
    // labels 0 and 2 still give class 1 a slot. Shares are divided by all samples: {-1, 0, 0, 3}
    // gives 2/4 and 1/4, which add up to 0.75.
    const std::vector<Case> cases = {
        {"labels 0 and 2", {0, 2, 2, 0, 2}, {0.4, 0.0, 0.6}, 2},
        {"truncation", {1.9, -0.5, 1.2, 0.99}, {0.5, 0.5}, 0},
        {"negative label uncounted", {-1, 0, 0, 3}, {0.5, 0, 0, 0.25}, 0},
        {"only negative labels", {-2, -7}, {0.0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.y.size();
        DecisionTreeClassification tree = make_tree().max_depth(0).build();
        // Depth 0 makes the root the only leaf, so the feature values have no influence and both
        // predicted rows must get the root's distribution.
        tree.fit(std::vector<double>(n, 1.0), c.y, n, 1);
        EXPECT_EQ(tree.class_count(), c.expected.size());
        const std::vector<double> proba = tree.predict_proba({3.0, 4.0}, 2, 1);
        ASSERT_EQ(proba.size(), 2 * c.expected.size());
        for (std::size_t k = 0; k < c.expected.size(); ++k) {
            EXPECT_DOUBLE_EQ(proba[k], c.expected[k]);
            // The probabilities are row-major, unlike X: all classes of the first row, then all
            // classes of the second.
            EXPECT_DOUBLE_EQ(proba[c.expected.size() + k], c.expected[k]);
        }
        EXPECT_EQ(tree.predict({3.0}, 1, 1), std::vector<double>{c.predicted});
    }
}

TEST(DecisionTree, PredictionRoutesEqualLeftAndNaNRight) {
    DecisionTreeClassification tree = make_tree().max_depth(1).max_bins(2).build();
    tree.fit({0, 4}, {0, 1}, 2, 1);  // two bins over [0, 4]: threshold at the centre of bin 0
    ASSERT_EQ(tree.get_nodes()[0].threshold, 1.0);
    // The second value is the smallest double above the threshold and already goes right, while
    // 1.0 itself goes left. NaN fails v <= 1.0 and so ends up on the same side as plus infinity.
    EXPECT_EQ(tree.predict({1.0, std::nextafter(1.0, 2.0), kNaN, -kInf, kInf}, 5, 1),
              (std::vector<double>{0, 1, 1, 0, 1}));
}

TEST(DecisionTree, PureNodesSplitOnlyWithoutADecreaseFloor) {
    const std::vector<double> X = {1, 2, 3, 4, 5, 6};
    const std::vector<double> y(6, 1.0);
    DecisionTreeClassification loose = make_tree().max_leaf_nodes(100).build();
    loose.fit(X, y, 6, 1);
    // Splitting a pure node lowers the impurity by exactly 0, which meets a floor of 0 but not the
    // floor of 1e-9 used next. With the default setting pure nodes therefore keep splitting, and
    // other limits have to end the growth.
    EXPECT_GT(loose.get_nodes().size(), 1u);
    DecisionTreeClassification strict =
        make_tree().max_leaf_nodes(100).min_impurity_decrease(1e-9).build();
    strict.fit(X, y, 6, 1);
    EXPECT_EQ(strict.get_nodes().size(), 1u);
}

TEST(DecisionTree, EmptyLeafPredictsClassZeroWithNaNProbabilities) {
    // min_samples_leaf 0 accepts a constant feature's "everything left" split, whose right
    // child has no samples.
    DecisionTreeClassification tree = make_tree()
                                          .max_depth(1)
                                          .min_samples_split(1)
                                          .criterion(Criterion::Entropy)
                                          .min_samples_leaf(0)
                                          .build();
    // The threshold equals the constant value 2, so all three samples go left. That child has
    // labels 1, 1 and 0 and predicts 1, the same majority as the root.
    tree.fit({2, 2, 2}, {1, 1, 0}, 3, 1);
    const std::vector<TreeNode>& nodes = tree.get_nodes();
    ASSERT_EQ(nodes.size(), 3u);
    const TreeNode& empty = nodes[nodes[0].right];
    EXPECT_EQ(empty.n_samples, 0);
    EXPECT_EQ(empty.predicted_class, 0);
    // With no samples the share is 0 divided by 0. The predicted class is still defined, since
    // equal counts of 0 resolve to the lowest class.
    EXPECT_TRUE(std::isnan(empty.class_probabilities[0]));
    EXPECT_EQ(nodes[nodes[0].left].predicted_class, 1);
}

TEST(DecisionTree, VeryDeepTreeDoesNotExhaustTheStack) {
    // Identical samples: every node "splits" everything left until max_depth, leaving an empty
    // right leaf at each level: 100,000 internal nodes, 100,001 leaves.
    DecisionTreeClassification tree =
        make_tree().max_depth(100000).max_bins(8).min_samples_leaf(0).build();
    // The default budget of 10 leaves does not shorten the chain: nodes are created in pre-order,
    // so the left chain reaches max_depth before the first leaf is counted.
    tree.fit({1, 1}, {0, 1}, 2, 1);
    const std::vector<TreeNode>& nodes = tree.get_nodes();
    ASSERT_EQ(nodes.size(), 200001u);
    EXPECT_EQ(nodes[0].left, 1);
    // Pre-order puts the left chain at 0 to 100000, with the last of them a leaf, and the empty
    // right leaves after it from the deepest upwards. The root's right child therefore comes last.
    EXPECT_EQ(nodes[0].right, 200000);
    EXPECT_TRUE(nodes[100000].is_leaf);
    // The value equals the threshold at each level, so the walk goes through the whole chain to a
    // leaf with one sample of each class, and the tie gives class 0.
    EXPECT_EQ(tree.predict({1.0}, 1, 1), std::vector<double>{0});
    // Empty right children have NaN Gini impurity; they add nothing to the importances.
    EXPECT_EQ(tree.feature_importances(), std::vector<double>{0.0});
}

TEST(DecisionTree, FeatureImportancesMatchHandComputedDecreases) {
    // Feature 1 separates class 0 from {1, 2}; feature 0 then separates 1 from 2.
    const std::vector<double> X =
        column_major({{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 10}, {0, 10}, {10, 10}, {10, 10}});
    // Both splits are clean, so the hand computation below holds for any bin count that keeps 0
    // and 10 apart.
    const std::vector<double> y = {0, 0, 0, 0, 1, 1, 2, 2};
    DecisionTreeClassification tree = make_tree().max_depth(5).max_leaf_nodes(100).build();
    tree.fit(X, y, 8, 2);
    // Root: n=8, Gini 1 - (16+4+4)/64 = 0.625; children pure and {1,1,2,2} (Gini 0.5):
    // 8 * (0.625 - 4 * 0.5 / 8) = 3. Second split: 4 * 0.5 = 2. Normalised: 0.4, 0.6.
    const std::vector<double> importances = tree.feature_importances();
    ASSERT_EQ(importances.size(), 2u);
    EXPECT_NEAR(importances[0], 0.4, 1e-12);
    EXPECT_NEAR(importances[1], 0.6, 1e-12);

    DecisionTreeClassification unfitted = make_tree().build();
    // Asking an unfitted tree for importances gives an empty list, whereas predict() on one throws
    // NotFittedError.
    EXPECT_TRUE(unfitted.feature_importances().empty());
    DecisionTreeClassification leaf = make_tree().max_depth(0).build();
    leaf.fit(X, y, 8, 2);
    // A tree without splits has a total decrease of 0. The result is one zero per feature, not the
    // NaN that dividing by that total would give.
    EXPECT_EQ(leaf.feature_importances(), (std::vector<double>{0, 0}));
}

TEST(DecisionTree, RandomFeatureSubsetsVaryWhileAllFeaturesAgree) {
    // Five copies of the same informative column: any subset gives an equally good split.
    std::vector<double> X;
    for (int f = 0; f < 5; ++f) {
        for (int i = 0; i < 10; ++i) {
            X.push_back(i);
        }
    }
    const std::vector<double> y = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1};
    std::set<int> root_features;
    for (int fit = 0; fit < 30; ++fit) {
        DecisionTreeClassification tree = make_tree().max_depth(1).max_features(1).build();
        tree.fit(X, y, 10, 5);
        root_features.insert(tree.get_nodes()[0].feature);
    }
    // Each tree is built anew with the same settings, so the roots can only differ if the feature
    // draws do. Thirty uniform, independent draws from five features would all agree with
    // probability 5^-29, so a chance failure is not a practical concern.
    EXPECT_GT(root_features.size(), 1u);
    // Zero, a negative number, the exact feature count and more than that all mean every feature.
    // The five copies then tie, and the lowest index wins.
    for (int max_features : {0, -2, 5, 9}) {
        DecisionTreeClassification tree =
            make_tree().max_depth(1).max_features(max_features).build();
        tree.fit(X, y, 10, 5);
        EXPECT_EQ(tree.get_nodes()[0].feature, 0);
    }
    DecisionTreeClassification no_features = make_tree().build();
    no_features.fit({}, {0, 1, 1}, 3, 0);
    EXPECT_EQ(no_features.get_nodes().size(), 1u);
    EXPECT_EQ(no_features.get_leaf_count(), 1);
    // Zero columns are accepted because this tree has no split that would read one. It is a single
    // leaf that predicts the majority of {0, 1, 1}.
    EXPECT_EQ(no_features.predict({}, 2, 0), (std::vector<double>{1, 1}));
}

TEST(DecisionTree, RefusedCallsAndFailedFits) {
    const std::vector<double> X = column_major({{0, 5}, {1, 5}, {2, 6}, {3, 6}});
    const std::vector<double> y = {0, 0, 1, 1};
    DecisionTreeClassification tree = make_tree().build();
    EXPECT_THROW(tree.predict(X, 4, 2), NotFittedError);
    EXPECT_THROW(tree.predict_proba(X, 4, 2), NotFittedError);

    tree.fit(X, y, 4, 2);
    // Both features separate the classes perfectly, and the tie goes to the lower index. The
    // one-column call below is valid only because of this.
    ASSERT_EQ(tree.get_nodes()[0].feature, 0);
    // Only feature 0 is tested, so one column is enough; none is not.
    EXPECT_EQ(tree.predict({0, 3}, 2, 1), (std::vector<double>{0, 1}));
    EXPECT_THROW(tree.predict({}, 2, 0), std::invalid_argument);
    // Two rows of two columns need four values, and three are supplied.
    EXPECT_THROW(tree.predict({0, 1, 2}, 2, 2), std::invalid_argument);
    // One value cannot back a row of 2^63 columns, so the claimed size has to be refused rather
    // than used for indexing.
    EXPECT_THROW(tree.predict_proba({0}, 1, std::size_t(1) << 63), std::invalid_argument);
    // Sizes past the 32-bit sample indices are refused before the labels are even read.
    EXPECT_THROW(tree.fit({}, {}, std::size_t(1) << 31, 0), std::invalid_argument);
    RandomForestClassification forest(1, 1, 1, 2, 0.0, 10, 4, Criterion::Gini,
                                      SplitAlgorithm::Standard, 0, 1, 3);
    // 2^31 is one past the largest 32-bit int, 2147483647. The forest must refuse it both as a
    // sample count and, in the next call, as a feature count.
    EXPECT_THROW(forest.fit({}, {}, std::size_t(1) << 31, 0), std::invalid_argument);
    EXPECT_THROW(forest.fit({}, {}, 0, std::size_t(1) << 31), std::invalid_argument);
    // Fits the tree again on the good labels, as the baseline for the loop that compares each kept
    // tree with it.
    tree.fit(X, y, 4, 2);

    struct Failure {
        const char* name;
        DecisionTreeClassification tree;
        std::vector<double> y;
        bool fits_first;  // settings that allow a good fit are fitted first
    };
    // Here 3e9 is above 2147483647, so truncating that label to int would be undefined, as it
    // would be for NaN. The first two entries must stay in place, because the message checks after
    // the loop pick them by index.
    std::vector<Failure> failures = {
        {"unknown criterion", make_tree().criterion(static_cast<Criterion>(5)).build(), y, false},
        {"no bins", make_tree().max_bins(0).build(), y, false},
        {"nan label", make_tree().build(), {0, kNaN, 1, 1}, true},
        {"label beyond int", make_tree().build(), {0, 3e9, 1, 1}, true},
        {"short y", make_tree().build(), {0, 1}, true},
    };
    for (Failure& f : failures) {
        SCOPED_TRACE(f.name);
        if (!f.fits_first) {
            // Nothing to keep: the tree stays unfitted.
            EXPECT_ANY_THROW(f.tree.fit(X, f.y, 4, 2));
            EXPECT_TRUE(f.tree.get_nodes().empty());
            EXPECT_TRUE(f.tree.feature_importances().empty());
            EXPECT_THROW(f.tree.predict(X, 4, 2), NotFittedError);
            continue;
        }
        // A failed refit keeps the previous tree: the one a fresh fit on the good labels grows.
        f.tree.fit(X, y, 4, 2);
        // The failed call must leave nodes, importances and probabilities as they were, so a fit
        // has to validate and grow without touching the stored tree until it has succeeded.
        EXPECT_ANY_THROW(f.tree.fit(X, f.y, 4, 2));
        EXPECT_EQ(f.tree.get_nodes().size(), tree.get_nodes().size());
        EXPECT_EQ(f.tree.feature_importances(), tree.feature_importances());
        EXPECT_EQ(f.tree.predict(X, 4, 2), (std::vector<double>{0, 0, 1, 1}));
        EXPECT_EQ(f.tree.predict_proba(X, 4, 2), tree.predict_proba(X, 4, 2));
    }
    // The loop only establishes that something is thrown; here the type and the text are checked
    // as well.
    expect_message<std::runtime_error>([&] { failures[0].tree.fit(X, y, 4, 2); },
                                       "Unknown criterion");
    expect_message<std::invalid_argument>([&] { failures[1].tree.fit(X, y, 4, 2); },
                                          "fit: max_bins must be at least 1, got 0");
}

// ---------------------------------------------------------------------------------------------
// Forest

/// The draws a forest seeded with `seed` must make, written out independently.
std::vector<std::vector<int>> reference_table(unsigned seed, int n_trees, int n_samples) {
    std::mt19937 engine(seed);
    std::vector<std::vector<int>> table(n_trees);
    for (int t = 0; t < n_trees; ++t) {
        for (int k = 0; k < n_samples; ++k) {
            // The order of the loops and the range matter, since each draw advances the engine.
            // The standard leaves the algorithm of uniform_int_distribution to the library, so the
            // table is replayed at run time instead of being stored as literals that might fit
            // only one platform.
            table[t].push_back(std::uniform_int_distribution<int>(0, n_samples - 1)(engine));
        }
    }
    return table;
}

// The second argument is the depth, 0, so each tree is a single leaf that holds the class shares
// of its bootstrap rows.
RandomForestClassification stump_forest(int n_trees, unsigned seed) {
    return RandomForestClassification(n_trees, 0, 1, 2, 0.0, 10, 8, Criterion::Gini,
                                      SplitAlgorithm::Standard, 0, 1, seed);
}

TEST(Bootstrap, TableIsTreeMajorDrawsFromTheEngine) {
    std::mt19937 engine(99);
    const std::vector<int> table = draw_bootstrap_table(engine, 3, 5);
    const auto reference = reference_table(99, 3, 5);
    for (int t = 0; t < 3; ++t) {
        // Row t of the table is the slice from 5 * t up to, but not including, 5 * t + 5.
        EXPECT_EQ(std::vector<int>(table.begin() + 5 * t, table.begin() + 5 * t + 5), reference[t]);
    }
    // Zero samples must be handled before drawing, because a distribution over 0 to -1 is not
    // valid.
    EXPECT_TRUE(draw_bootstrap_table(engine, 4, 0).empty());
}

TEST(RandomForest, StumpsReproduceTheBootstrapTableWithTheForestClassCount) {
    // Depth-0 trees are leaves holding the class shares of their bootstrap rows, so the
    // averaged probabilities expose the whole table. One sample of class 4 is easily missed.
    const int n = 12, n_trees = 5;
    std::vector<double> y = {0, 1, 1, 2, 0, 3, 1, 0, 2, 1, 4, 0};
    const std::vector<double> X(n, 0.0);
    unsigned seed = 0;
    // Looks for a seed whose table leaves row 10, the only sample of class 4, out of at least one
    // tree. Such a tree sees no label above 3 and still needs five class slots, or its shares
    // could not be averaged with the others. One tree misses the row with probability (11/12)^12,
    // about 35%, so with five trees a seed is found quickly.
    while (true) {
        const auto table = reference_table(seed, n_trees, n);
        const bool misses_top = std::any_of(table.begin(), table.end(), [](const auto& rows) {
            // The 10 is the position of label 4 in y and has to change with it if the labels are
            // rearranged.
            return std::find(rows.begin(), rows.end(), 10) == rows.end();
        });
        if (misses_top) {
            break;
        }
        ++seed;
    }
    const auto table = reference_table(seed, n_trees, n);
    std::vector<double> expected(5, 0.0);
    for (const auto& rows : table) {
        for (int i : rows) {
            // Each draw adds 1/12 to its class, and the scaling after the loop divides by the five
            // trees, so one draw is worth 1/60 of the final probability.
            expected[static_cast<int>(y[i])] += 1.0 / n;
        }
    }
    for (double& p : expected) {
        p *= 1.0 / n_trees;
    }
    // The second round builds a new forest from the same seed and must give the same numbers,
    // which shows that the draws depend on nothing but the seed.
    for (int repeat = 0; repeat < 2; ++repeat) {
        RandomForestClassification forest = stump_forest(n_trees, seed);
        forest.fit(X, y, n, 1);
        const std::vector<double> proba = forest.predict_proba({7.0, -7.0}, 2, 1);
        ASSERT_EQ(proba.size(), 10u);
        for (int k = 0; k < 5; ++k) {
            EXPECT_NEAR(proba[k], expected[k], 1e-12);
            EXPECT_NEAR(proba[5 + k], expected[k], 1e-12);
        }
        // The engine is not reseeded: a second fit draws the next table.
        forest.fit(X, y, n, 1);
        EXPECT_NE(forest.predict_proba({7.0}, 1, 1),
                  std::vector<double>(proba.begin(), proba.begin() + 5));
    }
}

TEST(RandomForest, VoteTiesGoToTheLowerClass) {
    // Two stumps on labels {0, 1}: rows {1, 1} vote 1, {0, 0} and {0, 1} vote 0.
    auto votes = [](unsigned seed) {
        std::vector<int> v;
        for (const auto& rows : reference_table(seed, 2, 2)) {
            // The rows are 0 or 1 and equal their labels, so a sum of 2 means both draws were
            // sample 1. The mixed case {0, 1} is a tie inside the stump and already votes 0.
            v.push_back(rows[0] + rows[1] == 2 ? 1 : 0);
        }
        return v;
    };
    bool saw_tie = false, saw_unanimous_one = false;
    // Tries seeds until it has seen one split vote and one unanimous vote for class 1. Two votes
    // for 0 would say nothing about ties, so those seeds are skipped, as are repeats of a case
    // already seen.
    for (unsigned seed = 0; seed < 200 && !(saw_tie && saw_unanimous_one); ++seed) {
        const std::vector<int> v = votes(seed);
        const bool tie = v[0] != v[1];
        const bool ones = v[0] == 1 && v[1] == 1;
        if ((tie && saw_tie) || (ones && saw_unanimous_one) || (!tie && !ones)) {
            continue;
        }
        RandomForestClassification forest = stump_forest(2, seed);
        forest.fit({0, 0}, {0, 1}, 2, 1);
        EXPECT_EQ(forest.predict({0.0}, 1, 1), std::vector<double>{ones ? 1.0 : 0.0})
            << "seed " << seed;
        saw_tie = saw_tie || tie;
        saw_unanimous_one = saw_unanimous_one || ones;
    }
    // Without this the test would pass even if no seed had produced one of the two cases.
    EXPECT_TRUE(saw_tie && saw_unanimous_one);
}

TEST(RandomForest, NoTreesAndNegativeCounts) {
    RandomForestClassification empty = stump_forest(0, 1);
    EXPECT_EQ(empty.check_initialize(), 0);
    EXPECT_THROW(empty.predict({1.0}, 1, 1), NotFittedError);
    empty.fit({1, 2, 3}, {0, 1, 1}, 3, 1);
    EXPECT_EQ(empty.check_initialize(), 1);
    // With no trees each class has 0 votes, and the tie goes to class 0 even though most training
    // labels are 1.
    EXPECT_EQ(empty.predict({1, 2}, 2, 1), (std::vector<double>{0, 0}));
    const std::vector<double> proba = empty.predict_proba({1, 2}, 2, 1);
    // Two values for two rows means one class column: a forest without trees reports a single
    // class although the labels hold 0 and 1. The average over zero trees is 0/0, hence the NaN.
    ASSERT_EQ(proba.size(), 2u);
    EXPECT_TRUE(std::isnan(proba[0]) && std::isnan(proba[1]));
    const std::vector<double> importances = empty.feature_importances();
    ASSERT_EQ(importances.size(), 1u);
    EXPECT_TRUE(std::isnan(importances[0]));

    RandomForestClassification negative = stump_forest(-2, 1);
    // The constructor accepts a negative tree count, and the error appears on use. It is
    // std::length_error from fit() and from both predict calls, which thus do not report
    // NotFittedError here.
    EXPECT_THROW(negative.fit({1, 2}, {0, 1}, 2, 1), std::length_error);
    EXPECT_EQ(negative.check_initialize(), 0);
    EXPECT_THROW(negative.predict({1.0}, 1, 1), std::length_error);
    EXPECT_THROW(negative.predict_proba({1.0}, 1, 1), std::length_error);
}

TEST(RandomForest, RefusedCallsAndFailedFits) {
    RandomForestClassification forest(3, 3, 1, 2, 0.0, 10, 4, Criterion::Gini,
                                      SplitAlgorithm::Standard, 0, 1, 5);
    EXPECT_TRUE(forest.feature_importances().empty());
    EXPECT_THROW(forest.predict_proba({1.0}, 1, 1), NotFittedError);
    const std::vector<double> X = {0, 1, 2, 3, 4, 5};
    const std::vector<double> y = {0, 0, 0, 1, 1, 1};
    forest.fit(X, y, 6, 1);
    // Zero rows are a valid request with an empty answer, unlike a row count that does not match
    // the data, as in the next call.
    EXPECT_EQ(forest.predict_proba({}, 0, 1), std::vector<double>{});
    EXPECT_THROW(forest.predict_proba({1.0, 2.0}, 3, 1), std::invalid_argument);
    EXPECT_THROW(forest.predict({}, 1, 0), std::invalid_argument);  // trees test feature 0

    RandomForestClassification broken(3, 3, 1, 2, 0.0, 10, 4, static_cast<Criterion>(7),
                                      SplitAlgorithm::Standard, 0, 1, 5);
    expect_message<std::runtime_error>([&] { broken.fit(X, y, 6, 1); }, "Unknown criterion");
    // The flag is 1 although fit() threw, and the predict call below still raises NotFittedError.
    // A value of 1 therefore does not mean that the forest can predict.
    EXPECT_EQ(broken.check_initialize(), 1);
    EXPECT_THROW(broken.predict(X, 6, 1), NotFittedError);
    EXPECT_TRUE(broken.feature_importances().empty());
}

}  // namespace
}  // namespace dorquin
