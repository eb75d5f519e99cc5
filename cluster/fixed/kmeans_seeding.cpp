/*
 * Seeds centres one at a time around a shared array D, which holds each sample's squared distance
 * to its nearest centre so far. Every round sums the weights in D, scales one random number by
 * that total, walks D to the chosen sample, copies it into the centroids and then lowers D against
 * it. The order matters: a draw relies on D already covering all earlier centres. Updating D in
 * place means a round measures distances to the newest centre only.
 */
#include "cluster/fixed/kmeans_seeding.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <functional>

#include "cluster/fixed/squared_distance.h"
#include "core/checks.h"
#include "core/interrupt.h"

namespace dorquin {

namespace {

// Samples per task of the distance loops; also the fixed split of the weight reduction.
constexpr std::size_t kSampleGrain = 2048;

/// D[i] <- squared distance of sample i to sample w, or min(D[i], that) when `keep_smaller`.
void refresh_distances(const std::vector<double>& X, std::size_t n_samples, std::size_t n_features,
                       std::size_t w, bool keep_smaller, std::vector<double>& D) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_samples, kSampleGrain),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          const std::size_t count = range.size();
                          std::vector<double> distance(count);
                          squared_distances_to_points(X.data(), n_samples, n_features,
                                                      range.begin(), count, X.data() + w, 1,
                                                      n_samples, distance.data());
                          double* d = D.data() + range.begin();
                          for (std::size_t r = 0; r < count; ++r) {
                              // Tasks write disjoint parts of D, so no locking is needed. A NaN
                              // already in D stays, since the comparison with it is false.
                              if (!keep_smaller || distance[r] < d[r]) {
                                  d[r] = distance[r];
                              }
                          }
                      });
}

void copy_sample_to_centre(const std::vector<double>& X, std::size_t n_samples,
                           std::size_t n_features, std::size_t sample, std::size_t k,
                           std::size_t centre, std::vector<double>& centroids) {
    // The strides differ: with k = 3 and 100 samples, feature 2 of centre 1 goes to element 7 from
    // X[sample + 200].
    for (std::size_t f = 0; f < n_features; ++f) {
        centroids[centre + f * k] = X[sample + f * n_samples];
    }
}

double total_weight(const std::vector<double>& D) {
    // Ranges are halved until they hold at most kSampleGrain samples, so 5000 samples give four
    // sums of 1250 on any number of threads.
    return tbb::parallel_deterministic_reduce(
        tbb::blocked_range<std::size_t>(0, D.size(), kSampleGrain), 0.0,
        [&](const tbb::blocked_range<std::size_t>& range, double sum) {
            for (std::size_t i = range.begin(); i < range.end(); ++i) {
                sum += seeding_weight(D[i]);
            }
            return sum;
        },
        std::plus<double>());
}

}  // namespace

// For D = {0, 4, 1, 5} and r = 4.5 the running sums are 0, 4, 5, so index 2 is returned.
std::size_t select_by_cumulative_weight(const std::vector<double>& D, double r) {
    double running = 0.0;
    std::size_t last_positive = 0;
    for (std::size_t i = 0; i < D.size(); ++i) {
        const double weight = seeding_weight(D[i]);
        running += weight;
        if (r <= running) {
            return i;
        }
        if (weight > 0.0) {
            last_positive = i;
        }
    }
    return last_positive;
}

void seed_kmeans_plus_plus(const std::vector<double>& X, std::size_t n_samples,
                           std::size_t n_features, std::size_t k, std::mt19937& generator,
                           std::vector<double>& centroids) {
    std::uniform_int_distribution<std::size_t> uniform(0, n_samples - 1);
    const std::size_t first = uniform(generator);
    copy_sample_to_centre(X, n_samples, n_features, first, k, 0, centroids);

    std::vector<double> D(checked_buffer_size("fit", "n_samples", {n_samples}));
    // D starts as zeros, which no squared distance can undercut, so this first pass must
    // overwrite.
    refresh_distances(X, n_samples, n_features, first, false, D);
    for (std::size_t c = 1; c < k; ++c) {
        check_interrupt();
        const double total = total_weight(D);
        const double u = std::generate_canonical<double, 53>(generator);
        const std::size_t w = select_by_cumulative_weight(D, total * u);
        copy_sample_to_centre(X, n_samples, n_features, w, k, c, centroids);
        // This brings the drawn sample's own distance to 0, so it isn't drawn again while another
        // has positive weight.
        refresh_distances(X, n_samples, n_features, w, true, D);
    }
}

}  // namespace dorquin
