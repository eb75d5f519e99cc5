#pragma once

#include <cstdint>

#include "svm/engine/linear_svm_problem.h"

namespace dorquin {

struct PrimalNewtonSettings {
    /// Stop when |gradient| <= tol * max(min(n+, n-), 1) / l * |gradient at w = 0|, with n+ and
    /// n- the rows of each label among the l rows of positive C: liblinear's rule for its
    /// primal solvers, so that scikit-learn's LinearSVC(dual=False, tol) means the same here.
    double tol = 1e-4;
    std::int64_t max_iter = 1000;  ///< Newton steps
};

/// The squared-hinge linear SVM in the primal by Newton's method with the generalised Hessian
/// H = I + 2 sum_{i in I} C_i x~_i x~_i^T over the rows with margin below 1 (Keerthi and
/// DeCoste, "A modified finite Newton method for fast solution of large scale linear SVMs",
/// JMLR 2005), and an exact line search along each direction (the objective is piecewise
/// quadratic there).
/// The Newton system is solved by Cholesky, H built with DSYRK over blocks of the margin rows
/// (scaled by sqrt(2 C_i), gathered, so X itself is never copied whole), when there are at
/// most kExplicitHessianMax weights and the rows are dense; otherwise (also whenever
/// problem.sparse gives the rows' nonzeros) by conjugate gradients on Hessian-vector products. Sums
/// over rows run in fixed blocks on the thread arena, so results do not depend on the thread count.
/// Polls check_interrupt() in every pass over the rows. problem.squared_hinge must be true (the
/// hinge loss is not differentiable).
LinearSvmSolution solve_squared_hinge_primal(const LinearSvmProblem& problem,
                                             const PrimalNewtonSettings& settings);

/// Weights up to which solve_squared_hinge_primal() factors the Hessian.
inline constexpr std::size_t kExplicitHessianMax = 2048;

}  // namespace dorquin
