#include "bindings/fixed/adapters.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/checks.h"
#include "core/fixed/result_layout.h"

namespace dorquin::bindings {

namespace {

/// The double at `address`, which NumPy need not have aligned: a byte copy, which compiles to
/// one (unaligned) load where the processor has one.
double load_double(const char* address) {
    double value;
    std::memcpy(&value, address, sizeof value);
    return value;
}

/// Row-major n_rows x n_cols source (contiguous, any alignment) to column-major destination,
/// in square tiles so that both sides stay in cache (a plain loop writes with a stride of
/// n_rows).
void transpose_into_columns(const char* source, std::size_t n_rows, std::size_t n_cols,
                            double* destination) {
    constexpr std::size_t kTile = 32;
    for (std::size_t row0 = 0; row0 < n_rows; row0 += kTile) {
        const std::size_t row_end = std::min(row0 + kTile, n_rows);
        for (std::size_t col0 = 0; col0 < n_cols; col0 += kTile) {
            const std::size_t col_end = std::min(col0 + kTile, n_cols);
            for (std::size_t i = row0; i < row_end; ++i) {
                for (std::size_t f = col0; f < col_end; ++f) {
                    destination[i + f * n_rows] =
                        load_double(source + (i * n_cols + f) * sizeof(double));
                }
            }
        }
    }
}

/// An array's memory as bytes: NumPy's float64 data need not be aligned for a double (a view
/// at an odd byte offset of a uint8 buffer), so it is never read through a double pointer.
const char* array_bytes(const py::array& array) {
    return static_cast<const char*>(array.data());
}

}  // namespace

std::vector<double> to_feature_matrix(const InputArray& X, const char* operation,
                                      std::size_t& n_samples, std::size_t& n_features) {
    if (X.ndim() != 2) {
        throw std::runtime_error(std::string(operation) + ": X must be a 2-dimensional array");
    }
    n_samples = static_cast<std::size_t>(X.shape(0));
    n_features = static_cast<std::size_t>(X.shape(1));
    // A broadcast X holds few values for any shape: its copy may not fit.
    std::vector<double> matrix(
        checked_buffer_size(operation, "n_samples * n_features", {n_samples, n_features}));
    if (matrix.empty()) {
        return matrix;
    }
    const char* data = array_bytes(X);
    if (X.flags() & py::detail::npy_api::NPY_ARRAY_F_CONTIGUOUS_) {
        std::memcpy(matrix.data(), data, matrix.size() * sizeof(double));
        return matrix;
    }
    if (X.flags() & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) {
        transpose_into_columns(data, n_samples, n_features, matrix.data());
        return matrix;
    }
    // Byte strides, possibly negative.
    const py::ssize_t row_stride = X.strides(0);
    const py::ssize_t column_stride = X.strides(1);
    for (std::size_t f = 0; f < n_features; ++f) {
        const char* column = data + static_cast<py::ssize_t>(f) * column_stride;
        double* target = matrix.data() + f * n_samples;
        for (std::size_t i = 0; i < n_samples; ++i) {
            target[i] = load_double(column + static_cast<py::ssize_t>(i) * row_stride);
        }
    }
    return matrix;
}

py::array_t<double> to_vector_array(const std::vector<double>& values) {
    py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
    if (!values.empty()) {
        std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(double));
    }
    return out;
}

py::array_t<double> to_row_major_array(const std::vector<double>& values, std::size_t n_samples) {
    const std::size_t n_columns = result_columns(values.size(), n_samples);
    const std::size_t n_rows = n_samples;
    py::array_t<double> out(
        {static_cast<py::ssize_t>(n_rows), static_cast<py::ssize_t>(n_columns)});
    if (n_rows * n_columns > 0) {
        std::memcpy(out.mutable_data(), values.data(), n_rows * n_columns * sizeof(double));
    }
    return out;
}

