/*
 * Turns a weighted least squares problem, with or without an intercept, into centred data whose
 * rows are scaled by the square roots of their weights. A Centring comes first, either from the
 * means alone or together with the scatter matrix of features and targets. The fill and product
 * functions then read that Centring, so it must belong to the same problem. They write dense
 * blocks of the centred data, or its transpose times a matrix, into memory the caller provides.
 */
#include "linear/engine/centred_problem.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/feature_matrix.h"
#include "core/interrupt.h"
#include "core/engine/centred_block.h"
#include "core/engine/scatter_matrix.h"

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
    // Called for the check alone, since the results are dropped. The feature and target counts are
    // checked as a sum because the scatter matrix covers both.
    to_lapack_int(n, "n_samples");
    to_lapack_int(problem.n_features() + problem.n_targets(), "n_features + n_targets");
    Centring centring;
    if (problem.sample_weight == nullptr) {
        centring.weight_sum = static_cast<double>(n);
    } else {
        centring.sqrt_weight.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double w = problem.sample_weight[i];
            // The negated comparison also catches NaN, for which w >= 0 is false; isfinite then
            // rejects infinity. Zero is a valid weight.
            if (!(w >= 0.0) || !std::isfinite(w)) {
                throw std::invalid_argument("sample_weight[" + std::to_string(i) + "] = " +
                                            std::to_string(w) + " is not a finite value >= 0");
            }
            // Scaling both factors of a product by the root gives the product the full weight: w =
            // 4 scales each by 2, and 2 * 2 = 4.
            centring.sqrt_weight[i] = std::sqrt(w);
            centring.weight_sum += w;
        }
    }
    // Only the intercept needs a positive sum, because the means are divided by it. Without an
    // intercept, weights that are all zero pass.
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
    const double* start = M.data + first * M.row_stride();
    cblas_dgemv(M.cblas_layout(), CblasTrans, static_cast<int>(count), static_cast<int>(M.n_cols),
                1.0, start, static_cast<int>(M.leading_dimension()),
                weights != nullptr ? weights + first : ones.data(), 1, 1.0, sums, 1);
}

/// The square roots of the weights, or null for ones.
const double* sqrt_weights(const Centring& centring) {
    // Tested explicitly because data() of an empty vector need not be null.
    return centring.sqrt_weight.empty() ? nullptr : centring.sqrt_weight.data();
}

}  // namespace

