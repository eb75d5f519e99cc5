#include "linear/fixed/lasso_regression.h"

#include <stdexcept>

namespace dorquin {

namespace {

/// lambda is checked before the shared settings, so its message comes first.
double checked_lambda(double lambda) {
    if (lambda < 0.0) {
        throw std::invalid_argument("lambda must be >= 0");
    }
    return lambda;
}

}  // namespace

LassoRegression::LassoRegression(double lambda, int max_iter, double tol, LassoSolverMode mode,
                                 double admm_rho, bool penalize_bias)
    : SparseRegression({checked_lambda(lambda), 0.0, penalize_bias}, {max_iter, tol, admm_rho},
                       sparse_solver(mode)) {}

}  // namespace dorquin
