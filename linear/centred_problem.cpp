#include "linear/centred_problem.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/blas_threads.h"
#include "core/checks.h"
#include "core/feature_matrix.h"
#include "core/interrupt.h"
#include "core/row_blocks.h"

namespace dorquin {

namespace {

/// Shape and weight checks, and the square roots and sum of the weights; means left empty.
Centring check_and_weigh(const LeastSquaresProblem& problem) {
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
    // The converted values are dropped: the calls are there as a range check, because the BLAS
    // calls on this data cast the same sizes to int without looking.
    to_lapack_int(n, "n_samples");
    to_lapack_int(problem.n_features() + problem.n_targets(), "n_features + n_targets");
    Centring centring;
    if (problem.sample_weight == nullptr) {
        // Unit weights sum to n, so dividing a column sum by weight_sum gives the plain mean.
        centring.weight_sum = static_cast<double>(n);
    } else {
        centring.sqrt_weight.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double w = problem.sample_weight[i];
            // The negated comparison also catches NaN, for which w >= 0.0 is false; infinity
            // passes it and needs the isfinite test.
            if (!(w >= 0.0) || !std::isfinite(w)) {
                throw std::invalid_argument("sample_weight[" + std::to_string(i) + "] = " +
                                            std::to_string(w) + " is not a finite value >= 0");
            }
            centring.sqrt_weight[i] = std::sqrt(w);
            centring.weight_sum += w;
        }
    }
    // All-zero weights are refused only with an intercept, because only then are the column sums
    // divided by weight_sum.
    if (problem.fit_intercept && !(centring.weight_sum > 0.0)) {
        throw std::invalid_argument(
            "the sample weights sum to zero, so the intercept is undefined");
    }
    return centring;
}

/// Weighted column sums of rows [first, first + count) of `M` read in place, added to `sums`:
/// M_block^T w with w the weights of those rows (ones when `weights` is null).
void add_weighted_column_sums(MatrixView M, std::size_t first, std::size_t count,
                              const double* weights, const std::vector<double>& ones,
                              double* sums) {
    // Stepping by the row stride reaches row `first` in either layout. The final 1.0 passed to
    // dgemv is beta, which adds to what `sums` already holds, so the caller must zero it before
    // the first call.
    const double* start = M.data + first * M.row_stride();
    cblas_dgemv(M.cblas_layout(), CblasTrans, static_cast<int>(count), static_cast<int>(M.n_cols),
                1.0, start, static_cast<int>(M.leading_dimension()),
                weights != nullptr ? weights + first : ones.data(), 1, 1.0, sums, 1);
}

/// target(r, c) = (M(first + r, c) - shift[c]) * sqrt_weight[first + r] for c < M.n_cols
/// (weights all ones when empty), with the target column-major and leading dimension ld.
/// Block copies run on the calling thread: they are a small share of the time, and worker
/// threads still spinning after a parallel copy would compete with the BLAS threads of the
/// call that follows.
void copy_centred_rows(MatrixView M, const double* shift, const std::vector<double>& sqrt_weight,
                       std::size_t first, std::size_t count, double* target, std::size_t ld) {
    for (std::size_t c = 0; c < M.n_cols; ++c) {
        double* column = target + c * ld;
        for (std::size_t r = 0; r < count; ++r) {
            const std::size_t i = first + r;
            const double scale = sqrt_weight.empty() ? 1.0 : sqrt_weight[i];
            // Scaling by the root makes later products carry the full weight: value 5, mean 3 and
            // weight 4 give (5 - 3) * 2 = 4, whose square 16 equals 4 * (5 - 3)^2.
            column[r] = (M(i, c) - shift[c]) * scale;
        }
    }
}

}  // namespace

Centring centre(const LeastSquaresProblem& problem) {
    Centring centring = check_and_weigh(problem);
    const std::size_t n = problem.n_samples();
    // Without an intercept the means stay at these zeros, which lets the fill functions subtract
    // them without a special case.
    centring.x_mean.assign(problem.n_features(), 0.0);
    centring.y_mean.assign(problem.n_targets(), 0.0);
    if (problem.fit_intercept) {
        // dgemv needs a real vector even for unit weights; with weights given, this one is empty
        // and never read. Values 1 and 4 with weights 1 and 3 sum to 13, and 13 / 4 gives the mean
        // 3.25.
        const std::vector<double> ones(problem.sample_weight == nullptr ? n : 0, 1.0);
        add_weighted_column_sums(problem.X, 0, n, problem.sample_weight, ones,
                                 centring.x_mean.data());
        add_weighted_column_sums(problem.Y, 0, n, problem.sample_weight, ones,
                                 centring.y_mean.data());
        for (double& mean : centring.x_mean) {
            mean /= centring.weight_sum;
        }
        for (double& mean : centring.y_mean) {
            mean /= centring.weight_sum;
        }
    }
    return centring;
}

