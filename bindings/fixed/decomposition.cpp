/*
 * Exposes PCA to Python, with fitting and projection routed through the shared NumPy adapters and
 * the fitted state read through getters.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

#include "bindings/fixed/adapters.h"
#include "bindings/fixed/register.h"
#include "decomposition/fixed/pca.h"

namespace py = pybind11;

namespace dorquin::bindings {

void register_decomposition(py::module_& m) {
    py::class_<PCA, UnsupervisedEstimatorBase, std::shared_ptr<PCA>> cls(m, "PCA");
    cls.def(py::init<int>());
    // No fit_predict: predict already is the projection, so it would only repeat fit_transform.
    cls.def("fit", &fit_unsupervised_numpy);
    cls.def("transform", &transform_numpy);
    // Unlike transform, this does not reshape: for 100 samples projected onto 3 components,
    // predict returns 300 values in one dimension, transform a (100, 3) array.
    cls.def("predict", &predict_numpy);
    cls.def("fit_transform", &fit_transform_numpy);
    cls.def("get_n_components", &PCA::get_n_components);
    cls.def("get_mean", [](const PCA& self) { return self.get_mean(); });
    cls.def("get_components", [](const PCA& self) { return self.get_components(); });
    cls.def("check_initialize", &PCA::check_initialize);
}

}  // namespace dorquin::bindings
