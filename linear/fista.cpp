#include "linear/fista.h"

#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "core/interrupt.h"
#include "linear/soft_threshold.h"

namespace dorquin {

namespace {

// Below this fraction of nonzero entries in z, A z is summed over the nonzero columns only.
constexpr std::size_t kSparseProductDivisor = 4;

/// residual = A z - y for A n_samples x n_columns (column-major). Sparse iterates, the usual
/// case for the lasso, skip the columns whose coefficient is zero: they add nothing.
void apply_design(const std::vector<double>& A, int n_samples, int n_columns,
                  const std::vector<double>& z, const double* y, std::vector<double>& residual,
                  std::vector<std::size_t>& nonzero_columns) {
    nonzero_columns.clear();
    for (std::size_t j = 0; j < z.size(); ++j) {
        if (z[j] != 0.0) {
            nonzero_columns.push_back(j);
        }
    }
    if (nonzero_columns.size() * kSparseProductDivisor >= z.size()) {
        std::copy(y, y + n_samples, residual.begin());
        cblas_dgemv(CblasColMajor, CblasNoTrans, n_samples, n_columns, 1.0, A.data(), n_samples,
                    z.data(), 1, -1.0, residual.data(), 1);
        return;
    }
    for (int i = 0; i < n_samples; ++i) {
        residual[i] = -y[i];
    }
    const std::size_t rows = static_cast<std::size_t>(n_samples);
    for (std::size_t j : nonzero_columns) {
        cblas_daxpy(n_samples, z[j], A.data() + j * rows, 1, residual.data(), 1);
    }
}

}  // namespace

double computeLipschitzConstant(std::vector<double> gram, int order) {
    std::vector<double> eigenvalues(order, 0.0);
    const lapack_int info =
        LAPACKE_dsyev(LAPACK_COL_MAJOR, 'N', 'U', order, gram.data(), order, eigenvalues.data());
    if (info != 0) {
        throw std::runtime_error("Eigenvalue computation failed in computeLipschitzConstant");
    }
    return *std::max_element(eigenvalues.begin(), eigenvalues.end());
}

double lipschitz_constant(const std::vector<double>& A, int n_samples, int n_columns, double l2) {
    // A^T A and A A^T share their nonzero eigenvalues; the smaller of the two is far cheaper to
    // form and to decompose on a wide problem. A^T A also has the eigenvalue 0 when it is the
    // larger one, hence the max with 0. Adding l2 afterwards equals adding it to the diagonal.
    const int order = std::min(n_samples, n_columns);
    std::vector<double> gram(static_cast<std::size_t>(order) * order, 0.0);
    if (n_columns <= n_samples) {
        cblas_dsyrk(CblasColMajor, CblasUpper, CblasTrans, n_columns, n_samples, 1.0, A.data(),
                    n_samples, 0.0, gram.data(), order);
    } else {
        cblas_dsyrk(CblasColMajor, CblasUpper, CblasNoTrans, n_samples, n_columns, 1.0, A.data(),
                    n_samples, 0.0, gram.data(), order);
    }
    double largest = computeLipschitzConstant(std::move(gram), order);
    if (n_columns > n_samples) {
        largest = std::max(largest, 0.0);
    }
    return largest + l2;
}

std::vector<double> fista(const std::vector<double>& A, int n_samples, int n_columns,
                          const double* y, const SparseObjective& objective,
                          const SparseSolverSettings& settings, const SparseStopRule& stop) {
    const std::size_t p = static_cast<std::size_t>(n_columns);
    const std::size_t n_features = p - 1;
    // The Gram matrix lives only inside lipschitz_constant: iterating never needs it.
    const double step = 1.0 / lipschitz_constant(A, n_samples, n_columns, objective.l2);
    const double threshold = objective.l1 * step;

    std::vector<double> x_prev(p, 0.0);
    std::vector<double> x_new(p, 0.0);
    std::vector<double> z(p, 0.0);
    std::vector<double> residual(n_samples, 0.0);
    std::vector<double> gradient(p, 0.0);
    std::vector<std::size_t> nonzero_columns;
    nonzero_columns.reserve(p);
    double t = 1.0;
    for (int iteration = 0; iteration < settings.max_iter; ++iteration) {
        check_interrupt();
        // residual = A z - y, gradient = A^T residual (+ l2 z)
        apply_design(A, n_samples, n_columns, z, y, residual, nonzero_columns);
        cblas_dgemv(CblasColMajor, CblasTrans, n_samples, n_columns, 1.0, A.data(), n_samples,
                    residual.data(), 1, 0.0, gradient.data(), 1);
        if (objective.l2 != 0.0) {
            for (std::size_t j = 0; j < p; ++j) {
                gradient[j] += objective.l2 * z[j];
            }
        }
        for (std::size_t j = 0; j < p; ++j) {
            x_new[j] = z[j] - gradient[j] * step;
        }
        shrink_coefficients(x_new.data(), x_new.data(), n_features, threshold,
                            objective.penalize_bias);

        const double t_new = (1.0 + std::sqrt(4.0 * t * t + 1.0)) / 2.0;
        const double beta = (t - 1.0) / t_new;
        t = t_new;
        double squared_step = 0.0;
        for (std::size_t j = 0; j < p; ++j) {
            const double difference = x_new[j] - x_prev[j];
            z[j] = x_new[j] + beta * difference;
            squared_step += difference * difference;
        }
        x_prev.swap(x_new);
        if (std::sqrt(squared_step) < settings.tol || (stop && stop(x_prev, iteration))) {
            break;
        }
    }
    return x_prev;
}

}  // namespace dorquin
