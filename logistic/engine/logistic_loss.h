#pragma once

#include <cstddef>
#include <vector>

#include "core/matrix_view.h"

namespace dorquin {

/// Training data of a logistic model, borrowed from the caller for the lifetime of the loss.
struct LogisticData {
    MatrixView X;                           ///< n_samples x n_features, either layout, in place
    const double* labels = nullptr;         ///< n_samples class indices 0 .. n_classes - 1
    const double* sample_weight = nullptr;  ///< n_samples non-negative weights; null: all ones
    std::size_t n_classes = 2;              ///< 2: binary (one score), >= 3: multinomial
    bool fit_intercept = true;

    std::size_t n_samples() const { return X.n_rows; }
    std::size_t n_features() const { return X.n_cols; }
    /// Score columns: 1 for two classes (the score of class 1), else one per class.
    std::size_t n_scores() const { return n_classes == 2 ? 1 : n_classes; }
    /// Coefficients per score column: n_features, plus one for the intercept.
    std::size_t n_dof() const { return n_features() + (fit_intercept ? 1 : 0); }
    /// Length of a coefficient vector: n_scores * n_dof.
    std::size_t n_coef() const { return n_scores() * n_dof(); }
};

/// Checks labels (whole numbers in [0, n_classes)), weights (finite, >= 0, positive sum) and
/// n_classes >= 2; throws std::invalid_argument naming the first offending value.
void check_logistic_data(const LogisticData& data);

/// The sum of the sample weights (n_samples without them), summed in sample order.
double weight_sum(const LogisticData& data);

/// scikit-learn's penalised logistic objective (LinearModelLoss with HalfBinomialLoss or
/// HalfMultinomialLoss):
///
///     f(coef) = sum_i s_i * loss_i / sum_i s_i  +  l2 / 2 * ||W||^2
///
/// loss_i = log(1 + exp(z_i)) - y_i z_i for two classes, logsumexp(z_i) - z_i[y_i] for more,
/// z_i = W x_i + b. The intercepts b are not penalised.
///
/// Coefficient layout (every coef, gradient and Hessian index follows it): W as an
/// n_scores x n_features row-major block, then the n_scores intercepts when fitted.
///
/// Every evaluation is one pass over X in row blocks: the block's scores (BLAS: DGEMV for two
/// classes, DGEMM for more), the pointwise loss and residuals, and the block's gradient
/// contribution while the block is still in cache. Blocks are grouped into chunks whose
/// boundaries depend only on the shape, chunks run in parallel (oneTBB) and their partial
/// sums are added in chunk order, so results do not depend on the thread count. Block sizes
/// keep each BLAS call below OpenBLAS's threshold for threading itself; where a single row
/// exceeds it, chunks run one after another and BLAS threads instead.
/// Extra memory: the partial sums, at most about 32 MiB, and a few KiB per block.
class LogisticLoss {
  public:
    /// data: see LogisticData (checked by check_logistic_data); l2_strength >= 0.
    LogisticLoss(const LogisticData& data, double l2_strength);

    const LogisticData& data() const { return data_; }
    double l2_strength() const { return l2_; }

    /// Objective at coef (n_coef values); writes the gradient into grad (n_coef values).
    double loss_gradient(const double* coef, double* grad) const;

    /// Objective, gradient and Hessian at coef. hessian: n_coef x n_coef, symmetric, both
    /// triangles filled. One pass for the gradient and one for the Hessian.
    double loss_gradient_hessian(const double* coef, double* grad, double* hessian) const;

    /// Hessian times v at coef (n_coef values each) into out: one pass over X.
    void hessian_product(const double* coef, const double* v, double* out) const;

  private:
    LogisticData data_;
    double l2_;
    double weight_scale_;  ///< 1 / sum of the sample weights
};

}  // namespace dorquin
