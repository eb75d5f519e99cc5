/*
 * Exposes ordinary linear regression to Python, with fit and predict supplied by the shared
 * supervised adapters and the coefficients read through getters.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

#include "bindings/fixed/adapters.h"
#include "bindings/fixed/register.h"
#include "linear/fixed/linear_regression.h"

namespace py = pybind11;

namespace dorquin::bindings {

void register_linear(py::module_& m) {
    py::enum_<LinearDecompositionMode>(m, "LinearDecompositionMode")
        .value("LU", LinearDecompositionMode::LU)
        .value("QR", LinearDecompositionMode::QR)
        .value("SVD", LinearDecompositionMode::SVD)
        .export_values();

    py::class_<LinearRegression, RegressionBase, std::shared_ptr<LinearRegression>> cls(
        m, "LinearRegression");
    cls.def(py::init<LinearDecompositionMode>(), py::arg("mode") = LinearDecompositionMode::LU);
    // These adapters take an EstimatorBase reference; pybind11 can pass a LinearRegression there
    // because register_bases has already declared the chain through RegressionBase.
    def_supervised_adapters(cls);
    cls.def("get_weights", [](const LinearRegression& self) { return self.get_weights(); });
    cls.def("get_bias", &LinearRegression::get_bias);
}

}  // namespace dorquin::bindings
