#include "linear/engine/proximal_elastic_net.h"

#include <cblas.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/feature_matrix.h"
#include "linear/admm.h"
#include "linear/engine/direct_solvers.h"
#include "linear/fista.h"

namespace dorquin {

namespace {

// Iterations between two gap checks: a check costs about one iteration.
constexpr int kGapCheckPeriod = 10;

/// Duality gap at theta (p + 1 values, the bias last and unused) of 1/2 ||y - A theta||^2 +
/// penalty, A n x (p + 1) column-major with a zero bias column.
double gap_at(const std::vector<double>& A, std::size_t n, std::size_t p, const double* y,
              const std::vector<double>& theta, const ElasticNetPenalty& penalty,
              std::vector<double>& residual, std::vector<double>& correlation) {
    const int ni = static_cast<int>(n), pi = static_cast<int>(p);
    std::copy_n(y, n, residual.begin());
    cblas_dgemv(CblasColMajor, CblasNoTrans, ni, pi, -1.0, A.data(), ni, theta.data(), 1, 1.0,
                residual.data(), 1);
    cblas_dgemv(CblasColMajor, CblasTrans, ni, pi, 1.0, A.data(), ni, residual.data(), 1, 0.0,
                correlation.data(), 1);
    const double residual_norm2 = cblas_ddot(ni, residual.data(), 1, residual.data(), 1);
    const double residual_dot_y = cblas_ddot(ni, residual.data(), 1, y, 1);
    return elastic_net_gap(theta.data(), p, penalty, residual_norm2, residual_dot_y,
                           correlation.data())
        .gap;
}

/// The centred design with a zero bias column, and the centred targets.
struct ProximalDesign {
    std::vector<double> A;  ///< n x (p + 1), column-major
    std::vector<std::vector<double>> targets;
    /// Mean squared norm of the columns of X', the ADMM penalty parameter when positive.
    double mean_norm2 = 0.0;
};

ProximalDesign design_of(const LeastSquaresProblem& problem, const Centring& centring) {
    const std::size_t n = problem.n_samples(), p = problem.n_features(), k = problem.n_targets();
    const int ni = static_cast<int>(n);
    ProximalDesign design;
    std::vector<double>& A = design.A;
    // [X' | Y'] in one pass, then Y' moved out and its first column zeroed to serve as the
    // bias column: a zero column keeps the bias at zero, the centring having taken its place.
    A.resize(n * (p + k));
    fill_sample_block(problem, centring, 0, n, A.data(), n);
    design.targets.resize(k);
    for (std::size_t t = 0; t < k; ++t) {
        design.targets[t].assign(A.begin() + (p + t) * n, A.begin() + (p + t + 1) * n);
    }
    A.resize(n * (p + 1));
    std::fill(A.begin() + p * n, A.end(), 0.0);
    for (std::size_t j = 0; j < p; ++j) {
        design.mean_norm2 += cblas_ddot(ni, A.data() + j * n, 1, A.data() + j * n, 1);
    }
    design.mean_norm2 /= static_cast<double>(p);
    return design;
}

/// Fits one target, writing its coefficients, gap, gap tolerance and iterations into `fit`.
void fit_target(const ProximalDesign& design, std::size_t t, std::size_t n, std::size_t p,
                const ElasticNetPenalty& penalty, int max_iter, double tol, ProximalSolver solver,
                ElasticNetFit& fit) {
    const int ni = static_cast<int>(n), n_columns = static_cast<int>(p + 1);
    const std::vector<double>& A = design.A;
    const SparseObjective objective{penalty.l1, penalty.l2, false};
    std::vector<double> residual(n), correlation(p);
    const double* y = design.targets[t].data();
    const double tolerance = tol * cblas_ddot(ni, y, 1, y, 1);
    int iterations = 0;
    SparseSolverSettings settings;
    settings.max_iter = max_iter;
    settings.tol = 0.0;  // only the gap decides
    settings.admm_rho = design.mean_norm2 > 0.0 ? design.mean_norm2 : 1.0;
    const SparseStopRule stop = [&](const std::vector<double>& theta, int iteration) {
        iterations = iteration + 1;
        if (iterations % kGapCheckPeriod != 0 && iterations != max_iter) {
            return false;
        }
        return gap_at(A, n, p, y, theta, penalty, residual, correlation) <= tolerance;
    };
    const std::vector<double> theta = solver == ProximalSolver::Fista
                                          ? fista(A, ni, n_columns, y, objective, settings, stop)
                                          : admm(A, ni, n_columns, y, objective, settings, stop);
    std::copy_n(theta.begin(), p, fit.coef.begin() + t * p);
    fit.dual_gap[t] = gap_at(A, n, p, y, theta, penalty, residual, correlation);
    fit.gap_tolerance[t] = tolerance;
    fit.n_iter[t] = iterations;
}

}  // namespace

ElasticNetFit fit_elastic_net_proximal(const LeastSquaresProblem& problem,
                                       const ElasticNetPenalty& penalty, int max_iter, double tol,
                                       ProximalSolver solver) {
    if (penalty.positive) {
        throw std::invalid_argument(
            "positive coefficients are supported by coordinate descent only");
    }
    if (max_iter < 1 || !(tol >= 0.0)) {
        throw std::invalid_argument("max_iter = " + std::to_string(max_iter) +
                                    " and tol = " + std::to_string(tol) + " must be >= 1 and >= 0");
    }
    const std::size_t n = problem.n_samples(), p = problem.n_features(), k = problem.n_targets();
    to_lapack_int(n, "n_samples");
    to_lapack_int(p + 1, "n_features + 1");
    const Centring centring = centre(problem);
    const ProximalDesign design = design_of(problem, centring);

    ElasticNetFit fit;
    fit.update = CoordinateUpdate::Auto;
    fit.coef.assign(k * p, 0.0);
    fit.dual_gap.assign(k, 0.0);
    fit.gap_tolerance.assign(k, 0.0);
    fit.n_iter.assign(k, 0);
    for (std::size_t t = 0; t < k; ++t) {
        fit_target(design, t, n, p, penalty, max_iter, tol, solver, fit);
    }
    fit.intercept = intercepts(problem, centring, fit.coef);
    return fit;
}

}  // namespace dorquin
