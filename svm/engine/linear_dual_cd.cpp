/*
 * Minimises the dual of a linear SVM one coordinate at a time, keeping the weight vector w in step
 * with alpha so that a gradient needs just one dot product with a row. The entry point checks its
 * arguments and picks a dense or sparse row reader; the solver template then builds the state and
 * alternates a shuffle with a sweep over the active coordinates. A sweep updates alpha, w and the
 * active set together, shrinking by thresholds taken from the pass before it, so those must be
 * refreshed or reset between passes.
 */
#include "svm/engine/linear_dual_cd.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/interrupt.h"
#include "core/random.h"

namespace dorquin {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Coordinates between two interrupt polls.
constexpr std::size_t kPollEvery = 4096;

/// The solver's state. The coordinates are the rows of positive C, with their bound,
/// diagonal shift and Q_ii + D_ii; index[0, active) are those not set aside.
struct DualState {
    // Coordinates set aside sit in the tail [active, size), so bringing them back takes nothing
    // more than raising `active`.
    std::vector<std::size_t> index;
    // Indexed by row number, not by position in `index`; rows left out of `index` keep zeros.
    std::vector<double> alpha, upper, shift, QD;
    std::size_t active = 0;
    // Infinite thresholds switch shrinking off, since no gradient compares beyond them.
    double pg_max_old = kInf, pg_min_old = -kInf;
    std::size_t since_poll = 0;
};

template <class Rows>
DualState initial_state(const LinearSvmProblem& problem, const Rows& rows, double* scratch) {
    const std::size_t n = problem.X.n_rows;
    DualState state;
    for (std::size_t i = 0; i < n; ++i) {
        // A row with C = 0 could hold no alpha but 0, and the shift below would divide by its C.
        if (problem.C[i] > 0.0) {
            state.index.push_back(i);
        }
    }
    state.alpha.assign(n, 0.0);
    state.upper.assign(n, 0.0);
    state.shift.assign(n, 0.0);
    state.QD.assign(n, 0.0);
    for (const std::size_t i : state.index) {
        // With C = 2 and a squared row norm of 3, the hinge gives upper 2, shift 0 and QD 3; the
        // squared hinge gives no upper bound, shift 0.25 and QD 3.25.
        state.upper[i] = problem.squared_hinge ? kInf : problem.C[i];
        state.shift[i] = problem.squared_hinge ? 0.5 / problem.C[i] : 0.0;
        state.QD[i] = state.shift[i] + rows.squared_norm(rows.row(i, scratch));
    }
    state.active = state.index.size();
    return state;
}

/// One pass over the active coordinates in their current order; returns the largest and
/// smallest projected gradient met.
template <class Rows>
std::pair<double, double> coordinate_pass(const LinearSvmProblem& problem, const Rows& rows,
                                          bool shrinking, DualState& state, double* w,
                                          double* scratch) {
    std::vector<std::size_t>& index = state.index;
    std::vector<double>& alpha = state.alpha;
    const std::vector<double>& upper = state.upper;
    // If the pass sets every coordinate aside these stay infinite, their difference is -inf, and
    // the caller takes that as converged on the active set.
    double pg_max = -kInf, pg_min = kInf;
    for (std::size_t s = 0; s < state.active; ++s) {
        if (++state.since_poll == kPollEvery) {
            state.since_poll = 0;
            check_interrupt();
        }
        const std::size_t i = index[s];
        const auto x = rows.row(i, scratch);
        const double y = problem.y[i];
        // Gradient of the dual objective in a_i.
        const double G = y * rows.dot(x, w) - 1.0 + alpha[i] * state.shift[i];
        double PG = 0.0;  // projected gradient
        if (alpha[i] == 0.0) {
            if (G > state.pg_max_old && shrinking) {
                // The last active coordinate moves into slot s, so s must be visited again. At s =
                // 0 the decrement wraps around and the loop's increment brings it back to 0.
                std::swap(index[s], index[--state.active]);
                --s;
                continue;
            }
            PG = std::min(G, 0.0);
        } else if (alpha[i] == upper[i]) {
            // The exact comparison with the bound works because clipping stores `upper[i]` itself.
            if (G < state.pg_min_old && shrinking) {
                std::swap(index[s], index[--state.active]);
                --s;
                continue;
            }
            PG = std::max(G, 0.0);
        } else {
            PG = G;
        }
        pg_max = std::max(pg_max, PG);
        pg_min = std::min(pg_min, PG);
        if (std::fabs(PG) > 1e-12) {
            const double old = alpha[i];
            // Newton step clipped to the box: old 0.5, G = -2 and QD = 4 give 1.0, or 0.8 if that
            // is the bound. An all-zero row under the hinge has G = -1 and QD = 0, so the step is
            // infinite and lands on the bound.
            alpha[i] = std::min(std::max(old - G / state.QD[i], 0.0), upper[i]);
            // Uses the change left after clipping (0.3 in that example); the unclipped step would
            // let w drift from alpha.
            rows.axpy(x, (alpha[i] - old) * y, w);
        }
    }
    return {pg_max, pg_min};
}

/// The solver over rows read through `rows` (AugmentedRows or SparseAugmentedRows).
template <class Rows>
LinearSvmSolution solve_dual(const LinearSvmProblem& problem, const Rows& rows,
                             const DualCoordinateDescentSettings& settings) {
    LinearSvmSolution solution;
    solution.w.assign(problem.n_weights(), 0.0);
    std::unique_ptr<double[]> scratch(new double[std::max<std::size_t>(problem.X.n_cols, 1)]);
    DualState state = initial_state(problem, rows, scratch.get());
    const std::size_t l = state.index.size();

    std::mt19937_64 engine(settings.seed);
    std::int64_t iter = 0;
    while (iter < settings.max_iter) {
        check_interrupt();
        // Fisher-Yates shuffle confined to the active prefix; writing the test as s + 1 < active
        // keeps it correct when nothing is active.
        for (std::size_t s = 0; s + 1 < state.active; ++s) {
            std::swap(state.index[s], state.index[s + uniform_below(engine, state.active - s)]);
        }
        const auto [pg_max, pg_min] = coordinate_pass(problem, rows, settings.shrinking, state,
                                                      solution.w.data(), scratch.get());
        ++iter;
        if (pg_max - pg_min <= settings.tol) {
            if (state.active == l) {
                break;
            }
            // Converged on the active set: check everything once more.
            state.active = l;
            // With the thresholds reset, the next pass sets nothing aside and so measures every
            // coordinate; `continue` keeps the values below from overwriting them.
            state.pg_max_old = kInf;
            state.pg_min_old = -kInf;
            continue;
        }
        // A pass without a positive violation has pg_max <= 0, and using that as threshold would
        // set aside coordinates with barely positive gradients, so shrinking at the lower bound
        // pauses instead. The next line mirrors this for the upper bound.
        state.pg_max_old = pg_max > 0.0 ? pg_max : kInf;
        state.pg_min_old = pg_min < 0.0 ? pg_min : -kInf;
    }
    solution.n_iter = iter;
    solution.alpha = std::move(state.alpha);
    return solution;
}

}  // namespace

LinearSvmSolution solve_linear_svm_dual(const LinearSvmProblem& problem,
                                        const DualCoordinateDescentSettings& settings) {
    // Written as a negation so that NaN is refused too.
    if (!(settings.tol > 0.0)) {
        throw std::invalid_argument("tol = " + std::to_string(settings.tol) + " must be > 0");
    }
    if (problem.sparse) {
        // The solver sizes its state and w from X but reads rows from the nonzeros, so both must
        // have the same shape.
        if (problem.sparse->n_rows != problem.X.n_rows ||
            problem.sparse->n_cols != problem.X.n_cols) {
            throw std::invalid_argument("solve_linear_svm_dual: the nonzeros are of a " +
                                        std::to_string(problem.sparse->n_rows) + " x " +
                                        std::to_string(problem.sparse->n_cols) + " matrix, X is " +
                                        std::to_string(problem.X.n_rows) + " x " +
                                        std::to_string(problem.X.n_cols));
        }
        return solve_dual(problem, SparseAugmentedRows(problem), settings);
    }
    return solve_dual(problem, AugmentedRows(problem), settings);
}

}  // namespace dorquin
