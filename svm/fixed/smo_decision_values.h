#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/vector_ops.h"
#include "svm/fixed/smo.h"

namespace dorquin {

/// Decision values f(x_k) = sum_l alpha_l y_l K(l, k) + bias of the training rows, kept
/// current across pair updates instead of being summed from scratch at every look-up:
/// - with a Gram matrix, every f_k is stored and moved by two Gram columns per update;
/// - without one (linear kernel), w = sum_l alpha_l y_l x_l is kept and f_k = w . x_k + b is
///   computed on demand from a row-major copy of the rows, and remembered until w changes:
///   sweeps without an update ask for the same rows again and again.
/// The trainer re-sums both from the alphas now and then so that rounding does not pile up.
class DecisionValues {
  public:
    explicit DecisionValues(const TrainingKernel& kernel);

    bool has_gram() const { return kernel_.gram_column(0) != nullptr; }

    void reset();

    /// f(x_k) without the bias.
    double operator()(std::size_t k) const {
        if (has_gram()) {
            return values_[k];
        }
        if (remembered_version_[k] == weights_version_) {
            return remembered_[k];
        }
        const double s = dot(weights_.data(), rows_.data() + k * d_, d_);
        remembered_[k] = s;
        remembered_version_[k] = weights_version_;
        return s;
    }

    /// K(i, j) from the cheapest source.
    double kernel(std::size_t i, std::size_t j) const {
        if (has_gram() || !is_linear(kernel_.kind())) {
            return kernel_.value(i, j);
        }
        return dot(rows_.data() + i * d_, rows_.data() + j * d_, d_);
    }

    /// Adds c_i * K(i, .) and then c_j * K(j, .): the effect of alpha_i * y_i growing by c_i
    /// and alpha_j * y_j by c_j. One pass over the kept values, rounded as two separate
    /// additions would be (i's term first), so it matches adding the columns one at a time.
    void add(std::size_t i, double c_i, std::size_t j, double c_j);

    /// Recomputes everything from the alphas: f = G (alpha * y) or w = X^T (alpha * y).
    void resync(const std::vector<double>& alphas, const std::vector<double>& y);

  private:
    void add_one(std::size_t k, double c);

    /// Forgets every remembered w . x_k.
    void weights_changed() { ++weights_version_; }

    const TrainingKernel& kernel_;
    const std::size_t n_;
    const std::size_t d_;
    std::vector<double> values_;   ///< n values (Gram mode)
    std::vector<double> weights_;  ///< d values (linear mode)
    std::vector<double> rows_;     ///< n x d, row-major (linear mode)
    /// w . x_k as last computed, valid while remembered_version_[k] == weights_version_
    /// (linear mode); version 0 is never current.
    mutable std::vector<double> remembered_;
    mutable std::vector<std::uint64_t> remembered_version_;
    std::uint64_t weights_version_ = 0;
};

}  // namespace dorquin
