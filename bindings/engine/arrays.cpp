/*
 * Checks NumPy arguments and turns them into views or raw pointers that borrow the array's memory,
 * and builds the arrays handed back to Python. The dtype, rank, contiguity and alignment checks
 * sit in matrix_view(), and the optional and affine helpers go through it before adding their own
 * shape rules. Nothing on the input side copies values, so the caller must keep the arrays alive
 * while a view or pointer is in use. The output side checks a shape's extents before it allocates.
 */
#include "bindings/engine/arrays.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/checks.h"

namespace dorquin::engine {

namespace {

// Writes a shape the way Python prints a tuple, for error messages: (5,) with its trailing comma
// for one dimension, (5, 3) for two.
std::string shape_text(const py::array& array) {
    std::string text = "(";
    for (py::ssize_t d = 0; d < array.ndim(); ++d) {
        text += (d > 0 ? ", " : "") + std::to_string(array.shape(d));
    }
    return text + (array.ndim() == 1 ? ",)" : ")");
}

/// Number of values of a new array of this shape: refused (ValueError) for a negative extent
/// and when the product wraps, before NumPy is asked for the memory.
std::size_t shape_size(const std::vector<py::ssize_t>& shape) {
    // Starting at 1 and multiplying in one extent at a time takes {2, 3} through 1, 2 and 6; an
    // empty shape counts as one value.
    std::size_t size = 1;
    for (py::ssize_t extent : shape) {
        if (extent < 0) {
            throw std::invalid_argument("new_array: negative extent " + std::to_string(extent));
        }
        size = checked_product("new_array", "the shape's extents",
                               {size, static_cast<std::size_t>(extent)});
    }
    return size;
}

/// The NumPy array behind an optional argument: false for None (leaving `values` empty),
/// ValueError naming `name` for anything but an array.
bool given_array(const py::object& array, const char* name, py::array& values) {
    if (array.is_none()) {
        return false;
    }
    if (!py::isinstance<py::array>(array)) {
        throw py::value_error(std::string(name) + " must be a NumPy array or None");
    }
    values = py::reinterpret_borrow<py::array>(array);
    return true;
}

}  // namespace

MatrixView matrix_view(const py::array& array, const char* name) {
    if (!array.dtype().equal(py::dtype::of<double>())) {
        throw py::value_error(std::string(name) + " must be a float64 array, got dtype " +
                              py::str(array.dtype()).cast<std::string>());
    }
    if (array.ndim() != 1 && array.ndim() != 2) {
        throw py::value_error(std::string(name) + " must be 1-D or 2-D, got shape " +
                              shape_text(array));
    }
    const bool c_order = (array.flags() & py::array::c_style) != 0;
    const bool f_order = (array.flags() & py::array::f_style) != 0;
    if (!c_order && !f_order) {
        throw py::value_error(std::string(name) +
                              " must be C- or F-contiguous; pass np.ascontiguousarray(" + name +
                              ")");
    }
    // The view is read through double pointers: a float64 view at an odd byte offset would
    // be read with misaligned loads.
    if (!(array.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_)) {
        throw py::value_error(std::string(name) + " is not aligned for float64; pass np.require(" +
                              name + ", requirements='A')");
    }
    const auto n_rows = static_cast<std::size_t>(array.shape(0));
    const auto n_cols = array.ndim() == 2 ? static_cast<std::size_t>(array.shape(1)) : 1;
    // A contiguous 1-D array carries both order flags and is labelled row-major; with a single
    // column both orders address the same memory.
    return {static_cast<const double*>(array.data()), n_rows, n_cols,
            c_order ? Layout::RowMajor : Layout::ColMajor};
}

MatrixView matrix_view(const py::array& array, const char* name, std::size_t n_cols) {
    const MatrixView view = matrix_view(array, name);
    // A 1-D array counts as one column, so it passes only when n_cols is 1.
    if (view.n_cols != n_cols) {
        throw py::value_error(std::string(name) + " has " + std::to_string(view.n_cols) +
                              " columns, but " + std::to_string(n_cols) + " were expected");
    }
    return view;
}

AffineModel affine_model(const py::array& X, const py::array& coef, const py::object& intercept,
                         const char* coef_shape) {
    // coef is viewed first because it sets what the others must match: a (3, 4) coef requires 4
    // columns in X and 3 intercept values.
    const MatrixView coef_view = matrix_view(coef, "coef");
    // The rank is tested on the array itself, since the view would show a 1-D coef as a k x 1
    // matrix.
    if (coef.ndim() != 2 || coef_view.layout != Layout::RowMajor) {
        throw py::value_error(std::string("coef must be a C-contiguous 2-D array ") + coef_shape);
    }
    const std::size_t k = coef_view.n_rows;
    return {matrix_view(X, "X", coef_view.n_cols), coef_view,
            optional_vector(intercept, k, "intercept"), k};
}

const double* optional_vector(const py::object& array, std::size_t length, const char* name) {
    // This extra reference ends on return; the pointer handed back stays valid only because the
    // caller's `array` still owns the memory.
    py::array values;
    if (!given_array(array, name, values)) {
        return nullptr;
    }
    const MatrixView view = matrix_view(values, name);
    // The rank test refuses an (n, 1) array, whose row count alone would match.
    if (values.ndim() != 1 || view.n_rows != length) {
        throw py::value_error(std::string(name) + " must have shape (" + std::to_string(length) +
                              ",), got " + shape_text(values));
    }
    return view.data;
}

const double* optional_matrix(const py::object& array, std::size_t n_rows, std::size_t n_cols,
                              const char* name) {
    py::array values;
    if (!given_array(array, name, values)) {
        return nullptr;
    }
    const MatrixView view = matrix_view(values, name);
    // Column-major data is refused only when both extents exceed 1: a (2, 3) array would be read
    // in the wrong order, while a single row or column lies in memory the same way in either
    // order.
    if (values.ndim() != 2 || view.n_rows != n_rows || view.n_cols != n_cols ||
        (view.layout != Layout::RowMajor && n_rows > 1 && n_cols > 1)) {
        throw py::value_error(std::string(name) + " must be a C-contiguous array of shape (" +
                              std::to_string(n_rows) + ", " + std::to_string(n_cols) + "), got " +
                              shape_text(values));
    }
    return view.data;
}

py::array_t<double> new_array(const std::vector<py::ssize_t>& shape) {
    // Called for its exceptions alone; the array that follows is allocated without setting its
    // values, so the caller must fill all of it.
    shape_size(shape);
    return py::array_t<double, py::array::c_style>(shape);
}

MutableMatrixView mutable_view(py::array_t<double>& array) {
    // The layout is stated, not checked: `array` must be C-ordered, as new_array() makes it.
    const auto n_rows = static_cast<std::size_t>(array.shape(0));
    const auto n_cols = array.ndim() == 2 ? static_cast<std::size_t>(array.shape(1)) : 1;
    return {array.mutable_data(), n_rows, n_cols, Layout::RowMajor};
}

py::array_t<double> to_array(const std::vector<double>& values,
                             const std::vector<py::ssize_t>& shape) {
    // The counts must agree before the copy, which would otherwise run past the new array or leave
    // part of it unset: 6 values suit {6} or {2, 3}, not {2, 2}.
    if (shape_size(shape) != values.size()) {
        throw std::invalid_argument("to_array: " + std::to_string(values.size()) +
                                    " values for a shape of " + std::to_string(shape_size(shape)));
    }
    py::array_t<double> array = new_array(shape);
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

}  // namespace dorquin::engine
