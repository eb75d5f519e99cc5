#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace dorquin {

/// k-means++ seeding. X: n_samples x n_features, column-major, n_samples >= 1.
/// centroids: k x n_features, feature-major (coordinate f of centre j at j + f * k), resized by
/// the caller; every centre is overwritten with a copy of one sample.
///
/// Centre 0 is a uniformly drawn sample; each further centre is drawn with probability
/// proportional to the squared distance D of a sample to its nearest centre so far. A sample
/// whose D is NaN (a NaN feature) has weight 0 and is never drawn after the first centre.
/// The weight total is reduced in a fixed order, so a given engine state gives the same centres
/// whatever the thread count.
void seed_kmeans_plus_plus(const std::vector<double>& X, std::size_t n_samples,
                           std::size_t n_features, std::size_t k, std::mt19937& generator,
                           std::vector<double>& centroids);

/// Weight of a sample in the k-means++ draw: its squared distance, 0 for NaN.
inline double seeding_weight(double squared_distance) {
    return squared_distance > 0.0 ? squared_distance : 0.0;
}

/// The selection walk: the first index whose running sum of seeding weights is not smaller
/// than r (index 0 when r is 0). When rounding leaves the running sum short of r, the last
/// index with a positive weight (0 when there is none), so a sample of weight 0 is drawn only
/// as index 0 with r = 0 or when no sample has a positive weight.
std::size_t select_by_cumulative_weight(const std::vector<double>& D, double r);

}  // namespace dorquin
