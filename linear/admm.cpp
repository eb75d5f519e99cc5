#include "linear/admm.h"

#include <cblas.h>
#include <lapacke.h>

#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "linear/soft_threshold.h"

namespace dorquin {

std::vector<double> admm(const std::vector<double>& A, int n_samples, int n_columns,
                         const double* y, const SparseObjective& objective,
                         const SparseSolverSettings& settings) {
    const std::size_t p = static_cast<std::size_t>(n_columns);
    const std::size_t n_features = p - 1;
    const double rho = settings.admm_rho;

    // factor = lower Cholesky factor of A^T A + (l2 + rho) I, bias entry included.
    std::vector<double> factor(p * p, 0.0);
    cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, n_columns, n_samples, 1.0, A.data(),
                n_samples, 0.0, factor.data(), n_columns);
    for (std::size_t j = 0; j < p; ++j) {
        factor[j * (p + 1)] = (factor[j * (p + 1)] + objective.l2) + rho;
    }
    std::vector<double> q(p, 0.0);
    cblas_dgemv(CblasColMajor, CblasTrans, n_samples, n_columns, 1.0, A.data(), n_samples, y, 1,
                0.0, q.data(), 1);
    if (LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', n_columns, factor.data(), n_columns) != 0) {
        throw std::runtime_error("Cholesky factorization failed in ADMM");
    }

    const double threshold = objective.l1 / rho;
    std::vector<double> x(p, 0.0);
    std::vector<double> z(p, 0.0);
    std::vector<double> z_prev(p, 0.0);
    std::vector<double> u(p, 0.0);
    for (int iteration = 0; iteration < settings.max_iter; ++iteration) {
        for (std::size_t j = 0; j < p; ++j) {
            x[j] = q[j] + rho * (z[j] - u[j]);
        }
        if (LAPACKE_dpotrs(LAPACK_COL_MAJOR, 'L', n_columns, 1, factor.data(), n_columns, x.data(),
                           n_columns) != 0) {
            throw std::runtime_error("Solving linear system failed in ADMM");
        }
        z_prev.swap(z);
        for (std::size_t j = 0; j < p; ++j) {
            z[j] = x[j] + u[j];
        }
        shrink_coefficients(z.data(), z.data(), n_features, threshold, objective.penalize_bias);

        double primal = 0.0;
        double dual = 0.0;
        for (std::size_t j = 0; j < p; ++j) {
            u[j] += x[j] - z[j];
            primal += (x[j] - z[j]) * (x[j] - z[j]);
            dual += (z[j] - z_prev[j]) * (z[j] - z_prev[j]);
        }
        // x = z alone is not optimality: once the signs of the shrunk entries settle, u sits at
        // +-l1/rho and x equals z long before the optimum. The dual residual rho ||z - z_prev||
        // keeps the iteration going until z itself has stopped moving.
        if (std::sqrt(primal) < settings.tol && std::abs(rho) * std::sqrt(dual) < settings.tol) {
            break;
        }
    }
    return z;
}

}  // namespace dorquin
