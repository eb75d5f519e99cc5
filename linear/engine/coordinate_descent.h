#pragma once

#include <cstdint>
#include <vector>

#include "linear/engine/centred_problem.h"
#include "linear/engine/elastic_net_gap.h"

namespace dorquin {

/// How coordinate descent keeps the quantity each coordinate update needs.
enum class CoordinateUpdate {
    Auto,      ///< Gram when n_samples > n_features (or a Gram matrix is given), else Residual
    Gram,      ///< covariance updates on Q = X'^T X' (p x p): one BLAS-3 pass over X, then
               ///< O(p) per coordinate
    Residual,  ///< the residual r = y' - X' b (n_samples): O(n_samples) per coordinate
};

/// Iteration settings of coordinate descent, with scikit-learn's meanings.
struct CoordinateDescentSettings {
    int max_iter = 1000;  ///< sweeps, >= 1
    /// After a sweep whose largest coefficient change is at most tol times the largest
    /// coefficient (or that leaves every coefficient zero, or is the last), the duality gap is
    /// checked; the descent stops once it is at most tol * ||y'||^2.
    double tol = 1e-4;
    bool random = false;     ///< each sweep draws coordinates with replacement instead of cycling
    std::uint64_t seed = 0;  ///< of the draws; target t uses seed + t
    CoordinateUpdate update = CoordinateUpdate::Auto;
    /// Gap-safe screening (Ndiaye et al. 2017): at every gap check, coordinates that the gap
    /// proves to be zero at the optimum are set to zero and leave the sweeps.
    bool screening = true;
};

/// The result for every target of an elastic net fit.
struct ElasticNetFit {
    std::vector<double> coef;           ///< n_targets x n_features, row-major
    std::vector<double> intercept;      ///< n_targets values (zeros without an intercept)
    std::vector<double> dual_gap;       ///< n_targets final gaps, summed scaling
    std::vector<double> gap_tolerance;  ///< n_targets values tol * ||y'_t||^2
    std::vector<int> n_iter;            ///< n_targets sweeps (iterations) run
    CoordinateUpdate update = CoordinateUpdate::Gram;  ///< the variant used (never Auto)
};

/// Elastic net by cyclic (or random) coordinate descent, each target on its own, mirroring
/// scikit-learn's enet_coordinate_descent and enet_coordinate_descent_gram: the same update,
/// stopping rule, gap and screening, so the same coefficients up to the tolerance.
///
/// problem: X n_samples x n_features in either layout, read in place; Y n_samples x n_targets;
/// optional weights. penalty as in elastic_net_gap.h. coef_init: null (start at zero) or
/// n_targets x n_features row-major starting coefficients. gram: null, or a user-given
/// n_features x n_features matrix standing for X'^T X' (row j at gram + j * n_features),
/// which selects the Gram update and replaces the pass over X that would build it.
///
/// Extra memory: Gram, m = n_features + n_targets: a sample block of about 2 MiB while
/// building the m x m augmented Gram matrix (centred_gram()), then O(n_features) per target.
/// Residual: 2 n_samples + O(n_features) doubles per target running at once. Targets run in
/// parallel (each one sequential, so results do not depend on the thread count); every sweep
/// polls check_interrupt().
ElasticNetFit fit_elastic_net(const LeastSquaresProblem& problem, const ElasticNetPenalty& penalty,
                              const CoordinateDescentSettings& settings, const double* coef_init,
                              const double* gram);

}  // namespace dorquin
