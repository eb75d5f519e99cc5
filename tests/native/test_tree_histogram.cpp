// The package's histogram trees: binning, the boundary scan, growth, bootstrap draws and
// prediction, each against a brute-force or hand-computed reference.

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/interrupt.h"
#include "tree/engine/feature_bins.h"
#include "tree/engine/histogram_forest.h"
#include "tree/engine/histogram_split.h"
#include "tree/engine/histogram_tree.h"
#include "tree/engine/tree_predict.h"

namespace dorquin {
namespace {

/// A row-major n x p matrix of small integers (repeated values) and a continuous column.
std::vector<double> mixed_matrix(std::size_t n, std::size_t p, unsigned seed) {
    // Rows are filled left to right from one engine, so a given seed, n and p repeat the same
    // matrix on a given standard library. The standard leaves the distributions' algorithms open,
    // so tests should compare against references computed from this matrix and not against drawn
    // values written into the source.
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> small(0, 9);
    std::normal_distribution<double> normal;
    std::vector<double> X(n * p);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t f = 0; f < p; ++f) {
            // Column 0 is continuous and nearly free of ties; the other columns hold only the ten
            // integers 0 to 9, which gives both kinds of input to the binning.
            X[i * p + f] = f == 0 ? normal(engine) : small(engine);
        }
    }
    return X;
}

// Transposes so that feature f becomes the contiguous run [f * n, (f + 1) * n). With n = 3, p = 2,
// the element at row 1, feature 1 moves from index 3 to index 4.
std::vector<double> column_major(const std::vector<double>& row_major, std::size_t n,
                                 std::size_t p) {
    std::vector<double> out(n * p);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t f = 0; f < p; ++f) {
            out[f * n + i] = row_major[i * p + f];
        }
    }
    return out;
}

template <class F>
auto in_arena(int threads, F&& body) {
    // The arena caps how many threads TBB may use inside `body`, whatever the machine offers. A
    // test that runs the same work with 1 and 2 threads can therefore compare the two results
    // directly.
    tbb::task_arena arena(threads);
    return arena.execute(body);
}

// -- binning -------------------------------------------------------------------------------------

TEST(BinEdges, HandComputedCases) {
    struct Case {
        std::vector<double> sorted;
        int max_bins;
        std::vector<double> edges;
    };
    // In the second case 1.75 falls between sorted[1] = 2 and sorted[2] = 3, so the edge is their
    // midpoint 2.5. In the third the single position is 3.5, where both neighbours are 1, so the
    // edge is 1.0: the six ones go left of it and 2 and 3 share the other bin.
    const Case cases[] = {
        {{1, 2, 2, 5}, 4, {1.5, 3.5}},                   // few distinct values: midpoints
        {{1, 2, 3, 4, 5, 6, 7, 8}, 4, {2.5, 4.5, 6.5}},  // positions 1.75, 3.5, 5.25
        {{1, 1, 1, 1, 1, 1, 2, 3}, 2, {1.0}},            // a heavy value keeps its own bin
        {{4, 4, 4}, 8, {}},                              // constant: one bin
        {{}, 8, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "max_bins " << c.max_bins << ", " << c.sorted.size() << " values");
        // Exact comparison works here because the expected edges are integers or halves, which a
        // double holds without rounding.
        EXPECT_EQ(bin_edges(c.sorted, c.max_bins), c.edges);
    }
}

TEST(BinEdges, ManyValuesGiveAtMostMaxBinsIncreasingEdges) {
    std::mt19937 engine(5);
    std::lognormal_distribution<double> skewed;
    std::vector<double> values(5000);
    for (double& v : values) {
        // Rounding to one decimal creates heavy repeats among 5000 skewed values, so several
        // quantile positions can land on the same value and would produce duplicate edges if they
        // were not merged.
        v = std::round(skewed(engine) * 10.0) / 10.0;
    }
    std::sort(values.begin(), values.end());
    for (int max_bins : {2, 3, 16, 255}) {
        SCOPED_TRACE(max_bins);
        const std::vector<double> edges = bin_edges(values, max_bins);
        // k edges separate k + 1 bins, so max_bins bins need at most max_bins - 1 edges. With
        // max_bins = 2 this and the next check leave exactly one edge.
        EXPECT_LE(edges.size(), static_cast<std::size_t>(max_bins - 1));
        EXPECT_GE(edges.size(), 1u);
        EXPECT_TRUE(std::is_sorted(edges.begin(), edges.end()));
        // is_sorted accepts equal neighbours, so this second check is what makes the edges
        // strictly increasing. Two equal edges would enclose a bin that no value can enter.
        EXPECT_EQ(std::adjacent_find(edges.begin(), edges.end()), edges.end());
        // A value equal to an edge belongs to the bin below it. The last edge must therefore be
        // under the maximum, or the top bin would be empty, while the first edge may equal the
        // minimum and still leave bin 0 occupied.
        EXPECT_LT(edges.back(), values.back());
        EXPECT_GE(edges.front(), values.front());
    }
}

