/*
 * Turns dot products between rows into kernel values for training and prediction, and derives the
 * data variance used to scale gamma. The Gram build checks the size, allocates, takes all dot
 * products in one BLAS call, maps each through kernel_from_dot and copies the finished triangle
 * across the diagonal; these steps depend on that order. kernels_from_dots does the same mapping
 * on a block of products the caller already has, while test_kernel starts from the two rows
 * themselves. Nothing is kept between calls: the kernel settings arrive in KernelParams and the
 * results go to the caller's buffers or return values.
 */
#include "svm/kernels.h"

#include <cblas.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "core/checks.h"
#include "core/feature_matrix.h"
#include "core/interrupt.h"
#include "core/vector_exp.h"
#include "core/vector_ops.h"

namespace dorquin {

namespace {

std::string gram_size_text(std::size_t n_samples) {
    return "the Gram matrix of " + std::to_string(n_samples) + " x " + std::to_string(n_samples) +
           " doubles";
}

/// Refuses a Gram matrix that cannot exist here before anything is allocated, with advice on
/// top of the shared size check's reason.
void check_gram_fits(std::size_t n_samples) {
    try {
        // Called for its exception only. Whatever it throws is rethrown as GramAllocationError, so
        // callers see one type whether the size overflows or exceeds memory.
        checked_buffer_size("fit", "n_samples * n_samples", {n_samples, n_samples});
    } catch (const std::exception& reason) {  // an overflow or more than the machine's memory
        throw GramAllocationError(gram_size_text(n_samples) + " cannot be held (" + reason.what() +
                                  "); train on fewer rows or use approx_kernel");
    }
}

/// The argument of poly's power and of sigmoid's tanh.
double scaled_dot(const KernelParams& params, double dot) {
    // Rbf never gets here; its callers use gamma directly on a squared distance.
    if (params.kind == KernelKind::Sigmoid || params.scale_poly_by_gamma) {
        return params.gamma * dot + params.coef0;
    }
    return dot + params.coef0;
}

}  // namespace

KernelKind parse_kernel(const std::string& name) {
    if (name == "linear") {
        return KernelKind::Linear;
    }
    if (name == "poly") {
        return KernelKind::Poly;
    }
    if (name == "rbf") {
        return KernelKind::Rbf;
    }
    return KernelKind::Unsupported;
}

KernelKind parse_package_kernel(const std::string& name) {
    // Sigmoid has to be caught first, because parse_kernel would report it as Unsupported.
    return name == "sigmoid" ? KernelKind::Sigmoid : parse_kernel(name);
}

double pooled_variance_gamma(const std::vector<double>& X, std::size_t n_samples,
                             std::size_t n_features) {
    // All entries are pooled, so the layout of X does not matter beyond rounding. For two columns
    // holding 0, 0, 4, 4 the sum is 8 and the sum of squares 32, so the mean is 2, the variance 8
    // - 4 = 4 and the result 1 / (2 * 4) = 0.125.
    const std::size_t count = n_samples * n_features;
    double variance = 1.0;
    if (count != 0) {
        double sum = 0.0;
        double sum_sq = 0.0;
        for (std::size_t k = 0; k < count; ++k) {
            sum += X[k];
            sum_sq += X[k] * X[k];
        }
        const double inv = 1.0 / static_cast<double>(count);
        const double mean = sum * inv;
        variance = sum_sq * inv - mean * mean;
        // Constant data gives zero, and rounding in the subtraction above can even give a small
        // negative number; either would make gamma infinite or negative. A NaN variance fails this
        // comparison and passes through to the result.
        if (variance <= 0.0) {
            variance = 1.0;
        }
    }
    return 1.0 / (static_cast<double>(n_features) * variance);
}

double entry_variance(MatrixView X) {
    const std::size_t n = X.n_rows, p = X.n_cols, count = n * p;
    if (count == 0) {
        return 0.0;
    }
    // Blocks of rows, each summed feature by feature: the same order of additions for C- and
    // F-ordered X, and the same blocks whatever the threads.
    constexpr std::size_t kBlockRows = 256;
    // Rounds up so that a short last block is kept: 600 rows give 855 / 256 = 3 blocks, the last
    // covering rows 512 to 599.
    const std::size_t n_blocks = (n + kBlockRows - 1) / kBlockRows;
    std::vector<double> partial(n_blocks);
    // Each block writes only its own slot of partial, so the tasks need no lock. The slots are
    // then added serially in block order, which keeps the rounding independent of scheduling. Both
    // passes reuse partial, since every slot is overwritten.
    auto blockwise_sum = [&](auto&& term) {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_blocks),
                          [&](const tbb::blocked_range<std::size_t>& blocks) {
                              for (std::size_t b = blocks.begin(); b != blocks.end(); ++b) {
                                  const std::size_t end = std::min(n, (b + 1) * kBlockRows);
                                  double sum = 0.0;
                                  for (std::size_t f = 0; f < p; ++f) {
                                      for (std::size_t i = b * kBlockRows; i < end; ++i) {
                                          sum += term(X(i, f));
                                      }
                                  }
                                  partial[b] = sum;
                              }
                          });
        return std::accumulate(partial.begin(), partial.end(), 0.0);
    };
    const double mean = blockwise_sum([](double v) { return v; }) / static_cast<double>(count);
    // Summing squared deviations needs the mean first, hence the second pass. Unlike a difference
    // of two large sums, it cannot come out negative.
    return blockwise_sum([mean](double v) { return (v - mean) * (v - mean); }) /
           static_cast<double>(count);
}

