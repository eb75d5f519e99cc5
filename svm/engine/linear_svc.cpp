/*
 * Splits a multi-class linear SVM into independent two-class problems and collects their weights
 * in one result. The input is validated first, then the nonzeros of X are gathered once if that
 * pays off, and each model derives its own labels and per-row C before calling the dual or the
 * primal solver. Models share read-only input and write to separate slots of arrays sized
 * beforehand, which is what allows the dual ones to run concurrently.
 */
#include "svm/engine/linear_svc.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/random.h"
#include "core/engine/sparse_rows.h"
#include "svm/engine/linear_dual_cd.h"
#include "svm/engine/squared_hinge_newton.h"

namespace dorquin {

namespace {

// Fraction of nonzeros below which the dual solver reads the rows' nonzeros instead of the
// dense rows; about where the two take equal time on two cores.
constexpr double kMaxSparseDensity = 0.25;

/// X's nonzeros when they are few enough to pay off and take no more memory than X itself;
/// otherwise null.
std::unique_ptr<SparseRows> sparse_rows_if_worthwhile(MatrixView X) {
    // Multiplied as doubles, so a huge shape cannot wrap around as an integer product would.
    const double n_values = static_cast<double>(X.n_rows) * static_cast<double>(X.n_cols);
    if (n_values == 0.0 || !fits_sparse_columns(X.n_cols)) {
        return nullptr;
    }
    // Counting comes first, so a matrix that turns out too dense costs one scan and no copy of its
    // values.
    std::vector<std::size_t> offsets = nonzero_offsets(X);
    const std::size_t nonzeros = offsets.back();
    // For 1000 x 20 values, up to 5000 nonzeros pass the density test, and their storage must also
    // fit in the 160000 bytes of the dense doubles.
    if (static_cast<double>(nonzeros) > kMaxSparseDensity * n_values ||
        static_cast<double>(sparse_rows_bytes(X.n_rows, nonzeros)) > n_values * sizeof(double)) {
        return nullptr;
    }
    return std::make_unique<SparseRows>(sparse_rows(X, std::move(offsets)));
}

void check_problem(const LinearSvcProblem& problem) {
    // Training indexes `class_weight` by class, so its length has to match.
    if (problem.n_classes < 2 || problem.class_weight.size() != problem.n_classes) {
        throw std::invalid_argument(
            "LinearSVC: needs at least 2 classes and one class weight "
            "each, got " +
            std::to_string(problem.n_classes) + " classes and " +
            std::to_string(problem.class_weight.size()) + " weights");
    }
    // The negated test catches NaN, `isfinite` catches infinity.
    if (!(problem.C > 0.0) || !std::isfinite(problem.C)) {
        throw std::invalid_argument("LinearSVC: C = " + std::to_string(problem.C) +
                                    " must be finite and > 0");
    }
    if (!problem.dual && !problem.squared_hinge) {
        throw std::invalid_argument("LinearSVC: the hinge loss is solved in the dual only");
    }
    for (std::size_t i = 0; i < problem.X.n_rows; ++i) {
        // Runs before any training because a class out of range would index past `class_weight`.
        if (problem.classes[i] < 0 ||
            static_cast<std::size_t>(problem.classes[i]) >= problem.n_classes) {
            throw std::invalid_argument("LinearSVC: row " + std::to_string(i) + " has class " +
                                        std::to_string(problem.classes[i]));
        }
    }
}

}  // namespace

LinearSvcFit fit_linear_svc(const LinearSvcProblem& problem) {
    check_problem(problem);
    const std::size_t n = problem.X.n_rows, p = problem.X.n_cols, k = problem.n_classes;
    const std::size_t n_models = k == 2 ? 1 : k;
    LinearSvcFit fit;
    fit.coef.assign(n_models * p, 0.0);
    fit.intercept.assign(n_models, 0.0);
    fit.n_iter.assign(n_models, 0);
    // Built once, read by every model's solver.
    const std::unique_ptr<SparseRows> sparse = sparse_rows_if_worthwhile(problem.X);

    auto train = [&](std::size_t model) {
        // With two classes the single model has index 0 yet treats class 1 as positive; otherwise
        // the model index is the positive class.
        const std::size_t positive = k == 2 ? 1 : model;
        std::vector<signed char> y(n);
        std::vector<double> C(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t c = static_cast<std::size_t>(problem.classes[i]);
            const double weight = problem.sample_weight ? problem.sample_weight[i] : 1.0;
            y[i] = c == positive ? 1 : -1;
            // liblinear's one-vs-rest gives the other classes' rows plain C.
            const double class_weight = (k == 2 || c == positive) ? problem.class_weight[c] : 1.0;
            // With C = 2, weight 0.5 and class weight 3, a row of class 0 among three classes gets
            // 3 in model 0 and 1 in models 1 and 2. A weight that is zero, negative or NaN gives
            // 0, which makes the dual solver leave the row out.
            C[i] = weight > 0.0 ? problem.C * weight * class_weight : 0.0;
        }
        // Borrows the local `y` and `C`, which outlive the solver call below.
        LinearSvmProblem binary{
            problem.X, y.data(), C.data(), problem.bias, problem.squared_hinge, sparse.get()};
        LinearSvmSolution solution;
        if (problem.dual) {
            solution = solve_linear_svm_dual(
                binary, {problem.tol, problem.max_iter, stream_seed(problem.seed, model), true});
        } else {
            solution = solve_squared_hinge_primal(binary, {problem.tol, problem.max_iter});
        }
        std::copy_n(solution.w.begin(), p, fit.coef.begin() + model * p);
        // The extra weight sits after the p feature weights and is read only for a positive bias:
        // bias 10 and weight 0.2 give intercept 2.
        fit.intercept[model] = problem.bias > 0.0 ? problem.bias * solution.w[p] : 0.0;
        fit.n_iter[model] = solution.n_iter;
    };
    if (problem.dual && n_models > 1) {
        // Grain size 1 lets each model become a task of its own.
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_models, 1),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t model = r.begin(); model != r.end(); ++model) {
                                  train(model);
                              }
                          });
    } else {
        for (std::size_t model = 0; model < n_models; ++model) {
            train(model);
        }
    }
    return fit;
}

}  // namespace dorquin