TEST(BinFeatures, CodesCountTheEdgesBelowEachValueInEitherLayout) {
    const std::size_t n = 3000, p = 3;
    const std::vector<double> rows = mixed_matrix(n, p, 1);
    const std::vector<double> columns = column_major(rows, n, p);
    // With 4 bins the ten integers have to share bins, whereas with 255 they can have one each.
    // The continuous column has more distinct values than bins in both runs.
    for (int max_bins : {4, 255}) {
        SCOPED_TRACE(max_bins);
        const BinnedFeatures c_order =
            bin_features({rows.data(), n, p, Layout::RowMajor}, max_bins);
        const BinnedFeatures f_order =
            bin_features({columns.data(), n, p, Layout::ColMajor}, max_bins);
        EXPECT_EQ(c_order.codes, f_order.codes);
        EXPECT_EQ(c_order.first_bin, f_order.first_bin);
        for (std::size_t f = 0; f < p; ++f) {
            std::vector<double> sorted(columns.begin() + f * n, columns.begin() + (f + 1) * n);
            std::sort(sorted.begin(), sorted.end());
            const std::vector<double> edges = bin_edges(sorted, max_bins);  // subsample = all rows
            ASSERT_EQ(c_order.n_bins(f), edges.size() + 1);
            // These start at the identities of min and max, so a bin that no training value
            // reached would be expected to hold +infinity as its lowest and -infinity as its
            // highest value.
            std::vector<double> lowest(edges.size() + 1, std::numeric_limits<double>::infinity());
            std::vector<double> highest(edges.size() + 1, -std::numeric_limits<double>::infinity());
            for (std::size_t i = 0; i < n; ++i) {
                const double v = columns[f * n + i];
                // The comparison is strict, so a value equal to an edge is not counted past it.
                // With edges {1.5, 3.5}, the value 2 gets code 1 and the value 1.5 gets code 0,
                // matching a split rule that sends value <= threshold left.
                const auto below = static_cast<std::size_t>(
                    std::count_if(edges.begin(), edges.end(), [&](double e) { return e < v; }));
                ASSERT_EQ(c_order.column(f)[i], below) << "feature " << f << ", row " << i;
                lowest[below] = std::min(lowest[below], v);
                highest[below] = std::max(highest[below], v);
            }
            for (std::size_t b = 0; b < lowest.size(); ++b) {
                // The per-bin extremes of the features lie end to end in one array, and
                // first_bin[f] is where feature f begins. Bin b of feature f is therefore at
                // first_bin[f] + b.
                EXPECT_EQ(c_order.lowest[c_order.first_bin[f] + b], lowest[b]);
                EXPECT_EQ(c_order.highest[c_order.first_bin[f] + b], highest[b]);
            }
        }
    }
}

TEST(BinFeatures, SameBinsWhateverTheThreadCount) {
    const std::size_t n = 50000, p = 4;
    const std::vector<double> rows = mixed_matrix(n, p, 2);
    const MatrixView X{rows.data(), n, p, Layout::RowMajor};
    const BinnedFeatures one = in_arena(1, [&] { return bin_features(X, 255, 7000); });
    const BinnedFeatures two = in_arena(2, [&] { return bin_features(X, 255, 7000); });
    // Equality is exact on purpose: dividing the work among threads must change neither a code nor
    // the recorded extremes, from which the split thresholds come.
    EXPECT_EQ(one.codes, two.codes);
    EXPECT_EQ(one.lowest, two.lowest);
    EXPECT_EQ(one.highest, two.highest);
}

TEST(BinFeatures, RefusesBinCountsOutsideAByte) {
    const std::vector<double> X = {1, 2};
    // The values just outside the accepted range: one bin leaves nothing to split, and 257 bins
    // would need the code 256, which a byte cannot hold.
    for (int max_bins : {1, 257}) {
        EXPECT_THROW(bin_features({X.data(), 2, 1, Layout::RowMajor}, max_bins),
                     std::invalid_argument);
    }
}

TEST(BinFeatures, ThresholdsSitBetweenTheBinsTrainingValues) {
    const double a = 1.0, b = std::nextafter(1.0, 2.0);
    // Five values but four distinct ones, as a repeats the 1.0. That is under the limit of 8 bins,
    // so neighbouring doubles a and b still get bins of their own, numbered 1 and 2.
    const std::vector<double> X = {0.0, 1.0, 3.0, a, b};
    const BinnedFeatures binned = bin_features({X.data(), 5, 1, Layout::RowMajor}, 8);
    ASSERT_EQ(binned.n_bins(0), 4u);  // 0, 1, nextafter(1), 3
    EXPECT_EQ(binned.threshold_between(0, 0, 1), 0.5);
    // The threshold is halfway between the highest value of the left bin and the lowest of the
    // right one: (0 + 3) / 2 = 1.5. It depends on the two bins named, not on the bins skipped
    // between them.
    EXPECT_EQ(binned.threshold_between(0, 0, 3), 1.5);  // an empty middle in the node
    // No double lies strictly between a and b: the threshold is a itself (value <= a left).
    EXPECT_EQ(binned.threshold_between(0, 1, 2), a);
}