std::vector<double> squared_row_norms(const std::vector<double>& X, std::size_t n_samples,
                                      std::size_t n_features) {
    std::vector<double> norms(n_samples, 0.0);
    // Columns are contiguous, so the outer loop runs over features and each row's norm grows by
    // one term per column.
    for (std::size_t f = 0; f < n_features; ++f) {
        const double* column = X.data() + f * n_samples;
        for (std::size_t i = 0; i < n_samples; ++i) {
            norms[i] += column[i] * column[i];
        }
    }
    return norms;
}

double kernel_from_dot(const KernelParams& params, double dot, double sq_norm_i, double sq_norm_j) {
    switch (params.kind) {
        case KernelKind::Linear:
            return dot;
        case KernelKind::Poly:
            return std::pow(scaled_dot(params, dot), static_cast<double>(params.degree));
        case KernelKind::Rbf:
            // Uses |a - b|^2 = |a|^2 + |b|^2 - 2 a.b with the sign already turned. For rows (1, 2)
            // and (3, 2) the dot is 7 and the norms are 5 and 13, so the bracket is 14 - 18 = -4,
            // minus the squared distance.
            return std::exp(params.gamma * (2.0 * dot - (sq_norm_i + sq_norm_j)));
        case KernelKind::Sigmoid:
            return std::tanh(scaled_dot(params, dot));
        case KernelKind::Unsupported:
            break;
    }
    throw std::invalid_argument("Unsupported kernel type");
}

void kernels_from_dots(const KernelParams& params, double sq_norm_i, const double* sq_norms_k,
                       double* values, std::size_t count) {
    // One loop per kind, so each is a tight loop over the block.
    switch (params.kind) {
        case KernelKind::Linear:
            // The values on entry are already the linear kernel.
            return;
        case KernelKind::Poly:
            for (std::size_t k = 0; k < count; ++k) {
                values[k] =
                    std::pow(scaled_dot(params, values[k]), static_cast<double>(params.degree));
            }
            return;
        case KernelKind::Rbf:
            // A squared distance is never negative; rounding can make the expansion so for
            // equal rows, which a huge gamma would raise to an infinite kernel.
            for (std::size_t k = 0; k < count; ++k) {
                values[k] =
                    params.gamma * std::min(0.0, 2.0 * values[k] - (sq_norm_i + sq_norms_k[k]));
            }
            // Input and output are the same array: the loop above has replaced each dot product by
            // its exponent.
            exp_values(values, count, values);
            return;
        case KernelKind::Sigmoid:
            for (std::size_t k = 0; k < count; ++k) {
                values[k] = std::tanh(scaled_dot(params, values[k]));
            }
            return;
        case KernelKind::Unsupported:
            break;
    }
    throw std::invalid_argument("Unsupported kernel type");
}

double test_kernel(const KernelParams& params, const double* x, const double* x_train,
                   std::size_t n_features) {
    switch (params.kind) {
        case KernelKind::Rbf: {
            // Working from the differences needs no stored norms, but the result can differ in the
            // last bits from the training value for the same pair.
            return std::exp(-(params.gamma * squared_distance(x, x_train, n_features)));
        }
        case KernelKind::Poly:
        case KernelKind::Linear:
        case KernelKind::Sigmoid: {
            const double product = dot(x_train, x, n_features);
            if (params.kind == KernelKind::Linear) {
                return product;
            }
            return params.kind == KernelKind::Sigmoid
                       ? std::tanh(scaled_dot(params, product))
                       : std::pow(scaled_dot(params, product), static_cast<double>(params.degree));
        }
        case KernelKind::Unsupported:
            break;
    }
    return 0.0;
}

