#include "logistic/engine/logistic_loss.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/engine/block_products.h"
#include "core/feature_matrix.h"
#include "core/interrupt.h"
#include "core/probability.h"

namespace dorquin {

namespace {

/// log(1 + exp(z)) and 1 / (1 + exp(-z)), without overflow, from one exponential.
struct LossAndProbability {
    double loss, probability;
};
LossAndProbability log1p_exp_and_logistic(double z) {
    const double e = std::exp(-std::fabs(z));
    return {z > 0.0 ? z + std::log1p(e) : std::log1p(e), sigmoid_from(z, e)};
}

/// Softmax of the k scores z into prob; returns logsumexp(z).
double softmax(const double* z, std::size_t k, double* prob) {
    const double top = *std::max_element(z, z + k);
    double sum = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
        prob[c] = std::exp(z[c] - top);
        sum += prob[c];
    }
    const double inverse = 1.0 / sum;
    for (std::size_t c = 0; c < k; ++c) {
        prob[c] *= inverse;
    }
    return top + std::log(sum);
}

/// One pass computing, per block, scores from m score coefficient rows (A m x p, a m values or
/// null), then R = pointwise(first, count, Z, R) (count x k residuals; returns the block's
/// loss), and the gradient G (k x p) and g (k, when fit_intercept) of sum_i R_i x_i^T. Writes
/// the k * (p + intercept) gradient into out and returns the summed loss.
template <class Pointwise>
double gradient_pass(const LogisticData& data, const double* A, const double* a, std::size_t m,
                     std::size_t k, const Pointwise& pointwise, double* out) {
    const std::size_t p = data.n_features();
    const std::size_t size = k * data.n_dof();
    const std::size_t work = std::max(m, k) * std::max<std::size_t>(p, 1);
    const BlockPlan plan = plan_blocks(
        data.n_samples(), work, m == 1 && k == 1 ? kSerialGemvWork : kSerialGemmWork, size + 1);
    std::vector<double> partials(plan.n_chunks * (size + 1), 0.0);
    for_each_chunk(plan, [&](std::size_t chunk, std::size_t first, std::size_t end) {
        double* partial = partials.data() + chunk * (size + 1);
        double* G = partial;
        double* g = data.fit_intercept ? partial + k * p : nullptr;
        std::vector<double> Z(plan.block_rows * m), R(plan.block_rows * k);
        double loss = 0.0;
        for_each_block(plan, first, end, [&](std::size_t start, std::size_t count) {
            block_scores(data.X, start, count, A, a, m, Z.data());
            loss += pointwise(start, count, Z.data(), R.data());
            accumulate_gradient(data.X, start, count, R.data(), k, G, g);
        });
        partial[size] = loss;
    });
    std::vector<double> total(size + 1);
    sum_partials(partials, plan.n_chunks, size + 1, total.data());
    std::copy_n(total.data(), size, out);
    return total[size];
}

/// Hessian weights h[c1 * k + c2] (k x k, symmetric) of one sample from its probabilities
/// (k >= 3: diag(p) - p p^T) or, for two classes, the single weight p (1 - p); times w.
void pointwise_hessian(const double* prob, std::size_t k, double w, double* h) {
    for (std::size_t c1 = 0; c1 < k; ++c1) {
        for (std::size_t c2 = 0; c2 < k; ++c2) {
            h[c1 * k + c2] = w * ((c1 == c2 ? prob[c1] : 0.0) - prob[c1] * prob[c2]);
        }
    }
}

/// Hessian weights of rows [start, start + count) from their scores Z (count x k) into h:
/// k x k per sample (one weight for two classes), times scale s_i.
void block_hessian_weights(const double* Z, std::size_t start, std::size_t count, std::size_t k,
                           const double* weights, double scale, std::vector<double>& prob,
                           double* h) {
    for (std::size_t i = 0; i < count; ++i) {
        const double w = scale * (weights ? weights[start + i] : 1.0);
        if (k == 1) {
            const double q = stable_sigmoid(Z[i]);
            h[i] = w * q * (1.0 - q);
        } else {
            softmax(Z + i * k, k, prob.data());
            pointwise_hessian(prob.data(), k, w, h + i * k * k);
        }
    }
}

/// Adds class pair (a, c), a <= c, of rows [start, start + count) to H (size x size): X_b^T
/// diag(h_ac) X_b into the (a, c) block, and with an intercept its rows against W_c and W_a
/// and their (a, c) entry. S: count x p scratch.
void add_class_pair(const MatrixView& X, std::size_t start, std::size_t count, const double* h,
                    std::size_t k, std::size_t a, std::size_t c, bool fit_intercept,
                    std::size_t size, double* S, double* H) {
    const std::size_t p = X.n_cols;
    // S = diag(h_ac) X_b, row-major count x p.
    double h_sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double hi = h[i * k * k + a * k + c];
        h_sum += hi;
        for (std::size_t j = 0; j < p; ++j) {
            S[i * p + j] = hi * X(start + i, j);
        }
    }
    accumulate_cross_product(X, start, count, S, H + a * p * size + c * p, size);
    if (!fit_intercept) {
        return;
    }
    double* row = H + (k * p + a) * size;  // intercept a against W_c
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = 0; j < p; ++j) {
            row[c * p + j] += S[i * p + j];
        }
    }
    if (a != c) {  // intercept c against W_a
        double* other = H + (k * p + c) * size;
        for (std::size_t i = 0; i < count; ++i) {
            for (std::size_t j = 0; j < p; ++j) {
                other[a * p + j] += S[i * p + j];
            }
        }
    }
    H[(k * p + a) * size + k * p + c] += h_sum;
}

