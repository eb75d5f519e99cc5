/*
 * Carries data between NumPy arrays and the estimators, which take column-major vectors and return
 * plain vectors. Each entry point first copies X through to_feature_matrix, which also sets the
 * sample and feature counts, then calls the estimator with the copy and those counts. Results are
 * copied into new arrays, either 1-D or as rows of one sample each. The estimator therefore never
 * works on the caller's own memory, and the conversion must come first because later steps rely on
 * its counts.
 */
#include "bindings/adapters.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/checks.h"
#include "core/result_layout.h"

namespace dorquin::bindings {

namespace {

/// Row-major n_rows x n_cols source to column-major destination, in square tiles so that
/// both sides stay in cache (a plain loop writes with a stride of n_rows).
void transpose_into_columns(const double* source, std::size_t n_rows, std::size_t n_cols,
                            double* destination) {
    // A full tile is 32 x 32 doubles, 8 KiB on each side. The last tile of a row or column is cut
    // short: 70 rows give tiles starting at 0, 32 and 64, the last with 6 rows.
    constexpr std::size_t kTile = 32;
    for (std::size_t row0 = 0; row0 < n_rows; row0 += kTile) {
        const std::size_t row_end = std::min(row0 + kTile, n_rows);
        for (std::size_t col0 = 0; col0 < n_cols; col0 += kTile) {
            const std::size_t col_end = std::min(col0 + kTile, n_cols);
            for (std::size_t i = row0; i < row_end; ++i) {
                for (std::size_t f = col0; f < col_end; ++f) {
                    // In a 3 x 2 matrix, row 1 of column 0 moves from source[2] to destination[1].
                    destination[i + f * n_rows] = source[i * n_cols + f];
                }
            }
        }
    }
}

}  // namespace

std::vector<double> to_feature_matrix(const InputArray& X, const char* operation,
                                      std::size_t& n_samples, std::size_t& n_features) {
    // Checked before the shape is read, as a 1-D array has no shape(1).
    if (X.ndim() != 2) {
        throw std::runtime_error(std::string(operation) + ": X must be a 2-dimensional array");
    }
    n_samples = static_cast<std::size_t>(X.shape(0));
    n_features = static_cast<std::size_t>(X.shape(1));
    std::vector<double> matrix(n_samples * n_features);
    // Returns after the counts are set, so a 0 x 5 input still reports 0 samples and 5 features.
    if (matrix.empty()) {
        return matrix;
    }
    // Already in the wanted order, so the bytes are copied as they are. This test comes before the
    // C-order one because an array with a single row or column has both flags and needs no
    // transposing.
    if (X.flags() & py::detail::npy_api::NPY_ARRAY_F_CONTIGUOUS_) {
        std::memcpy(matrix.data(), X.data(), matrix.size() * sizeof(double));
        return matrix;
    }
    if (X.flags() & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) {
        transpose_into_columns(X.data(), n_samples, n_features, matrix.data());
        return matrix;
    }
    // Reached for arrays that are contiguous in neither order, such as a slice with a step. The
    // accessor follows the strides, without bounds checks, which the loop limits make unnecessary.
    auto view = X.unchecked<2>();
    for (std::size_t i = 0; i < n_samples; ++i) {
        for (std::size_t f = 0; f < n_features; ++f) {
            matrix[i + f * n_samples] = view(i, f);
        }
    }
    return matrix;
}

py::array_t<double> to_vector_array(const std::vector<double>& values) {
    py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (!values.empty()) {
        std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(double));
    }
    return out;
}

// Copies the values in the order they stand, so they must already be row-major. The number of
// columns follows from the number of values and n_samples.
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

/// The first n_samples values of y, in memory order, as a C-contiguous buffer.
std::vector<double> to_targets(const InputArray& y, std::size_t n_samples) {
    // Accepts any shape, as just the total size is compared later: a column of shape (n, 1) works
    // like a flat vector. Input that is not C-contiguous is converted into a new array first.
    auto contiguous = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(y);
    if (!contiguous) {
        throw py::error_already_set();
    }
    // Must come before the copy below, which reads n_samples values without looking at the array's
    // size.
    check_target_size("fit", static_cast<std::size_t>(contiguous.size()), n_samples);
    const double* data = contiguous.data();
    return std::vector<double>(data, data + n_samples);
}

}  // namespace

// X is converted first because its row count is what y is checked against. Both conversions finish
// before the estimator is touched, so a wrong shape leaves it unchanged.
void fit_numpy(EstimatorBase& self, const InputArray& X, const InputArray& y) {
    std::size_t n_samples = 0;
    std::size_t n_features = 0;
    std::vector<double> matrix = to_feature_matrix(X, "fit", n_samples, n_features);
    std::vector<double> targets = to_targets(y, n_samples);
    self.fit(matrix, targets, n_samples, n_features);
}

py::array_t<double> predict_numpy(EstimatorBase& self, const InputArray& X) {
    std::size_t n_samples = 0;
    std::size_t n_features = 0;
    std::vector<double> matrix = to_feature_matrix(X, "predict", n_samples, n_features);
    return to_vector_array(self.predict(matrix, n_samples, n_features));
}

py::array_t<double> predict_proba_numpy(ClassificationBase& self, const InputArray& X) {
    std::size_t n_samples = 0;
    std::size_t n_features = 0;
    std::vector<double> matrix = to_feature_matrix(X, "predict_proba", n_samples, n_features);
    std::vector<double> result = self.predict_proba(matrix, n_samples, n_features);
    // Fewer values than samples cannot give each row even one column, so this is refused before
    // the layout is worked out.
    if (result.size() < n_samples) {
        throw std::runtime_error("predict_proba: Invalid output size");
    }
    return to_row_major_array(result, n_samples);
}

void fit_unsupervised_numpy(UnsupervisedEstimatorBase& self, const InputArray& X) {
    std::size_t n_samples = 0;
    std::size_t n_features = 0;
    std::vector<double> matrix = to_feature_matrix(X, "fit", n_samples, n_features);
    self.fit(matrix, n_samples, n_features);
}

py::array_t<double> transform_numpy(UnsupervisedEstimatorBase& self, const InputArray& X) {
    std::size_t n_samples = 0;
    std::size_t n_features = 0;
    std::vector<double> matrix = to_feature_matrix(X, "transform", n_samples, n_features);
    return to_row_major_array(self.transform(matrix, n_samples, n_features), n_samples);
}

py::array_t<double> fit_transform_numpy(UnsupervisedEstimatorBase& self, const InputArray& X) {
    std::size_t n_samples = 0;
    std::size_t n_features = 0;
    std::vector<double> matrix = to_feature_matrix(X, "fit_transform", n_samples, n_features);
    return to_row_major_array(self.fit_transform(matrix, n_samples, n_features), n_samples);
}

py::array_t<double> fit_predict_numpy(UnsupervisedEstimatorBase& self, const InputArray& X) {
    std::size_t n_samples = 0;
    std::size_t n_features = 0;
    std::vector<double> matrix = to_feature_matrix(X, "fit_predict", n_samples, n_features);
    std::vector<double> labels = self.fit_predict(matrix, n_samples, n_features);
    // The count is checked before resize, which by itself would fill a short result with 0.0, a
    // value that looks like a real label. A longer result that passes is cut to its first
    // n_samples values.
    check_label_count(labels.size(), n_samples);
    labels.resize(n_samples);
    return to_vector_array(labels);
}

}  // namespace dorquin::bindings
