/*
 * Fits by forming the normal equations of the bias-augmented matrix A, adding lambda to the
 * penalised diagonal entries and solving the system with one Cholesky factorisation. The solution
 * is split into weights and bias, which prediction then applies to new rows. Both are assigned
 * only after the factorisation and the solve have succeeded.
 */
#include "linear/ridge_regression.h"

#include <cblas.h>
#include <lapacke.h>

#include <stdexcept>

#include "linear/bias_augmentation.h"
#include "linear/regularised_model.h"

RidgeRegression::RidgeRegression(double lambda, bool penalize_bias)
    : lambda(lambda), penalize_bias(penalize_bias) {
    if (!(lambda > 0.0)) {
        throw std::invalid_argument("lambda must be > 0");
    }
}

std::vector<double> RidgeRegression::augmentWithBias(const double* X, int n_samples,
                                                     int n_features) {
    return dorquin::augment_with_bias(X, static_cast<std::size_t>(n_samples),
                                      static_cast<std::size_t>(n_features));
}

void RidgeRegression::fit(const std::vector<double>& X, const std::vector<double>& y,
                          std::size_t n_samples, std::size_t n_features) {
    const dorquin::DesignShape shape = dorquin::check_fit_arguments(X, y, n_samples, n_features);
    const int n = shape.n_samples;
    const int p = shape.n_features + 1;
    const std::size_t columns = static_cast<std::size_t>(p);

    std::vector<double> gram(columns * columns, 0.0);
    std::vector<double> theta(columns, 0.0);
    {
        // The inner scope frees A, a full n by p copy, before the factorisation, which needs only
        // gram and theta.
        const std::vector<double> A = augmentWithBias(X.data(), n, shape.n_features);
        // dpotrf/dpotrs read only the lower triangle, which is all dsyrk writes.
        cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, p, n, 1.0, A.data(), n, 0.0, gram.data(),
                    p);
        // theta starts as the right-hand side A^T y; dpotrs later overwrites it with the solution.
        cblas_dgemv(CblasColMajor, CblasTrans, n, p, 1.0, A.data(), n, y.data(), 1, 0.0,
                    theta.data(), 1);
    }
    const std::size_t penalised = penalize_bias ? columns : columns - 1;
    for (std::size_t k = 0; k < penalised; ++k) {
        // Stepping by columns + 1 walks the diagonal: with 2 features, columns is 3 and the
        // entries are 0, 4 and 8. Entry 8 belongs to the bias and is skipped unless penalize_bias
        // is set.
        gram[k * (columns + 1)] += lambda;
    }
    if (LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', p, gram.data(), p) != 0) {
        throw std::runtime_error("Cholesky factorization failed in ridge regression");
    }
    if (LAPACKE_dpotrs(LAPACK_COL_MAJOR, 'L', p, 1, gram.data(), p, theta.data(), p) != 0) {
        throw std::runtime_error("Solving linear system failed in ridge regression");
    }
    // The column of ones is last in A, so the last entry of theta is the bias.
    weights.assign(theta.begin(), theta.end() - 1);
    bias = theta.back();
}

std::vector<double> RidgeRegression::predict(const std::vector<double>& X, std::size_t n_samples,
                                             std::size_t n_features) {
    const dorquin::DesignShape shape =
        dorquin::check_predict_arguments(n_samples, n_features, weights.size());
    return dorquin::predict_affine(X, shape, weights.data(), bias);
}
