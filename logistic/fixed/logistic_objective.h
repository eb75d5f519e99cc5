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

    /// The objective along theta + alpha * direction (n_columns values each). Since
    /// A (theta + alpha d) = A theta + alpha A d, it keeps z = A theta and w = A d and scores a
    /// step as z + alpha w: O(n_samples + n_columns) per value instead of a pass over A. Its
    /// results agree with the objective's own up to rounding. It borrows the objective, which
    /// must outlive it.
    class Line {
      public:
        /// Objective at theta + alpha * direction (the point formed with cblas_daxpy).
        double value(double alpha);

        /// Objective there, with the gradient written into grad (resized to n_columns): one
        /// pass over A instead of two. Its scores z + alpha w become the z of the next line
        /// that starts from this point.
        double value_and_gradient(double alpha, std::vector<double>& grad);

      private:
        friend class LogisticObjective;
        Line(LogisticObjective& objective, const std::vector<double>& theta,
             const std::vector<double>& direction);

        /// point = theta + alpha * direction; scores = z + alpha * w; returns the objective.
        double evaluate(double alpha);

        LogisticObjective* objective_;
        std::vector<double> origin_;            ///< theta
        std::vector<double> direction_;         ///< d
        std::vector<double> origin_scores_;     ///< z = A theta, n_samples values
        std::vector<double> direction_scores_;  ///< w = A d, n_samples values
        std::vector<double> point_;
        std::vector<double> scores_;
        std::vector<double> probabilities_;
    };

    /// Throws std::runtime_error "theta or direction size does not match number of features"
    /// unless both have n_columns values. Costs one pass over A for w, and one more for z unless
    /// the objective already holds scores at theta. z is the one behind the last value the
    /// objective reported at theta (a line ending there, else value or value_and_gradient), so
    /// value(0) returns that value exactly.
    Line line(const std::vector<double>& theta, const std::vector<double>& direction);

  private:
    /// Fills `probabilities` with 1 / (exp(-A theta) + 1) and `objective_value` with the
    /// objective at theta, unless they already belong to theta.
    void evaluate_at(const std::vector<double>& theta);

    /// Summed log-loss of the scores (n_samples values) plus the penalty at theta, with the
    /// probabilities 1 / (exp(-score) + 1) written into `probabilities_out`.
    double objective_from_scores(const std::vector<double>& theta,
                                 const std::vector<double>& sample_scores,
                                 std::vector<double>& probabilities_out) const;

    /// grad = A^T (probabilities - y) + lambda * theta, resized to n_columns.
    void gradient_from_probabilities(const std::vector<double>& theta,
                                     const std::vector<double>& sample_probabilities,
                                     std::vector<double>& grad);

    const std::vector<double>* design_;
    const std::vector<double>* labels_;
    double lambda_;
    std::size_t n_samples_;
    std::size_t n_columns_;
    int rows_;     ///< n_samples narrowed for CBLAS
    int columns_;  ///< n_columns narrowed for CBLAS
    int leading_;  ///< leading dimension of A; CBLAS wants at least 1 even for zero rows

    // Work buffers kept across calls so an evaluation allocates nothing. `probabilities` and
    // `objective_value` always belong to `probabilities_theta`: the gradient of a point whose
    // value was just taken, and every Hessian-vector product of one Newton step, reuse them
    // instead of another pass over A. Recomputing gives the same bits, so results do not
    // depend on what was cached.
    std::vector<double> scores_;
    std::vector<double> probabilities_;
    std::vector<double> probabilities_theta_;
    double objective_value_ = 0.0;
    bool probabilities_valid_ = false;
    std::vector<double> residual_;
    // Scores z + alpha w of the point where the last line took its gradient, valid until the
    // objective itself reports another value. A line starting there reuses them instead of a
    // fresh A theta; value, gradient and Hessian products never do, so they keep their own bits.
    std::vector<double> line_end_scores_;
    std::vector<double> line_end_theta_;
    bool line_end_valid_ = false;
};

}  // namespace dorquin
