#pragma once

#include "linear/engine/centred_problem.h"
#include "linear/engine/coordinate_descent.h"
#include "linear/engine/elastic_net_gap.h"

namespace dorquin {

/// The proximal solvers of the elastic net next to coordinate descent.
enum class ProximalSolver {
    Fista,  ///< accelerated proximal gradient (linear/fista.h)
    Admm,   ///< alternating direction method of multipliers (linear/admm.h)
};

/// Elastic net (penalty as in elastic_net_gap.h, positive = false) by FISTA or ADMM, each
/// target on its own, with coordinate descent's stopping rule: every few iterations, and at
/// the last one, the duality gap is measured at the iterate and the solver stops once it is at
/// most tol * ||y'||^2. n_iter counts the solver's iterations. ADMM runs with rho = the mean
/// squared column norm of X' (the mean eigenvalue of X'^T X').
///
/// These solvers take a column-major design matrix with a bias column, so this path copies the
/// centred, weighted X into one: extra memory n_samples x (n_features + n_targets) doubles,
/// plus the solver's own (ADMM: a min(n_samples, n_features + 1)^2 factor). Throws
/// std::invalid_argument for `positive`, which the proximal maps here do not implement.
ElasticNetFit fit_elastic_net_proximal(const LeastSquaresProblem& problem,
                                       const ElasticNetPenalty& penalty, int max_iter, double tol,
                                       ProximalSolver solver);

}  // namespace dorquin
