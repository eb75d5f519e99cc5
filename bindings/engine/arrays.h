#pragma once

// Conversions between NumPy arrays and native views, and the wrapper every engine entry point
// runs its numeric work through.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/fixed/python_interrupt.h"
#include "core/interrupt.h"
#include "core/matrix_view.h"
#include "core/thread_limit.h"

namespace dorquin::engine {

namespace py = pybind11;

// Every entry point checks each array it is handed against the sizes it will index with, here,
// before the lock is released: the native code trusts its input, and the package's own checks
// of a loaded model are not the last line.

/// A length or extent that any value satisfies.
constexpr std::size_t kAnyLength = std::numeric_limits<std::size_t>::max();

/// The array behind an argument that may be None: false for None, ValueError naming `name`
/// for anything but a NumPy array.
bool given_array(const py::object& array, const char* name, py::array& values);

/// Data of an aligned C-contiguous array of `dtype` holding `length` values (kAnyLength: any
/// number), of any dimension or, with `one_dimensional`, 1-D; ValueError naming `name`.
const void* typed_buffer(const py::array& array, const py::dtype& dtype, const char* name,
                         std::size_t length, bool one_dimensional);

/// typed_buffer() for the C++ type T: any dimension.
template <class T>
const T* typed_data(const py::array& array, const char* name, std::size_t length) {
    return static_cast<const T*>(typed_buffer(array, py::dtype::of<T>(), name, length, false));
}

/// typed_buffer() for the C++ type T: 1-D.
template <class T>
const T* typed_vector(const py::array& array, const char* name, std::size_t length) {
    return static_cast<const T*>(typed_buffer(array, py::dtype::of<T>(), name, length, true));
}

/// Throws ValueError "<name>[i] = v is outside [0, <bound_name> = bound)".
void check_index_range(const char* name, std::size_t i, long long value, std::size_t bound,
                       const char* bound_name);

/// typed_vector() of integer indices that must all lie in [0, bound): classes, sample rows.
/// `bound_name` says what the bound counts in the message.
template <class T>
const T* index_vector(const py::array& array, const char* name, std::size_t length,
                      std::size_t bound, const char* bound_name) {
    static_assert(std::is_integral_v<T> && std::is_signed_v<T>, "indices are signed integers");
    const T* values = typed_vector<T>(array, name, length);
    const auto size = static_cast<std::size_t>(array.size());
    for (std::size_t i = 0; i < size; ++i) {
        if (values[i] < 0 || static_cast<std::size_t>(values[i]) >= bound) {
            check_index_range(name, i, static_cast<long long>(values[i]), bound, bound_name);
        }
    }
    return values;
}

/// Class indices stored as float64 (n values): each an integer in [0, n_classes).
const double* class_codes(const py::array& array, const char* name, std::size_t length,
                          std::size_t n_classes);

/// A size argument as the engine uses it, checked to lie in [low, high] (ValueError naming
/// `name` and the range, whose upper end `high_text` describes; kAnyLength: no upper end).
std::size_t bounded_size(std::size_t value, const char* name, std::size_t low, std::size_t high,
                         const std::string& high_text);

/// n_classes (n_classes - 1) / 2 for a one-vs-one model: n_classes must be at least 2 and at
/// most what an index of the pairs can count (ValueError naming `name`).
std::size_t pair_count_of(std::size_t n_classes, const char* name);

/// Bytes of a kernel cache of `megabytes` MB: positive (ValueError otherwise, NaN included),
/// clamped to the machine's memory (or 2^62 bytes when that is unknown), as a larger cache could
/// never be filled: scikit-learn takes any positive cache_size.
std::size_t cache_bytes_of(double megabytes, const char* name);

/// Zero-copy view of a float64 array that is C- or F-contiguous and aligned: 2-D as it is, 1-D
/// as one column (n x 1). Anything else raises ValueError naming `name`; the package converts
/// before calling, so a copy here would only hide a slow path. The view is valid while `array`
/// lives.
MatrixView matrix_view(const py::array& array, const char* name);

/// matrix_view() that also requires `n_cols` columns (ValueError naming both counts).
MatrixView matrix_view(const py::array& array, const char* name, std::size_t n_cols);

/// matrix_view() that also requires `n_rows` rows and `n_cols` columns (either kAnyLength:
/// any).
MatrixView matrix_view(const py::array& array, const char* name, std::size_t n_rows,
                       std::size_t n_cols);

/// ValueError "<name> has r rows, but X has n samples" unless `rows` has one row per row of X.
void check_samples(const MatrixView& rows, const char* name, const MatrixView& X);

/// A 2-D float64 array in C order (coefficients, draws, dual coefficients): its view.
/// `n_rows`, `n_cols` as for matrix_view(); `shape_text` names the axes in the error.
MatrixView row_major_matrix(const py::array& array, const char* name, std::size_t n_rows,
                            std::size_t n_cols, const char* shape_text);

/// Data of a contiguous 1-D float64 array of `length` values (kAnyLength: any).
const double* float_vector(const py::array& array, std::size_t length, const char* name);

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
