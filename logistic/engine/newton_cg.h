#pragma once

#include <functional>
#include <string>
#include <vector>

#include "logistic/engine/lbfgsb.h"

namespace dorquin {

/// out = H(x) v for n values each.
using HessianProduct = std::function<void(const double* x, const double* v, double* out)>;

/// What an inexact Newton run did.
struct InexactNewtonReport {
    int iterations = 0;
    bool converged = false;      ///< max |g| <= tol reached
    bool search_failed = false;  ///< stopped after a line search found no acceptable step
    std::vector<double> trace_value;
    std::vector<double> trace_gradient;
};

/// scikit-learn's "newton-cg" (sklearn.utils.optimize._newton_cg with its default 200 inner
/// steps): each iteration stops once max |g| <= tol, else solves H p = -g by conjugate
/// gradients until the residual's 1-norm falls below min(0.5, sqrt(|g|_1)) |g|_1 (ending at
/// tiny or negative curvature), then searches along p with SciPy's line_search_wolfe1
/// (Moré–Thuente, c1 1e-4, c2 0.9, steps in [1e-8, 50], xtol 1e-14, first step from the last
/// decrease). A failed search is still accepted at step 1 when the loss changes by at most
/// 16 eps |f| and the gradient's 1-norm falls; otherwise the run stops (scikit-learn then tries
/// SciPy's second search, line_search_wolfe2, which is not reproduced here). x: start in,
/// result out. Polls check_interrupt() once per iteration.
InexactNewtonReport minimize_inexact_newton(std::vector<double>& x, const ValueGradient& objective,
                                            const HessianProduct& hessian, double tol,
                                            int max_iter);

}  // namespace dorquin
