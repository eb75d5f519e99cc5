// Entry of dorquin._engine, the native module of the scikit-learn compatible package.
// Functional interface: every function takes arrays and scalars and returns arrays; fitted
// state lives in NumPy arrays on the Python estimators.

#include <pybind11/pybind11.h>

#include "bindings/engine/register.h"
#include "bindings/fixed/python_interrupt.h"
#include "bindings/fixed/thread_exit.h"
#include "core/checks.h"
#include "core/interrupt.h"

PYBIND11_MODULE(_engine, m) {
    m.doc() = "Native part of the dorquin package (internal: use the estimators in dorquin).";
    // An Interrupted that escapes run_released() (it should not) still becomes the pending
    // exception rather than a RuntimeError.
    pybind11::register_exception_translator([](std::exception_ptr error) {
        try {
            if (error) {
                std::rethrow_exception(error);
            }
        } catch (const dorquin::Interrupted&) {
            if (!PyErr_Occurred()) {
                PyErr_SetNone(PyExc_KeyboardInterrupt);
            }
        }
    });
    pybind11::register_exception<dorquin::NonFiniteInputError>(m, "NonFiniteInputError",
                                                               PyExc_ValueError);
    dorquin::engine::register_threads(m);
    dorquin::engine::register_linear(m);
    dorquin::engine::register_tree(m);
    dorquin::engine::register_svm(m);
    dorquin::engine::register_cluster(m);
    dorquin::engine::register_decomposition(m);
    dorquin::engine::register_logistic(m);
    dorquin::engine::register_testing(m);
    dorquin::engine::register_simd(m);
    dorquin::bindings::join_worker_threads_at_exit();
}
