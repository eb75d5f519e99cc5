#pragma once

// Dense test matrices for the linear family's native tests: the same values in both layouts,
// Gaussian fills, exact targets and element-wise comparisons.

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <utility>
#include <vector>

#include "core/matrix_view.h"

namespace dorquin::testing {

/// A row-major matrix and the same values stored column-major.
struct Dense {
    std::size_t n_rows, n_cols;
    std::vector<double> row_major, col_major;

    Dense(std::size_t rows, std::size_t cols, std::vector<double> values)
        : n_rows(rows), n_cols(cols), row_major(std::move(values)), col_major(rows * cols) {
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::size_t j = 0; j < cols; ++j) {
                col_major[i + j * rows] = row_major[i * cols + j];
            }
        }
    }
    dorquin::MatrixView view(dorquin::Layout layout) const {
        return {layout == dorquin::Layout::RowMajor ? row_major.data() : col_major.data(), n_rows,
                n_cols, layout};
    }
};

inline Dense gaussian(std::size_t rows, std::size_t cols, unsigned seed, double shift = 0.0) {
    std::mt19937_64 engine(seed);
    std::normal_distribution<double> normal;
    std::vector<double> values(rows * cols);
    for (double& v : values) {
        v = normal(engine) + shift;
    }
    return Dense(rows, cols, values);
}

/// Y = X B^T + c exactly (row-major n x k), B k x p row-major.
inline Dense exact_targets(const Dense& X, const std::vector<double>& B,
                           const std::vector<double>& c) {
    const std::size_t k = c.size();
    std::vector<double> Y(X.n_rows * k);
    for (std::size_t i = 0; i < X.n_rows; ++i) {
        for (std::size_t t = 0; t < k; ++t) {
            double sum = c[t];
            for (std::size_t j = 0; j < X.n_cols; ++j) {
                sum += X.row_major[i * X.n_cols + j] * B[t * X.n_cols + j];
            }
            Y[i * k + t] = sum;
        }
    }
    return Dense(X.n_rows, k, Y);
}

inline void expect_near_all(const std::vector<double>& actual, const std::vector<double>& expected,
                            double tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "at " << i;
    }
}

inline const dorquin::Layout kLayouts[] = {dorquin::Layout::RowMajor, dorquin::Layout::ColMajor};

inline const char* name(dorquin::Layout layout) {
    return layout == dorquin::Layout::RowMajor ? "C order" : "F order";
}

}  // namespace dorquin::testing