// -- the boundary scan -------------------------------------------------------------------------

/// Weighted impurity of the children for every valid boundary, by brute force.
struct BruteForceBest {
    // child_impurity means something only when found is true; its initial 0.0 is not a score.
    bool found = false;
    double child_impurity = 0.0;
};

BruteForceBest brute_force_best(const std::vector<double>& histogram, std::size_t n_bins,
                                std::size_t k, const LeafLimits& limits, Criterion criterion) {
    BruteForceBest best;
    // A histogram row holds k class weights followed by the unweighted sample count, so the count
    // of bin b is at b * row + k.
    const std::size_t row = k + 1;
    // Boundary a puts bins 0 to a on the left. Writing the bound as a + 1 < n_bins leaves out the
    // last bin, which would have nothing to its right, and does not wrap around when n_bins is
    // zero.
    for (std::size_t a = 0; a + 1 < n_bins; ++a) {
        // Boundaries only after an occupied bin and before a later occupied one.
        std::vector<double> left(k, 0.0), right(k, 0.0);
        double n_left = 0, n_right = 0;
        for (std::size_t b = 0; b < n_bins; ++b) {
            // Both sides are summed afresh for each boundary. This is quadratic in the bins but
            // carries no running totals over, so it does not share the rounding or bookkeeping of
            // an incremental scan.
            for (std::size_t c = 0; c < k; ++c) {
                (b <= a ? left : right)[c] += histogram[b * row + c];
            }
            (b <= a ? n_left : n_right) += histogram[b * row + k];
        }
        // min_samples is compared with the number of samples and min_weight, further down, with
        // their summed weight. The two differ as soon as weights are not 1, so a boundary has to
        // pass both.
        if (histogram[a * row + k] == 0 || n_right == 0 || n_left < limits.min_samples ||
            n_right < limits.min_samples) {
            continue;
        }
        double w_left = 0, w_right = 0;
        for (std::size_t c = 0; c < k; ++c) {
            w_left += left[c];
            w_right += right[c];
        }
        if (w_left < limits.min_weight || w_right < limits.min_weight) {
            continue;
        }
        // Impurities are weighted by the sum of weights and not divided by the node's total. That
        // total is the same for every boundary of a node, so the ranking is unaffected.
        const double score = w_left * reported_impurity(left.data(), k, w_left, criterion) +
                             w_right * reported_impurity(right.data(), k, w_right, criterion);
        if (!best.found || score < best.child_impurity) {
            best = {true, score};
        }
    }
    return best;
}

TEST(BestBoundary, FindsTheLowestChildImpurityOfABruteForceSearch) {
    std::mt19937 engine(11);
    std::uniform_real_distribution<double> weight(0.1, 3.0);
    std::bernoulli_distribution empty(0.3);
    for (Criterion criterion : {Criterion::Gini, Criterion::Entropy}) {
        for (int trial = 0; trial < 200; ++trial) {
            SCOPED_TRACE(testing::Message()
                         << "criterion " << static_cast<int>(criterion) << ", trial " << trial);
            // The moduli mix the shapes as trials advance. Trial 7 has k = 3 classes, 9 bins, 4
            // samples per occupied bin, and limits of 2 samples and weight 1.0 per child.
            const std::size_t k = 2 + trial % 3, n_bins = 2 + trial % 9;
            std::vector<double> histogram(n_bins * (k + 1), 0.0);
            std::vector<double> totals(k, 0.0);
            double total = 0.0;
            for (std::size_t b = 0; b < n_bins; ++b) {
                // About three bins in ten stay entirely zero. Such gaps exercise the skipping of
                // empty bins, and a trial with fewer than two occupied bins must end with nothing
                // found on both sides.
                if (empty(engine)) {
                    continue;
                }
                const int count = 1 + trial % 4;
                for (int s = 0; s < count; ++s) {
                    const std::size_t c = engine() % k;
                    const double w = weight(engine);
                    histogram[b * (k + 1) + c] += w;
                    histogram[b * (k + 1) + k] += 1;
                    totals[c] += w;
                    total += w;
                }
            }
            // min_samples runs over 1 to 3 and min_weight over 0 to 2 in steps of 0.5, so some
            // trials reject boundaries that would otherwise win.
            const LeafLimits limits{static_cast<double>(1 + trial % 3), (trial % 5) * 0.5};
            const BoundaryChoice choice =
                best_boundary(histogram.data(), n_bins, k, totals, total, limits, criterion);
            const BruteForceBest expected =
                brute_force_best(histogram, n_bins, k, limits, criterion);
            ASSERT_EQ(choice.found, expected.found);
            if (!expected.found) {
                continue;
            }
            // Compare scores, not bins: equal partitions score alike at any empty boundary.
            std::vector<double> right(k);
            // The choice carries only the left totals; the right child is what remains of the
            // node, so its weights are derived by subtraction.
            for (std::size_t c = 0; c < k; ++c) {
                right[c] = totals[c] - choice.left_totals[c];
            }
            const double w_right = total - choice.weight_left;
            const double score =
                choice.weight_left *
                    reported_impurity(choice.left_totals.data(), k, choice.weight_left, criterion) +
                w_right * reported_impurity(right.data(), k, w_right, criterion);
            // The two searches add the weights in different orders, so the scores may differ in
            // their last bits. The score grows with the node's weight, and the tolerance is scaled
            // by it.
            EXPECT_NEAR(score, expected.child_impurity, 1e-9 * total);
            // left_bin and right_bin must be the occupied bins on either side of the split, with
            // only empty ones between. A threshold placed between their training values then
            // divides the samples as the histogram did.
            EXPECT_GT(histogram[choice.left_bin * (k + 1) + k], 0.0);
            EXPECT_GT(histogram[choice.right_bin * (k + 1) + k], 0.0);
            for (std::size_t b = choice.left_bin + 1; b < choice.right_bin; ++b) {
                EXPECT_EQ(histogram[b * (k + 1) + k], 0.0);
            }
        }
    }
}

