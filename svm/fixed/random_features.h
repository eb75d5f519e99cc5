#pragma once

#include <cstddef>
#include <vector>

namespace dorquin {

/// Seed of every random feature map: two fits on the same data draw the same map.
constexpr unsigned kRandomFeatureSeed = 42;

/// Draws a random Fourier feature map for an rbf kernel of width `gamma` from a fresh
/// std::mt19937 seeded with kRandomFeatureSeed: first all n_input_features * n_components
/// normal frequencies (scaled by sqrt(2 gamma)), then the n_components uniform phases in
/// [0, 2 pi). `weights` holds n_components consecutive blocks of n_input_features values.
void draw_random_features(std::size_t n_input_features, std::size_t n_components, double gamma,
                          std::vector<double>& weights, std::vector<double>& offsets);

/// out (n_samples x n_components, column-major) = sqrt(2 / n_components) *
/// cos(X * w_j + offset_j) for the rows of X (n_samples x n_features, column-major), in
/// parallel over rows. Throws std::invalid_argument when the map was drawn for another
/// column count, so that no block is read past its end.
void apply_random_features(const std::vector<double>& X, std::size_t n_samples,
                           std::size_t n_features, const std::vector<double>& weights,
                           const std::vector<double>& offsets, std::size_t n_components,
                           std::vector<double>& out);

}  // namespace dorquin