void build_gram_matrix(const std::vector<double>& X, std::size_t n_samples, std::size_t n_features,
                       const KernelParams& params, const std::vector<double>& sq_norms,
                       std::vector<double>& gram) {
    // Has to come before the assign below, whose n_samples * n_samples could otherwise wrap round
    // to a small size.
    check_gram_fits(n_samples);
    try {
        // The zeros matter when there are no features: the BLAS call is then skipped and every dot
        // product must read as 0.
        gram.assign(n_samples * n_samples, 0.0);
    } catch (const std::bad_alloc&) {
        throw GramAllocationError(gram_size_text(n_samples) + " (" +
                                  std::to_string(n_samples * n_samples * sizeof(double)) +
                                  " bytes) cannot be allocated; train on fewer rows or use "
                                  "approx_kernel");
    }
    if (n_samples == 0) {
        return;
    }
    // Checked before the BLAS work and the parallel loop, so an unknown kernel costs no
    // computation. With zero rows the function has already returned without an error.
    if (params.kind == KernelKind::Unsupported) {
        throw std::invalid_argument("Unsupported kernel type");
    }
    const int n = to_lapack_int(n_samples, "n_samples");
    const int d = to_lapack_int(n_features, "n_features");
    // All dot products at once (lower triangle); the kernel is then applied column by column.
    if (d > 0) {
        // Computes X times its transpose; the leading dimension is n because X stores its rows
        // along each column. Entries above the diagonal are not written and stay zero until the
        // mirroring step.
        cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, n, d, 1.0, X.data(), n, 0.0,
                    gram.data(), n);
    }
    // Each task changes only its own columns, from the diagonal down, replacing a dot product by
    // its kernel value. Every entry must be mapped exactly once, as the dot product is lost
    // afterwards.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_samples),
                      [&](const tbb::blocked_range<std::size_t>& columns) {
                          for (std::size_t j = columns.begin(); j != columns.end(); ++j) {
                              check_interrupt();
                              double* column = gram.data() + j * n_samples;
                              // An empty sq_norms stands for zeros, which suits the kinds that
                              // never read the norms.
                              const double sq_j = sq_norms.empty() ? 0.0 : sq_norms[j];
                              for (std::size_t i = j; i < n_samples; ++i) {
                                  const double sq_i = sq_norms.empty() ? 0.0 : sq_norms[i];
                                  column[i] = kernel_from_dot(params, column[i], sq_i, sq_j);
                              }
                          }
                      });
    // Mirror the lower triangle in square tiles: copying a whole column at once would read
    // the matching row with a stride of n, one cache miss per entry once the matrix is larger
    // than the cache. Column blocks write disjoint upper entries.
    constexpr std::size_t kTile = 64;
    const std::size_t n_tiles = (n_samples + kTile - 1) / kTile;
    // The previous parallel_for returns only when all columns are done, so this reads finished
    // kernel values. It reads below the diagonal and writes above it, so tasks never touch an
    // entry another is writing.
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n_tiles),
        [&](const tbb::blocked_range<std::size_t>& column_tiles) {
            for (std::size_t jt = column_tiles.begin(); jt != column_tiles.end(); ++jt) {
                const std::size_t j_end = std::min((jt + 1) * kTile, n_samples);
                // Only tiles on or above the diagonal are targets, so later column tiles carry
                // more work.
                for (std::size_t it = 0; it <= jt; ++it) {
                    const std::size_t i_end = std::min((it + 1) * kTile, n_samples);
                    for (std::size_t j = jt * kTile; j < j_end; ++j) {
                        // In a diagonal tile the bound j stops short of the diagonal: column 5
                        // copies rows 0 to 4. In the other tiles i_end is never above j, so the
                        // whole tile is filled.
                        for (std::size_t i = it * kTile; i < std::min(i_end, j); ++i) {
                            gram[i + j * n_samples] = gram[j + i * n_samples];
                        }
                    }
                }
            }
        });
}

}  // namespace dorquin