// -- growth ------------------------------------------------------------------------------------

struct Problem {
    std::vector<double> X;  // row-major
    std::vector<std::int32_t> classes;
    std::size_t n = 0, p = 0;
    // The view borrows X's storage, so it holds only while this Problem lives and its X is not
    // resized.
    MatrixView view() const { return {X.data(), n, p, Layout::RowMajor}; }
};

/// Integer features; the class is a noisy rule on the first two.
Problem rule_problem(std::size_t n, std::size_t p, unsigned seed) {
    Problem problem{mixed_matrix(n, p, seed), std::vector<std::int32_t>(n), n, p};
    // A separate engine keeps the label noise from replaying the numbers that produced the matrix.
    std::mt19937 engine(seed + 100);
    std::bernoulli_distribution flip(0.1);
    for (std::size_t i = 0; i < n; ++i) {
        // Reads columns 0 and 1, so p must be at least 2. Column 0 is normal around zero and
        // column 1 an integer from 0 to 9, so column 1 decides the rule for most rows.
        const bool rule = problem.X[i * p] + problem.X[i * p + 1] > 4.5;
        // The inequality of two booleans is an exclusive or: the label is the rule, inverted for
        // about one row in ten. The noise leaves impure nodes behind after the rule has been
        // found, so an unlimited tree goes on splitting.
        problem.classes[i] = static_cast<std::int32_t>(rule != flip(engine));
    }
    return problem;
}

TEST(HistogramTree, SplitsXorIntoFourPureLeaves) {
    // Rows (0,0) (0,1) (1,0) (1,1) (0,0) (1,1); class 1 exactly when x0 != x1.
    const std::vector<double> X = {0, 0, 0, 1, 1, 0, 1, 1, 0, 0, 1, 1};
    const std::vector<std::int32_t> classes = {0, 1, 1, 0, 0, 0};
    const BinnedFeatures binned = bin_features({X.data(), 6, 2, Layout::RowMajor}, 255);
    // The root's split lowers no impurity: its classes are 4 to 2 and either feature gives two
    // children of 2 to 1. The grower must still take it, since only the next level separates the
    // classes.
    const TreeArrays tree = grow_histogram_tree(binned, classes.data(), 2, {}, {}, 0);
    EXPECT_EQ(tree.max_depth, 2);
    // Pre-order: root, its left child and that child's leaves, then the right subtree.
    EXPECT_EQ(tree.feature, (std::vector<std::int64_t>{0, 1, -2, -2, 1, -2, -2}));
    // Leaves carry -2 as feature and threshold and -1 as children. The flat arrays are parallel,
    // so index 4 in each describes the root's right child.
    EXPECT_EQ(tree.threshold, (std::vector<double>{0.5, 0.5, -2, -2, 0.5, -2, -2}));
    EXPECT_EQ(tree.children_left, (std::vector<std::int64_t>{1, 2, -1, -1, 5, -1, -1}));
    EXPECT_EQ(tree.n_node_samples, (std::vector<std::int64_t>{6, 3, 2, 1, 3, 1, 2}));
    // Two class fractions per node, in node order. Node 1 holds rows 0, 1 and 4 with classes 0, 1,
    // 0, hence 2/3 and 1/3.
    EXPECT_EQ(tree.value, (std::vector<double>{4.0 / 6, 2.0 / 6, 2.0 / 3, 1.0 / 3, 1, 0, 0, 1,
                                               2.0 / 3, 1.0 / 3, 0, 1, 1, 0}));
    EXPECT_DOUBLE_EQ(tree.impurity[0], 1.0 - (4.0 / 9 + 1.0 / 9));
}

