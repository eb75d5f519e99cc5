#pragma once

#include <cstdint>

#include "svm/engine/linear_svm_problem.h"

namespace dorquin {

struct DualCoordinateDescentSettings {
    double tol = 1e-4;             ///< stop when max - min projected gradient <= tol
    std::int64_t max_iter = 1000;  ///< passes over the rows
    std::uint64_t seed = 0;        ///< for the order of the coordinates in each pass
    bool shrinking = true;
};

/// Dual coordinate descent for the hinge and squared-hinge linear SVM (Hsieh, Chang, Lin,
/// Keerthi and Sundararajan, "A dual coordinate descent method for large-scale linear SVM",
/// ICML 2008, Algorithm 3, as liblinear implements it):
///
///     min_a  0.5 a^T (Q + D) a - sum a,  0 <= a_i <= U_i,  Q_ij = y_i y_j x~_i . x~_j,
///
/// with U_i = C_i, D = 0 for the hinge and U_i = inf, D_ii = 1 / (2 C_i) for the squared
/// hinge; w = sum_i a_i y_i x~_i is kept up to date, so each coordinate step costs two passes
/// over one row. Each pass visits the active coordinates in a fresh random order. With
/// shrinking, a coordinate at a bound whose gradient points outwards by more than the last
/// pass's largest violation is set aside; when the violations of a pass span at most tol,
/// the solver stops if nothing was set aside and otherwise brings everything back for
/// another pass. At most max_iter passes (n_iter reports them).
/// With problem.sparse the rows are read through their nonzeros, with the same result bit for
/// bit (see SparseAugmentedRows) and steps costing a row's nonzeros.
/// Polls check_interrupt() every few thousand coordinates.
LinearSvmSolution solve_linear_svm_dual(const LinearSvmProblem& problem,
                                        const DualCoordinateDescentSettings& settings);

}  // namespace dorquin
