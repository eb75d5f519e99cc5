// Module entry of c_dorquin_core. Written out by hand rather than with PYBIND11_MODULE so the
// interpreter-version decision is our own tested function.

#include <Python.h>
#include <pybind11/pybind11.h>

#include <memory>

#include "bindings/fixed/register.h"
#include "bindings/fixed/thread_exit.h"
#include "core/fixed/estimator.h"
#include "core/fixed/python_version.h"

namespace py = pybind11;

namespace dorquin::bindings {

// Declares the class hierarchy without constructors, so Python cannot instantiate these bases.
// Each parent comes before its children, as pybind11 rejects a base it does not know. The
// shared_ptr holder matches the one the concrete estimators use.
void register_bases(py::module_& m) {
    py::class_<EstimatorBase, std::shared_ptr<EstimatorBase>>(m, "EstimatorBase");
    py::class_<RegressionBase, EstimatorBase, std::shared_ptr<RegressionBase>>(m, "RegressionBase");
    py::class_<ClassificationBase, EstimatorBase, std::shared_ptr<ClassificationBase>>(
        m, "ClassificationBase");
    py::class_<UnsupervisedEstimatorBase, EstimatorBase,
               std::shared_ptr<UnsupervisedEstimatorBase>>(m, "UnsupervisedEstimatorBase");
}

}  // namespace dorquin::bindings

namespace {

// Has static storage because the module object keeps a pointer to it.
PyModuleDef module_definition;

void initialise(py::module_& m) {
    using namespace dorquin::bindings;
    m.attr("__doc__") = "Dorquin core module with multiple ML algorithms";
    register_bases(m);
    register_linear(m);
    register_regularised_linear(m);
    register_logistic(m);
    register_tree(m);
    register_svm(m);
    register_decomposition(m);
    register_cluster(m);
    // Comes last, so a registration that throws leaves no exit callback behind.
    join_worker_threads_at_exit();
}

}  // namespace

// The suffix after PyInit_ must equal the module's import name, or the interpreter does not find
// the entry.
extern "C" PYBIND11_EXPORT PyObject* PyInit_c_dorquin_core() {
    static const char* const compiled =
        PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
    const char* runtime = Py_GetVersion();
    // Checked before pybind11 touches the interpreter, so a mismatch ends in a readable
    // ImportError.
    if (!dorquin::interpreter_version_matches(compiled, runtime)) {
        PyErr_SetString(PyExc_ImportError,
                        dorquin::version_mismatch_message(compiled, runtime).c_str());
        return nullptr;
    }
    py::detail::get_internals();
    auto m = py::module_::create_extension_module("c_dorquin_core", nullptr, &module_definition);
    // A C++ exception must not cross this C entry point; the closing macro turns it into a Python
    // error and returns null.
    try {
        initialise(m);
        return m.ptr();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
}
