/*
 * Maps rows to random cosine features whose inner products approximate an rbf kernel. Drawing
 * comes first and fills the weights and offsets; applying only reads them, with the same component
 * count. Weight block j and offset j together produce output column j.
 */
#include "svm/fixed/random_features.h"

#include <cblas.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

#include "core/checks.h"
#include "core/feature_matrix.h"
#include "core/fixed/row_loop.h"

namespace dorquin {

void draw_random_features(std::size_t n_input_features, std::size_t n_components, double gamma,
                          std::vector<double>& weights, std::vector<double>& offsets) {
    std::mt19937 engine(kRandomFeatureSeed);
    weights.resize(checked_buffer_size("draw_random_features", "n_features * n_random_features",
                                       {n_input_features, n_components}));
    offsets.resize(n_components);
    // The draw order (all frequencies, then all phases) fixes the map; keep it.
    std::normal_distribution<double> normal(0.0, 1.0);
    // The rbf kernel is the characteristic function of a normal with variance 2 gamma, hence this
    // standard deviation: gamma = 2 gives 2.
    const double scale = std::sqrt(gamma + gamma);
    for (double& w : weights) {
        w = scale * normal(engine);
    }
    // A uniform phase over a full turn averages out the part of a cosine product that depends on
    // the sum of two rows, leaving their difference.
    std::uniform_real_distribution<double> phase(0.0, 2.0 * M_PI);
    for (double& b : offsets) {
        b = phase(engine);
    }
}

void apply_random_features(const std::vector<double>& X, std::size_t n_samples,
                           std::size_t n_features, const std::vector<double>& weights,
                           const std::vector<double>& offsets, std::size_t n_components,
                           std::vector<double>& out) {
    if (weights.size() != n_features * n_components || offsets.size() != n_components) {
        // Recovers the block length for the message, 12 weights over 3 components giving 4,
        // without dividing by zero.
        const std::size_t drawn_for = n_components == 0 ? 0 : weights.size() / n_components;
        throw std::invalid_argument("X has " + std::to_string(n_features) +
                                    " features, but the random feature map was drawn for " +
                                    std::to_string(drawn_for));
    }
    check_matrix_covers("apply_random_features", X.size(), n_samples, n_features);
    out.assign(checked_buffer_size("apply_random_features", "n_samples * n_random_features",
                                   {n_samples, n_components}),
               0.0);
    // A squared cosine averages one half, so the 2 restores unit scale and the division averages
    // over components; 8 components give 0.5.
    const double scale = std::sqrt(2.0 / static_cast<double>(n_components));
    const int m = to_lapack_int(n_features, "n_features");
    for_each_row(X, n_samples, n_features, [&](std::size_t i, const double* row) {
        for (std::size_t j = 0; j < n_components; ++j) {
            const double t = cblas_ddot(m, weights.data() + j * n_features, 1, row, 1);
            // Each row writes only its own entries, so parallel rows never share an element: with
            // 3 samples, row 1 and component 2 land at index 7.
            out[i + j * n_samples] = scale * std::cos(t + offsets[j]);
        }
    });
}

}  // namespace dorquin