TEST(HistogramTree, RespectsTheStoppingRules) {
    const Problem problem = rule_problem(4000, 4, 3);
    const BinnedFeatures binned = bin_features(problem.view(), 255);
    struct Case {
        const char* name;
        TreeGrowthOptions options;
    };
    // Each option set departs from the defaults in one kind of limit, so a failure names the rule
    // that broke. Splitting is barred below 300 samples because a smaller node could not give two
    // leaves of 150.
    TreeGrowthOptions depth, leaf, leaves;
    depth.max_depth = 3;
    leaf.min_samples_leaf = 150;
    leaf.min_samples_split = 300;
    leaves.max_leaf_nodes = 9;
    for (const Case& c : {Case{"depth", depth}, Case{"leaf", leaf}, Case{"leaves", leaves}}) {
        SCOPED_TRACE(c.name);
        const TreeArrays tree =
            grow_histogram_tree(binned, problem.classes.data(), 2, {}, c.options, 1);
        std::size_t n_leaves = 0;
        for (std::size_t node = 0; node < tree.node_count(); ++node) {
            // A negative left child marks a leaf. Only leaves need the size check, because an
            // inner node holds the samples of both its children.
            if (tree.children_left[node] < 0) {
                ++n_leaves;
                EXPECT_GE(tree.n_node_samples[node],
                          static_cast<std::int64_t>(c.options.min_samples_leaf));
            } else {
                const std::int64_t left = tree.children_left[node];
                const std::int64_t right = tree.children_right[node];
                EXPECT_EQ(tree.n_node_samples[left] + tree.n_node_samples[right],
                          tree.n_node_samples[node]);
            }
        }
        EXPECT_LE(static_cast<std::size_t>(tree.max_depth), c.options.max_depth);
        if (c.options.max_leaf_nodes > 0) {
            // Equality and not just an upper bound: 4000 noisy rows offer far more than eight
            // splits, so growth must go on until the limit of nine leaves is reached. A limit of 0
            // means none was set.
            EXPECT_EQ(n_leaves, c.options.max_leaf_nodes);
        }
    }
}

TEST(HistogramTree, DrawsMoreFeaturesWhileTheDrawnOnesAreConstant) {
    // Only feature 2 varies. With one feature drawn per node the grower must keep drawing
    // until it reaches it, and then grows the tree it grows on that feature alone.
    Problem problem = rule_problem(2000, 4, 4);
    std::vector<double> only(problem.n);
    for (std::size_t i = 0; i < problem.n; ++i) {
        // The copy must be taken before the inner loop, which overwrites column 1 with the
        // constant 1.0. Feature 2 then receives the informative column and the other three have a
        // single value, so no split.
        only[i] = problem.X[i * 4 + 1];
        for (std::size_t f = 0; f < 4; ++f) {
            problem.X[i * 4 + f] = f == 2 ? only[i] : 1.0;
        }
    }
    const BinnedFeatures wide = bin_features(problem.view(), 255);
    const BinnedFeatures narrow = bin_features({only.data(), problem.n, 1, Layout::RowMajor}, 255);
    TreeGrowthOptions one;
    one.max_features = 1;
    // Several seeds vary the order in which features are drawn, and so how many constant ones come
    // up before feature 2.
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        const TreeArrays drawn =
            grow_histogram_tree(wide, problem.classes.data(), 2, {}, one, seed);
        const TreeArrays alone = grow_histogram_tree(narrow, problem.classes.data(), 2, {}, {}, 0);
        ASSERT_EQ(drawn.node_count(), alone.node_count());
        EXPECT_EQ(drawn.threshold, alone.threshold);
        for (std::size_t node = 0; node < drawn.node_count(); ++node) {
            // Feature 2 of the wide matrix is feature 0 of the narrow one, so inner nodes must say
            // 2 where the reference says 0, while leaves keep -2 in both.
            EXPECT_EQ(drawn.feature[node], alone.feature[node] < 0 ? -2 : 2);
        }
    }
}

TEST(HistogramTree, SameTreeWhateverTheThreadCount) {
    const Problem problem = rule_problem(30000, 6, 5);  // large enough for parallel histograms
    const BinnedFeatures binned = bin_features(problem.view(), 255);
    std::vector<double> weights(problem.n);
    std::mt19937 engine(1);
    std::uniform_real_distribution<double> uniform(0.0, 2.0);
    // Fractional weights make the sums sensitive to the order of addition. With unit weights the
    // sums would be exact integers, and a thread-dependent order would go unnoticed by the exact
    // comparisons below.
    for (double& w : weights) {
        w = uniform(engine);
    }
    SampleWeighting weighting;
    weighting.sample_weight = weights.data();
    const auto grow = [&] {
        return grow_histogram_tree(binned, problem.classes.data(), 2, weighting, {}, 9);
    };
    const TreeArrays one = in_arena(1, grow);
    const TreeArrays two = in_arena(2, grow);
    EXPECT_EQ(one.threshold, two.threshold);
    EXPECT_EQ(one.value, two.value);
    EXPECT_EQ(one.impurity, two.impurity);
}

