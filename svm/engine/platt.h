#pragma once

#include <cstddef>

namespace dorquin {

/// Parameters of Platt's sigmoid P(y = +1 | f) = 1 / (1 + exp(a f + b)) for a decision value f.
struct PlattSigmoid {
    double a = 0.0;
    double b = 0.0;
};

/// Fits Platt's sigmoid to n decision values and their labels (+1 / -1) by Newton's method
/// with a backtracking line search, as Lin, Lin and Weng ("A note on Platt's probabilistic
/// outputs for support vector machines", 2007) describe, with Platt's smoothed targets
/// (n+ + 1) / (n+ + 2) and 1 / (n- + 2). At most 100 Newton steps; stops once both gradient
/// entries are below 1e-5.
PlattSigmoid fit_platt_sigmoid(const double* decision, const signed char* y, std::size_t n);

/// P(y = +1 | f), computed without overflow for any sign of a f + b.
double platt_probability(double decision, const PlattSigmoid& sigmoid);

/// Class probabilities p (k values) from pairwise ones: r (k x k, row-major) holds at (i, j)
/// the probability of class i against class j, with r(i, j) + r(j, i) = 1; the diagonal is
/// not read. Method 2 of Wu, Lin and Weng ("Probability estimates for multi-class
/// classification by pairwise coupling", JMLR 2004): minimises sum_i sum_{j != i}
/// (r(j, i) p_i - r(i, j) p_j)^2 over the simplex by coordinate updates, at most max(100, k)
/// sweeps, until every optimality residual is below 0.005 / k.
void couple_pairwise_probabilities(const double* r, std::size_t k, double* p);

}  // namespace dorquin
