#include "cluster/fixed/kmeans.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "cluster/fixed/kd_tree.h"
#include "cluster/fixed/kmeans_seeding.h"
#include "cluster/fixed/squared_distance.h"
#include "core/checks.h"
#include "core/feature_matrix.h"
#include "core/interrupt.h"
#include "core/random.h"

namespace dorquin {

namespace {

// Distance table of one chunk (k x chunk doubles) kept within about 64 KiB.
constexpr std::size_t kDistanceTableValues = 8192;
constexpr std::size_t kMinChunk = 16;
constexpr std::size_t kMaxChunk = 1024;

// With fewer features per task the additions of consecutive samples of one cluster wait on
// one another; measured: passes of 4 features cost 4x the time of one pass over 20.
constexpr std::size_t kMinFeaturesPerUpdateTask = 8;

std::size_t chunk_size(std::size_t k) {
    return std::clamp(kDistanceTableValues / std::max<std::size_t>(k, 1), kMinChunk, kMaxChunk);
}

/// Runs body(first, count) over consecutive chunks of samples, chunks in parallel. Each call
/// must write only the results of its own samples, which keeps them independent of scheduling.
template <class Body>
void for_each_chunk(std::size_t n_samples, std::size_t chunk, const Body& body) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_samples, chunk),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t first = range.begin(); first < range.end();
                               first += chunk) {
                              check_interrupt();
                              body(first, std::min(chunk, range.end() - first));
                          }
                      });
}

/// Scan over all k centres: strict < keeps the lowest index among ties, and a sample whose
/// distances are all NaN or infinite (never below the largest finite double) keeps -1.
void assign_by_scan(const std::vector<double>& X, std::size_t n_samples, std::size_t n_features,
                    const std::vector<double>& centroids, std::size_t k, int* labels) {
    const std::size_t chunk = chunk_size(k);
    for_each_chunk(n_samples, chunk, [&](std::size_t first, std::size_t count) {
        std::vector<double> distance(k * count);
        std::vector<double> best_distance(count, std::numeric_limits<double>::max());
        squared_distances_to_points(X.data(), n_samples, n_features, first, count, centroids.data(),
                                    k, k, distance.data());
        int* out = labels + first;
        std::fill(out, out + count, -1);
        for (std::size_t j = 0; j < k; ++j) {
            const double* row = distance.data() + j * count;
            for (std::size_t r = 0; r < count; ++r) {
                if (row[r] < best_distance[r]) {
                    best_distance[r] = row[r];
                    out[r] = static_cast<int>(j);
                }
            }
        }
    });
}

/// KD-tree over the current centres, built once and queried for every sample.
void assign_by_tree(const std::vector<double>& X, std::size_t n_samples, std::size_t n_features,
                    const std::vector<double>& centroids, std::size_t k, int* labels) {
    const std::vector<double> centre_rows = column_to_row_major(centroids, k, n_features);
    const KDTree tree(centre_rows, k, n_features);
    for_each_chunk(n_samples, kMaxChunk, [&](std::size_t first, std::size_t count) {
        // Gather the chunk's samples row by row so that each query is contiguous.
        const std::vector<double> rows = gather_rows(X, n_samples, n_features, first, count);
        for (std::size_t r = 0; r < count; ++r) {
            double distance = 0.0;
            labels[first + r] = tree.nearest(rows.data() + r * n_features, distance);
        }
    });
}

}  // namespace

KMeans::KMeans(int n_clusters, int max_iter, double tol, KMeansAlgorithm algorithm, bool use_kdtree)
    : n_clusters_(n_clusters),
      max_iter_(max_iter),
      tol_(tol),
      algorithm_(algorithm),
      use_kdtree_(use_kdtree) {}

void KMeans::fit(const std::vector<double>& X, std::size_t n_samples, std::size_t n_features) {
    if (n_clusters_ < 1) {
        throw std::invalid_argument("fit: n_clusters = " + std::to_string(n_clusters_) +
                                    ", KMeans needs at least 1 cluster");
    }
    if (n_samples == 0) {
        throw std::invalid_argument("fit: X has 0 samples, KMeans needs at least 1");
    }
    check_matrix_covers("fit", X.size(), n_samples, n_features);
    // Trained on local centres and committed at the end, so a fit that fails or is
    // interrupted leaves the previous model as it was.
    std::vector<double> centroids = seeded_centroids(X, n_samples, n_features);
    std::vector<int> labels(checked_buffer_size("fit", "n_samples", {n_samples}, sizeof(int)), -1);
    std::vector<int> new_labels(n_samples, -1);
    for (int t = 0; t < max_iter_;) {
        check_interrupt();
        assign(X, n_samples, n_features, centroids, new_labels);
        // Unchanged labels mean the centres are already their means.
        if (t > 0 && new_labels == labels) {
            break;
        }
        labels.swap(new_labels);
        const double movement = update_centroids(X, n_samples, n_features, labels, centroids);
        if (movement < tol_) {
            break;
        }
        ++t;
    }
    centroids_ = std::move(centroids);
    fitted_features_ = n_features;
    initialized_ = true;
}

std::vector<double> KMeans::seeded_centroids(const std::vector<double>& X, std::size_t n_samples,
                                             std::size_t n_features) const {
    const std::size_t k = static_cast<std::size_t>(n_clusters_);
    std::vector<double> centroids(
        checked_buffer_size("fit", "n_clusters * n_features", {k, n_features}), 0.0);
    std::mt19937 generator = device_seeded_engine();
    seed_kmeans_plus_plus(X, n_samples, n_features, k, generator, centroids);
    return centroids;
}

