#pragma once

#include <string>
#include <vector>

#include "logistic/engine/logistic_loss.h"

namespace dorquin {

/// Solvers of fit_logistic, named as scikit-learn names them.
enum class LogisticSolver {
    Lbfgs,           ///< "lbfgs": minimize_lbfgsb with SciPy's settings
    NewtonCholesky,  ///< "newton-cholesky": newton_cholesky_minimize
    NewtonCg,        ///< "newton-cg": minimize_inexact_newton on Hessian-vector products
};

/// Parses "lbfgs", "newton-cholesky" or "newton-cg"; std::invalid_argument otherwise.
LogisticSolver parse_logistic_solver(const std::string& name);

/// Settings of fit_logistic, with scikit-learn's meanings.
struct LogisticSettings {
    LogisticSolver solver = LogisticSolver::Lbfgs;
    double C = 1.0;  ///< inverse penalty strength, > 0; infinity: no penalty
    double tol = 1e-4;
    int max_iter = 100;
};

/// A fitted logistic model and what the solver did.
struct LogisticFit {
    std::vector<double> coef;       ///< n_scores x n_features, row-major
    std::vector<double> intercept;  ///< n_scores values (zeros without an intercept)
    int n_iter = 0;
    bool converged = false;
    std::vector<std::string> warnings;   ///< solver notes to pass on as warnings
    std::vector<double> trace_value;     ///< objective after each iteration
    std::vector<double> trace_gradient;  ///< max |gradient| after each iteration
};

/// Minimises scikit-learn's LogisticRegression objective,
///     sum_i s_i loss_i / sum_i s_i + ||W||^2 / (2 C sum_i s_i),
/// from coef_init (n_coef values in LogisticLoss's layout, or null for zeros), with the
/// solver's stopping rule at `tol` as scikit-learn applies it. X is read in place; the extra
/// memory is the coefficient-sized vectors of the solver (L-BFGS: 2 x 10 pairs; Newton: the
/// n_coef^2 Hessian) plus LogisticLoss's partial sums.
LogisticFit fit_logistic(const LogisticData& data, const LogisticSettings& settings,
                         const double* coef_init);

}  // namespace dorquin