Centring centre(const LeastSquaresProblem& problem) {
    Centring centring = check_and_weigh(problem);
    const std::size_t n = problem.n_samples();
    // Without an intercept these zeros remain, so the later subtraction of the means changes
    // nothing and callers need no separate case.
    centring.x_mean.assign(problem.n_features(), 0.0);
    centring.y_mean.assign(problem.n_targets(), 0.0);
    if (problem.fit_intercept) {
        // Allocated only when there are no weights; otherwise the products read the weights and
        // never touch this vector.
        const std::vector<double> ones(problem.sample_weight == nullptr ? n : 0, 1.0);
        add_weighted_column_sums(problem.X, 0, n, problem.sample_weight, ones,
                                 centring.x_mean.data());
        add_weighted_column_sums(problem.Y, 0, n, problem.sample_weight, ones,
                                 centring.y_mean.data());
        // Turns weighted sums into means: values 1 and 4 with weights 1 and 2 sum to 9, and 9 / 3
        // = 3.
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

constexpr const char* kNonFiniteGram =
    "least squares: X or y holds NaN or infinity, or values too large to square";

}  // namespace

CentredGram centred_gram(const LeastSquaresProblem& problem) {
    CentredGram result{check_and_weigh(problem), {}};
    Centring& centring = result.centring;
    const std::size_t p = problem.n_features();
    // The input points into centring.sqrt_weight, so that vector must stay unchanged until the
    // scatter has been computed.
    const ScatterInput input{problem.X, problem.Y, problem.sample_weight,
                             sqrt_weights(centring),
                             problem.fit_intercept};
    Scatter scatter = scatter_matrix(input, kNonFiniteGram);
    result.gram = std::move(scatter.matrix);
    // The joint mean lists the p features first and the targets after them, so it is split at p.
    centring.x_mean.assign(scatter.mean.begin(), scatter.mean.begin() + p);
    centring.y_mean.assign(scatter.mean.begin() + p, scatter.mean.end());
    return result;
}

void fill_sample_block(const LeastSquaresProblem& problem, const Centring& centring,
                       std::size_t first, std::size_t count, double* block, std::size_t ld) {
    centred_block(problem.X, centring.x_mean.data(), sqrt_weights(centring), first, count, block,
                  ld);
    // The targets follow the p feature columns, so the block needs room for p + k columns of ld
    // values. With p = 3 and ld = 100 they start at offset 300.
    fill_target_block(problem, centring, first, count, block + problem.n_features() * ld, ld);
}

void fill_target_block(const LeastSquaresProblem& problem, const Centring& centring,
                       std::size_t first, std::size_t count, double* block, std::size_t ld) {
    centred_block(problem.Y, centring.y_mean.data(), sqrt_weights(centring), first, count, block,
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
    // The block is transposed: each sample fills one column, and feature first + f of sample i
    // lands at f + i * ld, so ld must be at least count. A value 5 with mean 3 and weight 4
    // becomes (5 - 3) * 2 = 4.
    const MatrixView& X = problem.X;
    for (std::size_t i = 0; i < X.n_rows; ++i) {
        const double scale = centring.sqrt_weight.empty() ? 1.0 : centring.sqrt_weight[i];
        double* column = block + i * ld;
        for (std::size_t f = 0; f < count; ++f) {
            column[f] = (X(i, first + f) - centring.x_mean[first + f]) * scale;
        }
    }
}

namespace {

void centre_first_transpose_times(const LeastSquaresProblem& problem, const Centring& centring,
                                  const double* U, std::size_t k, double* out) {
    const std::size_t n = problem.n_samples(), p = problem.n_features();
    const int ni = to_lapack_int(n, "n_samples"), ki = static_cast<int>(k);
    for_each_feature_block(
        problem, centring,
        [&](std::size_t first, std::size_t count, const double* block, std::size_t rows) {
            // Each block of features yields its own rows of the p x k result, so beta = 0
            // overwrites only those rows. With p = 5, a block with first = 3 and count = 2 writes
            // rows 3 and 4.
            cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(count), ki, ni,
                        1.0, block, static_cast<int>(rows), U, ni, 0.0, out + first,
                        static_cast<int>(p));
        });
}

// Avoids a centred copy of X by using Xc^T u = X^T (s u) - mean * sum(s u), with s the root
// weights. Column {1, 3} with mean 2 and u = {1, 2} gives 7 - 2 * 3 = 1, the same as -1 * 1 + 1 *
// 2. When the means are large against the spread, the subtraction cancels leading digits, which
// centring first avoids.
void in_place_transpose_times(const LeastSquaresProblem& problem, const Centring& centring,
                              const double* U, std::size_t k, double* out) {
    const MatrixView& X = problem.X;
    const int n = static_cast<int>(X.n_rows), p = static_cast<int>(X.n_cols);
    const double* scale = sqrt_weights(centring);
    std::vector<double> weighted(scale == nullptr ? 0 : X.n_rows);
    for (std::size_t t = 0; t < k; ++t) {
        const double* u = U + t * X.n_rows;
        double* column = out + t * X.n_cols;
        if (scale != nullptr) {
            for (int i = 0; i < n; ++i) {
                weighted[i] = scale[i] * u[i];
            }
            // Redirects u so that the sum and the product below both use the scaled vector; the
            // correction holds only if they agree.
            u = weighted.data();
        }
        double u_sum = 0.0;
        for (int i = 0; i < n; ++i) {
            u_sum += u[i];
        }
        cblas_dgemv(X.cblas_layout(), CblasTrans, n, p, 1.0, X.data,
                    static_cast<int>(X.leading_dimension()), u, 1, 0.0, column, 1);
        // Must follow the product, which overwrites column because its beta is 0.
        for (int j = 0; j < p; ++j) {
            column[j] -= centring.x_mean[j] * u_sum;
        }
    }
}

}  // namespace

// Both routes compute the same p x k column-major result up to rounding. CentreFirst works on
// centred blocks, and any other value of how takes the in-place route.
void centred_transpose_times(const LeastSquaresProblem& problem, const Centring& centring,
                             const double* U, std::size_t k, CentredProduct how, double* out) {
    if (how == CentredProduct::CentreFirst) {
        centre_first_transpose_times(problem, centring, U, k, out);
    } else {
        in_place_transpose_times(problem, centring, U, k, out);
    }
}

std::size_t sample_block_rows(std::size_t n_columns) {
    return scatter_block_rows(n_columns);
}

}  // namespace dorquin
