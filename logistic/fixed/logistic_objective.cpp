/*
 * Evaluates the L2-penalised logistic loss, its gradient and Hessian-vector products on a dense
 * column-major design matrix. Calls at a point go through evaluate_at, which keeps the scores,
 * probabilities and value of the last theta, so a gradient or Hessian product at that theta needs
 * no second forward product. A Line holds the scores of its origin and direction, which lets it
 * judge steps without a matrix product. After computing a gradient it leaves its end scores in the
 * objective, where the next Line can pick them up.
 */
#include "logistic/fixed/logistic_objective.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/feature_matrix.h"
#include "core/probability.h"

namespace dorquin {

namespace {

// 1.0 + 1e-15 rounds to 1 + 5 * 2^-52: log(c1 - p) stays finite even for p == 1.
constexpr double kOneMinusOffset = 1.0 + 1e-15;
// Keeps log(p + offset) finite at p == 0: a sample with label 1 then costs about 34.5 instead of
// infinity.
constexpr double kLogOffset = 1e-15;

/// (y - 1) log(c1 - p) - y log(p + offset). Both logarithms are finite for every p in [0, 1]
/// (and NaN together), so for the labels 0 and 1 the term multiplied by zero adds nothing to
/// the sum: skipping it gives the same bits at half the cost.
double sample_loss(double p, double y) {
    if (y == 1.0) {
        return -std::log(p + kLogOffset);
    }
    if (y == 0.0) {
        return -std::log(kOneMinusOffset - p);
    }
    // Labels other than 0 and 1 weight both logarithms.
    return (y - 1.0) * std::log(kOneMinusOffset - p) - y * std::log(p + kLogOffset);
}

}  // namespace

// Keeps pointers to the matrix and labels instead of copies, so both must outlive this object.
// Entry (i, j) of the matrix is read at i + j * n_samples.
LogisticObjective::LogisticObjective(const std::vector<double>& design_matrix,
                                     std::size_t n_samples, std::size_t n_columns,
                                     const std::vector<double>& labels, double lambda)
    : design_(&design_matrix),
      labels_(&labels),
      lambda_(lambda),
      n_samples_(n_samples),
      n_columns_(n_columns) {
    if (design_matrix.size() != n_samples * n_columns) {
        throw std::runtime_error("X_config size does not match n * m");
    }
    if (labels.size() != n_samples) {
        throw std::runtime_error("y size does not match n");
    }
    rows_ = to_lapack_int(n_samples, "n_samples");
    columns_ = to_lapack_int(n_columns, "n_features + 1");
    // BLAS requires a leading dimension of at least 1, even for a matrix with no rows.
    leading_ = std::max(rows_, 1);
}

// Sums the loss over samples, without averaging, and adds lambda/2 times the squared norm of
// theta. The scores are passed in separately so that a Line can supply ones it updated itself;
// they must belong to theta for loss and penalty to match.
double LogisticObjective::objective_from_scores(const std::vector<double>& theta,
                                                const std::vector<double>& sample_scores,
                                                std::vector<double>& probabilities_out) const {
    probabilities_out.resize(n_samples_);
    const std::vector<double>& y = *labels_;
    double loss = 0.0;
    for (std::size_t i = 0; i < n_samples_; ++i) {
        const double p = sigmoid(sample_scores[i]);
        probabilities_out[i] = p;
        loss += sample_loss(p, y[i]);
    }
    // Every entry of theta is penalised. With lambda = 2 and theta = (3, 4) the norm is 5 and the
    // penalty 25.
    const double norm = cblas_dnrm2(columns_, theta.data(), 1);
    return loss + (lambda_ * 0.5) * (norm * norm);
}

// Computes X^T (p - y) + lambda theta. A sample with p = 0.75 and label 1 contributes -0.25 times
// its row. grad is zeroed before theta is read, so the two must be different vectors.
void LogisticObjective::gradient_from_probabilities(const std::vector<double>& theta,
                                                    const std::vector<double>& sample_probabilities,
                                                    std::vector<double>& grad) {
    const std::vector<double>& y = *labels_;
    residual_.resize(n_samples_);
    for (std::size_t i = 0; i < n_samples_; ++i) {
        residual_[i] = sample_probabilities[i] - y[i];
    }
    // With zero rows BLAS returns before applying beta, so the gradient is zeroed here.
    grad.assign(n_columns_, 0.0);
    cblas_dgemv(CblasColMajor, CblasTrans, rows_, columns_, 1.0, design_->data(), leading_,
                residual_.data(), 1, 0.0, grad.data(), 1);
    for (std::size_t j = 0; j < n_columns_; ++j) {
        grad[j] += lambda_ * theta[j];
    }
}

// Brings scores_, probabilities_ and objective_value_ to theta, doing nothing if they are already
// there. Theta is compared exactly and is the only key, so the matrix and labels must not change
// between calls. A theta containing NaN never compares equal and is recomputed each time.
void LogisticObjective::evaluate_at(const std::vector<double>& theta) {
    if (probabilities_valid_ && probabilities_theta_ == theta) {
        return;
    }
    scores_.assign(n_samples_, 0.0);
    cblas_dgemv(CblasColMajor, CblasNoTrans, rows_, columns_, 1.0, design_->data(), leading_,
                theta.data(), 1, 0.0, scores_.data(), 1);
    objective_value_ = objective_from_scores(theta, scores_, probabilities_);
    probabilities_theta_ = theta;
    probabilities_valid_ = true;
}

double LogisticObjective::value(const std::vector<double>& theta) {
    if (theta.size() != n_columns_) {
        throw std::runtime_error("theta size does not match number of features");
    }
    evaluate_at(theta);
    // The value just reported comes from scores_, so a later line from theta must start there and
    // not from an older line's end scores, which may differ in rounding.
    line_end_valid_ = false;
    return objective_value_;
}

double LogisticObjective::value_and_gradient(const std::vector<double>& theta,
                                             std::vector<double>& grad) {
    if (theta.size() != n_columns_) {
        throw std::runtime_error("theta size does not match number of features");
    }
    evaluate_at(theta);
    line_end_valid_ = false;
    gradient_from_probabilities(theta, probabilities_, grad);
    return objective_value_;
}

// Computes X^T D X v + lambda v without forming the Hessian, D being diagonal with entries p (1 -
// p). Repeated products at one theta, as in conjugate gradients, reuse the cached probabilities
// and cost two matrix products each.
void LogisticObjective::hessian_vector_product(const std::vector<double>& theta,
                                               const std::vector<double>& v,
                                               std::vector<double>& out) {
    if (theta.size() != n_columns_ || v.size() != n_columns_) {
        throw std::runtime_error("theta or v size does not match number of features");
    }
    evaluate_at(theta);
    // residual_ serves as scratch space here, holding X v first and D X v after the loop.
    residual_.assign(n_samples_, 0.0);
    cblas_dgemv(CblasColMajor, CblasNoTrans, rows_, columns_, 1.0, design_->data(), leading_,
                v.data(), 1, 0.0, residual_.data(), 1);
    for (std::size_t i = 0; i < n_samples_; ++i) {
        const double p = probabilities_[i];
        // The weight peaks at p = 0.5, where a score of 2 becomes 0.5, and vanishes as p nears 0
        // or 1.
        residual_[i] = residual_[i] * p * (1.0 - p);
    }
    out.assign(n_columns_, 0.0);
    cblas_dgemv(CblasColMajor, CblasTrans, rows_, columns_, 1.0, design_->data(), leading_,
                residual_.data(), 1, 0.0, out.data(), 1);
    for (std::size_t j = 0; j < n_columns_; ++j) {
        out[j] += lambda_ * v[j];
    }
}

LogisticObjective::Line LogisticObjective::line(const std::vector<double>& theta,
                                                const std::vector<double>& direction) {
    if (theta.size() != n_columns_ || direction.size() != n_columns_) {
        throw std::runtime_error("theta or direction size does not match number of features");
    }
    return Line(*this, theta, direction);
}

// Copies theta and direction but only points to the objective, which must outlive the line. At
// most two matrix products are done here, and one when the scores at theta are already known.
LogisticObjective::Line::Line(LogisticObjective& objective, const std::vector<double>& theta,
                              const std::vector<double>& direction)
    : objective_(&objective), origin_(theta), direction_(direction) {
    LogisticObjective& o = objective;
    // Start from the scores behind the last value reported at theta, so that the line at
    // alpha = 0 repeats that value bit for bit: the Armijo test then compares like with like
    // even where the decrease is below the rounding of the summed loss.
    if (o.line_end_valid_ && o.line_end_theta_ == theta) {
        origin_scores_ = o.line_end_scores_;
    } else if (o.probabilities_valid_ && o.probabilities_theta_ == theta) {
        origin_scores_ = o.scores_;
    } else {
        origin_scores_.assign(o.n_samples_, 0.0);
        cblas_dgemv(CblasColMajor, CblasNoTrans, o.rows_, o.columns_, 1.0, o.design_->data(),
                    o.leading_, theta.data(), 1, 0.0, origin_scores_.data(), 1);
    }
    direction_scores_.assign(o.n_samples_, 0.0);
    cblas_dgemv(CblasColMajor, CblasNoTrans, o.rows_, o.columns_, 1.0, o.design_->data(),
                o.leading_, direction.data(), 1, 0.0, direction_scores_.data(), 1);
}

// Uses X (theta + alpha d) = X theta + alpha X d, so a trial costs one pass over the samples and
// one over the coefficients. An origin score of 1 and a direction score of -2 give 0 at alpha =
// 0.5.
double LogisticObjective::Line::evaluate(double alpha) {
    // Formed exactly as the minimisers form their trial point, so the penalty is theirs.
    point_ = origin_;
    cblas_daxpy(objective_->columns_, alpha, direction_.data(), 1, point_.data(), 1);
    scores_.resize(origin_scores_.size());
    for (std::size_t i = 0; i < scores_.size(); ++i) {
        scores_[i] = origin_scores_[i] + alpha * direction_scores_[i];
    }
    return objective_->objective_from_scores(point_, scores_, probabilities_);
}

double LogisticObjective::Line::value(double alpha) {
    return evaluate(alpha);
}

// Besides returning the gradient, this changes the objective: it uses its residual buffer and
// records where the line ended.
double LogisticObjective::Line::value_and_gradient(double alpha, std::vector<double>& grad) {
    const double f = evaluate(alpha);
    objective_->gradient_from_probabilities(point_, probabilities_, grad);
    // Scores, theta and flag are set together, since the next line trusts the scores only if its
    // start equals this theta. The evaluate_at cache is left alone and still describes its own
    // theta.
    objective_->line_end_scores_ = scores_;
    objective_->line_end_theta_ = point_;
    objective_->line_end_valid_ = true;
    return f;
}

}  // namespace dorquin
