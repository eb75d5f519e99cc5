#pragma once

#include <cstddef>
#include <vector>

namespace dorquin {

/// Summed log-loss of a two-class logistic model plus (lambda / 2) * ||theta||^2, with its
/// gradient and Hessian-vector product, on an augmented design matrix A = [X | 1].
///
/// A is borrowed (n_samples x n_columns, column-major, leading dimension n_samples) and must
/// outlive the objective, as must the labels. theta has n_columns entries, the bias last; every
/// entry is penalised.
class LogisticObjective {
  public:
    /// Throws std::runtime_error "X_config size does not match n * m" when A does not hold
    /// n_samples * n_columns values, "y size does not match n" when labels has another length.
    LogisticObjective(const std::vector<double>& design, std::size_t n_samples,
                      std::size_t n_columns, const std::vector<double>& labels, double lambda);

    /// Objective at theta (n_columns values) without the gradient: one pass over A.
    double value(const std::vector<double>& theta);

    /// Objective at theta (n_columns values); grad is overwritten with the gradient
    /// A^T (p - y) + lambda * theta (resized to n_columns).
    double value_and_gradient(const std::vector<double>& theta, std::vector<double>& grad);

    /// out = (A^T diag(p (1 - p)) A + lambda I) v, H taken at theta; out resized to n_columns.
    void hessian_vector_product(const std::vector<double>& theta, const std::vector<double>& v,
                                std::vector<double>& out);

  private:
    /// Fills `probabilities` with 1 / (exp(-A theta) + 1) and `objective_value` with the
    /// objective at theta, unless they already belong to theta.
    void evaluate_at(const std::vector<double>& theta);

    const std::vector<double>* design;
    const std::vector<double>* labels;
    double lambda;
    std::size_t n_samples;
    std::size_t n_columns;
    int rows;     ///< n_samples narrowed for CBLAS
    int columns;  ///< n_columns narrowed for CBLAS
    int leading;  ///< leading dimension of A; CBLAS wants at least 1 even for zero rows

    // Work buffers kept across calls so an evaluation allocates nothing. `probabilities` and
    // `objective_value` always belong to `probabilities_theta`: the gradient of a point whose
    // value was just taken, and every Hessian-vector product of one Newton step, reuse them
    // instead of another pass over A. Recomputing gives the same bits, so results do not
    // depend on what was cached.
    std::vector<double> scores;
    std::vector<double> probabilities;
    std::vector<double> probabilities_theta;
    double objective_value = 0.0;
    bool probabilities_valid = false;
    std::vector<double> residual;
};

}  // namespace dorquin