void KMeans::initialize_centroids(const std::vector<double>& X, std::size_t n_samples,
                                  std::size_t n_features) {
    centroids_ = seeded_centroids(X, n_samples, n_features);
    fitted_features_ = n_features;
    initialized_ = true;
}

void KMeans::assign(const std::vector<double>& X, std::size_t n_samples, std::size_t n_features,
                    const std::vector<double>& centroids, std::vector<int>& labels) const {
    const std::size_t k = static_cast<std::size_t>(n_clusters_);
    if (use_kdtree_) {
        assign_by_tree(X, n_samples, n_features, centroids, k, labels.data());
    } else {
        assign_by_scan(X, n_samples, n_features, centroids, k, labels.data());
    }
}

double KMeans::update_centroids(const std::vector<double>& X, std::size_t n_samples,
                                std::size_t n_features, const std::vector<int>& labels,
                                std::vector<double>& centroids) const {
    const std::size_t k = static_cast<std::size_t>(n_clusters_);
    std::vector<double> sums(k * n_features, 0.0);
    std::vector<std::size_t> counts(k, 0);
    for (std::size_t i = 0; i < n_samples; ++i) {
        // A sample without a cluster (-1: NaN or infinite distances) moves no centre.
        if (labels[i] >= 0) {
            ++counts[static_cast<std::size_t>(labels[i])];
        }
    }
    // Tasks own disjoint blocks of features and add samples in index order, so every sum sees
    // the same additions in the same order as one sequential pass, whatever the thread count.
    // Samples outer, features inner: the features' running sums form independent chains.
    const std::size_t n_threads =
        static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    const std::size_t features_per_task =
        std::max(kMinFeaturesPerUpdateTask, (n_features + n_threads - 1) / n_threads);
    auto add_feature_block = [&](const tbb::blocked_range<std::size_t>& features) {
        for (std::size_t i = 0; i < n_samples; ++i) {
            if (labels[i] < 0) {
                continue;
            }
            double* cluster_sums = sums.data() + static_cast<std::size_t>(labels[i]);
            for (std::size_t f = features.begin(); f < features.end(); ++f) {
                cluster_sums[f * k] += X[i + f * n_samples];
            }
        }
    };
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_features, features_per_task),
                      add_feature_block, tbb::simple_partitioner());
    for (std::size_t c = 0; c < k; ++c) {
        if (counts[c] >= 1) {
            const double reciprocal = 1.0 / static_cast<double>(counts[c]);
            for (std::size_t f = 0; f < n_features; ++f) {
                sums[c + f * k] *= reciprocal;
            }
        } else {
            // Empty cluster: restart it from a random sample, with fresh entropy each time.
            std::mt19937 generator = device_seeded_engine();
            std::uniform_int_distribution<std::size_t> uniform(0, n_samples - 1);
            const std::size_t sample = uniform(generator);
            for (std::size_t f = 0; f < n_features; ++f) {
                sums[c + f * k] = X[sample + f * n_samples];
            }
        }
    }
    double movement = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
        double squared = 0.0;
        for (std::size_t f = 0; f < n_features; ++f) {
            const double d = centroids[c + f * k] - sums[c + f * k];
            squared += d * d;
        }
        movement += std::sqrt(squared);
    }
    centroids.swap(sums);
    return movement;
}

void KMeans::check_predict_input(const char* operation, const std::vector<double>& X,
                                 std::size_t n_samples, std::size_t n_features) const {
    check_fitted(initialized_, operation, "this KMeans is not fitted yet; call fit first");
    check_feature_count(operation, n_features, fitted_features_, "KMeans");
    check_matrix_covers(operation, X.size(), n_samples, n_features);
}

std::vector<double> KMeans::predict(const std::vector<double>& X, std::size_t n_samples,
                                    std::size_t n_features) {
    check_predict_input("predict", X, n_samples, n_features);
    // The int labels and their double copy are both alive at the end.
    checked_buffer_size("predict", "n_samples", {n_samples}, sizeof(double) + sizeof(int));
    std::vector<int> labels(n_samples, -1);
    assign(X, n_samples, n_features, centroids_, labels);
    return std::vector<double>(labels.begin(), labels.end());
}

std::vector<double> KMeans::transform(const std::vector<double>& X, std::size_t n_samples,
                                      std::size_t n_features) {
    check_predict_input("transform", X, n_samples, n_features);
    const std::size_t k = static_cast<std::size_t>(n_clusters_);
    std::vector<double> result(
        checked_buffer_size("transform", "n_samples * n_clusters", {n_samples, k}));
    for_each_chunk(n_samples, chunk_size(k), [&](std::size_t first, std::size_t count) {
        std::vector<double> distance(k * count);
        squared_distances_to_points(X.data(), n_samples, n_features, first, count,
                                    centroids_.data(), k, k, distance.data());
        for (std::size_t r = 0; r < count; ++r) {
            double* row = result.data() + (first + r) * k;
            for (std::size_t j = 0; j < k; ++j) {
                row[j] = std::sqrt(distance[j * count + r]);
            }
        }
    });
    return result;
}

std::vector<double> KMeans::fit_transform(const std::vector<double>& X, std::size_t n_samples,
                                          std::size_t n_features) {
    fit(X, n_samples, n_features);
    return transform(X, n_samples, n_features);
}

}  // namespace dorquin
