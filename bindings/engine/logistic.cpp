#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "bindings/engine/arrays.h"
#include "bindings/engine/register.h"
#include "logistic/logistic_fit.h"

namespace dorquin::engine {

namespace {

py::dict fit_logistic_entry(const py::array& X, const py::array& y, const py::object& sample_weight,
                            std::size_t n_classes, bool fit_intercept, double C, double tol,
                            int max_iter, const std::string& solver, const py::object& coef_init,
                            int n_threads) {
    LogisticData data;
    data.X = matrix_view(X, "X");
    data.labels = optional_vector(y, data.n_samples(), "y");
    if (!data.labels) {
        throw py::value_error("y must be given");
    }
    data.sample_weight = optional_vector(sample_weight, data.n_samples(), "sample_weight");
    data.n_classes = n_classes;
    data.fit_intercept = fit_intercept;
    LogisticSettings settings;
    settings.solver = parse_logistic_solver(solver);
    settings.C = C;
    settings.tol = tol;
    settings.max_iter = max_iter;
    const double* init = nullptr;
    if (n_classes >= 2) {
        init = optional_vector(coef_init, data.n_coef(), "coef_init");
    }
    const LogisticFit fit =
        run_released(n_threads, [&] { return fit_logistic(data, settings, init); });
    const auto k = static_cast<py::ssize_t>(data.n_scores());
    const auto p = static_cast<py::ssize_t>(data.n_features());
    const auto trace = static_cast<py::ssize_t>(fit.trace_value.size());
    py::dict result;
    result["coef"] = to_array(fit.coef, {k, p});
    result["intercept"] = to_array(fit.intercept, {k});
    result["n_iter"] = fit.n_iter;
    result["converged"] = fit.converged;
    result["warnings"] = fit.warnings;
    result["trace_value"] = to_array(fit.trace_value, {trace});
    result["trace_gradient"] = to_array(fit.trace_gradient, {trace});
    return result;
}

}  // namespace

void register_logistic(py::module_& m) {
    m.def("fit_logistic", &fit_logistic_entry, py::arg("X"), py::arg("y"),
          py::arg("sample_weight") = py::none(), py::kw_only(), py::arg("n_classes"),
          py::arg("fit_intercept"), py::arg("C"), py::arg("tol"), py::arg("max_iter"),
          py::arg("solver"), py::arg("coef_init") = py::none(), py::arg("n_threads") = 0,
          "scikit-learn's penalised logistic regression (binary, or multinomial for 3+ classes).\n"
          "X (n_samples, n_features) float64, C- or F-contiguous, read in place; y (n_samples,) "
          "class indices 0..n_classes-1 as float64; coef_init: n_scores * (n_features + "
          "fit_intercept) values, W row-major then the intercepts (n_scores = 1 for two classes, "
          "else n_classes). Returns a dict: coef (n_scores, n_features), intercept (n_scores,), "
          "n_iter, converged, warnings, trace_value and trace_gradient (per iteration).");
}

}  // namespace dorquin::engine
