#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/engine/arrays.h"
#include "bindings/engine/register.h"
#include "linear/least_squares.h"

namespace dorquin::engine {

namespace {

py::dict fit_least_squares_entry(const py::array& X, const py::array& y,
                                 const py::object& sample_weight, bool fit_intercept, double tol,
                                 int n_threads) {
    LeastSquaresProblem problem;
    problem.X = matrix_view(X, "X");
    problem.Y = matrix_view(y, "y");
    problem.sample_weight = optional_vector(sample_weight, problem.n_samples(), "sample_weight");
    problem.fit_intercept = fit_intercept;
    const LinearFit fit = run_released(n_threads, [&] { return fit_least_squares(problem, tol); });
    const auto k = static_cast<py::ssize_t>(problem.n_targets());
    const auto p = static_cast<py::ssize_t>(problem.n_features());
    py::dict result;
    result["coef"] = to_array(fit.coef, {k, p});
    result["intercept"] = to_array(fit.intercept, {k});
    result["singular"] = to_array(fit.singular, {static_cast<py::ssize_t>(fit.singular.size())});
    result["rank"] = fit.rank;
    return result;
}

py::array_t<double> predict_linear_entry(const py::array& X, const py::array& coef,
                                         const py::array& intercept, int n_threads) {
    const MatrixView coef_view = matrix_view(coef, "coef");
    if (coef.ndim() != 2 || coef_view.layout != Layout::RowMajor) {
        throw py::value_error("coef must be a C-contiguous 2-D array (n_targets, n_features)");
    }
    const std::size_t k = coef_view.n_rows;
    const MatrixView X_view = matrix_view(X, "X", coef_view.n_cols);
    const double* intercept_data = optional_vector(intercept, k, "intercept");
    py::array_t<double> out =
        new_array({static_cast<py::ssize_t>(X_view.n_rows), static_cast<py::ssize_t>(k)});
    const MutableMatrixView out_view = mutable_view(out);
    run_released(n_threads,
                 [&] { predict_linear(X_view, coef_view.data, intercept_data, k, out_view); });
    return out;
}

}  // namespace

void register_linear(py::module_& m) {
    m.def("fit_least_squares", &fit_least_squares_entry, py::arg("X"), py::arg("y"),
          py::arg("sample_weight") = py::none(), py::kw_only(), py::arg("fit_intercept"),
          py::arg("tol"), py::arg("n_threads") = 0,
          "Minimum-norm weighted least squares (scipy.linalg.lstsq on the centred problem).\n"
          "X (n_samples, n_features) and y (n_samples,) or (n_samples, n_targets): float64, C- or "
          "F-contiguous, read in place. Returns a dict: coef (n_targets, n_features), intercept "
          "(n_targets,), singular (min(n_samples, n_features),), rank.");
    m.def("predict_linear", &predict_linear_entry, py::arg("X"), py::arg("coef"),
          py::arg("intercept"), py::kw_only(), py::arg("n_threads") = 0,
          "X @ coef.T + intercept as a C-ordered (n_samples, n_targets) array; X is read in "
          "place.");
}

}  // namespace dorquin::engine
