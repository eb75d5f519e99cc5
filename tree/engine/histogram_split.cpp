/*
 * Finds the best place to cut one feature's histogram in two for a tree node. best_boundary walks
 * the bins once, growing the left side's class weights and getting the right side's by subtraction
 * from the node totals, so no bin is read again per candidate. split_proxy scores each candidate;
 * scores compare only among splits of the same node.
 */
#include "tree/engine/histogram_split.h"

#include <cmath>

namespace dorquin {

namespace {

/// sum_k w_k ln(w_k / W) with 0 ln 0 = 0: minus W times the entropy of the side.
double weighted_log_likelihood(const double* weights, std::size_t n_classes, double total) {
    double sum = 0.0;
    for (std::size_t k = 0; k < n_classes; ++k) {
        // Skipping zeros avoids 0 * log(0), which is NaN; it also drops tiny negative weights left
        // by subtraction.
        if (weights[k] > 0.0) {
            sum += weights[k] * std::log(weights[k] / total);
        }
    }
    return sum;
}

// Equals total minus total times the Gini impurity, so larger is purer: weights {3, 1} give 10 / 4
// = 2.5. The total must be nonzero.
double sum_of_squares_over(const double* weights, std::size_t n_classes, double total) {
    double sum = 0.0;
    for (std::size_t k = 0; k < n_classes; ++k) {
        sum += weights[k] * weights[k];
    }
    return sum / total;
}

}  // namespace

double split_proxy(const double* left, const double* right, std::size_t n_classes,
                   double left_weight, double right_weight, Criterion criterion) {
    if (criterion == Criterion::Gini) {
        return sum_of_squares_over(left, n_classes, left_weight) +
               sum_of_squares_over(right, n_classes, right_weight);
    }
    return weighted_log_likelihood(left, n_classes, left_weight) +
           weighted_log_likelihood(right, n_classes, right_weight);
}

BoundaryChoice best_boundary(const double* histogram, std::size_t n_bins, std::size_t n_classes,
                             const std::vector<double>& node_totals, double node_weight,
                             const LeafLimits& limits, Criterion criterion) {
    const std::size_t row = histogram_row(n_classes);
    BoundaryChoice best;
    double node_count = 0.0;
    for (std::size_t b = 0; b < n_bins; ++b) {
        node_count += histogram[b * row + n_classes];
    }
    std::vector<double> left(n_classes, 0.0);
    std::vector<double> right(n_classes);
    double left_count = 0.0;
    double left_weight = 0.0;
    std::size_t last_occupied = 0;
    for (std::size_t b = 0; b < n_bins; ++b) {
        const double* bin = histogram + b * row;
        // Counts are whole numbers, so this exact test holds even after histogram subtraction, and
        // rounding residue in an empty bin's weights never reaches the left side.
        if (bin[n_classes] == 0.0) {
            continue;
        }
        if (best.occupied_bins++ > 0) {
            // Candidate: bins 0 .. last_occupied left, b and beyond right.
            const double right_count = node_count - left_count;
            const double right_weight = node_weight - left_weight;
            // The tests against 0.0 protect the divisions in split_proxy when min_weight is 0.
            if (left_count >= limits.min_samples && right_count >= limits.min_samples &&
                left_weight >= limits.min_weight && right_weight >= limits.min_weight &&
                left_weight > 0.0 && right_weight > 0.0) {
                for (std::size_t k = 0; k < n_classes; ++k) {
                    right[k] = node_totals[k] - left[k];
                }
                const double proxy = split_proxy(left.data(), right.data(), n_classes, left_weight,
                                                 right_weight, criterion);
                // Entropy proxies are never above zero, so without the found test the initial 0.0
                // would reject them.
                if (!best.found || proxy > best.proxy) {
                    best.found = true;
                    // With bin counts 2, 0, 3, the candidate at b = 2 gives left_bin 0, right_bin
                    // 2 and n_left 2.
                    best.left_bin = last_occupied;
                    best.right_bin = b;
                    best.proxy = proxy;
                    best.n_left = static_cast<std::size_t>(left_count);
                    best.weight_left = left_weight;
                    best.left_totals = left;
                }
            }
        }
        // Added after scoring, so that a candidate at b excludes bin b from its left side.
        for (std::size_t k = 0; k < n_classes; ++k) {
            left[k] += bin[k];
            left_weight += bin[k];
        }
        left_count += bin[n_classes];
        last_occupied = b;
    }
    return best;
}

}  // namespace dorquin
