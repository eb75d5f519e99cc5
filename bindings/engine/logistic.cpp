/*
 * Makes logistic regression fitting and prediction callable from Python. The fit entry fills a
 * LogisticData step by step, since later checks use sizes that depend on the fields set before,
 * then solves inside run_released and returns coefficients, status and a per-iteration trace.
 * Prediction reads the same coefficient layout and turns it into scores, probabilities or class
 * indices, chosen by name. The chosen output also sets the width of the result array.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <string>

#include "bindings/engine/arrays.h"
#include "bindings/engine/register.h"
#include "core/checks.h"
#include "logistic/engine/logistic_fit.h"
#include "logistic/engine/logistic_predict.h"

namespace dorquin::engine {

namespace {

// Checks the data and settings, fits the model and returns the outcome as a dict. A fit that does
// not converge is reported through the converged entry, next to the coefficients reached.
py::dict fit_logistic_entry(const py::array& X, const py::array& y, const py::object& sample_weight,
                            std::size_t n_classes, bool fit_intercept, double C, double tol,
                            int max_iter, const std::string& solver, const py::object& coef_init,
                            int n_threads) {
    LogisticData data;
    data.X = matrix_view(X, "X");
    // The class limit below uses max(n, 2), so its range is never empty: one sample still allows
    // n_classes = 2, while 3 is refused.
    const std::size_t n = data.n_samples();
    // Every class occurs in y, so there are no more classes than samples; this also keeps the
    // coefficient count and its Hessian's size from wrapping.
    data.n_classes = bounded_size(n_classes, "n_classes", 2, std::max<std::size_t>(n, 2),
                                  "max(2, n_samples = " + std::to_string(n) + ")");
    data.labels = class_codes(y, "y", n, n_classes);
    data.sample_weight = optional_vector(sample_weight, n, "sample_weight");
    data.fit_intercept = fit_intercept;
    // Only the overflow check matters; the product is discarded. It comes after n_classes and
    // fit_intercept are set because the coefficient count depends on them: 3 classes and 4
    // features with an intercept give 3 * 5 = 15 coefficients and a Hessian of 225 values.
    checked_product("fit_logistic", "the Hessian's size", {data.n_coef(), data.n_coef()});
    LogisticSettings settings;
    settings.solver = parse_logistic_solver(solver);
    settings.C = C;
    settings.tol = tol;
    settings.max_iter = max_iter;
    // The starting point is one flat vector, not a matrix. In the example of 15 coefficients it
    // holds the 12 weights row by row, then the 3 intercepts.
    const double* init = optional_vector(coef_init, data.n_coef(), "coef_init");
    const LogisticFit fit =
        run_released(n_threads, [&] { return fit_logistic(data, settings, init); });
    // Two classes share a single score, so coef has shape (1, n_features) there; with 3 or more
    // classes there is one row per class.
    const auto k = static_cast<py::ssize_t>(data.n_scores());
    const auto p = static_cast<py::ssize_t>(data.n_features());
    // One length serves both trace arrays, so the solver has to record a value and a gradient
    // entry together.
    const auto trace = static_cast<py::ssize_t>(fit.trace_value.size());
    py::dict result;
    result["coef"] = to_array(fit.coef, {k, p});
    result["intercept"] = to_array(fit.intercept, {k});
    result["n_iter"] = fit.n_iter;
    result["converged"] = fit.converged;
    // Returned as data and not raised here, which leaves it to the Python side to decide how to
    // show them.
    result["warnings"] = fit.warnings;
    result["trace_value"] = to_array(fit.trace_value, {trace});
    result["trace_gradient"] = to_array(fit.trace_gradient, {trace});
    return result;
}

// Maps the output name to its enum value. The match is exact, so "Proba" is refused like any
// unknown name.
LogisticOutput parse_output(const std::string& name) {
    if (name == "decision") {
        return LogisticOutput::Decision;
    }
    if (name == "proba") {
        return LogisticOutput::Probability;
    }
    if (name == "class") {
        return LogisticOutput::ClassIndex;
    }
    throw py::value_error("output must be 'decision', 'proba' or 'class', got '" + name + "'");
}

py::tuple predict_logistic_entry(const py::array& X, const py::array& coef,
                                 const py::array& intercept, const std::string& output,
                                 int n_threads) {
    const AffineModel model = affine_model(X, coef, intercept, "(n_scores, n_features)");
    const MatrixView& X_view = model.X;
    const std::size_t k = model.k;
    // A model without scores has nothing to turn into probabilities or a class, so coef needs at
    // least one row.
    bounded_size(k, "coef's rows (n_scores)", 1, kAnyLength, "");
    // Has to be known before the output is allocated, because it decides the number of columns.
    const LogisticOutput what = parse_output(output);
    // For a two-class model with k = 1, 'decision' needs 1 column, 'proba' 2 and 'class' 1; for
    // three classes with k = 3 the widths are 3, 3 and 1.
    py::array_t<double> out =
        new_array({static_cast<py::ssize_t>(X_view.n_rows),
                   static_cast<py::ssize_t>(logistic_output_columns(what, k))});
    const MutableMatrixView out_view = mutable_view(out);
    const bool finite = run_released(n_threads, [&] {
        return predict_logistic(X_view, model.coef.data, model.intercept, k, what, out_view);
    });
    return py::make_tuple(out, finite);
}

}  // namespace

// The entries' parameters and these py::arg lists have to stay in the same order. coef_init is the
// one fitting option besides n_threads that can be left out after the keyword-only mark.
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
    // output has no default, so each call states which of the three results it wants and thereby
    // which shape it gets back.
    m.def("predict_logistic", &predict_logistic_entry, py::arg("X"), py::arg("coef"),
          py::arg("intercept"), py::kw_only(), py::arg("output"), py::arg("n_threads") = 0,
          "One pass over X (read in place) under a logistic model coef (n_scores, n_features) "
          "and intercept (n_scores,): output 'decision' (n_samples, n_scores), 'proba' "
          "(n_samples, n_classes) or 'class' (n_samples, 1) class indices as float64. Returns "
          "(values, all_scores_finite).");
}

}  // namespace dorquin::engine
