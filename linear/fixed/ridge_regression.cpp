#include "linear/fixed/ridge_regression.h"

#include <cblas.h>
#include <lapacke.h>

#include <stdexcept>

#include "linear/fixed/bias_augmentation.h"
#include "linear/fixed/regularised_model.h"

namespace dorquin {

RidgeRegression::RidgeRegression(double lambda, bool penalize_bias)
    : lambda_(lambda), penalize_bias_(penalize_bias) {
    if (!(lambda > 0.0)) {
        throw std::invalid_argument("lambda must be > 0");
    }
}

namespace {

void factor_and_solve(std::vector<double>& system, int order, std::vector<double>& rhs) {
    if (LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', order, system.data(), order) != 0) {
        throw std::runtime_error("Cholesky factorization failed in ridge regression");
    }
    if (LAPACKE_dpotrs(LAPACK_COL_MAJOR, 'L', order, 1, system.data(), order, rhs.data(), order) !=
        0) {
        throw std::runtime_error("Solving linear system failed in ridge regression");
    }
}

/// theta from the p x p regularised normal equations (A^T A + diag(penalty)) theta = A^T y.
std::vector<double> solve_primal(const std::vector<double>& A, int n, int p, const double* y,
                                 double lambda, bool penalize_bias) {
    const std::size_t columns = static_cast<std::size_t>(p);
    std::vector<double> gram(columns * columns, 0.0);
    // dpotrf/dpotrs read only the lower triangle, which is all dsyrk writes.
    cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, p, n, 1.0, A.data(), n, 0.0, gram.data(), p);
    std::vector<double> theta(columns, 0.0);
    cblas_dgemv(CblasColMajor, CblasTrans, n, p, 1.0, A.data(), n, y, 1, 0.0, theta.data(), 1);
    const std::size_t penalised = penalize_bias ? columns : columns - 1;
    for (std::size_t k = 0; k < penalised; ++k) {
        gram[k * (columns + 1)] += lambda;
    }
    factor_and_solve(gram, p, theta);
    return theta;
}

/// The same minimiser through the n x n kernel system, cheaper when p > n:
/// theta = B^T (B B^T + lambda I)^{-1} t, with B = A and t = y when the bias is penalised (every
/// entry carries lambda). With a free bias, the bias is eliminated first: the weights solve the
/// ridge problem on centred X and y, and bias = mean(y) - mean(X) . weights.
std::vector<double> solve_dual(const double* X, int n, int n_features, const double* y,
                               double lambda, bool penalize_bias) {
    const std::size_t rows = static_cast<std::size_t>(n);
    const int p = n_features + 1;
    const int used_columns = penalize_bias ? p : n_features;
    std::vector<double> B =
        penalize_bias ? bias_column_appended(X, rows, static_cast<std::size_t>(n_features))
                      : std::vector<double>(X, X + rows * static_cast<std::size_t>(n_features));
    std::vector<double> target(y, y + rows);
    std::vector<double> column_means(static_cast<std::size_t>(n_features), 0.0);
    double target_mean = 0.0;
    if (!penalize_bias) {
        for (int j = 0; j < n_features; ++j) {
            double* column = B.data() + rows * j;
            double sum = 0.0;
            for (std::size_t i = 0; i < rows; ++i) {
                sum += column[i];
            }
            column_means[j] = sum / n;
            for (std::size_t i = 0; i < rows; ++i) {
                column[i] -= column_means[j];
            }
        }
        for (std::size_t i = 0; i < rows; ++i) {
            target_mean += target[i];
        }
        target_mean /= n;
        for (std::size_t i = 0; i < rows; ++i) {
            target[i] -= target_mean;
        }
    }
    std::vector<double> kernel(rows * rows, 0.0);
    cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, n, used_columns, 1.0, B.data(), n, 0.0,
                kernel.data(), n);
    for (std::size_t i = 0; i < rows; ++i) {
        kernel[i * (rows + 1)] += lambda;
    }
    factor_and_solve(kernel, n, target);
    std::vector<double> theta(static_cast<std::size_t>(p), 0.0);
    cblas_dgemv(CblasColMajor, CblasTrans, n, used_columns, 1.0, B.data(), n, target.data(), 1, 0.0,
                theta.data(), 1);
    if (!penalize_bias) {
        theta[n_features] =
            target_mean - cblas_ddot(n_features, column_means.data(), 1, theta.data(), 1);
    }
    return theta;
}

}  // namespace

void RidgeRegression::fit(const std::vector<double>& X, const std::vector<double>& y,
                          std::size_t n_samples, std::size_t n_features) {
    const DesignShape shape = check_fit_arguments(X, y, n_samples, n_features);
    const int n = shape.n_samples;
    const int p = shape.n_features + 1;
    // Both forms give the same minimiser; factor whichever system is smaller.
    std::vector<double> theta =
        p <= n ? solve_primal(augmentWithBias(X.data(), n, shape.n_features), n, p, y.data(),
                              lambda_, penalize_bias_)
               : solve_dual(X.data(), n, shape.n_features, y.data(), lambda_, penalize_bias_);
    store_coefficients(theta);
}

}  // namespace dorquin
