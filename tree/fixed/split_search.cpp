#include "tree/fixed/split_search.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <tbb/partitioner.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "core/checks.h"
#include "core/fixed/class_labels.h"
#include "tree/impurity.h"

namespace dorquin {

namespace {

/// Every sample left: the outcome when no boundary can be scored.
FeatureSplit all_left(double threshold, std::size_t n_node) {
    FeatureSplit split;
    split.threshold = threshold;
    split.impurity = 0.0;
    split.n_left = n_node;
    split.n_right = 0;
    split.all_left = true;
    return split;
}

/// Bin of a value: (value - min) * (1 / width) truncated, clamped into the last bin. The
/// maximum itself lands on max_bins and is clamped; NaN (a NaN value, or inf * 0 from an
/// infinite range) also goes to the last bin, which is right of every boundary.
int bin_of(double value, double min, double reciprocal_width, int max_bins) {
    const double position = (value - min) * reciprocal_width;
    if (!(position < static_cast<double>(max_bins))) {
        return max_bins - 1;
    }
    return position > 0.0 ? static_cast<int>(position) : 0;
}

/// Smallest and largest value; NaN fails both comparisons and stays out of the range (an
/// all-NaN feature keeps the starting DBL_MAX and -DBL_MAX).
struct ValueRange {
    double min = DBL_MAX;
    double max = -DBL_MAX;
};

ValueRange value_range(const std::vector<double>& values) {
    ValueRange range;
    for (double value : values) {
        if (value < range.min) {
            range.min = value;
        }
        if (value > range.max) {
            range.max = value;
        }
    }
    return range;
}

/// Class counts per bin, bin-major: bin b, class k at b * n_classes + k. A sample whose class
/// is outside [0, n_classes) is counted in no bin.
std::vector<int> class_histogram(const std::vector<double>& values, const std::vector<int>& classes,
                                 std::size_t n_classes, double min, double reciprocal_width,
                                 int max_bins) {
    std::vector<int> histogram(static_cast<std::size_t>(max_bins) * n_classes, 0);
    for (std::size_t j = 0; j < values.size(); ++j) {
        const int k = classes[j];
        if (k < 0 || static_cast<std::size_t>(k) >= n_classes) {
            continue;
        }
        const int b = bin_of(values[j], min, reciprocal_width, max_bins);
        ++histogram[static_cast<std::size_t>(b) * n_classes + static_cast<std::size_t>(k)];
    }
    return histogram;
}

/// What goes left of each boundary: counts[b * n_classes + k] holds class k's count in bins
/// 0..b and sizes[b] their total over all classes. The last bin holds the node's counts.
struct CumulativeCounts {
    std::vector<int> counts;
    std::vector<std::size_t> sizes;
};

CumulativeCounts cumulative_counts(const std::vector<int>& histogram, std::size_t n_classes,
                                   int max_bins) {
    const std::size_t n_bins = static_cast<std::size_t>(max_bins);
    CumulativeCounts left{histogram, std::vector<std::size_t>(n_bins, 0)};
    for (std::size_t b = 0; b < n_bins; ++b) {
        std::size_t total = 0;
        for (std::size_t k = 0; k < n_classes; ++k) {
            if (b > 0) {
                left.counts[b * n_classes + k] += left.counts[(b - 1) * n_classes + k];
            }
            total += static_cast<std::size_t>(left.counts[b * n_classes + k]);
        }
        left.sizes[b] = total;
    }
    return left;
}

/// The boundary after bin b (b < max_bins - 1) with the lowest weighted child impurity
/// (n_left * I_left + n_right * I_right) / n_node, skipping boundaries with an empty side.
/// A TBB reduction: within a sub-range the lowest bin wins a tie, between sub-ranges the
/// higher one.
CandidateImpurity best_boundary(const CumulativeCounts& left, std::size_t n_classes,
                                std::size_t n_node, int max_bins, Criterion criterion) {
    const int* parent = left.counts.data() + static_cast<std::size_t>(max_bins - 1) * n_classes;
    return tbb::parallel_reduce(
        tbb::blocked_range<int>(0, max_bins - 1, 1), CandidateImpurity{},
        [&](const tbb::blocked_range<int>& bins, CandidateImpurity partial) {
            std::vector<int> right_counts(n_classes);
            for (int b = bins.begin(); b != bins.end(); ++b) {
                const std::size_t n_left = left.sizes[b];
                if (n_left == 0 || n_left == n_node) {
                    continue;
                }
                const std::size_t n_right = n_node - n_left;
                const int* left_counts =
                    left.counts.data() + static_cast<std::size_t>(b) * n_classes;
                for (std::size_t k = 0; k < n_classes; ++k) {
                    right_counts[k] = parent[k] - left_counts[k];
                }
                const double left_impurity =
                    compute_impurity(left_counts, n_classes, n_left, criterion);
                const double right_impurity =
                    compute_impurity(right_counts.data(), n_classes, n_right, criterion);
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
}

/// Sets split.n_left and split.n_right from the threshold. It is a bin centre, so the actual
/// sizes can differ from the scored ones.
void count_sides(const std::vector<double>& values, FeatureSplit& split) {
    split.n_left = 0;
    for (double value : values) {
        if (value <= split.threshold) {
            ++split.n_left;
        }
    }
    split.n_right = values.size() - split.n_left;
}

}  // namespace

FeatureSplit score_feature(const std::vector<double>& values, const std::vector<int>& classes,
                           std::size_t n_classes, int max_bins, Criterion criterion) {
    const std::size_t n_node = values.size();
    if (n_node == 0) {
        return all_left(-std::numeric_limits<double>::infinity(), 0);
    }
    const ValueRange range = value_range(values);
    if (range.min == range.max) {
        return all_left(range.min, n_node);
    }
    if (max_bins < 2) {
        return all_left(range.min + (range.max - range.min) * 0.5, n_node);
    }
    const double width = (range.max - range.min) / max_bins;
    const std::vector<int> histogram =
        class_histogram(values, classes, n_classes, range.min, 1.0 / width, max_bins);
    const CumulativeCounts left = cumulative_counts(histogram, n_classes, max_bins);
    const CandidateImpurity best = best_boundary(left, n_classes, n_node, max_bins, criterion);
    if (best.bin < 0) {
        return all_left(range.min + (range.max - range.min) * 0.5, n_node);
    }
    FeatureSplit split;
    split.threshold = range.min + width * (best.bin + 0.5);
    split.impurity = best.impurity;
    count_sides(values, split);
    return split;
}

void partition_by_split(const double* column, const std::vector<int>& indices,
                        const FeatureSplit& split, std::vector<int>& left,
                        std::vector<int>& right) {
    left.clear();
    right.clear();
    if (split.all_left) {
        left = indices;
        return;
    }
    left.reserve(split.n_left);
    right.reserve(split.n_right);
    for (int i : indices) {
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
    const double* column = X.data() + static_cast<std::size_t>(feature) * n_samples;
    std::vector<double> values(indices.size());
    std::vector<int> classes(indices.size());
    for (std::size_t j = 0; j < indices.size(); ++j) {
        const int i = indices[j];
        if (i < 0 || static_cast<std::size_t>(i) >= n_samples) {
            throw std::invalid_argument("find_best_threshold: sample index " + std::to_string(i) +
                                        " is outside [0, " + std::to_string(n_samples) + ")");
        }
        values[j] = column[i];
        classes[j] = class_of_label(y[i], static_cast<std::size_t>(i));
    }
    const FeatureSplit split =
        score_feature(values, classes, static_cast<std::size_t>(n_classes), max_bins, criterion);
    threshold = split.threshold;
    impurity = split.impurity;
    partition_by_split(column, indices, split, left, right);
}

}  // namespace dorquin