TEST(HistogramTree, LeavesOutSamplesOfWeightZeroAndRefusesNoWeightAtAll) {
    const Problem problem = rule_problem(500, 3, 6);
    const BinnedFeatures binned = bin_features(problem.view(), 255);
    std::vector<double> weights(problem.n, 1.0);
    // Indices 0, 4, ..., 496 are 125 samples, which leaves 375 of the 500. The remaining weights
    // are 1.0, so the weighted count of the root is the same number.
    for (std::size_t i = 0; i < problem.n; i += 4) {
        weights[i] = 0.0;
    }
    SampleWeighting weighting;
    weighting.sample_weight = weights.data();
    const TreeArrays tree =
        grow_histogram_tree(binned, problem.classes.data(), 2, weighting, {}, 0);
    EXPECT_EQ(tree.n_node_samples[0], 375);
    EXPECT_EQ(tree.weighted_n_node_samples[0], 375.0);
    // The weighting still points at this buffer, so refilling it in place changes what the next
    // call sees.
    std::fill(weights.begin(), weights.end(), 0.0);
    EXPECT_THROW(grow_histogram_tree(binned, problem.classes.data(), 2, weighting, {}, 0),
                 std::invalid_argument);
}

// -- bootstrap and forests ---------------------------------------------------------------------

TEST(BootstrapCounts, DrawTheRequestedNumberFromTheSeed) {
    std::vector<std::uint8_t> counts(1000), again(1000);
    // The draws return a bool that says whether the counts fitted their type. Here 1500 draws over
    // 1000 samples average 1.5 each, far from the 255 a byte can hold.
    ASSERT_TRUE(draw_bootstrap_counts<std::uint8_t>(42, 1500, nullptr, counts));
    ASSERT_TRUE(draw_bootstrap_counts<std::uint8_t>(42, 1500, nullptr, again));
    EXPECT_EQ(counts, again);
    std::size_t total = 0, distinct = 0;
    for (std::uint8_t c : counts) {
        total += c;
        distinct += c > 0;
    }
    EXPECT_EQ(total, 1500u);
    // Expected distinct: n (1 - exp(-1.5)) = 777; the standard deviation is about 13.
    EXPECT_NEAR(static_cast<double>(distinct), 1000 * (1 - std::exp(-1.5)), 60.0);
}

TEST(BootstrapCounts, WeightedDrawsFollowTheWeights) {
    const std::vector<double> weights = {0.0, 1.0, 3.0, 0.0, 6.0};
    std::vector<double> cumulative(weights.size());
    double running = 0.0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        // Gives {0, 1, 4, 4, 10}. A sample's weight is the width of its interval, so samples 0 and
        // 3 have empty intervals and must come out with a count of exactly zero.
        cumulative[i] = running += weights[i];
    }
    std::vector<double> counts(weights.size());
    ASSERT_TRUE(draw_bootstrap_counts<double>(7, 100000, &cumulative, counts));
    EXPECT_EQ(counts[0], 0.0);
    EXPECT_EQ(counts[3], 0.0);
    for (std::size_t i : {1u, 2u, 4u}) {
        // The expected shares are 0.1, 0.3 and 0.6. At 100000 draws their standard deviation is
        // below 0.002, so 0.01 leaves ample room for chance.
        EXPECT_NEAR(counts[i] / 100000.0, weights[i] / 10.0, 0.01) << "sample " << i;
    }
    std::vector<std::uint8_t> narrow(1);
    // All 300 draws fall on the only sample, and 300 does not fit a byte. The call must report
    // this; a wrapped count would read 44.
    EXPECT_FALSE(draw_bootstrap_counts<std::uint8_t>(1, 300, nullptr, narrow));
}

TEST(BootstrapCounts, AnInterruptEndsTheDrawsOfOneBootstrap) {
    // max_samples sets the draws, not the data: one bootstrap must poll while it draws.
    const std::vector<double> cumulative = {1.0, 2.0, 3.0};
    for (const bool weighted : {false, true}) {
        SCOPED_TRACE(weighted ? "weighted" : "unweighted");
        int asked = 0;
        // The callback lets the first poll pass and interrupts on the second, so the draw has to
        // poll at least twice within one bootstrap. The zero interval keeps elapsed time from
        // suppressing a poll.
        const InterruptScope scope([&] { return ++asked > 1; }, std::chrono::milliseconds(0));
        std::vector<double> counts(cumulative.size());
        // About 4.2 million draws go to three samples. Counting in double rules out an early false
        // return for overflow, so the loop can end early only through the exception.
        EXPECT_THROW(draw_bootstrap_counts<double>(3, std::size_t{1} << 22,
                                                   weighted ? &cumulative : nullptr, counts),
                     Interrupted);
        // Exactly two: polling repeats during the draws and stops once the callback has asked for
        // the interrupt.
        EXPECT_EQ(asked, 2);
    }
}

/// Bootstrap of n draws, two features per node.
ForestOptions bootstrap_options(std::size_t n) {
    ForestOptions options;
    options.bootstrap = true;
    options.n_draws = n;
    options.tree.max_features = 2;
    return options;
}

