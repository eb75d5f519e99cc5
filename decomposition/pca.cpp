#include "decomposition/pca.h"

#include <cblas.h>
#include <lapacke.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>

#include "core/feature_matrix.h"

namespace {

/// Refuses a matrix whose value count does not match its stated shape, before anything reads it.
void check_matrix_size(const char* operation, const std::vector<double>& X, std::size_t n_samples,
                       std::size_t n_features) {
    if (n_features != 0 && n_samples > X.max_size() / n_features) {
        throw std::invalid_argument(std::string(operation) + ": n_samples * n_features overflows");
    }
    if (X.size() != n_samples * n_features) {
        throw std::invalid_argument(std::string(operation) + ": X has " + std::to_string(X.size()) +
                                    " values, expected n_samples * " +
                                    "n_features = " + std::to_string(n_samples * n_features));
    }
}

/// Mean of each feature block of X (n_samples x n_features, column-major) into `mean`.
void feature_means(const std::vector<double>& X, std::size_t n_samples, std::size_t n_features,
                   std::vector<double>& mean) {
    const double scale = 1.0 / static_cast<double>(n_samples);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_features),
                      [&](const tbb::blocked_range<std::size_t>& features) {
                          for (std::size_t j = features.begin(); j != features.end(); ++j) {
                              const double* block = X.data() + j * n_samples;
                              mean[j] = std::accumulate(block, block + n_samples, 0.0) * scale;
                          }
                      });
}

/// X minus its per-feature mean, same shape and layout; one contiguous block per feature.
std::vector<double> centred_copy(const std::vector<double>& X, std::size_t n_samples,
                                 std::size_t n_features, const std::vector<double>& mean) {
    std::vector<double> centred(X.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_features),
                      [&](const tbb::blocked_range<std::size_t>& features) {
                          for (std::size_t j = features.begin(); j != features.end(); ++j) {
                              const double* source = X.data() + j * n_samples;
                              double* target = centred.data() + j * n_samples;
                              const double mu = mean[j];
                              for (std::size_t i = 0; i < n_samples; ++i) {
                                  target[i] = source[i] - mu;
                              }
                          }
                      });
    return centred;
}

/// Row-major n_samples x k projections of `centred` (n_samples x n_features, column-major)
/// onto the k component-major `components`: one product, W^T Xc^T read as k x n_samples.
std::vector<double> project(const std::vector<double>& centred, std::size_t n_samples,
                            std::size_t n_features, const std::vector<double>& components,
                            std::size_t k) {
    std::vector<double> out(n_samples * k, 0.0);
    // BLAS refuses zero leading dimensions; an empty product leaves the zeros as they are.
    if (out.empty() || n_features == 0) {
        return out;
    }
    const int n = dorquin::to_lapack_int(n_samples, "n_samples");
    const int m = dorquin::to_lapack_int(n_features, "n_features");
    const int kk = dorquin::to_lapack_int(k, "n_components");
    cblas_dgemm(CblasColMajor, CblasTrans, CblasTrans, kk, n, m, 1.0, components.data(), m,
                centred.data(), n, 0.0, out.data(), kk);
    return out;
}

}  // namespace

PCA::PCA(int n_components) : n_components(n_components) {}

void PCA::fit(const std::vector<double>& X, std::size_t n_samples, std::size_t n_features) {
    fit_and_centre(X, n_samples, n_features);
}

std::vector<double> PCA::fit_and_centre(const std::vector<double>& X, std::size_t n_samples,
                                        std::size_t n_features) {
    check_matrix_size("fit", X, n_samples, n_features);
    if (n_samples == 0) {
        // No mean exists, and BLAS would refuse the zero leading dimension of the product.
        throw std::invalid_argument("PCA.fit: X has no samples");
    }
    if (n_components < 0 || static_cast<std::size_t>(n_components) > n_features) {
        throw std::invalid_argument("PCA.fit: n_components = " + std::to_string(n_components) +
                                    " is outside 0..n_features (" + std::to_string(n_features) +
                                    ")");
    }
    const std::size_t k = static_cast<std::size_t>(n_components);
    const int n = dorquin::to_lapack_int(n_samples, "n_samples");
    const int m = dorquin::to_lapack_int(n_features, "n_features");

    fitted = false;
    mean.resize(n_features);
    components.resize(n_features * k);
    initialized = true;

    feature_means(X, n_samples, n_features, mean);
    std::vector<double> centred = centred_copy(X, n_samples, n_features, mean);
    if (n_features == 0) {
        fitted = true;
        return centred;
    }

    // Unbiased sample covariance Xc^T Xc / (n - 1), m x m column-major. Only the upper
    // triangle is formed: it is all the eigensolver reads, and half the work of a full product.
    std::vector<double> eigenvectors(n_features * n_features, 0.0);
    cblas_dsyrk(CblasColMajor, CblasUpper, CblasTrans, m, n,
                1.0 / static_cast<double>(n_samples - 1), centred.data(), n, 0.0,
                eigenvectors.data(), m);

    // dsyevd overwrites the covariance with its eigenvectors, one per column, eigenvalues
    // ascending.
    std::vector<double> eigenvalues(n_features, 0.0);
    if (LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'V', 'U', m, eigenvectors.data(), m, eigenvalues.data()) !=
        0) {
        throw std::runtime_error("Eigen decomposition failed");
    }

    // The last k columns belong to the k largest eigenvalues and are contiguous.
    const std::size_t first = (n_features - k) * n_features;
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, k), [&](const tbb::blocked_range<std::size_t>& range) {
            for (std::size_t c = range.begin(); c != range.end(); ++c) {
                const auto column = eigenvectors.begin() + first + c * n_features;
                std::copy(column, column + n_features, components.begin() + c * n_features);
            }
        });
    fitted = true;
    return centred;
}

void PCA::check_fitted(const char* operation, std::size_t n_features) const {
    if (!fitted) {
        throw std::invalid_argument(std::string("PCA.") + operation +
                                    ": the model is not fitted; call fit first");
    }
    if (n_features != mean.size()) {
        throw std::invalid_argument(
            std::string("PCA.") + operation + ": X has " + std::to_string(n_features) +
            " features, the model was fitted with " + std::to_string(mean.size()));
    }
}

std::vector<double> PCA::project_fitted(const char* operation, const std::vector<double>& X,
                                        std::size_t n_samples, std::size_t n_features) const {
    check_matrix_size(operation, X, n_samples, n_features);
    check_fitted(operation, n_features);
    const std::vector<double> centred = centred_copy(X, n_samples, n_features, mean);
    return project(centred, n_samples, n_features, components,
                   static_cast<std::size_t>(n_components));
}

std::vector<double> PCA::transform(const std::vector<double>& X, std::size_t n_samples,
                                   std::size_t n_features) {
    return project_fitted("transform", X, n_samples, n_features);
}

std::vector<double> PCA::predict(const std::vector<double>& X, std::size_t n_samples,
                                 std::size_t n_features) {
    return project_fitted("predict", X, n_samples, n_features);
}

std::vector<double> PCA::fit_transform(const std::vector<double>& X, std::size_t n_samples,
                                       std::size_t n_features) {
    const std::vector<double> centred = fit_and_centre(X, n_samples, n_features);
    return project(centred, n_samples, n_features, components,
                   static_cast<std::size_t>(n_components));
}
