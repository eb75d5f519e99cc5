#pragma once

#include <cstddef>
#include <vector>

#include "cluster/engine/centre_distances.h"

namespace dorquin {

/// Initial centres chosen by greedy k-means++ and the samples they were copied from.
struct Seeding {
    std::vector<double> centres;       ///< n_clusters x n_features, row-major
    std::vector<std::size_t> indices;  ///< sample of each centre
};

/// Greedy k-means++ as scikit-learn's kmeans_plusplus runs it, driven by uniform draws in [0, 1)
/// taken in the order scikit-learn takes them: uniforms[0] picks the first centre (weight
/// proportional to sample_weight), then each further centre consumes n_local_trials draws, each
/// picking a candidate with probability proportional to weight x squared distance to the
/// nearest centre so far; of the candidates the one giving the smallest weighted potential
/// wins (the first on ties). `uniforms` holds 1 + (n_clusters - 1) * n_local_trials values.
///
/// Squared distances come from block products (clipped at 0), the potentials from sums in a
/// fixed order, so a given draw gives the same centres whatever the thread count. Extra memory:
/// n_samples x (n_local_trials + 1) doubles. Polls for interrupts once per block.
Seeding greedy_kmeans_plus_plus(const KMeansData& data, std::size_t n_clusters,
                                std::size_t n_local_trials, const std::vector<double>& uniforms);

}  // namespace dorquin
