#pragma once

#include <string>
#include <vector>

#include "logistic/engine/lbfgsb.h"
#include "logistic/engine/logistic_loss.h"

namespace dorquin {

/// What a Newton–Cholesky run did.
struct NewtonCholeskyReport {
    int iterations = 0;  ///< Newton steps, plus the iterations of an L-BFGS fallback
    bool converged = false;
    /// Why the run resorted to L-BFGS (empty when it did not), as a warning text.
    std::string fallback_reason;
    std::vector<double> trace_value;     ///< objective after each Newton step
    std::vector<double> trace_gradient;  ///< max |gradient| after each Newton step
};

/// scikit-learn's NewtonCholeskySolver on the logistic objective: each iteration builds the
/// gradient and the full Hessian (BLAS-3 over row blocks), solves H step = -g by Cholesky,
/// and backtracks (halving, 21 trials, Armijo constant 2^-11, accepting a loss change within
/// 16 eps when the gradient's 1-norm falls). It stops once max |g| <= tol and half the
/// squared Newton decrement step' H step <= tol. For more than two classes the redundant
/// intercept (and without penalty every coefficient of the last class) is pinned to zero
/// during the solve and the symmetric parametrisation restored at the end, as scikit-learn
/// does. A Hessian that Cholesky cannot factor or that is ill-conditioned (reciprocal
/// condition below eps), a step that does not descend or a failed search hands over to
/// minimize_lbfgsb with the remaining iterations.
/// coef: start in, result out (the loss's coefficient layout). Polls check_interrupt() per
/// iteration.
NewtonCholeskyReport newton_cholesky_minimize(const LogisticLoss& loss, std::vector<double>& coef,
                                              double tol, int max_iter);

/// The L-BFGS run scikit-learn's LogisticRegression(solver="lbfgs") makes: max_iter
/// iterations, gtol = tol, ftol = 64 eps, 10 pairs, 50 evaluations per search.
LbfgsbReport logistic_lbfgs(const LogisticLoss& loss, std::vector<double>& coef, double tol,
                            int max_iter);

}  // namespace dorquin