TEST(HistogramForest, SameForestWhateverTheThreadCount) {
    const Problem problem = rule_problem(5000, 5, 7);
    ForestOptions options = bootstrap_options(problem.n);
    options.tree.max_depth = 6;
    const std::vector<std::uint64_t> seeds = {3, 1, 4, 1, 5, 9, 3};
    const auto fit = [&] {
        return fit_histogram_forest(problem.view(), problem.classes.data(), 2, nullptr, options,
                                    seeds);
    };
    const FlatForest one = in_arena(1, fit);
    const FlatForest two = in_arena(2, fit);
    EXPECT_EQ(one.offsets, two.offsets);
    EXPECT_EQ(one.nodes.threshold, two.nodes.threshold);
    EXPECT_EQ(one.nodes.value, two.nodes.value);
    // Trees 1 and 3 share a seed; on one thread tree 6 repeats tree 0's seed on buffers left
    // by five other trees, so nothing of theirs may leak into it.
    const auto tree = [&](std::size_t t) {
        // Tree t owns the nodes from offsets[t] up to, but not including, offsets[t + 1], so the
        // offsets have one entry more than there are trees.
        return std::vector<double>(one.nodes.threshold.begin() + one.offsets[t],
                                   one.nodes.threshold.begin() + one.offsets[t + 1]);
    };
    EXPECT_EQ(tree(1), tree(3));
    EXPECT_EQ(tree(0), tree(6));
    // Without this the two equalities above would also pass if the seeds were ignored and every
    // tree came out the same.
    EXPECT_NE(tree(0), tree(1));
}

TEST(ForestPrediction, BlockedTraversalMatchesOneRowAtATime) {
    const Problem problem = rule_problem(3000, 5, 8);
    const FlatForest forest =
        fit_histogram_forest(problem.view(), problem.classes.data(), 2, nullptr,
                             bootstrap_options(problem.n), {1, 2, 3, 4, 5});
    const ForestView view = view_of(forest, 2);
    // A different seed from training, so the rows are new to the forest. The row count 777 is odd,
    // so any even block size leaves a partial last block.
    const std::vector<double> test = mixed_matrix(777, 5, 99);
    const MatrixView X{test.data(), 777, 5, Layout::RowMajor};
    std::vector<std::int64_t> leaves(777 * 5);
    std::vector<double> proba(777 * 2);
    std::vector<std::int64_t> classes(777);
    apply_forest(X, view, leaves.data());
    EXPECT_TRUE(predict_forest_proba(X, view, proba.data()));
    EXPECT_TRUE(predict_forest_classes(X, view, classes.data()));
    for (std::size_t i = 0; i < 777; ++i) {
        // The first column on ties, as NumPy's argmax.
        EXPECT_EQ(classes[i], proba[i * 2 + 1] > proba[i * 2] ? 1 : 0) << "row " << i;
        double sum[2] = {0, 0};
        for (std::size_t t = 0; t < 5; ++t) {
            const std::int64_t leaf = leaf_of(X, i, view, t);
            ASSERT_EQ(leaves[i * 5 + t], leaf) << "row " << i << ", tree " << t;
            for (std::size_t c = 0; c < 2; ++c) {
                // leaf_of counts nodes from the start of its tree. Adding the tree's offset gives
                // the position in the shared arrays, and each node there has two class values.
                sum[c] += forest.nodes.value[(forest.offsets[t] + leaf) * 2 + c];
            }
        }
        // The forest's probability is the plain mean of its five leaves' fractions. The tolerance
        // only allows for rounding in how the mean is formed.
        EXPECT_NEAR(proba[i * 2], sum[0] / 5, 1e-15);
        EXPECT_NEAR(proba[i * 2 + 1], sum[1] / 5, 1e-15);
    }
}

TEST(ForestPrediction, NonFiniteValuesAreReportedFromAnyBlock) {
    const Problem problem = rule_problem(1000, 3, 4);
    const FlatForest forest = fit_histogram_forest(problem.view(), problem.classes.data(), 2,
                                                   nullptr, bootstrap_options(problem.n), {7});
    const ForestView view = view_of(forest, 1);
    // 600 rows: more than two blocks, so the value sits in the first, a middle or the last one.
    for (const std::size_t row : {std::size_t{0}, std::size_t{300}, std::size_t{599}}) {
        std::vector<double> test = mixed_matrix(600, 3, 5);
        // The label rule uses columns 0 and 1 only. The infinity in column 2 must be reported
        // whether or not the row's path through the tree tests that feature.
        test[row * 3 + 2] = std::numeric_limits<double>::infinity();
        const MatrixView X{test.data(), 600, 3, Layout::RowMajor};
        std::vector<double> proba(600 * 2);
        std::vector<std::int64_t> classes(600);
        EXPECT_FALSE(predict_forest_proba(X, view, proba.data())) << "row " << row;
        EXPECT_FALSE(predict_forest_classes(X, view, classes.data())) << "row " << row;
    }
}

