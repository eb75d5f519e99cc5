/*
 * Evaluates the penalised log-loss, its gradient and its Hessian-vector products through BLAS
 * products with the design matrix. Every evaluation goes from scores to probabilities and loss,
 * and the gradient is then built from the probabilities. Two caches avoid repeated passes: the
 * scores and probabilities of the last theta evaluated directly, and the end point of the last
 * line that took a gradient. A Line reads either cache when it starts and writes only the second,
 * while value and value_and_gradient invalidate the second. The work buffers are shared and
 * unsynchronised, so calls on one objective must not overlap.
 */
#include "logistic/logistic_objective.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/feature_matrix.h"

namespace dorquin {

namespace {

// 1.0 + 1e-15 rounds to 1 + 5 * 2^-52: log(c1 - p) stays finite even for p == 1.
constexpr double kOneMinusOffset = 1.0 + 1e-15;
// Caps the loss of a sample with label 1: at p = 0 it is -log(1e-15), about 34.5, instead of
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
    return (y - 1.0) * std::log(kOneMinusOffset - p) - y * std::log(p + kLogOffset);
}

}  // namespace

LogisticObjective::LogisticObjective(const std::vector<double>& design_matrix,
                                     std::size_t n_samples_, std::size_t n_columns_,
                                     const std::vector<double>& labels_, double lambda_)
    : design(&design_matrix),
      labels(&labels_),
      lambda(lambda_),
      n_samples(n_samples_),
      n_columns(n_columns_) {
    // The BLAS calls take raw pointers without lengths, so these two checks are what keeps them
    // and the label loops within the borrowed vectors.
    if (design_matrix.size() != n_samples * n_columns) {
        throw std::runtime_error("X_config size does not match n * m");
    }
    if (labels_.size() != n_samples) {
        throw std::runtime_error("y size does not match n");
    }
    rows = to_lapack_int(n_samples, "n_samples");
    columns = to_lapack_int(n_columns, "n_features + 1");
    leading = std::max(rows, 1);
}

double LogisticObjective::objective_from_scores(const std::vector<double>& theta,
                                                const std::vector<double>& sample_scores,
                                                std::vector<double>& probabilities_out) const {
    probabilities_out.resize(n_samples);
    const std::vector<double>& y = *labels;
    double loss = 0.0;
    for (std::size_t i = 0; i < n_samples; ++i) {
        // A very negative score makes the exponential overflow to infinity, which gives p = 0 and
        // not NaN. A score of 0 gives 0.5, and a score of 2 gives about 0.881, which costs about
        // 0.127 under label 1.
        const double p = 1.0 / (std::exp(-sample_scores[i]) + 1.0);
        probabilities_out[i] = p;
        loss += sample_loss(p, y[i]);
    }
    // The norm covers the bias too. With theta = (3, 4) and lambda = 0.1 the penalty is 0.05 * 25
    // = 1.25.
    const double norm = cblas_dnrm2(columns, theta.data(), 1);
    return loss + (lambda * 0.5) * (norm * norm);
}

void LogisticObjective::gradient_from_probabilities(const std::vector<double>& theta,
                                                    const std::vector<double>& sample_probabilities,
                                                    std::vector<double>& grad) {
    const std::vector<double>& y = *labels;
    residual.resize(n_samples);
    for (std::size_t i = 0; i < n_samples; ++i) {
        // The derivative of the log-loss with respect to the score, without the tiny log offsets:
        // p = 0.8 under label 1 gives -0.2. The buffer is scratch space shared with
        // hessian_vector_product, so nothing may rely on it between calls.
        residual[i] = sample_probabilities[i] - y[i];
    }
    // With zero rows BLAS returns before applying beta, so the gradient is zeroed here.
    grad.assign(n_columns, 0.0);
    cblas_dgemv(CblasColMajor, CblasTrans, rows, columns, 1.0, design->data(), leading,
                residual.data(), 1, 0.0, grad.data(), 1);
    for (std::size_t j = 0; j < n_columns; ++j) {
        grad[j] += lambda * theta[j];
    }
}

void LogisticObjective::evaluate_at(const std::vector<double>& theta) {
    // The comparison is exact, element by element, so the cache serves only the very same point. A
    // theta containing NaN never equals itself and is recomputed each time.
    if (probabilities_valid && probabilities_theta == theta) {
        return;
    }
    scores.assign(n_samples, 0.0);
    cblas_dgemv(CblasColMajor, CblasNoTrans, rows, columns, 1.0, design->data(), leading,
                theta.data(), 1, 0.0, scores.data(), 1);
    objective_value = objective_from_scores(theta, scores, probabilities);
    probabilities_theta = theta;
    probabilities_valid = true;
}

double LogisticObjective::value(const std::vector<double>& theta) {
    if (theta.size() != n_columns) {
        throw std::runtime_error("theta size does not match number of features");
    }
    evaluate_at(theta);
    // From here on the last reported value rests on the directly computed scores, so a line
    // starting at theta must use those and not the z + alpha w of an earlier line.
    line_end_valid = false;
    return objective_value;
}

