/*
 * Exposes the support vector classifier to Python. Fitting, prediction and probabilities use the
 * shared classifier adapters, while the raw scores have a local adapter built from the same
 * conversion and interrupt helpers.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "bindings/fixed/adapters.h"
#include "bindings/fixed/register.h"
#include "svm/fixed/svm_classification.h"

namespace py = pybind11;

namespace dorquin::bindings {

namespace {

// Copies X to column-major storage, scores it under the Ctrl-C scope and returns whatever
// predict_score yields as a one-dimensional array, without checking its length against n_samples.
py::array_t<double> predict_score_numpy(SVMClassification& self, const InputArray& X) {
    // Runs ahead of the same test in to_feature_matrix, so it is this message that callers see for
    // a wrong shape.
    if (X.ndim() != 2) {
        throw std::runtime_error("X must be 2-dimensional");
    }
    std::size_t n_samples = 0;
    std::size_t n_features = 0;
    const std::vector<double> matrix = to_feature_matrix(X, "predict_score", n_samples, n_features);
    return to_vector_array(
        interruptible([&] { return self.predict_score(matrix, n_samples, n_features); }));
}

}  // namespace

void register_svm(py::module_& m) {
    py::class_<SVMClassification, ClassificationBase, std::shared_ptr<SVMClassification>> cls(
        m, "SVMClassification");
    // The first four arguments are required. The kernel is a plain string rather than an
    // enumeration, so this binding itself accepts every name.
    cls.def(py::init<double, double, int, std::string, bool, double, double, int, bool>(),
            py::arg("C"), py::arg("tol"), py::arg("max_passes"), py::arg("kernel"),
            py::arg("gamma_scale") = true, py::arg("gamma") = 0.1, py::arg("coef0") = 0.0,
            py::arg("degree") = 3, py::arg("approx_kernel") = false);
    def_classifier_adapters(cls);
    cls.def("predict_score", &predict_score_numpy);
    cls.def("getC", &SVMClassification::getC);
    cls.def("getTol", &SVMClassification::getTol);
    cls.def("getMaxPasses", &SVMClassification::getMaxPasses);
    cls.def("getKernel", &SVMClassification::getKernel);
    cls.def("getGamma", &SVMClassification::getGamma);
    cls.def("getCoef0", &SVMClassification::getCoef0);
    cls.def("getDegree", &SVMClassification::getDegree);
    cls.def("getApproxKernel", &SVMClassification::getApproxKernel);
    cls.def("check_initialize", &SVMClassification::check_initialize);
}

}  // namespace dorquin::bindings
