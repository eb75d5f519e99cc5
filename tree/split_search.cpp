/*
 * Finds a threshold on one feature for one tree node by counting classes in equal-width bins.
 * find_best_threshold checks the input, gathers the node's values and classes into dense arrays,
 * lets score_feature choose the threshold and has partition_by_split divide the sample indices.
 * The partition repeats the value <= threshold test with which score_feature counted the sides, so
 * n_left and n_right match the lengths of the lists. When no boundary can be scored, the all_left
 * flag sends the whole node left.
 */
#include "tree/split_search.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <tbb/partitioner.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "core/checks.h"
#include "tree/impurity.h"
#include "tree/tree_inputs.h"

namespace dorquin {

namespace {

/// Every sample left: the outcome when no boundary can be scored.
FeatureSplit all_left(double threshold, std::size_t n_node) {
    FeatureSplit split;
    split.threshold = threshold;
    split.impurity = 0.0;
    split.n_left = n_node;
    split.n_right = 0;
    // partition_by_split obeys this flag before it looks at the threshold, so NaN samples stay
    // left too, in line with n_left = n_node.
    split.all_left = true;
    return split;
}

/// Bin of a value: (value - min) * (1 / width) truncated, clamped into the last bin. The
/// maximum itself lands on max_bins and is clamped; NaN (a NaN value, or inf * 0 from an
/// infinite range) also goes to the last bin, which is right of every boundary.
int bin_of(double value, double min, double reciprocal_width, int max_bins) {
    // For a range of 0 to 10 in 5 bins the reciprocal width is 0.5: 3.9 gives 1.95 and bin 1,
    // while 10 gives 5 and is clamped to bin 4.
    const double position = (value - min) * reciprocal_width;
    // The negated comparison catches NaN as well, which must not reach the cast to int below,
    // where it would be undefined behaviour.
    if (!(position < static_cast<double>(max_bins))) {
        return max_bins - 1;
    }
    return position > 0.0 ? static_cast<int>(position) : 0;
}

}  // namespace

FeatureSplit score_feature(const std::vector<double>& values, const std::vector<int>& classes,
                           std::size_t n_classes, int max_bins, Criterion criterion) {
    const std::size_t n_node = values.size();
    if (n_node == 0) {
        return all_left(-std::numeric_limits<double>::infinity(), 0);
    }
    double min = DBL_MAX;
    double max = -DBL_MAX;
    for (double value : values) {
        // NaN fails both comparisons and stays out of the range.
        if (value < min) {
            min = value;
        }
        if (value > max) {
            max = value;
        }
    }
    // An all-NaN feature is not caught here, as min is DBL_MAX and max is -DBL_MAX. With two or
    // more bins its samples all land in the last one, every boundary has an empty left side, and
    // the search ends at the best.bin < 0 return.
    if (min == max) {
        return all_left(min, n_node);
    }
    // A single bin has no inner boundary, and the test also keeps zero out of the division below.
    if (max_bins < 2) {
        return all_left(min + (max - min) * 0.5, n_node);
    }

    const double width = (max - min) / max_bins;
    const double reciprocal_width = 1.0 / width;
    const std::size_t n_bins = static_cast<std::size_t>(max_bins);

    // Bin-major: bin b, class k at b * n_classes + k.
    std::vector<int> histogram(n_bins * n_classes, 0);
    for (std::size_t j = 0; j < n_node; ++j) {
        const int k = classes[j];
        if (k < 0 || static_cast<std::size_t>(k) >= n_classes) {
            continue;
        }
        const int b = bin_of(values[j], min, reciprocal_width, max_bins);
        ++histogram[static_cast<std::size_t>(b) * n_classes + static_cast<std::size_t>(k)];
    }

    // cumulative[b] holds the counts of bins 0..b; left_sizes[b] their total.
    std::vector<int> cumulative(histogram);
    std::vector<std::size_t> left_sizes(n_bins, 0);
    for (std::size_t b = 0; b < n_bins; ++b) {
        std::size_t total = 0;
        for (std::size_t k = 0; k < n_classes; ++k) {
            if (b > 0) {
                // Works in place because bins are visited in ascending order, so row b - 1 is
                // already a running sum: counts 2, 0, 3 of one class become 2, 2, 5.
                cumulative[b * n_classes + k] += cumulative[(b - 1) * n_classes + k];
            }
            total += static_cast<std::size_t>(cumulative[b * n_classes + k]);
        }
        left_sizes[b] = total;
    }
    // The last row sums all bins, so the right side of any boundary is this row minus the left
    // one, without a second pass over the samples.
    const int* parent = cumulative.data() + (n_bins - 1) * n_classes;

    // The range ends before the last bin, since a boundary after it would leave nothing on the
    // right.
    const CandidateImpurity best = tbb::parallel_reduce(
        tbb::blocked_range<int>(0, max_bins - 1, 1), CandidateImpurity{},
        [&](const tbb::blocked_range<int>& bins, CandidateImpurity partial) {
            std::vector<int> right_counts(n_classes);
            for (int b = bins.begin(); b != bins.end(); ++b) {
                const std::size_t n_left = left_sizes[b];
                if (n_left == 0 || n_left == n_node) {
                    continue;
                }
                // Samples whose class was not counted are still part of n_node, so they weigh on
                // the right side here and its class fractions can sum to less than 1.
                const std::size_t n_right = n_node - n_left;
                const int* left_counts =
                    cumulative.data() + static_cast<std::size_t>(b) * n_classes;
                for (std::size_t k = 0; k < n_classes; ++k) {
                    right_counts[k] = parent[k] - left_counts[k];
                }
                const double left_impurity =
                    compute_impurity(left_counts, n_classes, n_left, criterion);
                const double right_impurity =
                    compute_impurity(right_counts.data(), n_classes, n_right, criterion);
                // With Gini, 3 samples left as {2, 1} and 1 right as {0, 1}: the impurities are
                // 0.444 and 0, so the score is 3 * 0.444 / 4 = 0.333.
                const double weighted = (static_cast<double>(n_left) * left_impurity +
                                         static_cast<double>(n_right) * right_impurity) /
                                        static_cast<double>(n_node);
                if (weighted < partial.impurity) {
                    partial = CandidateImpurity{weighted, b};
                }
            }
            return partial;
        },
        // The left operand covers the lower bins: it wins only when strictly better.
        [](const CandidateImpurity& lower, const CandidateImpurity& higher) {
            return lower.impurity < higher.impurity ? lower : higher;
        },
        tbb::auto_partitioner());

    if (best.bin < 0) {
        return all_left(min + (max - min) * 0.5, n_node);
    }
    FeatureSplit split;
    // With min = 0, width = 2 and best bin 1 the threshold is 3, so a value of 3.5 was scored on
    // the left but goes right.
    split.threshold = min + width * (best.bin + 0.5);
    split.impurity = best.impurity;
    // The threshold is the bin centre, so the actual sizes can differ from the scored ones.
    for (double value : values) {
        if (value <= split.threshold) {
            ++split.n_left;
        }
    }
    // Taken as the remainder so that NaN values, which fail the comparison above, count on the
    // right, where the partition puts them.
    split.n_right = n_node - split.n_left;
    return split;
}

void partition_by_split(const double* column, const std::vector<int>& indices,
                        const FeatureSplit& split, std::vector<int>& left,
                        std::vector<int>& right) {
    // The outputs must not be the same vector as indices, which would be emptied here before it is
    // read.
    left.clear();
    right.clear();
    if (split.all_left) {
        left = indices;
        return;
    }
    left.reserve(split.n_left);
    right.reserve(split.n_right);
    for (int i : indices) {
        // column is indexed by sample number in the whole matrix, unlike the values of
        // score_feature, which follow the position in the node.
        if (column[i] <= split.threshold) {
            left.push_back(i);
        } else {
            right.push_back(i);
        }
    }
}

void find_best_threshold(const std::vector<double>& X, std::size_t n_samples,
                         std::size_t n_features, const std::vector<double>& y,
                         const std::vector<int>& indices, int feature, int n_classes,
                         Criterion criterion, int max_bins, double& threshold, double& impurity,
                         std::vector<int>& left, std::vector<int>& right) {
    check_matrix_covers("find_best_threshold", X.size(), n_samples, n_features);
    check_target_size("find_best_threshold", y.size(), n_samples);
    if (feature < 0 || static_cast<std::size_t>(feature) >= n_features) {
        throw std::invalid_argument("find_best_threshold: feature " + std::to_string(feature) +
                                    " is outside [0, " + std::to_string(n_features) + ")");
    }
    if (n_classes < 1) {
        throw std::invalid_argument("find_best_threshold: n_classes must be at least 1, got " +
                                    std::to_string(n_classes));
    }
    // X is column-major: with 100 samples, feature 2 starts at element 200.
    const double* column = X.data() + static_cast<std::size_t>(feature) * n_samples;
    std::vector<double> values(indices.size());
    std::vector<int> classes(indices.size());
    for (std::size_t j = 0; j < indices.size(); ++j) {
        const int i = indices[j];
        // Must come before the reads of column[i] and y[i]; testing for a negative first keeps the
        // unsigned cast meaningful.
        if (i < 0 || static_cast<std::size_t>(i) >= n_samples) {
            throw std::invalid_argument("find_best_threshold: sample index " + std::to_string(i) +
                                        " is outside [0, " + std::to_string(n_samples) + ")");
        }
        values[j] = column[i];
        classes[j] = class_of_label(y[i], static_cast<std::size_t>(i));
    }
    const FeatureSplit split =
        score_feature(values, classes, static_cast<std::size_t>(n_classes), max_bins, criterion);
    // Outputs are first written here, so an exception from the checks above leaves the caller's
    // variables untouched.
    threshold = split.threshold;
    impurity = split.impurity;
    partition_by_split(column, indices, split, left, right);
}

}  // namespace dorquin
