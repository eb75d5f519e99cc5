#pragma once

#include "linear/fixed/sparse_regression.h"

namespace dorquin {

/// Solver of LassoRegression::fit.
enum class LassoSolverMode : int {
    FISTA = 0,  ///< accelerated proximal gradient
    ADMM = 1,   ///< scaled-form ADMM with one cached Cholesky factor
};

/// L1-penalised least squares: minimises
/// 1/2 ||y - A theta||^2 + lambda * (||weights||_1 + [penalize_bias] |bias|), no division by n.
/// The training and prediction are SparseRegression's with l2 = 0.
class LassoRegression : public SparseRegression {
  public:
    /// Validates in this order (std::invalid_argument): "lambda must be >= 0",
    /// "max_iter must be > 0", "tol must be > 0". `mode` and `admm_rho` are stored unchecked; a
    /// mode outside the enumeration fails at fit with "Unsupported solver mode".
    LassoRegression(double lambda, int max_iter, double tol,
                    LassoSolverMode mode = LassoSolverMode::FISTA, double admm_rho = 1.0,
                    bool penalize_bias = false);
};

}  // namespace dorquin