/// Mirrors the Hessian's W-W blocks below the diagonal from those above and its intercept
/// columns from their rows, then adds the penalty l2 to the W diagonal.
void complete_hessian(std::size_t k, std::size_t p, bool fit_intercept, double l2,
                      double* hessian) {
    const std::size_t size = k * (p + (fit_intercept ? 1 : 0));
    for (std::size_t a = 0; a < k; ++a) {
        for (std::size_t c = a + 1; c < k; ++c) {
            for (std::size_t j = 0; j < p; ++j) {
                for (std::size_t l = 0; l < p; ++l) {
                    hessian[(c * p + l) * size + a * p + j] =
                        hessian[(a * p + j) * size + c * p + l];
                }
            }
        }
    }
    if (fit_intercept) {
        for (std::size_t a = 0; a < k; ++a) {
            for (std::size_t c = a + 1; c < k; ++c) {
                hessian[(k * p + c) * size + k * p + a] = hessian[(k * p + a) * size + k * p + c];
            }
            for (std::size_t j = 0; j < k * p; ++j) {
                hessian[j * size + k * p + a] = hessian[(k * p + a) * size + j];
            }
        }
    }
    for (std::size_t j = 0; j < k * p; ++j) {
        hessian[j * size + j] += l2;
    }
}

}  // namespace

void check_logistic_data(const LogisticData& data) {
    if (data.n_classes < 2) {
        throw std::invalid_argument("n_classes = " + std::to_string(data.n_classes) +
                                    ": logistic regression needs at least 2 classes");
    }
    const std::size_t n = data.n_samples();
    if (n == 0) {
        throw std::invalid_argument("logistic regression needs at least one sample");
    }
    to_lapack_int(data.X.leading_dimension(), "leading dimension of X");
    to_lapack_int(n, "n_samples");
    const double top = static_cast<double>(data.n_classes);
    for (std::size_t i = 0; i < n; ++i) {
        const double label = data.labels[i];
        if (!(label >= 0.0 && label < top && label == std::floor(label))) {
            throw std::invalid_argument("label " + std::to_string(label) + " of sample " +
                                        std::to_string(i) + " is not a class index in [0, " +
                                        std::to_string(data.n_classes) + ")");
        }
    }
    if (data.sample_weight) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double w = data.sample_weight[i];
            if (!(w >= 0.0) || !std::isfinite(w)) {
                throw std::invalid_argument("sample_weight[" + std::to_string(i) + "] = " +
                                            std::to_string(w) + " must be finite and >= 0");
            }
            sum += w;
        }
        if (!(sum > 0.0)) {
            throw std::invalid_argument("the sample weights sum to zero");
        }
    }
}

double weight_sum(const LogisticData& data) {
    if (!data.sample_weight) {
        return static_cast<double>(data.n_samples());
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < data.n_samples(); ++i) {
        sum += data.sample_weight[i];
    }
    return sum;
}

LogisticLoss::LogisticLoss(const LogisticData& data, double l2_strength)
    : data_(data), l2_(l2_strength) {
    check_logistic_data(data_);
    if (!(l2_ >= 0.0) || !std::isfinite(l2_)) {
        throw std::invalid_argument("l2 strength " + std::to_string(l2_) +
                                    " must be finite and >= 0");
    }
    weight_scale_ = 1.0 / weight_sum(data_);
}