TEST(ForestPrediction, MalformedArraysAreRefused) {
    // A stump: node 0 tests feature 0, leaves 1 and 2.
    std::vector<std::int64_t> offsets = {0, 3}, left = {1, -1, -1}, right = {2, -1, -1},
                              feature = {0, -2, -2};
    std::vector<double> threshold = {0.5, -2, -2}, value(6, 0.5);
    // The view is rebuilt on each call from the arrays as they are then, so a case can spoil one
    // entry and check again.
    const auto view = [&] {
        return ForestView{1,
                          offsets.data(),
                          left.data(),
                          right.data(),
                          feature.data(),
                          threshold.data(),
                          value.data(),
                          2};
    };
    EXPECT_NO_THROW(check_forest(view(), 3, 1));
    EXPECT_THROW(check_forest(view(), 3, 0), std::invalid_argument);  // feature 0 of 0
    EXPECT_THROW(check_forest(view(), 4, 1), std::invalid_argument);  // offsets end early
    // The root becomes its own left child, and a traversal going left would never arrive at a
    // leaf.
    left[0] = 0;                                                      // a loop
    EXPECT_THROW(check_forest(view(), 3, 1), std::invalid_argument);
    // Nodes are numbered 0 to 2, so 3 is the first index past the end. This also overwrites the
    // loop set above, leaving one defect at a time.
    left[0] = 3;  // outside the tree
    EXPECT_THROW(check_forest(view(), 3, 1), std::invalid_argument);
}

TEST(ForestPrediction, OffsetsAndChildrenThatWouldMisleadTheTraversalAreRefused) {
    // Two trees: a stump (nodes 0-2) and a two-level tree (nodes 3-7) whose node 1 splits
    // again; every array is valid as built, and each case spoils one value.
    const std::vector<std::int64_t> offsets = {0, 3, 8};
    // Child indices count from the start of their own tree: the 1 at index 3 means node 3 + 1 = 4
    // of the flat arrays. The 3 and 4 below it are nodes 6 and 7.
    const std::vector<std::int64_t> left = {1, -1, -1, 1, 3, -1, -1, -1};
    const std::vector<std::int64_t> right = {2, -1, -1, 2, 4, -1, -1, -1};
    const std::vector<std::int64_t> feature = {0, -2, -2, 1, 0, -2, -2, -2};
    const std::vector<double> threshold(8, 0.5), value(16, 0.5);
    // message is a fragment the error text must contain, and null marks the case that must be
    // accepted. The cases are filled in by position, so the order of the members matters.
    struct Spoilt {
        const char* what;
        std::vector<std::int64_t> offsets, left, right, feature;
        std::size_t n_features;
        const char* message;
    };
    // Extreme offsets test the order of the checks: 8 - kMin does not fit a signed 64-bit integer,
    // so subtracting neighbouring offsets before checking their range would be undefined
    // behaviour.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::vector<Spoilt> cases = {
        {"valid", offsets, left, right, feature, 2, nullptr},
        {"a tree without nodes", {0, 0, 8}, left, right, feature, 2, "tree 0 runs"},
        {"offsets going back", {0, 9, 8}, left, right, feature, 2, "tree 0 runs"},
        {"a difference that overflows", {0, kMax, 8}, left, right, feature, 2, "tree 0 runs"},
        {"a far negative offset", {0, kMin, 8}, left, right, feature, 2, "tree 0 runs"},
        {"offsets ending past the nodes", {0, 3, 9}, left, right, feature, 2, "node count"},
        // Tree 1's local node 1 takes node 0's right child as its left one: the packed
        // traversal would count that node's depth from one parent only.
        {"a shared child", offsets, {1, -1, -1, 1, 2, -1, -1, -1}, right, feature, 2, "shared"},
        {"the same node twice", offsets, left, {2, -1, -1, 1, 4, -1, -1, -1}, feature, 2, "shared"},
        {"a child in the next tree",
         offsets,
         left,
         {3, -1, -1, 2, 4, -1, -1, -1},
         feature,
         2,
         "node 0"},
        {"a leaf on one side", offsets, left, {2, -1, -1, 2, -1, -1, -1, -1}, feature, 2, "node 1"},
        {"a feature past X's columns",
         offsets,
         left,
         right,
         {0, -2, -2, 2, 0, -2, -2, -2},
         2,
         "feature 2"},
    };
    for (const Spoilt& c : cases) {
        SCOPED_TRACE(c.what);
        const ForestView view{2,
                              c.offsets.data(),
                              c.left.data(),
                              c.right.data(),
                              c.feature.data(),
                              threshold.data(),
                              value.data(),
                              2};
        // The unspoilt arrays must pass, otherwise the refusals that follow could come from the
        // shared base and not from the value each case changes.
        if (c.message == nullptr) {
            EXPECT_NO_THROW(check_forest(view, 8, c.n_features));
            continue;
        }
        // The exception is caught by hand because the text matters too: a case refused by a
        // different check than the intended one should fail.
        try {
            check_forest(view, 8, c.n_features);
            // Reached only if nothing was thrown. It records a failure without throwing, so the
            // remaining cases still run.
            ADD_FAILURE() << "not refused";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace dorquin
