#include "decomposition/fixed/pca.h"

#include <cblas.h>
#include <lapacke.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>

#include "core/checks.h"
#include "core/feature_matrix.h"

namespace dorquin {

namespace {

// Centred data is produced a few thousand samples at a time into one reused buffer of about
// this size: it stays in cache for the product that consumes it, and no second full-size copy
// of X is ever allocated.
constexpr std::size_t kCentredBlockBytes = std::size_t{4} << 20;
// Fewer rows than this per block would make the BLAS calls too thin to run at full speed.
constexpr std::size_t kMinBlockSamples = 512;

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

/// Calls visit(first_sample, block_samples, block) for consecutive runs of samples of
/// X - mean (X: n_samples x n_features, column-major, n_features >= 1). `block` is
/// block_samples x n_features, column-major with leading dimension block_samples, and is only
/// valid during the call. Blocks are visited in sample order, on the calling thread.
/// block_samples never exceeds max(kMinBlockSamples, kCentredBlockBytes / 8), so it fits the
/// int of BLAS whatever n_samples is.
template <class Visit>
void for_each_centred_block(const std::vector<double>& X, std::size_t n_samples,
                            std::size_t n_features, const std::vector<double>& mean,
                            Visit&& visit) {
    const std::size_t rows = std::min(
        n_samples, std::max(kMinBlockSamples, kCentredBlockBytes / (sizeof(double) * n_features)));
    std::vector<double> block(rows * n_features);
    for (std::size_t first = 0; first < n_samples; first += rows) {
        const std::size_t count = std::min(rows, n_samples - first);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_features),
                          [&](const tbb::blocked_range<std::size_t>& features) {
                              for (std::size_t j = features.begin(); j != features.end(); ++j) {
                                  const double* source = X.data() + j * n_samples + first;
                                  double* target = block.data() + j * count;
                                  const double mu = mean[j];
                                  for (std::size_t i = 0; i < count; ++i) {
                                      target[i] = source[i] - mu;
                                  }
                              }
                          });
        visit(first, count, block.data());
    }
}

}  // namespace

PCA::PCA(int n_components) : n_components_(n_components) {}

void PCA::fit(const std::vector<double>& X, std::size_t n_samples, std::size_t n_features) {
    check_matrix_size("fit", X.size(), n_samples, n_features);
    if (n_samples == 0) {
        // No mean exists, and BLAS would refuse the zero leading dimension of the product.
        throw std::invalid_argument("PCA.fit: X has no samples");
    }
    if (n_components_ < 0 || static_cast<std::size_t>(n_components_) > n_features) {
        throw std::invalid_argument("PCA.fit: n_components = " + std::to_string(n_components_) +
                                    " is outside 0..n_features (" + std::to_string(n_features) +
                                    ")");
    }
    const std::size_t k = static_cast<std::size_t>(n_components_);
    const int m = to_lapack_int(n_features, "n_features");

    // The covariance matrix is the largest buffer: refused before the model changes.
    const std::size_t covariance_size =
        checked_buffer_size("PCA.fit", "n_features * n_features", {n_features, n_features});

    fitted_ = false;
    mean_.resize(n_features);
    components_.resize(n_features * k);
    initialized_ = true;

    feature_means(X, n_samples, n_features, mean_);
    if (n_features == 0) {
        fitted_ = true;
        return;
    }

    // Unbiased sample covariance Xc^T Xc / (n - 1), m x m column-major, summed block by block.
    // Only the upper triangle is formed: it is all the eigensolver reads, and half the work.
    std::vector<double> eigenvectors(covariance_size, 0.0);
    const double scale = 1.0 / static_cast<double>(n_samples - 1);
    for_each_centred_block(X, n_samples, n_features, mean_,
                           [&](std::size_t first, std::size_t count, const double* block) {
                               const int rows = static_cast<int>(count);
                               cblas_dsyrk(CblasColMajor, CblasUpper, CblasTrans, m, rows, scale,
                                           block, rows, first == 0 ? 0.0 : 1.0, eigenvectors.data(),
                                           m);
                           });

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
                std::copy(column, column + n_features, components_.begin() + c * n_features);
            }
        });
    fitted_ = true;
}

void PCA::check_predict_input(const char* operation, std::size_t n_features) const {
    check_fitted(fitted_, (std::string("PCA.") + operation).c_str(),
                 "the model is not fitted; call fit first");
    // PCA words this without "but"; callers match the exact text, so it keeps its own.
    if (n_features != mean_.size()) {
        throw std::invalid_argument(
            std::string("PCA.") + operation + ": X has " + std::to_string(n_features) +
            " features, the model was fitted with " + std::to_string(mean_.size()));
    }
}

std::vector<double> PCA::project(const char* operation, const std::vector<double>& X,
                                 std::size_t n_samples, std::size_t n_features) const {
    check_matrix_size(operation, X.size(), n_samples, n_features);
    check_predict_input(operation, n_features);
    const std::size_t k = static_cast<std::size_t>(n_components_);
    std::vector<double> out(
        checked_buffer_size(operation, "n_samples * n_components", {n_samples, k}), 0.0);
    // BLAS refuses zero leading dimensions; an empty product leaves the zeros as they are.
    if (out.empty() || n_features == 0) {
        return out;
    }
    const int m = to_lapack_int(n_features, "n_features");
    const int kk = to_lapack_int(k, "n_components");
    // Rows first..first+count of the row-major result are the k x count column-major product
    // W^T Xc^T, written in place with leading dimension k.
    for_each_centred_block(X, n_samples, n_features, mean_,
                           [&](std::size_t first, std::size_t count, const double* block) {
                               const int rows = static_cast<int>(count);
                               cblas_dgemm(CblasColMajor, CblasTrans, CblasTrans, kk, rows, m, 1.0,
                                           components_.data(), m, block, rows, 0.0,
                                           out.data() + first * k, kk);
                           });
    return out;
}

std::vector<double> PCA::transform(const std::vector<double>& X, std::size_t n_samples,
                                   std::size_t n_features) {
    return project("transform", X, n_samples, n_features);
}

std::vector<double> PCA::predict(const std::vector<double>& X, std::size_t n_samples,
                                 std::size_t n_features) {
    return project("predict", X, n_samples, n_features);
}

}  // namespace dorquin
