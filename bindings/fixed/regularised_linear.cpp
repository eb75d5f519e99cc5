#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

#include "bindings/fixed/adapters.h"
#include "bindings/fixed/register.h"
#include "linear/fixed/elasticnet_regression.h"
#include "linear/fixed/lasso_regression.h"
#include "linear/fixed/ridge_regression.h"

namespace py = pybind11;

namespace dorquin::bindings {

namespace {

/// get_weights() (a list copy) and get_bias() of a fitted linear regressor.
template <class Model, class PyClass>
void def_coefficient_getters(PyClass& cls) {
    cls.def("get_weights", [](const Model& self) { return self.get_weights(); });
    // Lambdas rather than member pointers: Lasso and elastic net inherit the getters from
    // SparseRegression, which has no Python class of its own.
    cls.def("get_bias", [](const Model& self) { return self.get_bias(); });
}

}  // namespace

void register_regularised_linear(py::module_& m) {
    py::class_<RidgeRegression, RegressionBase, std::shared_ptr<RidgeRegression>> ridge(
        m, "RidgeRegression");
    ridge.def(py::init<double, bool>(), py::arg("lambda"), py::arg("penalize_bias") = false);
    def_supervised_adapters(ridge);
    def_coefficient_getters<RidgeRegression>(ridge);

    // ElasticNetSolverMode is exported after LassoSolverMode, so the module-level FISTA and ADMM
    // are its members.
    py::enum_<LassoSolverMode>(m, "LassoSolverMode")
        .value("FISTA", LassoSolverMode::FISTA)
        .value("ADMM", LassoSolverMode::ADMM)
        .export_values();

    py::class_<LassoRegression, RegressionBase, std::shared_ptr<LassoRegression>> lasso(
        m, "LassoRegression");
    lasso.def(py::init<double, int, double, LassoSolverMode, double, bool>(), py::arg("lambda"),
              py::arg("max_iter"), py::arg("tol"), py::arg("mode") = LassoSolverMode::FISTA,
              py::arg("admm_rho") = 1.0, py::arg("penalize_bias") = false);
    def_supervised_adapters(lasso);
    def_coefficient_getters<LassoRegression>(lasso);

    py::enum_<ElasticNetSolverMode>(m, "ElasticNetSolverMode")
        .value("FISTA", ElasticNetSolverMode::FISTA)
        .value("ADMM", ElasticNetSolverMode::ADMM)
        .export_values();

    py::class_<ElasticnetRegression, RegressionBase, std::shared_ptr<ElasticnetRegression>>
        elasticnet(m, "ElasticnetRegression");
    elasticnet.def(py::init<double, double, int, double, ElasticNetSolverMode, double, bool>(),
                   py::arg("lambda1"), py::arg("lambda2"), py::arg("max_iter"), py::arg("tol"),
                   py::arg("mode") = ElasticNetSolverMode::FISTA, py::arg("admm_rho") = 1.0,
                   py::arg("penalize_bias") = false);
    def_supervised_adapters(elasticnet);
    def_coefficient_getters<ElasticnetRegression>(elasticnet);
}

}  // namespace dorquin::bindings