namespace {

/// The first n_samples values of y's buffer in memory order. A C- or Fortran-contiguous y is
/// read as it lies (a Fortran-ordered 2-D y gives its first column); any other is first copied
/// into a C-ordered array.
std::vector<double> to_targets(const InputArray& y, std::size_t n_samples) {
    py::array buffer = y;
    if (!(y.flags() & (py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ |
                       py::detail::npy_api::NPY_ARRAY_F_CONTIGUOUS_))) {
        // NumPy's own copy; a MemoryError of NumPy (a broadcast y of 2^59 values) propagates.
        buffer = py::array_t<double, py::array::c_style | py::array::forcecast>(y);
    }
    check_target_size("fit", static_cast<std::size_t>(buffer.size()), n_samples);
    std::vector<double> targets(n_samples);
    if (n_samples != 0) {
        std::memcpy(targets.data(), array_bytes(buffer), n_samples * sizeof(double));
    }
    return targets;
}

}  // namespace

void fit_numpy(EstimatorBase& self, const InputArray& X, const InputArray& y) {
    std::size_t n_samples = 0;
    std::size_t n_features = 0;
    std::vector<double> matrix = to_feature_matrix(X, "fit", n_samples, n_features);
    std::vector<double> targets = to_targets(y, n_samples);
    interruptible([&] { self.fit(matrix, targets, n_samples, n_features); });
}

py::array_t<double> predict_numpy(EstimatorBase& self, const InputArray& X) {
    std::size_t n_samples = 0;
    std::size_t n_features = 0;
    std::vector<double> matrix = to_feature_matrix(X, "predict", n_samples, n_features);
    return to_vector_array(
        interruptible([&] { return self.predict(matrix, n_samples, n_features); }));
}

py::array_t<double> predict_proba_numpy(ClassificationBase& self, const InputArray& X) {
    std::size_t n_samples = 0;
    std::size_t n_features = 0;
    std::vector<double> matrix = to_feature_matrix(X, "predict_proba", n_samples, n_features);
    std::vector<double> result =
        interruptible([&] { return self.predict_proba(matrix, n_samples, n_features); });
    if (result.size() < n_samples) {
        throw std::runtime_error("predict_proba: Invalid output size");
    }
    return to_row_major_array(result, n_samples);
}

void fit_unsupervised_numpy(UnsupervisedEstimatorBase& self, const InputArray& X) {
    std::size_t n_samples = 0;
    std::size_t n_features = 0;
    std::vector<double> matrix = to_feature_matrix(X, "fit", n_samples, n_features);
    interruptible([&] { self.fit(matrix, n_samples, n_features); });
}

py::array_t<double> transform_numpy(UnsupervisedEstimatorBase& self, const InputArray& X) {
    std::size_t n_samples = 0;
    std::size_t n_features = 0;
    std::vector<double> matrix = to_feature_matrix(X, "transform", n_samples, n_features);
    return to_row_major_array(
        interruptible([&] { return self.transform(matrix, n_samples, n_features); }), n_samples);
}

py::array_t<double> fit_transform_numpy(UnsupervisedEstimatorBase& self, const InputArray& X) {
    std::size_t n_samples = 0;
    std::size_t n_features = 0;
    std::vector<double> matrix = to_feature_matrix(X, "fit_transform", n_samples, n_features);
    return to_row_major_array(
        interruptible([&] { return self.fit_transform(matrix, n_samples, n_features); }),
        n_samples);
}

py::array_t<double> fit_predict_numpy(UnsupervisedEstimatorBase& self, const InputArray& X) {
    std::size_t n_samples = 0;
    std::size_t n_features = 0;
    std::vector<double> matrix = to_feature_matrix(X, "fit_predict", n_samples, n_features);
    std::vector<double> labels =
        interruptible([&] { return self.fit_predict(matrix, n_samples, n_features); });
    check_label_count(labels.size(), n_samples);
    labels.resize(n_samples);
    return to_vector_array(labels);
}

}  // namespace dorquin::bindings
