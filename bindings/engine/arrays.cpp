/*
 * Checks the NumPy arrays handed to the engine and gives out pointers and views into their own
 * memory, without copying. The float64 helpers all go through matrix_view, which settles dtype,
 * dimension, order and alignment before they add their own size rules; typed_buffer does the same
 * job for a dtype the caller names. Refused arguments raise ValueError with the argument's name.
 * What is returned borrows the array's memory, so the caller must keep the array alive, and the
 * functions work on Python objects, so the interpreter lock must be held. The last functions
 * create result arrays and check the size of a shape before allocating.
 */
#include "bindings/engine/arrays.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/checks.h"

namespace dorquin::engine {

namespace {

std::string dtype_text(const py::dtype& dtype) {
    return py::str(py::object(dtype)).cast<std::string>();
}

// Contiguity says nothing about this: an array laid over a byte buffer at an odd offset can be
// contiguous and still misaligned.
bool aligned(const py::array& array) {
    return (array.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0;
}

std::string shape_text(const py::array& array) {
    std::string text = "(";
    for (py::ssize_t d = 0; d < array.ndim(); ++d) {
        // Writes the shape as Python does: (3, 4) for two dimensions, and (3,) for one, with the
        // closing comma added below.
        text += (d > 0 ? ", " : "") + std::to_string(array.shape(d));
    }
    return text + (array.ndim() == 1 ? ",)" : ")");
}

/// Number of values of a new array of this shape: refused (ValueError) for a negative extent
/// and when the product wraps, before NumPy is asked for the memory.
std::size_t shape_size(const std::vector<py::ssize_t>& shape) {
    // Starting from 1 makes an empty shape count as one value, as in a 0-d array. The shape {3, 4}
    // goes 1, 3, 12, and an extent of 0 makes the result 0.
    std::size_t size = 1;
    for (py::ssize_t extent : shape) {
        // Tested before the cast below, which would turn -1 into the largest size_t.
        if (extent < 0) {
            throw std::invalid_argument("new_array: negative extent " + std::to_string(extent));
        }
        size = checked_product("new_array", "the shape's extents",
                               {size, static_cast<std::size_t>(extent)});
    }
    return size;
}

}  // namespace

// Sets `values` only when it returns true. The borrowed reference then shares ownership of the
// array, so it stays alive as long as `values` does.
bool given_array(const py::object& array, const char* name, py::array& values) {
    if (array.is_none()) {
        return false;
    }
    // A list is refused rather than converted, since a converted copy would die with this call's
    // locals and leave the caller's pointer dangling.
    if (!py::isinstance<py::array>(array)) {
        throw py::value_error(std::string(name) + " must be a NumPy array or None");
    }
    values = py::reinterpret_borrow<py::array>(array);
    return true;
}

const void* typed_buffer(const py::array& array, const py::dtype& dtype, const char* name,
                         std::size_t length, bool one_dimensional) {
    // An array in the other byte order has a different dtype and is refused here too. This message
    // covers layout and alignment as well, so the dtype it reports may be the right one.
    if (!array.dtype().equal(dtype) || (array.flags() & py::array::c_style) == 0 ||
        !aligned(array)) {
        throw py::value_error(std::string(name) + " must be an aligned C-contiguous " +
                              dtype_text(dtype) + " array, got dtype " + dtype_text(array.dtype()));
    }
    if (one_dimensional && array.ndim() != 1) {
        throw py::value_error(std::string(name) + " must be 1-D, got shape " + shape_text(array));
    }
    // Compares the total number of values, so without the 1-D rule a length of 6 accepts both (6,)
    // and (2, 3).
    if (length != kAnyLength && static_cast<std::size_t>(array.size()) != length) {
        throw py::value_error(std::string(name) + " must hold " + std::to_string(length) +
                              " values, got " + std::to_string(array.size()));
    }
    return array.data();
}

// Throws on every call despite its name: the caller has already compared the value with the range.
// index_vector keeps that comparison in its loop and comes here just to build the message.
void check_index_range(const char* name, std::size_t i, long long value, std::size_t bound,
                       const char* bound_name) {
    throw py::value_error(std::string(name) + "[" + std::to_string(i) +
                          "] = " + std::to_string(value) + " is outside [0, " + bound_name + " = " +
                          std::to_string(bound) + ")");
}

const double* class_codes(const py::array& array, const char* name, std::size_t length,
                          std::size_t n_classes) {
    // `length` must be the real number of values, not kAnyLength, because the loop below runs up
    // to it.
    const double* codes = float_vector(array, length, name);
    const auto top = static_cast<double>(n_classes);
    for (std::size_t i = 0; i < length; ++i) {
        // Written as a negated condition so that NaN, which fails every comparison, is refused.
        // With 3 classes 2.0 passes, while 2.5 fails the floor test and 3.0 the upper bound.
        if (!(codes[i] >= 0.0 && codes[i] < top && codes[i] == std::floor(codes[i]))) {
            throw py::value_error(std::string(name) + "[" + std::to_string(i) +
                                  "] = " + py::repr(py::float_(codes[i])).cast<std::string>() +
                                  " is not a class index in [0, " + std::to_string(n_classes) +
                                  ")");
        }
    }
    return codes;
}

// Both ends are allowed. The value is returned so that the check can stand inside an expression.
// kAnyLength is the largest size_t, so as the upper end it can never be exceeded and the message
// then names just the lower one.
std::size_t bounded_size(std::size_t value, const char* name, std::size_t low, std::size_t high,
                         const std::string& high_text) {
    if (value < low || value > high) {
        throw py::value_error(std::string(name) + " = " + std::to_string(value) + " must be " +
                              (high == kAnyLength
                                   ? "at least " + std::to_string(low)
                                   : "between " + std::to_string(low) + " and " + high_text));
    }
    return value;
}

std::size_t pair_count_of(std::size_t n_classes, const char* name) {
    // Up to 2^32 classes the pair count n (n - 1) / 2 cannot wrap.
    bounded_size(n_classes, name, 2, std::size_t{1} << 32, "2^32");
    // One of two neighbouring numbers is even, so the division is exact: 4 classes give 4 * 3 / 2
    // = 6 pairs. At the limit the product is 2^64 - 2^32, which still fits in 64 bits.
    return n_classes * (n_classes - 1) / 2;
}

std::size_t cache_bytes_of(double megabytes, const char* name) {
    // The negated form refuses NaN as well. Infinity passes and is clamped below.
    if (!(megabytes > 0.0)) {
        throw py::value_error(std::string(name) + " must be > 0 MB, got " +
                              py::repr(py::float_(megabytes)).cast<std::string>());
    }
    const std::size_t memory = physical_memory_bytes();
    // A memory size of 0 stands for unknown and selects the fixed limit.
    const double limit = static_cast<double>(memory > 0 ? memory : std::size_t{1} << 62);
    // Compared as doubles first: converting a value beyond size_t would be undefined.
    const double bytes = megabytes * double(1 << 20);
    // 200 MB give 209,715,200 bytes. The fraction is dropped, so a positive size below one byte
    // becomes 0.
    return bytes >= limit ? static_cast<std::size_t>(limit) : static_cast<std::size_t>(bytes);
}

MatrixView matrix_view(const py::array& array, const char* name) {
    if (!array.dtype().equal(py::dtype::of<double>())) {
        throw py::value_error(std::string(name) + " must be a float64 array, got dtype " +
                              py::str(array.dtype()).cast<std::string>());
    }
    // Comes before the shape is read, as a 0-d array has no shape(0).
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
    if (!aligned(array)) {
        throw py::value_error(std::string(name) + " is not aligned for float64; pass np.require(" +
                              name + ", requirements='A')");
    }
    const auto n_rows = static_cast<std::size_t>(array.shape(0));
    const auto n_cols = array.ndim() == 2 ? static_cast<std::size_t>(array.shape(1)) : 1;
    // An array with both flags, such as any contiguous 1-D one, is reported as row-major. Callers
    // that ask for C order depend on this choice.
    return {static_cast<const double*>(array.data()), n_rows, n_cols,
            c_order ? Layout::RowMajor : Layout::ColMajor};
}

MatrixView matrix_view(const py::array& array, const char* name, std::size_t n_cols) {
    return matrix_view(array, name, kAnyLength, n_cols);
}

MatrixView matrix_view(const py::array& array, const char* name, std::size_t n_rows,
                       std::size_t n_cols) {
    // The general checks come first, so a wrong dtype or layout is reported before a wrong count.
    const MatrixView view = matrix_view(array, name);
    if (n_rows != kAnyLength && view.n_rows != n_rows) {
        throw py::value_error(std::string(name) + " has " + std::to_string(view.n_rows) +
                              " rows, but " + std::to_string(n_rows) + " were expected");
    }
    if (n_cols != kAnyLength && view.n_cols != n_cols) {
        throw py::value_error(std::string(name) + " has " + std::to_string(view.n_cols) +
                              " columns, but " + std::to_string(n_cols) + " were expected");
    }
    return view;
}

void check_samples(const MatrixView& rows, const char* name, const MatrixView& X) {
    if (rows.n_rows != X.n_rows) {
        throw py::value_error(std::string(name) + " has " + std::to_string(rows.n_rows) +
                              " rows, but X has " + std::to_string(X.n_rows) + " samples");
    }
}

MatrixView row_major_matrix(const py::array& array, const char* name, std::size_t n_rows,
                            std::size_t n_cols, const char* shape_text) {
    // This first view checks dtype, order and alignment without the counts, so that an array with
    // the wrong axes gets the message naming them. The second call below adds the counts and costs
    // little, as neither reads the data.
    const MatrixView view = matrix_view(array, name);
    if (array.ndim() != 2 || view.layout != Layout::RowMajor) {
        throw py::value_error(std::string(name) + " must be a C-contiguous 2-D array " +
                              shape_text);
    }
    return matrix_view(array, name, n_rows, n_cols);
}

AffineModel affine_model(const py::array& X, const py::array& coef, const py::object& intercept,
                         const char* coef_shape) {
    // coef is viewed first because it sets the sizes of the others: a coef of shape (3, 10)
    // requires 10 columns in X and 3 intercept values.
    const MatrixView coef_view = row_major_matrix(coef, "coef", kAnyLength, kAnyLength, coef_shape);
    const std::size_t k = coef_view.n_rows;
    return {matrix_view(X, "X", coef_view.n_cols), coef_view,
            optional_vector(intercept, k, "intercept"), k};
}

const double* float_vector(const py::array& array, std::size_t length, const char* name) {
    const MatrixView view = matrix_view(array, name);
    // matrix_view turns a 1-D array into n rows of one column, so its row count is the length. The
    // dimension is tested too, since an array of shape (n, 1) would give the same view.
    if (array.ndim() != 1 || (length != kAnyLength && view.n_rows != length)) {
        throw py::value_error(std::string(name) + " must have shape (" +
                              (length == kAnyLength ? std::string("n") : std::to_string(length)) +
                              ",), got " + shape_text(array));
    }
    return view.data;
}

const double* optional_vector(const py::object& array, std::size_t length, const char* name) {
    py::array values;
    // None becomes a null pointer, which the caller must test before reading.
    if (!given_array(array, name, values)) {
        return nullptr;
    }
    return float_vector(values, length, name);
}

const double* optional_matrix(const py::object& array, std::size_t n_rows, std::size_t n_cols,
                              const char* name) {
    py::array values;
    if (!given_array(array, name, values)) {
        return nullptr;
    }
    const MatrixView view = matrix_view(values, name);
    // Column-major order is accepted when there is at most one row or one column, because the
    // values then lie in memory in the same order either way.
    if (values.ndim() != 2 || view.n_rows != n_rows || view.n_cols != n_cols ||
        (view.layout != Layout::RowMajor && n_rows > 1 && n_cols > 1)) {
        throw py::value_error(std::string(name) + " must be a C-contiguous array of shape (" +
                              std::to_string(n_rows) + ", " + std::to_string(n_cols) + "), got " +
                              shape_text(values));
    }
    return view.data;
}

py::array_t<double> new_array(const std::vector<py::ssize_t>& shape) {
    // Called for its checks alone; the size it returns is not needed. The new array's values are
    // not initialised, so the caller must write each of them.
    shape_size(shape);
    return py::array_t<double, py::array::c_style>(shape);
}

// Labels the memory row-major without looking at the flags, so it is meant for arrays from
// new_array with one or two dimensions.
MutableMatrixView mutable_view(py::array_t<double>& array) {
    const auto n_rows = static_cast<std::size_t>(array.shape(0));
    const auto n_cols = array.ndim() == 2 ? static_cast<std::size_t>(array.shape(1)) : 1;
    return {array.mutable_data(), n_rows, n_cols, Layout::RowMajor};
}

py::array_t<double> to_array(const std::vector<double>& values,
                             const std::vector<py::ssize_t>& shape) {
    // Must hold before the copy below, which writes values.size() elements whatever the array's
    // size. A shape of {2, 3} needs exactly 6 values, given in row-major order.
    if (shape_size(shape) != values.size()) {
        throw std::invalid_argument("to_array: " + std::to_string(values.size()) +
                                    " values for a shape of " + std::to_string(shape_size(shape)));
    }
    py::array_t<double> array = new_array(shape);
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

}  // namespace dorquin::engine
