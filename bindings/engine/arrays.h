#pragma once

// Conversions between NumPy arrays and native views, and the wrapper every engine entry point
// runs its numeric work through.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "bindings/fixed/python_interrupt.h"
#include "core/interrupt.h"
#include "core/matrix_view.h"
#include "core/thread_limit.h"

namespace dorquin::engine {

namespace py = pybind11;

/// Zero-copy view of a float64 array that is C- or F-contiguous and aligned: 2-D as it is, 1-D
/// as one column (n x 1). Anything else raises ValueError naming `name`; the package converts
/// before calling, so a copy here would only hide a slow path. The view is valid while `array`
/// lives.
MatrixView matrix_view(const py::array& array, const char* name);

/// matrix_view() that also requires `n_cols` columns (ValueError naming both counts).
MatrixView matrix_view(const py::array& array, const char* name, std::size_t n_cols);

/// Data of a contiguous 1-D float64 array of `length` values, or null for None.
const double* optional_vector(const py::object& array, std::size_t length, const char* name);

/// Data of a C-contiguous 2-D float64 array of shape (n_rows, n_cols), or null for None.
const double* optional_matrix(const py::object& array, std::size_t n_rows, std::size_t n_cols,
                              const char* name);

/// The arrays of a prediction X coef^T + intercept: coef (k, n_features) C-contiguous, X with
/// n_features columns, intercept k values or None. `coef_shape` names coef's axes in the error.
struct AffineModel {
    MatrixView X;
    MatrixView coef;
    const double* intercept;
    std::size_t k;
};
AffineModel affine_model(const py::array& X, const py::array& coef, const py::object& intercept,
                         const char* coef_shape);

/// A new C-ordered float64 array of the given shape, and a mutable view of it (2-D; 1-D as a
/// column). Allocate with the lock held, fill through the view with it released. A shape
/// whose size wraps raises ValueError before anything is allocated.
py::array_t<double> new_array(const std::vector<py::ssize_t>& shape);
MutableMatrixView mutable_view(py::array_t<double>& array);

/// A C-ordered float64 array of the given shape holding a copy of `values`; ValueError unless
/// the shape holds exactly values.size() values.
py::array_t<double> to_array(const std::vector<double>& values,
                             const std::vector<py::ssize_t>& shape);

/// Runs body() as every engine entry point runs its numeric work: with the interpreter lock
/// released, under a Ctrl-C interrupt scope, in a thread arena of `n_threads` (<= 0: all the
/// process cap allows). Returns body()'s result.
///
/// The caller's py::array arguments keep the arrays alive across the call; body() must touch no
/// Python object. Native exceptions pass through to pybind11's translation (invalid_argument
/// and length_error → ValueError, bad_alloc → MemoryError); dorquin::Interrupted becomes the
/// exception the signal handler left pending, KeyboardInterrupt for Ctrl-C.
template <class F>
auto run_released(int n_threads, F&& body) -> decltype(body()) {
    try {
        py::gil_scoped_release release;
        python::ReleasedLockInterruptScope scope;
        return run_with_threads(n_threads, std::forward<F>(body));
    } catch (const Interrupted&) {
        python::raise_pending_interrupt();
    }
}

}  // namespace dorquin::engine
