#include "linear/admm.h"

#include <cblas.h>
#include <lapacke.h>

#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "core/interrupt.h"
#include "linear/soft_threshold.h"

namespace dorquin {

namespace {

/// Solves (A^T A + shift I) x = rhs in place for the x-update, factoring once.
/// With at least as many rows as columns it holds the p x p Cholesky factor of
/// A^T A + shift I. With fewer rows it holds the n x n factor of A A^T + shift I instead and
/// applies x = (rhs - A^T (A A^T + shift I)^{-1} A rhs) / shift, the same solution at a
/// fraction of the memory and work; A^T A is then singular, so it is positive definite
/// exactly when shift > 0.
class RidgeStep {
  public:
    RidgeStep(const std::vector<double>& A, int n_samples, int n_columns, double l2, double rho)
        : A_(A),
          n_samples_(n_samples),
          n_columns_(n_columns),
          shift_(l2 + rho),
          through_kernel_(n_samples < n_columns) {
        const int order = through_kernel_ ? n_samples : n_columns;
        const std::size_t size = static_cast<std::size_t>(order);
        if (through_kernel_ && !(shift_ > 0.0)) {
            throw std::runtime_error("Cholesky factorization failed in ADMM");
        }
        factor_.assign(size * size, 0.0);
        cblas_dsyrk(CblasColMajor, CblasLower, through_kernel_ ? CblasNoTrans : CblasTrans, order,
                    through_kernel_ ? n_columns : n_samples, 1.0, A.data(), n_samples, 0.0,
                    factor_.data(), order);
        for (std::size_t j = 0; j < size; ++j) {
            double& diagonal = factor_[j * (size + 1)];
            diagonal = through_kernel_ ? diagonal + shift_ : (diagonal + l2) + rho;
        }
        if (LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', order, factor_.data(), order) != 0) {
            throw std::runtime_error("Cholesky factorization failed in ADMM");
        }
        if (through_kernel_) {
            projected_.assign(static_cast<std::size_t>(n_samples), 0.0);
        }
    }

    void solve(std::vector<double>& rhs) {
        if (!through_kernel_) {
            potrs(rhs.data(), n_columns_);
            return;
        }
        cblas_dgemv(CblasColMajor, CblasNoTrans, n_samples_, n_columns_, 1.0, A_.data(), n_samples_,
                    rhs.data(), 1, 0.0, projected_.data(), 1);
        potrs(projected_.data(), n_samples_);
        cblas_dgemv(CblasColMajor, CblasTrans, n_samples_, n_columns_, -1.0 / shift_, A_.data(),
                    n_samples_, projected_.data(), 1, 1.0 / shift_, rhs.data(), 1);
    }

  private:
    void potrs(double* values, int order) {
        if (LAPACKE_dpotrs(LAPACK_COL_MAJOR, 'L', order, 1, factor_.data(), order, values, order) !=
            0) {
            throw std::runtime_error("Solving linear system failed in ADMM");
        }
    }

    const std::vector<double>& A_;
    int n_samples_;
    int n_columns_;
    double shift_;
    bool through_kernel_;
    std::vector<double> factor_;     ///< lower Cholesky factor, order x order
    std::vector<double> projected_;  ///< n_samples work values of the kernel form
};

}  // namespace

std::vector<double> admm(const std::vector<double>& A, int n_samples, int n_columns,
                         const double* y, const SparseObjective& objective,
                         const SparseSolverSettings& settings, const SparseStopRule& stop) {
    const std::size_t p = static_cast<std::size_t>(n_columns);
    const std::size_t n_features = p - 1;
    const double rho = settings.admm_rho;

    std::vector<double> q(p, 0.0);
    cblas_dgemv(CblasColMajor, CblasTrans, n_samples, n_columns, 1.0, A.data(), n_samples, y, 1,
                0.0, q.data(), 1);
    RidgeStep ridge_step(A, n_samples, n_columns, objective.l2, rho);

    const double threshold = objective.l1 / rho;
    std::vector<double> x(p, 0.0);
    std::vector<double> z(p, 0.0);
    std::vector<double> z_prev(p, 0.0);
    std::vector<double> u(p, 0.0);
    for (int iteration = 0; iteration < settings.max_iter; ++iteration) {
        check_interrupt();
        for (std::size_t j = 0; j < p; ++j) {
            x[j] = q[j] + rho * (z[j] - u[j]);
        }
        ridge_step.solve(x);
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
        if ((std::sqrt(primal) < settings.tol && std::abs(rho) * std::sqrt(dual) < settings.tol) ||
            (stop && stop(z, iteration))) {
            break;
        }
    }
    return z;
}

}  // namespace dorquin
