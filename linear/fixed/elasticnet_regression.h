#pragma once

#include "linear/fixed/sparse_regression.h"

namespace dorquin {

/// Solver of ElasticnetRegression::fit.
enum class ElasticNetSolverMode : int {
    FISTA = 0,  ///< accelerated proximal gradient
    ADMM = 1,   ///< scaled-form ADMM with one cached Cholesky factor
};

/// L1 plus L2 penalised least squares: minimises
/// 1/2 ||y - A theta||^2 + lambda1 * (||weights||_1 + [penalize_bias] |bias|)
///                       + 1/2 * lambda2 * ||theta||^2,
/// no division by n; the quadratic term covers the bias whatever `penalize_bias` says.
/// The training and prediction are SparseRegression's.
class ElasticnetRegression : public SparseRegression {
  public:
    /// Validates in this order (std::invalid_argument): "max_iter must be > 0",
    /// "tol must be > 0". lambda1, lambda2, `mode` and `admm_rho` are stored unchecked; a mode
    /// outside the enumeration fails at fit with "Unsupported solver mode".
    ElasticnetRegression(double lambda1, double lambda2, int max_iter, double tol,
                         ElasticNetSolverMode mode = ElasticNetSolverMode::FISTA,
                         double admm_rho = 1.0, bool penalize_bias = false);
};

}  // namespace dorquin
