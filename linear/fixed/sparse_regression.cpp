/*
 * Trains a linear model with a sparse penalty by one of two iterative solvers. The constructor
 * checks the iteration settings; fit validates the data, appends the bias column and passes the
 * solver's theta to the base class, where predict reads it.
 */
#include "linear/fixed/sparse_regression.h"

#include <stdexcept>

#include "linear/admm.h"
#include "linear/fista.h"

namespace dorquin {

SparseRegression::SparseRegression(const SparseObjective& objective,
                                   const SparseSolverSettings& settings, SparseSolver solver)
    : objective_(objective), settings_(settings), solver_(solver) {
    if (settings.max_iter < 1) {
        throw std::invalid_argument("max_iter must be > 0");
    }
    if (settings.tol <= 0.0) {
        throw std::invalid_argument("tol must be > 0");
    }
}

void SparseRegression::fit(const std::vector<double>& X, const std::vector<double>& y,
                           std::size_t n_samples, std::size_t n_features) {
    const DesignShape shape = check_fit_arguments(X, y, n_samples, n_features);
    // The choice below sends every value but FISTA to ADMM, so Unsupported has to be stopped here.
    if (solver_ == SparseSolver::Unsupported) {
        throw std::runtime_error("Unsupported solver mode");
    }
    const std::vector<double> A = augmentWithBias(X.data(), shape.n_samples, shape.n_features);
    const int n_columns = shape.n_features + 1;
    // The solver finishes before store_coefficients starts, so if it throws, the earlier weights
    // and bias remain.
    store_coefficients(solver_ == SparseSolver::FISTA
                           ? fista(A, shape.n_samples, n_columns, y.data(), objective_, settings_)
                           : admm(A, shape.n_samples, n_columns, y.data(), objective_, settings_));
}

}  // namespace dorquin
