#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/matrix_view.h"
#include "core/engine/sparse_rows.h"
#include "core/vector_ops.h"

namespace dorquin {

/// A two-class linear SVM over the rows of X (n_samples x n_features, either layout):
///
///     min_w  0.5 |w|^2 + sum_i C_i loss(y_i w . x~_i),
///
/// with loss(m) = max(0, 1 - m) (hinge) or max(0, 1 - m)^2 (squared hinge), and
/// x~_i = [x_i, bias] when bias > 0, so the intercept is bias times the last weight and is
/// penalised like the others (liblinear's intercept, which scikit-learn's LinearSVC exposes
/// through intercept_scaling). Rows with C_i = 0 take no part.
struct LinearSvmProblem {
    MatrixView X;
    const signed char* y = nullptr;  ///< +1 or -1 per row
    const double* C = nullptr;       ///< per row, >= 0
    double bias = 0.0;               ///< the extra feature's value; 0 for none
    bool squared_hinge = true;
    /// X's nonzeros (sparse_rows(X)) when the caller built them: the dual solver then costs
    /// each row's nonzeros per step instead of n_features. Null for the dense rows.
    const SparseRows* sparse = nullptr;

    std::size_t n_weights() const { return X.n_cols + (bias > 0.0 ? 1 : 0); }
};

/// The solution: w has n_weights() entries, the last one the intercept's weight with a bias.
struct LinearSvmSolution {
    std::vector<double> w;
    std::int64_t n_iter = 0;    ///< outer iterations: passes over the rows, or Newton steps
    std::vector<double> alpha;  ///< the dual solver's a_i, one per row; empty from the primal
};

/// Row access for the linear solvers: a row's features contiguous (in place for row-major X,
/// gathered into the caller's scratch for column-major X), and the products with the extra
/// bias feature folded in. Every product is dot_unrolled, so both layouts give the same bits.
class AugmentedRows {
  public:
    explicit AugmentedRows(const LinearSvmProblem& problem)
        : X_(problem.X), bias_(problem.bias > 0.0 ? problem.bias : 0.0) {}

    /// Row i's n_features values; `scratch` must hold n_features values.
    const double* row(std::size_t i, double* scratch) const;
    /// x~_i . w for a row from row().
    double dot(const double* x, const double* w) const;
    /// w += a x~_i for a row from row().
    void axpy(const double* x, double a, double* w) const;
    /// |x~_i|^2 for a row from row().
    double squared_norm(const double* x) const;

  private:
    MatrixView X_;
    double bias_;
};

/// AugmentedRows' operations over problem.sparse, with the same bits as over the dense rows
/// (sparse_dot_unrolled); row() needs no scratch.
class SparseAugmentedRows {
  public:
    explicit SparseAugmentedRows(const LinearSvmProblem& problem)
        : rows_(*problem.sparse), bias_(problem.bias > 0.0 ? problem.bias : 0.0) {}

    SparseRow row(std::size_t i, double*) const { return rows_.row(i); }
    double dot(const SparseRow& x, const double* w) const {
        const double product = sparse_dot_unrolled(x.columns, x.values, x.size, w, rows_.n_cols);
        return bias_ > 0.0 ? product + bias_ * w[rows_.n_cols] : product;
    }
    void axpy(const SparseRow& x, double a, double* w) const {
        for (std::size_t k = 0; k < x.size; ++k) {
            w[x.columns[k]] += a * x.values[k];
        }
        if (bias_ > 0.0) {
            w[rows_.n_cols] += a * bias_;
        }
    }
    double squared_norm(const SparseRow& x) const {
        return sparse_squared_norm_unrolled(x.columns, x.values, x.size, rows_.n_cols) +
               bias_ * bias_;
    }

  private:
    const SparseRows& rows_;
    double bias_;
};

}  // namespace dorquin
