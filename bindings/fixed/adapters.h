#pragma once

// Shared NumPy adapters: every estimator's fit/predict/... reaches native code through these,
// so array conversion, shape checks and result layout live in exactly one place.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "bindings/fixed/python_interrupt.h"
#include "core/fixed/estimator.h"

namespace dorquin::bindings {

namespace py = pybind11;

/// Any array-like NumPy can cast to float64; strides are kept, the copy below handles them.
using InputArray = py::array_t<double, py::array::forcecast>;

/// Runs one estimator call under a Ctrl-C scope. The interpreter lock stays held; the poll
/// points of the native loops ask the interpreter whether a signal arrived, and when one did
/// the call unwinds and the exception the signal handler left pending (KeyboardInterrupt for
/// Ctrl-C) is raised. Returns call()'s result.
template <class Call>
auto interruptible(Call&& call) -> decltype(call()) {
    try {
        python::HeldLockInterruptScope scope;
        return call();
    } catch (const Interrupted&) {
        python::raise_pending_interrupt();
    }
}

/// Column-major copy of a 2-D array, whatever its memory order, strides or alignment (NumPy
/// memory is read byte-wise, never through a double pointer).
/// Throws std::runtime_error "<operation>: X must be a 2-dimensional array" otherwise.
std::vector<double> to_feature_matrix(const InputArray& X, const char* operation,
                                      std::size_t& n_samples, std::size_t& n_features);

/// 1-D array holding a copy of `values`.
py::array_t<double> to_vector_array(const std::vector<double>& values);

/// 2-D (n_samples, size / n_samples) array filled row by row from `values`.
py::array_t<double> to_row_major_array(const std::vector<double>& values, std::size_t n_samples);

void fit_numpy(EstimatorBase& self, const InputArray& X, const InputArray& y);
py::array_t<double> predict_numpy(EstimatorBase& self, const InputArray& X);
py::array_t<double> predict_proba_numpy(ClassificationBase& self, const InputArray& X);
void fit_unsupervised_numpy(UnsupervisedEstimatorBase& self, const InputArray& X);
py::array_t<double> transform_numpy(UnsupervisedEstimatorBase& self, const InputArray& X);
py::array_t<double> fit_transform_numpy(UnsupervisedEstimatorBase& self, const InputArray& X);
py::array_t<double> fit_predict_numpy(UnsupervisedEstimatorBase& self, const InputArray& X);

/// fit(X, y) and predict(X) for a supervised class.
template <class PyClass>
PyClass& def_supervised_adapters(PyClass& cls) {
    cls.def("fit", &fit_numpy);
    cls.def("predict", &predict_numpy);
    return cls;
}

/// fit/predict plus predict_proba(X) for a classifier whose probabilities come as an array.
template <class PyClass>
PyClass& def_classifier_adapters(PyClass& cls) {
    def_supervised_adapters(cls);
    cls.def("predict_proba", &predict_proba_numpy);
    return cls;
}

}  // namespace dorquin::bindings