double LogisticLoss::loss_gradient(const double* coef, double* grad) const {
    const std::size_t k = data_.n_scores(), p = data_.n_features();
    const double* intercept = data_.fit_intercept ? coef + k * p : nullptr;
    const double* labels = data_.labels;
    const double* weights = data_.sample_weight;
    const double scale = weight_scale_;
    double loss = 0.0;
    if (k == 1) {
        loss = gradient_pass(
            data_, coef, intercept, 1, 1,
            [&](std::size_t first, std::size_t count, const double* z, double* r) {
                double block_loss = 0.0;
                for (std::size_t i = 0; i < count; ++i) {
                    const double y = labels[first + i];
                    const double w = scale * (weights ? weights[first + i] : 1.0);
                    const LossAndProbability f = log1p_exp_and_logistic(z[i]);
                    block_loss += w * (f.loss - y * z[i]);
                    r[i] = w * (f.probability - y);
                }
                return block_loss;
            },
            grad);
    } else {
        loss = gradient_pass(
            data_, coef, intercept, k, k,
            [&](std::size_t first, std::size_t count, const double* Z, double* R) {
                double block_loss = 0.0;
                for (std::size_t i = 0; i < count; ++i) {
                    const auto y = static_cast<std::size_t>(labels[first + i]);
                    const double w = scale * (weights ? weights[first + i] : 1.0);
                    double* r = R + i * k;
                    block_loss += w * (softmax(Z + i * k, k, r) - Z[i * k + y]);
                    for (std::size_t c = 0; c < k; ++c) {
                        r[c] *= w;
                    }
                    r[y] -= w;
                }
                return block_loss;
            },
            grad);
    }
    double penalty = 0.0;
    for (std::size_t j = 0; j < k * p; ++j) {
        penalty += coef[j] * coef[j];
        grad[j] += l2_ * coef[j];
    }
    return loss + 0.5 * l2_ * penalty;
}

void LogisticLoss::hessian_product(const double* coef, const double* v, double* out) const {
    const std::size_t k = data_.n_scores(), p = data_.n_features();
    // Scores of coef and of v in one product: the rows of A are W then V.
    std::vector<double> A(2 * k * p), a;
    std::copy_n(coef, k * p, A.begin());
    std::copy_n(v, k * p, A.begin() + k * p);
    if (data_.fit_intercept) {
        a.assign(coef + k * p, coef + k * p + k);
        a.insert(a.end(), v + k * p, v + k * p + k);
    }
    const double* weights = data_.sample_weight;
    const double scale = weight_scale_;
    gradient_pass(
        data_, A.data(), a.empty() ? nullptr : a.data(), 2 * k, k,
        [&](std::size_t first, std::size_t count, const double* Z, double* R) {
            std::vector<double> prob(k);
            for (std::size_t i = 0; i < count; ++i) {
                const double w = scale * (weights ? weights[first + i] : 1.0);
                const double* z = Z + i * 2 * k;
                const double* u = z + k;
                double* r = R + i * k;
                if (k == 1) {
                    const double q = stable_sigmoid(z[0]);
                    r[0] = w * q * (1.0 - q) * u[0];
                    continue;
                }
                softmax(z, k, prob.data());
                double pu = 0.0;
                for (std::size_t c = 0; c < k; ++c) {
                    pu += prob[c] * u[c];
                }
                for (std::size_t c = 0; c < k; ++c) {
                    r[c] = w * prob[c] * (u[c] - pu);
                }
            }
            return 0.0;
        },
        out);
    for (std::size_t j = 0; j < k * p; ++j) {
        out[j] += l2_ * v[j];
    }
}

double LogisticLoss::loss_gradient_hessian(const double* coef, double* grad,
                                           double* hessian) const {
    const double loss = loss_gradient(coef, grad);
    const std::size_t k = data_.n_scores(), p = data_.n_features();
    const std::size_t size = data_.n_coef();
    const double* intercept = data_.fit_intercept ? coef + k * p : nullptr;
    const MatrixView X = data_.X;

    // Each block: per-sample weights of every class pair (a <= c), then X_b^T diag(h) X_b for
    // each pair into the (a, c) block and the intercept rows; the lower blocks are mirrored
    // after the reduction.
    const BlockPlan plan = plan_blocks(data_.n_samples(), std::max<std::size_t>(p * p, k * p),
                                       kSerialGemmWork, size * size);
    std::vector<double> partials(plan.n_chunks * size * size, 0.0);
    for_each_chunk(plan, [&](std::size_t chunk, std::size_t first, std::size_t end) {
        double* H = partials.data() + chunk * size * size;
        const std::size_t rows = plan.block_rows;
        std::vector<double> Z(rows * k), prob(k), h(rows * k * k), S(rows * p);
        for_each_block(plan, first, end, [&](std::size_t start, std::size_t count) {
            block_scores(X, start, count, coef, intercept, k, Z.data());
            block_hessian_weights(Z.data(), start, count, k, data_.sample_weight, weight_scale_,
                                  prob, h.data());
            for (std::size_t a = 0; a < k; ++a) {
                for (std::size_t c = a; c < k; ++c) {
                    add_class_pair(X, start, count, h.data(), k, a, c, data_.fit_intercept, size,
                                   S.data(), H);
                }
            }
        });
    });
    sum_partials(partials, plan.n_chunks, size * size, hessian);
    complete_hessian(k, p, data_.fit_intercept, l2_, hessian);
    return loss;
}

}  // namespace dorquin
