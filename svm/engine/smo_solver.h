#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "svm/engine/row_kernel.h"

namespace dorquin {

/// The dual of a two-class C-SVM over some rows of the data:
///
///     min_a  0.5 a^T Q a - sum_k a_k   s.t.  0 <= a_k <= upper_k,  sum_k y_k a_k = 0,
///
/// with Q_kl = y_k y_l K(x_k, x_l). Variable k stands for data row rows[k].
struct TwoClassDual {
    std::vector<std::size_t> rows;  ///< data row of each variable
    std::vector<signed char> y;     ///< +1 or -1 per variable
    std::vector<double> upper;      ///< upper_k > 0 per variable (C times its weights)
};

/// Settings of solve_two_class_dual(), with scikit-learn's SVC meanings.
struct WorkingSetSettings {
    double tol = 1e-3;                    ///< stop once the largest KKT violation gap is below tol
    bool shrinking = true;                ///< set aside bounded variables that cannot move
    std::int64_t max_iter = -1;           ///< pair updates allowed; -1 for no limit
    std::size_t cache_bytes = 200 << 20;  ///< memory for cached kernel columns
};

struct TwoClassSolution {
    std::vector<double> coef;  ///< y_k a_k per variable, in the order of the problem
    double rho = 0.0;          ///< the decision function is sum_k coef_k K(x_k, x) - rho
    double objective = 0.0;    ///< dual objective at the solution
    std::int64_t n_iter = 0;   ///< pair updates made
    bool reached_max_iter = false;
};

/// Solves the dual by decomposition, two variables at a time, as libsvm does (Fan, Chen and
/// Lin, "Working set selection using second order information for training support vector
/// machines", JMLR 2005):
/// - working set: i maximises -y_i G_i over I_up; j, among I_low rows violating the pair
///   condition with i, gives the largest decrease of the objective for the pair (second-order
///   selection, with quadratic coefficients <= 0 replaced by 1e-12);
/// - the pair is updated analytically and clipped to the box; the gradient G follows;
/// - stops when m(a) - M(a) = max_{I_up} -y G + max_{I_low} y G < tol, on all variables;
/// - kernel columns come on demand from `kernel` into an LRU cache of settings.cache_bytes,
///   for the active variables only;
/// - with shrinking, every min(n, 1000) updates the bounded variables that cannot be selected
///   are set aside; their gradient is rebuilt once the gap is within 10 tol, and again before
///   the final check, which always runs over every variable.
/// rho is the mean of y_k G_k over free variables, or the middle of the feasible interval
/// when none is free.
///
/// Loops over the variables run in parallel (fixed blocks; results do not depend on the
/// thread count) once the problem is large enough. Polls check_interrupt() every update.
TwoClassSolution solve_two_class_dual(const RowKernel& kernel, const TwoClassDual& problem,
                                      const WorkingSetSettings& settings);

}  // namespace dorquin
