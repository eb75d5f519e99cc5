/*
 * Exposes k-means clustering to Python. X passes through the shared adapters, which copy it to
 * column-major storage and run the estimator with the interpreter lock held.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

#include "bindings/fixed/adapters.h"
#include "bindings/fixed/register.h"
#include "cluster/fixed/kmeans.h"

namespace py = pybind11;

namespace dorquin::bindings {

void register_cluster(py::module_& m) {
    // Must precede the constructor binding: pybind11 converts the default STANDARD to a Python
    // object while defining the constructor, and that fails for an unregistered enumeration.
    py::enum_<KMeansAlgorithm>(m, "KMeansAlgorithm")
        .value("STANDARD", KMeansAlgorithm::STANDARD)
        .value("ELKAN", KMeansAlgorithm::ELKAN)
        .value("HAMERLY", KMeansAlgorithm::HAMERLY)
        .export_values();

    py::class_<KMeans, UnsupervisedEstimatorBase, std::shared_ptr<KMeans>> cls(m, "KMeans");
    cls.def(py::init<int, int, double, KMeansAlgorithm, bool>(), py::arg("n_clusters"),
            py::arg("max_iter"), py::arg("tol"), py::arg("algorithm") = KMeansAlgorithm::STANDARD,
            py::arg("use_kdtree") = false);
    cls.def("fit", &fit_unsupervised_numpy);
    cls.def("predict", &predict_numpy);
    cls.def("transform", &transform_numpy);
    // The labels come back as a one-dimensional float64 array, one per sample.
    cls.def("fit_predict", &fit_predict_numpy);
    cls.def("fit_transform", &fit_transform_numpy);
    cls.def("get_centroids", [](const KMeans& self) { return self.get_centroids(); });
    cls.def("check_initialize", &KMeans::check_initialize);
}

}  // namespace dorquin::bindings
