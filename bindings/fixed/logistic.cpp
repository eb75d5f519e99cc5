/*
 * Exposes logistic regression to Python: the solver choice and its settings are fixed at
 * construction, and the data then passes through the shared classifier adapters.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

#include "bindings/fixed/adapters.h"
#include "bindings/fixed/register.h"
#include "logistic/fixed/logistic_regression.h"

namespace py = pybind11;

namespace dorquin::bindings {

void register_logistic(py::module_& m) {
    py::enum_<LogisticRegressionSolverType>(m, "LogisticRegressionSolverType")
        .value("LBFGS", LogisticRegressionSolverType::LBFGS)
        .value("NEWTON", LogisticRegressionSolverType::NEWTON)
        .value("CD", LogisticRegressionSolverType::CD)
        .export_values();

    py::class_<LogisticRegression, ClassificationBase, std::shared_ptr<LogisticRegression>> cls(
        m, "LogisticRegression");
    // Names pair with the constructor's types by position, so both lists must change together.
    // Since lambda is a Python keyword, callers pass it by position or as **{"lambda": 1.0}.
    cls.def(py::init<LogisticRegressionSolverType, double, double, int, double, double, double, int,
                     int>(),
            py::arg("solver") = LogisticRegressionSolverType::LBFGS, py::arg("lambda") = 1.0,
            py::arg("tol") = 1e-6, py::arg("maxIter") = 100, py::arg("ls_alpha_init") = 1.0,
            py::arg("ls_rho") = 0.5, py::arg("ls_c") = 1e-4, py::arg("history_size") = 10,
            py::arg("lbfgs_k") = 1);
    // Adds fit, predict and predict_proba; the last returns a two-dimensional array with one row
    // per sample.
    def_classifier_adapters(cls);
    cls.def("get_weights", [](const LogisticRegression& self) { return self.get_weights(); });
    cls.def("get_bias", &LogisticRegression::get_bias);
}

}  // namespace dorquin::bindings
