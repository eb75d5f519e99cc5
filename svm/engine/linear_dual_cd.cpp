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

/// The solver over rows read through `rows` (AugmentedRows or SparseAugmentedRows).
template <class Rows>
LinearSvmSolution solve_dual(const LinearSvmProblem& problem, const Rows& rows,
                             const DualCoordinateDescentSettings& settings) {
    const std::size_t n = problem.X.n_rows, p = problem.X.n_cols;
    LinearSvmSolution solution;
    solution.w.assign(problem.n_weights(), 0.0);
    double* w = solution.w.data();

    // The coordinates: rows of positive C, with their bound, diagonal shift and Q_ii + D_ii.
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < n; ++i) {
        if (problem.C[i] > 0.0) {
            index.push_back(i);
        }
    }
    const std::size_t l = index.size();
    std::vector<double> alpha(n, 0.0), upper(n, 0.0), shift(n, 0.0), QD(n, 0.0);
    std::unique_ptr<double[]> scratch(new double[std::max<std::size_t>(p, 1)]);
    for (const std::size_t i : index) {
        upper[i] = problem.squared_hinge ? kInf : problem.C[i];
        shift[i] = problem.squared_hinge ? 0.5 / problem.C[i] : 0.0;
        QD[i] = shift[i] + rows.squared_norm(rows.row(i, scratch.get()));
    }

    std::mt19937_64 engine(settings.seed);
    std::size_t active = l;
    double pg_max_old = kInf, pg_min_old = -kInf;
    std::size_t since_poll = 0;
    std::int64_t iter = 0;
    while (iter < settings.max_iter) {
        check_interrupt();
        double pg_max = -kInf, pg_min = kInf;
        for (std::size_t s = 0; s + 1 < active; ++s) {
            std::swap(index[s], index[s + uniform_below(engine, active - s)]);
        }
        for (std::size_t s = 0; s < active; ++s) {
            if (++since_poll == kPollEvery) {
                since_poll = 0;
                check_interrupt();
            }
            const std::size_t i = index[s];
            const auto x = rows.row(i, scratch.get());
            const double y = problem.y[i];
            // Gradient of the dual objective in a_i.
            const double G = y * rows.dot(x, w) - 1.0 + alpha[i] * shift[i];
            double PG = 0.0;  // projected gradient
            if (alpha[i] == 0.0) {
                if (G > pg_max_old && settings.shrinking) {
                    std::swap(index[s], index[--active]);
                    --s;
                    continue;
                }
                PG = std::min(G, 0.0);
            } else if (alpha[i] == upper[i]) {
                if (G < pg_min_old && settings.shrinking) {
                    std::swap(index[s], index[--active]);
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
                alpha[i] = std::min(std::max(old - G / QD[i], 0.0), upper[i]);
                rows.axpy(x, (alpha[i] - old) * y, w);
            }
        }
        ++iter;
        if (pg_max - pg_min <= settings.tol) {
            if (active == l) {
                break;
            }
            // Converged on the active set: check everything once more.
            active = l;
            pg_max_old = kInf;
            pg_min_old = -kInf;
            continue;
        }
        pg_max_old = pg_max > 0.0 ? pg_max : kInf;
        pg_min_old = pg_min < 0.0 ? pg_min : -kInf;
    }
    solution.n_iter = iter;
    solution.alpha = std::move(alpha);
    return solution;
}

}  // namespace

LinearSvmSolution solve_linear_svm_dual(const LinearSvmProblem& problem,
                                        const DualCoordinateDescentSettings& settings) {
    if (!(settings.tol > 0.0)) {
        throw std::invalid_argument("tol = " + std::to_string(settings.tol) + " must be > 0");
    }
    if (problem.sparse) {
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
