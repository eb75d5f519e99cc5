#include "svm/engine/platt.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/probability.h"

namespace dorquin {

namespace {

/// log(1 + exp(-|z|)) + max(z, 0) - t z: the cross-entropy of target t against
/// 1 / (1 + exp(-z)) written so that exp never overflows.
double smoothed_loss(double t, double z) {
    return z >= 0.0 ? t * z + std::log1p(std::exp(-z)) : (t - 1.0) * z + std::log1p(std::exp(z));
}

/// The loss of targets t against 1 - P(y = +1 | f) = 1 / (1 + exp(-(a f + b))).
double sigmoid_loss(const double* decision, const std::vector<double>& target, double a, double b) {
    double sum = 0.0;
    for (std::size_t k = 0; k < target.size(); ++k) {
        sum += smoothed_loss(target[k], decision[k] * a + b);
    }
    return sum;
}

/// Gradient and Hessian of the loss in (a, b), the Hessian with a small ridge.
struct NewtonTerms {
    double h11, h22, h21, g1, g2;
};

NewtonTerms newton_terms(const double* decision, const std::vector<double>& target,
                         const PlattSigmoid& s) {
    constexpr double kRidge = 1e-12;  // keeps the Hessian strictly positive definite
    NewtonTerms t{kRidge, kRidge, 0.0, 0.0, 0.0};
    for (std::size_t k = 0; k < target.size(); ++k) {
        const double f = decision[k];
        const double z = f * s.a + s.b;
        // p = P(y = +1 | f), q = 1 - p.
        const double e = std::exp(-std::fabs(z));
        const double p = sigmoid_from(-z, e);
        const double q = sigmoid_from(z, e);
        const double d2 = p * q;
        t.h11 += f * f * d2;
        t.h22 += d2;
        t.h21 += f * d2;
        const double d1 = target[k] - p;
        t.g1 += f * d1;
        t.g2 += d1;
    }
    return t;
}

}  // namespace

PlattSigmoid fit_platt_sigmoid(const double* decision, const signed char* y, std::size_t n) {
    constexpr int kMaxSteps = 100;
    constexpr double kMinStep = 1e-10;
    constexpr double kGradientTol = 1e-5;

    double n_pos = 0.0, n_neg = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        (y[k] > 0 ? n_pos : n_neg) += 1.0;
    }
    const double hi = (n_pos + 1.0) / (n_pos + 2.0), lo = 1.0 / (n_neg + 2.0);
    std::vector<double> target(n);
    for (std::size_t k = 0; k < n; ++k) {
        target[k] = y[k] > 0 ? hi : lo;
    }

    PlattSigmoid s{0.0, std::log((n_neg + 1.0) / (n_pos + 1.0))};
    double value = sigmoid_loss(decision, target, s.a, s.b);
    for (int step = 0; step < kMaxSteps; ++step) {
        const NewtonTerms t = newton_terms(decision, target, s);
        if (std::fabs(t.g1) < kGradientTol && std::fabs(t.g2) < kGradientTol) {
            break;
        }
        const double det = t.h11 * t.h22 - t.h21 * t.h21;
        const double da = -(t.h22 * t.g1 - t.h21 * t.g2) / det;
        const double db = -(-t.h21 * t.g1 + t.h11 * t.g2) / det;
        const double slope = t.g1 * da + t.g2 * db;
        double length = 1.0;
        for (; length >= kMinStep; length /= 2.0) {
            const double a = s.a + length * da, b = s.b + length * db;
            const double candidate = sigmoid_loss(decision, target, a, b);
            if (candidate < value + 1e-4 * length * slope) {
                s = {a, b};
                value = candidate;
                break;
            }
        }
        if (length < kMinStep) {
            break;  // no decrease along the Newton direction: as good as it gets
        }
    }
    return s;
}

double platt_probability(double decision, const PlattSigmoid& sigmoid) {
    const double z = decision * sigmoid.a + sigmoid.b;
    return stable_sigmoid(-z);
}

void couple_pairwise_probabilities(const double* r, std::size_t k, double* p) {
    const std::size_t max_sweeps = std::max<std::size_t>(100, k);
    const double tol = 0.005 / static_cast<double>(k);
    // Q(t, t) = sum_{j != t} r(j, t)^2 and Q(t, j) = -r(j, t) r(t, j): the objective is p^T Q p.
    std::vector<double> Q(k * k, 0.0), Qp(k);
    for (std::size_t t = 0; t < k; ++t) {
        p[t] = 1.0 / static_cast<double>(k);
        for (std::size_t j = 0; j < k; ++j) {
            if (j != t) {
                Q[t * k + t] += r[j * k + t] * r[j * k + t];
                Q[t * k + j] = -r[j * k + t] * r[t * k + j];
            }
        }
    }
    for (std::size_t sweep = 0; sweep < max_sweeps; ++sweep) {
        // At the optimum over the simplex, Q p = (p^T Q p) e; recomputed each sweep so the
        // incremental updates below do not drift.
        double pQp = 0.0;
        for (std::size_t t = 0; t < k; ++t) {
            Qp[t] = 0.0;
            for (std::size_t j = 0; j < k; ++j) {
                Qp[t] += Q[t * k + j] * p[j];
            }
            pQp += p[t] * Qp[t];
        }
        double max_error = 0.0;
        for (std::size_t t = 0; t < k; ++t) {
            max_error = std::max(max_error, std::fabs(Qp[t] - pQp));
        }
        if (max_error < tol) {
            break;
        }
        for (std::size_t t = 0; t < k; ++t) {
            const double diff = (pQp - Qp[t]) / Q[t * k + t];
            p[t] += diff;
            const double scale = 1.0 + diff;
            pQp = (pQp + diff * (diff * Q[t * k + t] + 2.0 * Qp[t])) / (scale * scale);
            for (std::size_t j = 0; j < k; ++j) {
                Qp[j] = (Qp[j] + diff * Q[t * k + j]) / scale;
                p[j] /= scale;
            }
        }
    }
}

}  // namespace dorquin