namespace {

/// Scatter (lower triangle), weighted mean and weight of a run of sample blocks.
struct GramPartial {
    std::vector<double> gram, mean;
    double weight = 0.0;
};

/// Folds a part with scatter `gram_b`, mean `mean_b` and weight `weight_b` into `into`:
/// scatter about the merged mean = both scatters + W_a W_b / (W_a + W_b) d d^T,
/// d = mean_b - mean_a (Chan, Golub and LeVeque).
void merge_scatter(GramPartial& into, const double* gram_b, std::vector<double>& mean_b,
                   double weight_b, bool centred) {
    const int mi = static_cast<int>(into.mean.size());
    if (gram_b != nullptr) {
        cblas_daxpy(mi * mi, 1.0, gram_b, 1, into.gram.data(), 1);
    }
    const double total = into.weight + weight_b;
    if (centred && total > 0.0) {
        for (std::size_t c = 0; c < mean_b.size(); ++c) {
            mean_b[c] -= into.mean[c];
        }
        cblas_dsyr(CblasColMajor, CblasLower, mi, into.weight * weight_b / total, mean_b.data(), 1,
                   into.gram.data(), mi);
        cblas_daxpy(mi, weight_b / total, mean_b.data(), 1, into.mean.data(), 1);
    }
    into.weight = total;
}

constexpr std::size_t kRowsPerTask = 32768;

constexpr const char* kNonFiniteGram =
    "least squares: X or y holds NaN or infinity, or values too large to square";

}  // namespace

namespace {

/// Rows [first, first + count) of [X | Y] into `block` in X's layout (row-major: count x m with
/// leading dimension m; column-major: leading dimension `ld`), centred on their own weighted
/// mean (returned in `mean`, with the rows' weight) and scaled by sqrt(w_i). The rows are read
/// contiguously where X stores them so, and the block is centred in a second sweep while it is
/// still in cache. Returns false for a block whose weights sum to zero: it adds nothing.
bool centred_block(const LeastSquaresProblem& problem, const Centring& centring, bool centred,
                   std::size_t first, std::size_t count, double* block, std::size_t ld,
                   std::vector<double>& mean, double& weight) {
    const MatrixView& X = problem.X;
    const MatrixView& Y = problem.Y;
    const std::size_t p = X.n_cols, m = p + Y.n_cols;
    const double* w = problem.sample_weight;
    const bool row_major = X.layout == Layout::RowMajor;
    // Element (r, c) of the block.
    const std::size_t r_step = row_major ? m : 1, c_step = row_major ? 1 : ld;
    if (row_major) {
        for (std::size_t r = 0; r < count; ++r) {
            std::copy_n(X.data + (first + r) * p, p, block + r * m);
        }
    } else {
        for (std::size_t c = 0; c < p; ++c) {
            std::copy_n(X.data + c * X.n_rows + first, count, block + c * ld);
        }
    }
    for (std::size_t r = 0; r < count; ++r) {
        for (std::size_t t = 0; t < Y.n_cols; ++t) {
            block[r * r_step + (p + t) * c_step] = Y(first + r, t);
        }
    }
    mean.assign(m, 0.0);
    weight = static_cast<double>(count);
    if (centred) {
        if (w != nullptr) {
            weight = 0.0;
            for (std::size_t r = 0; r < count; ++r) {
                weight += w[first + r];
            }
            if (weight == 0.0) {
                // Skipped, so checked here: NaN and infinity are refused at any weight.
                for (std::size_t r = 0; r < count; ++r) {
                    for (std::size_t c = 0; c < m; ++c) {
                        if (!std::isfinite(block[r * r_step + c * c_step])) {
                            throw NonFiniteInputError(kNonFiniteGram);
                        }
                    }
                }
                return false;
            }
        }
        // Sample by sample in both layouts, so the means do not depend on the layout.
        for (std::size_t r = 0; r < count; ++r) {
            const double wr = w != nullptr ? w[first + r] : 1.0;
            const double* row = block + r * r_step;
            for (std::size_t c = 0; c < m; ++c) {
                mean[c] += wr * row[c * c_step];
            }
        }
        for (double& value : mean) {
            value /= weight;
        }
    }
    const std::vector<double>& sqrt_weight = centring.sqrt_weight;
    if (!centred && sqrt_weight.empty()) {
        return true;
    }
    if (row_major) {
        for (std::size_t r = 0; r < count; ++r) {
            const double scale = sqrt_weight.empty() ? 1.0 : sqrt_weight[first + r];
            double* row = block + r * m;
            for (std::size_t c = 0; c < m; ++c) {
                row[c] = (row[c] - mean[c]) * scale;
            }
        }
    } else {
        for (std::size_t c = 0; c < m; ++c) {
            double* column = block + c * ld;
            for (std::size_t r = 0; r < count; ++r) {
                const double scale = sqrt_weight.empty() ? 1.0 : sqrt_weight[first + r];
                column[r] = (column[r] - mean[c]) * scale;
            }
        }
    }
    return true;
}

}  // namespace

