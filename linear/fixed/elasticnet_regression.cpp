/*
 * Turns the elastic net's arguments into the objective, settings and solver choice of
 * SparseRegression, passing both lambdas on with no check here.
 */
#include "linear/fixed/elasticnet_regression.h"

namespace dorquin {

ElasticnetRegression::ElasticnetRegression(double lambda1, double lambda2, int max_iter, double tol,
                                           ElasticNetSolverMode mode, double admm_rho,
                                           bool penalize_bias)
    : SparseRegression({lambda1, lambda2, penalize_bias}, {max_iter, tol, admm_rho},
                       sparse_solver(mode)) {}

}  // namespace dorquin
