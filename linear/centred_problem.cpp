#include "linear/centred_problem.h"

#include <cblas.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/feature_matrix.h"
#include "core/interrupt.h"

namespace dorquin {

namespace {

// Copies smaller than this many values run on the calling thread.
constexpr std::size_t kParallelCopyValues = 1 << 15;

/// Weighted column means of `M` (n x m, either layout) read in place: M^T w / weight_sum.
std::vector<double> weighted_means(MatrixView M, const std::vector<double>& weights,
                                   double weight_sum) {
    std::vector<double> means(M.n_cols, 0.0);
    cblas_dgemv(M.cblas_layout(), CblasTrans, to_lapack_int(M.n_rows, "n_samples"),
                to_lapack_int(M.n_cols, "n_columns"), 1.0 / weight_sum, M.data,
                to_lapack_int(M.leading_dimension(), "leading dimension"), weights.data(), 1, 0.0,
                means.data(), 1);
    return means;
}

/// Runs body(begin, end) over [0, n), split in parallel when `values` is large enough.
template <class Body>
void for_rows(std::size_t n, std::size_t values, const Body& body) {
    if (values < kParallelCopyValues) {
        body(std::size_t{0}, n);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

/// target(r, c) = (M(first + r, c) - shift[c]) * scale(first + r) for c < M.n_cols, with the
/// target column-major and leading dimension ld.
void copy_centred_rows(MatrixView M, const std::vector<double>& shift,
                       const std::vector<double>& sqrt_weight, std::size_t first, std::size_t count,
                       double* target, std::size_t ld) {
    for_rows(count, count * M.n_cols, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = 0; c < M.n_cols; ++c) {
            double* column = target + c * ld;
            for (std::size_t r = begin; r < end; ++r) {
                const std::size_t i = first + r;
                const double scale = sqrt_weight.empty() ? 1.0 : sqrt_weight[i];
                column[r] = (M(i, c) - shift[c]) * scale;
            }
        }
    });
}

}  // namespace

Centring centre(const LeastSquaresProblem& problem) {
    const std::size_t n = problem.n_samples();
    if (n == 0 || problem.n_features() == 0 || problem.n_targets() == 0) {
        throw std::invalid_argument(
            "least squares needs at least one sample, feature and target; got " +
            std::to_string(n) + " x " + std::to_string(problem.n_features()) + " and " +
            std::to_string(problem.n_targets()) + " targets");
    }
    if (problem.Y.n_rows != n) {
        throw std::invalid_argument("y has " + std::to_string(problem.Y.n_rows) +
                                    " rows, but X has " + std::to_string(n) + " samples");
    }
    Centring centring;
    std::vector<double> weights(n, 1.0);
    if (problem.sample_weight != nullptr) {
        centring.sqrt_weight.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double w = problem.sample_weight[i];
            if (!(w >= 0.0) || !std::isfinite(w)) {
                throw std::invalid_argument("sample_weight[" + std::to_string(i) + "] = " +
                                            std::to_string(w) + " is not a finite value >= 0");
            }
            weights[i] = w;
            centring.sqrt_weight[i] = std::sqrt(w);
        }
    }
    for (double w : weights) {
        centring.weight_sum += w;
    }
    if (!problem.fit_intercept) {
        centring.x_mean.assign(problem.n_features(), 0.0);
        centring.y_mean.assign(problem.n_targets(), 0.0);
        return centring;
    }
    if (!(centring.weight_sum > 0.0)) {
        throw std::invalid_argument(
            "the sample weights sum to zero, so the intercept is undefined");
    }
    centring.x_mean = weighted_means(problem.X, weights, centring.weight_sum);
    centring.y_mean = weighted_means(problem.Y, weights, centring.weight_sum);
    return centring;
}

void fill_sample_block(const LeastSquaresProblem& problem, const Centring& centring,
                       std::size_t first, std::size_t count, double* block, std::size_t ld) {
    copy_centred_rows(problem.X, centring.x_mean, centring.sqrt_weight, first, count, block, ld);
    fill_target_block(problem, centring, first, count, block + problem.n_features() * ld, ld);
}

void fill_target_block(const LeastSquaresProblem& problem, const Centring& centring,
                       std::size_t first, std::size_t count, double* block, std::size_t ld) {
    copy_centred_rows(problem.Y, centring.y_mean, centring.sqrt_weight, first, count, block, ld);
}

void fill_feature_block(const LeastSquaresProblem& problem, const Centring& centring,
                        std::size_t first, std::size_t count, double* block, std::size_t ld) {
    const MatrixView& X = problem.X;
    for_rows(X.n_rows, X.n_rows * count, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const double scale = centring.sqrt_weight.empty() ? 1.0 : centring.sqrt_weight[i];
            double* column = block + i * ld;
            for (std::size_t f = 0; f < count; ++f) {
                column[f] = (X(i, first + f) - centring.x_mean[first + f]) * scale;
            }
        }
    });
}

std::size_t sample_block_rows(std::size_t n_columns) {
    constexpr std::size_t kBlockValues = std::size_t{1} << 18;
    return std::max<std::size_t>(64, kBlockValues / std::max<std::size_t>(n_columns, 1));
}

std::vector<double> augmented_gram(const LeastSquaresProblem& problem, const Centring& centring) {
    const std::size_t n = problem.n_samples();
    const std::size_t m = problem.n_features() + problem.n_targets();
    const int mi = to_lapack_int(m, "n_features + n_targets");
    const std::size_t rows = std::min(n, sample_block_rows(m));
    std::vector<double> block(rows * m);
    std::vector<double> gram(m * m, 0.0);
    for (std::size_t first = 0; first < n; first += rows) {
        check_interrupt();
        const std::size_t count = std::min(rows, n - first);
        fill_sample_block(problem, centring, first, count, block.data(), rows);
        cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, mi, static_cast<int>(count), 1.0,
                    block.data(), static_cast<int>(rows), 1.0, gram.data(), mi);
    }
    return gram;
}

}  // namespace dorquin