CentredGram centred_gram(const LeastSquaresProblem& problem) {
    CentredGram result{check_and_weigh(problem), {}};
    Centring& centring = result.centring;
    const std::size_t n = problem.n_samples(), p = problem.n_features(), k = problem.n_targets();
    const std::size_t m = p + k;
    const int mi = static_cast<int>(m);
    const std::size_t rows = std::min(n, sample_block_rows(m));
    const bool centred = problem.fit_intercept;
    // A row-major X gives a row-major block: [Xc | Yc]^T as a column-major m x count matrix.
    const bool row_major = problem.X.layout == Layout::RowMajor;
    // Tasks run DSYRK on their own blocks: BLAS threads inside every task would oversubscribe
    // the cores, and on a busy machine each threaded call on a small block waits for a
    // descheduled BLAS thread.
    const SingleThreadedBlas single_threaded_blas;
    GramPartial total = reduce_row_blocks<GramPartial>(
        n, rows, std::max<std::size_t>(1, kRowsPerTask / rows),
        [m] { return GramPartial{std::vector<double>(m * m, 0.0), std::vector<double>(m, 0.0)}; },
        [&](std::size_t first, std::size_t count, GramPartial& partial) {
            check_interrupt();
            thread_local std::vector<double> block, block_mean;
            block.resize(rows * m);
            double block_weight = 0.0;
            if (!centred_block(problem, centring, centred, first, count, block.data(), rows,
                               block_mean, block_weight)) {
                return;  // rows of weight zero add nothing
            }
            cblas_dsyrk(CblasColMajor, CblasLower, row_major ? CblasNoTrans : CblasTrans, mi,
                        static_cast<int>(count), 1.0, block.data(),
                        static_cast<int>(row_major ? m : rows), 1.0, partial.gram.data(), mi);
            merge_scatter(partial, nullptr, block_mean, block_weight, centred);
        },
        [centred](GramPartial& left, GramPartial& right) {
            merge_scatter(left, right.gram.data(), right.mean, right.weight, centred);
        });
    // Any NaN or infinity in X or y makes its diagonal entry NaN or infinite (even at weight
    // zero: 0 * inf is NaN), so this check stands in for a separate pass over X.
    for (std::size_t c = 0; c < m; ++c) {
        if (!std::isfinite(total.gram[c * (m + 1)])) {
            throw NonFiniteInputError(kNonFiniteGram);
        }
    }
    result.gram = std::move(total.gram);
    centring.x_mean.assign(total.mean.begin(), total.mean.begin() + p);
    centring.y_mean.assign(total.mean.begin() + p, total.mean.end());
    return result;
}

void fill_sample_block(const LeastSquaresProblem& problem, const Centring& centring,
                       std::size_t first, std::size_t count, double* block, std::size_t ld) {
    copy_centred_rows(problem.X, centring.x_mean.data(), centring.sqrt_weight, first, count, block,
                      ld);
    // The targets start right after the feature columns, p * ld doubles into the block: offset 30
    // for p = 3 and ld = 10.
    fill_target_block(problem, centring, first, count, block + problem.n_features() * ld, ld);
}

void fill_target_block(const LeastSquaresProblem& problem, const Centring& centring,
                       std::size_t first, std::size_t count, double* block, std::size_t ld) {
    copy_centred_rows(problem.Y, centring.y_mean.data(), centring.sqrt_weight, first, count, block,
                      ld);
}

void fill_target_column(const LeastSquaresProblem& problem, const Centring& centring,
                        std::size_t target, double* out) {
    const MatrixView& Y = problem.Y;
    const double mean = centring.y_mean[target];
    for (std::size_t i = 0; i < Y.n_rows; ++i) {
        const double scale = centring.sqrt_weight.empty() ? 1.0 : centring.sqrt_weight[i];
        out[i] = (Y(i, target) - mean) * scale;
    }
}

void fill_feature_block(const LeastSquaresProblem& problem, const Centring& centring,
                        std::size_t first, std::size_t count, double* block, std::size_t ld) {
    const MatrixView& X = problem.X;
    // Samples form the outer loop because each one is a contiguous column of the transposed block.
    // Every sample is written, while first and count select features here, not rows.
    for (std::size_t i = 0; i < X.n_rows; ++i) {
        const double scale = centring.sqrt_weight.empty() ? 1.0 : centring.sqrt_weight[i];
        double* column = block + i * ld;
        for (std::size_t f = 0; f < count; ++f) {
            column[f] = (X(i, first + f) - centring.x_mean[first + f]) * scale;
        }
    }
}

std::size_t sample_block_rows(std::size_t n_columns) {
    constexpr std::size_t kBlockValues = std::size_t{1} << 18;
    return std::max<std::size_t>(64, kBlockValues / std::max<std::size_t>(n_columns, 1));
}

}  // namespace dorquin
