#pragma once

#include <functional>
#include <iostream>
#include <vector>

#include "logistic/fixed/line_search.h"

namespace dorquin {

/// out = H(x) v: the Hessian at x applied to v; out resized to x.size().
using HessianVectorFunction = std::function<void(
    const std::vector<double>& x, const std::vector<double>& v, std::vector<double>& out)>;

/// Settings of the truncated Newton method, as the model passes them.
struct NewtonCgSettings {
    int max_iter = 100;          ///< outer-iteration limit (<= 0: none)
    double tol = 1e-6;           ///< stop once ||gradient|| <= tol
    double ls_alpha_init = 1.0;  ///< first step length of every line search
    double ls_rho = 0.5;         ///< step-length shrink factor after a rejected trial
    double ls_c = 1e-4;          ///< sufficient-decrease constant
};

/// What a run did, for callers that want to know.
struct NewtonCgReport {
    int iterations = 0;            ///< outer Newton iterations performed
    int failed_line_searches = 0;  ///< searches that rejected all 50 trials
};

/// Truncated Newton: each iteration solves H p = -g by at most 50 conjugate-gradient steps
/// (relative tolerance 0.1, ending early on non-positive curvature), steps along p when it is
/// a descent direction and along -g otherwise, with at most 50 Armijo backtracking trials.
/// A search that rejects all 50 writes one warning line to `warnings` and moves to the last
/// point it evaluated, so x, f and g stay consistent. x: in start, out last iterate.
/// When `line_factory` is given, trials (and the gradient, when it offers one) come from the
/// line function of each search's ray, and the iterates agree with those of the objective
/// alone up to rounding.
NewtonCgReport newton_cg_minimize(std::vector<double>& x, const ObjectiveFunction& objective,
                                  const HessianVectorFunction& hessian_vector,
                                  const NewtonCgSettings& settings,
                                  std::ostream& warnings = std::cerr,
                                  const LineFunctionFactory& line_factory = nullptr);

}  // namespace dorquin
