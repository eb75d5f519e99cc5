/*
 * Gives Python access to least squares, ridge, elastic net and linear prediction. The fit entries
 * begin with problem_of, which bundles X, y, the weights and the intercept flag, then check their
 * own options, solve inside run_released and return a dict with one row of coefficients per
 * target. Prediction takes coefficients and intercepts in that same layout and writes straight
 * into its output array. Option names are compared as strings here and handed to the solvers as
 * enum values.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bindings/engine/arrays.h"
#include "bindings/engine/register.h"
#include "linear/engine/coordinate_descent.h"
#include "linear/engine/least_squares.h"
#include "linear/engine/proximal_elastic_net.h"
#include "linear/engine/ridge_fit.h"

namespace dorquin::engine {

namespace {

/// The problem of a fit entry: X and y read in place, optional weights.
LeastSquaresProblem problem_of(const py::array& X, const py::array& y,
                               const py::object& sample_weight, bool fit_intercept) {
    LeastSquaresProblem problem;
    problem.X = matrix_view(X, "X");
    problem.Y = matrix_view(y, "y");
    // The row counts of X and y are compared before the weights are looked at, so the weights are
    // measured against a sample count that both matrices agree on.
    check_samples(problem.Y, "y", problem.X);
    problem.sample_weight = optional_vector(sample_weight, problem.n_samples(), "sample_weight");
    problem.fit_intercept = fit_intercept;
    return problem;
}

// Solves for all targets in one call and returns the rank and singular values next to the
// coefficients. The tolerance is handed to the solver unchanged.
py::dict fit_least_squares_entry(const py::array& X, const py::array& y,
                                 const py::object& sample_weight, bool fit_intercept, double tol,
                                 int n_threads) {
    const LeastSquaresProblem problem = problem_of(X, y, sample_weight, fit_intercept);
    const LinearFit fit = run_released(n_threads, [&] { return fit_least_squares(problem, tol); });
    // The solver returns flat vectors, and these counts give them their shape: 3 targets and 5
    // features make coef (3, 5) and intercept (3,).
    const auto k = static_cast<py::ssize_t>(problem.n_targets());
    const auto p = static_cast<py::ssize_t>(problem.n_features());
    py::dict result;
    result["coef"] = to_array(fit.coef, {k, p});
    result["intercept"] = to_array(fit.intercept, {k});
    // The length is taken from the vector itself, so this entry need not repeat the solver's rule
    // for how many singular values there are.
    result["singular"] = to_array(fit.singular, {static_cast<py::ssize_t>(fit.singular.size())});
    result["rank"] = fit.rank;
    return result;
}

// Turns the method back into the name Python uses. Every value except Svd reads as "cholesky", so
// another enum member would need its own branch here.
const char* ridge_method_name(RidgeMethod method) {
    return method == RidgeMethod::Svd ? "svd" : "cholesky";
}

// Fits ridge regression with a separate penalty for each target.
py::dict fit_ridge_entry(const py::array& X, const py::array& y, const py::object& sample_weight,
                         const py::array& alpha, bool fit_intercept, const std::string& solver,
                         int n_threads) {
    const LeastSquaresProblem problem = problem_of(X, y, sample_weight, fit_intercept);
    const std::size_t k = problem.n_targets();
    // alpha must hold one value per target, so 3 targets need 3 penalties even if they are equal.
    // The values are then copied into a vector, the form in which fit_ridge receives them.
    const double* alpha_data = float_vector(alpha, k, "alpha");
    const std::vector<double> penalties(alpha_data, alpha_data + k);
    // The next choice maps anything but "svd" to Cholesky, so a misspelt name has to be caught
    // first.
    if (solver != "cholesky" && solver != "svd") {
        throw py::value_error("solver must be 'cholesky' or 'svd', got '" + solver + "'");
    }
    const RidgeMethod method = solver == "svd" ? RidgeMethod::Svd : RidgeMethod::Cholesky;
    const RidgeFit fit =
        run_released(n_threads, [&] { return fit_ridge(problem, penalties, method); });
    const auto p = static_cast<py::ssize_t>(problem.n_features());
    py::dict result;
    result["coef"] = to_array(fit.coef, {static_cast<py::ssize_t>(k), p});
    result["intercept"] = to_array(fit.intercept, {static_cast<py::ssize_t>(k)});
    // Reports the method stored in the fit, not the one requested, because a failed Cholesky
    // factorisation ends in 'svd' and the caller should see that.
    result["solver"] = ridge_method_name(fit.method);
    return result;
}

// Runs one of two solver families on the same problem and penalty: coordinate descent, which can
// use a starting point, a Gram matrix and random selection, or the proximal solvers, which take
// none of these. Both return an ElasticNetFit, so the packing below is shared.
py::dict fit_elastic_net_entry(const py::array& X, const py::array& y,
                               const py::object& sample_weight, const py::object& coef_init,
                               const py::object& gram, double l1, double l2, bool positive,
                               bool fit_intercept, int max_iter, double tol, bool random,
                               std::uint64_t seed, const std::string& method, int n_threads) {
    const LeastSquaresProblem problem = problem_of(X, y, sample_weight, fit_intercept);
    const std::size_t k = problem.n_targets(), p = problem.n_features();
    // A null pointer stands for an argument that was not given, which the proximal check below
    // relies on. The sizes follow the problem: 2 targets and 5 features need coef_init (2, 5) and
    // gram (5, 5).
    const double* init = optional_matrix(coef_init, k, p, "coef_init");
    const double* gram_data = optional_matrix(gram, p, p, "gram");
    const ElasticNetPenalty penalty{l1, l2, positive};
    // Decided once and used for the name check, the option check, the dispatch and the reported
    // method, so a further proximal solver has to be added here first.
    const bool proximal = method == "fista" || method == "admm";
    // Read only by coordinate descent. The proximal solvers get max_iter and tol as direct
    // arguments.
    CoordinateDescentSettings settings;
    settings.max_iter = max_iter;
    settings.tol = tol;
    settings.random = random;
    settings.seed = seed;
    // "auto" passes through this chain without setting update, which leaves the default of
    // CoordinateDescentSettings in place. A proximal name passes too, as its settings are not
    // used; any other name raises.
    if (method == "gram") {
        settings.update = CoordinateUpdate::Gram;
    } else if (method == "residual") {
        settings.update = CoordinateUpdate::Residual;
    } else if (method != "auto" && !proximal) {
        throw py::value_error(
            "method must be 'auto', 'gram', 'residual', 'fista' or 'admm', got '" + method + "'");
    }
    // These options are refused instead of dropped quietly, because fit_elastic_net_proximal has
    // no parameter for them. A seed alone raises no error, but it has no effect there.
    if (proximal && (init != nullptr || gram_data != nullptr || random)) {
        throw py::value_error("coef_init, gram and random selection need coordinate descent");
    }
    const ElasticNetFit fit = run_released(n_threads, [&] {
        if (proximal) {
            return fit_elastic_net_proximal(
                problem, penalty, max_iter, tol,
                method == "fista" ? ProximalSolver::Fista : ProximalSolver::Admm);
        }
        // Reached only for coordinate descent. Either pointer may be null here, meaning no
        // starting coefficients or no precomputed Gram matrix.
        return fit_elastic_net(problem, penalty, settings, init, gram_data);
    });
    const auto ks = static_cast<py::ssize_t>(k);
    py::dict result;
    result["coef"] = to_array(fit.coef, {ks, static_cast<py::ssize_t>(p)});
    result["intercept"] = to_array(fit.intercept, {ks});
    result["dual_gap"] = to_array(fit.dual_gap, {ks});
    result["gap_tolerance"] = to_array(fit.gap_tolerance, {ks});
    // Iterations are counted per target, as targets can stop at different points, so the result is
    // an array of length k and not a single number.
    py::array_t<int> n_iter(ks);
    std::copy(fit.n_iter.begin(), fit.n_iter.end(), n_iter.mutable_data());
    result["n_iter"] = n_iter;
    // A proximal method is reported under the name it was requested by. For coordinate descent the
    // name comes from the fit, so a caller who passed "auto" learns whether "gram" or "residual"
    // was used.
    result["method"] = proximal                               ? method
                       : fit.update == CoordinateUpdate::Gram ? std::string("gram")
                                                              : std::string("residual");
    return result;
}

// Evaluates the linear model for every sample and target. It also returns whether all values came
// out finite, which spares the caller a separate scan of the output.
py::tuple predict_linear_entry(const py::array& X, const py::array& coef,
                               const py::array& intercept, int n_threads) {
    const AffineModel model = affine_model(X, coef, intercept, "(n_targets, n_features)");
    // A reference into model, which therefore has to stay in scope until the prediction is
    // finished.
    const MatrixView& X_view = model.X;
    const std::size_t k = model.k;
    // Created before the run because it is a Python object; inside the lambda only its view is
    // written to.
    py::array_t<double> out =
        new_array({static_cast<py::ssize_t>(X_view.n_rows), static_cast<py::ssize_t>(k)});
    const MutableMatrixView out_view = mutable_view(out);
    const bool finite = run_released(n_threads, [&] {
        return predict_linear(X_view, model.coef.data, model.intercept, k, out_view);
    });
    return py::make_tuple(out, finite);
}

}  // namespace

// The py::arg lists have to keep the parameter order of the entries they describe. Fit options
// such as fit_intercept and tol have no default here, so the Python caller must state them.
void register_linear(py::module_& m) {
    m.def("fit_least_squares", &fit_least_squares_entry, py::arg("X"), py::arg("y"),
          py::arg("sample_weight") = py::none(), py::kw_only(), py::arg("fit_intercept"),
          py::arg("tol"), py::arg("n_threads") = 0,
          "Minimum-norm weighted least squares (scipy.linalg.lstsq on the centred problem).\n"
          "X (n_samples, n_features) and y (n_samples,) or (n_samples, n_targets): float64, C- or "
          "F-contiguous, read in place. Returns a dict: coef (n_targets, n_features), intercept "
          "(n_targets,), singular (min(n_samples, n_features),), rank.");
    m.def("fit_ridge", &fit_ridge_entry, py::arg("X"), py::arg("y"),
          py::arg("sample_weight") = py::none(), py::kw_only(), py::arg("alpha"),
          py::arg("fit_intercept"), py::arg("solver"), py::arg("n_threads") = 0,
          "Weighted ridge regression, target t minimising sum_i w_i (y_it - x_i b_t - c_t)^2 + "
          "alpha_t ||b_t||^2.\nX (n_samples, n_features), y (n_samples,) or (n_samples, "
          "n_targets): float64, C- or F-contiguous, read in place; alpha (n_targets,); solver "
          "'cholesky' or 'svd'. Returns a dict: coef (n_targets, n_features), intercept "
          "(n_targets,), solver (the one used: 'svd' after a failed Cholesky factorisation).");
    // sample_weight, coef_init and gram may be passed by position, while everything from l1 onward
    // must be named. This keeps the two penalties from being swapped by accident.
    m.def("fit_elastic_net", &fit_elastic_net_entry, py::arg("X"), py::arg("y"),
          py::arg("sample_weight") = py::none(), py::arg("coef_init") = py::none(),
          py::arg("gram") = py::none(), py::kw_only(), py::arg("l1"), py::arg("l2"),
          py::arg("positive"), py::arg("fit_intercept"), py::arg("max_iter"), py::arg("tol"),
          py::arg("random") = false, py::arg("seed") = 0, py::arg("method") = "auto",
          py::arg("n_threads") = 0,
          "Elastic net 1/2 sum_i w_i (y_i - x_i b - c)^2 + l1 ||b||_1 + 1/2 l2 ||b||^2 per "
          "target, by coordinate descent (method 'auto', 'gram', 'residual') or by 'fista' / "
          "'admm', stopping on scikit-learn's duality-gap rule.\nX, y as for fit_ridge; "
          "coef_init (n_targets, n_features) and gram (n_features, n_features) C-contiguous or "
          "None. Returns a dict: coef, intercept, dual_gap and gap_tolerance (n_targets,, summed "
          "scaling), n_iter (n_targets,), method (the one used).");
    m.def("predict_linear", &predict_linear_entry, py::arg("X"), py::arg("coef"),
          py::arg("intercept"), py::kw_only(), py::arg("n_threads") = 0,
          "X @ coef.T + intercept as a C-ordered (n_samples, n_targets) array, X read in place. "
          "Returns (values, all_values_finite); any NaN or infinity in X makes a value "
          "non-finite.");
}

}  // namespace dorquin::engine