double LogisticObjective::value_and_gradient(const std::vector<double>& theta,
                                             std::vector<double>& grad) {
    if (theta.size() != n_columns) {
        throw std::runtime_error("theta size does not match number of features");
    }
    evaluate_at(theta);
    line_end_valid = false;
    gradient_from_probabilities(theta, probabilities, grad);
    return objective_value;
}

void LogisticObjective::hessian_vector_product(const std::vector<double>& theta,
                                               const std::vector<double>& v,
                                               std::vector<double>& out) {
    if (theta.size() != n_columns || v.size() != n_columns) {
        throw std::runtime_error("theta or v size does not match number of features");
    }
    // This may refill the direct cache but leaves line_end_valid alone. A line started after the
    // Hessian products of a Newton step therefore still begins from the scores behind the value
    // its caller compares against.
    evaluate_at(theta);
    residual.assign(n_samples, 0.0);
    cblas_dgemv(CblasColMajor, CblasNoTrans, rows, columns, 1.0, design->data(), leading, v.data(),
                1, 0.0, residual.data(), 1);
    for (std::size_t i = 0; i < n_samples; ++i) {
        const double p = probabilities[i];
        // Weights A v by the curvature of each sample: p = 0.5 gives 0.25, p = 0.8 gives 0.16, and
        // a saturated p of 0 or 1 contributes nothing.
        residual[i] = residual[i] * p * (1.0 - p);
    }
    out.assign(n_columns, 0.0);
    cblas_dgemv(CblasColMajor, CblasTrans, rows, columns, 1.0, design->data(), leading,
                residual.data(), 1, 0.0, out.data(), 1);
    for (std::size_t j = 0; j < n_columns; ++j) {
        // The penalty adds lambda times the identity, so with a positive lambda the curvature
        // stays positive even where all the sample weights vanish.
        out[j] += lambda * v[j];
    }
}

LogisticObjective::Line LogisticObjective::line(const std::vector<double>& theta,
                                                const std::vector<double>& direction) {
    if (theta.size() != n_columns || direction.size() != n_columns) {
        throw std::runtime_error("theta or direction size does not match number of features");
    }
    return Line(*this, theta, direction);
}

LogisticObjective::Line::Line(LogisticObjective& objective_, const std::vector<double>& theta,
                              const std::vector<double>& direction_)
    : objective(&objective_), origin(theta), direction(direction_) {
    LogisticObjective& o = *objective;
    // Start from the scores behind the last value reported at theta, so that the line at
    // alpha = 0 repeats that value bit for bit: the Armijo test then compares like with like
    // even where the decrease is below the rounding of the summed loss.
    if (o.line_end_valid && o.line_end_theta == theta) {
        // Copied because later evaluations overwrite the objective's buffers while this line may
        // still be in use.
        origin_scores = o.line_end_scores;
    } else if (o.probabilities_valid && o.probabilities_theta == theta) {
        origin_scores = o.scores;
    } else {
        origin_scores.assign(o.n_samples, 0.0);
        cblas_dgemv(CblasColMajor, CblasNoTrans, o.rows, o.columns, 1.0, o.design->data(),
                    o.leading, theta.data(), 1, 0.0, origin_scores.data(), 1);
    }
    // The direction is fixed for the life of the line, so this product is computed once and serves
    // every alpha.
    direction_scores.assign(o.n_samples, 0.0);
    cblas_dgemv(CblasColMajor, CblasNoTrans, o.rows, o.columns, 1.0, o.design->data(), o.leading,
                direction.data(), 1, 0.0, direction_scores.data(), 1);
}

double LogisticObjective::Line::evaluate(double alpha) {
    // Formed exactly as the minimisers form their trial point, so the penalty is theirs.
    point = origin;
    cblas_daxpy(objective->columns, alpha, direction.data(), 1, point.data(), 1);
    scores.resize(origin_scores.size());
    for (std::size_t i = 0; i < scores.size(); ++i) {
        // With z = 1, w = -2 and alpha = 0.5 the score is 0, so p = 0.5, without touching A.
        scores[i] = origin_scores[i] + alpha * direction_scores[i];
    }
    // The probabilities go into the line's own buffer, so trials never disturb the cache that
    // belongs to the objective's probabilities_theta.
    return objective->objective_from_scores(point, scores, probabilities);
}

double LogisticObjective::Line::value(double alpha) {
    return evaluate(alpha);
}

double LogisticObjective::Line::value_and_gradient(double alpha, std::vector<double>& grad) {
    // Evaluates again even if value just ran at this alpha. That needs no product with A and
    // ensures that point, scores and probabilities all belong to the alpha passed here.
    const double f = evaluate(alpha);
    objective->gradient_from_probabilities(point, probabilities, grad);
    // Records scores and point together, as the Line constructor trusts the scores only when its
    // theta equals this point. The objective's own probabilities are not updated, so a Hessian
    // product at the new point makes its own pass first.
    objective->line_end_scores = scores;
    objective->line_end_theta = point;
    objective->line_end_valid = true;
    return f;
}

}  // namespace dorquin
