#include "tree/impurity.h"

#include <cmath>
#include <stdexcept>

namespace dorquin {

namespace {

/// The criteria on class totals `counts` (ints or weights) with p_k = counts[k] * reciprocal.
template <class Count>
double impurity_of(const Count* counts, std::size_t n_classes, double reciprocal,
                   Criterion criterion) {
    // For an empty set the reciprocal is infinite and every fraction NaN (0 * inf); the guards
    // below then keep Entropy and Logloss at 0 while Gini propagates the NaN.
    switch (criterion) {
        case Criterion::Entropy: {
            double entropy = 0.0;
            for (std::size_t k = 0; k < n_classes; ++k) {
                const double p = counts[k] * reciprocal;
                if (p > 0.0) {
                    entropy -= p * std::log(p);
                }
            }
            return entropy;
        }
        case Criterion::Gini: {
            double sum_of_squares = 0.0;
            for (std::size_t k = 0; k < n_classes; ++k) {
                const double p = counts[k] * reciprocal;
                sum_of_squares += p * p;
            }
            return 1.0 - sum_of_squares;
        }
        case Criterion::Logloss: {
            double loss = 0.0;
            for (std::size_t k = 0; k < n_classes; ++k) {
                if (counts[k] > 0) {
                    loss -= std::log(counts[k] * reciprocal);
                }
            }
            return loss;
        }
    }
    throw std::runtime_error("Unknown criterion in impurity calculation");
}

}  // namespace

double compute_impurity(const int* counts, std::size_t n_classes, std::size_t n,
                        Criterion criterion) {
    return impurity_of(counts, n_classes, 1.0 / static_cast<double>(n), criterion);
}

double compute_impurity(const double* weights, std::size_t n_classes, double total,
                        Criterion criterion) {
    return impurity_of(weights, n_classes, 1.0 / total, criterion);
}

void check_criterion(Criterion criterion) {
    for (Criterion known : kCriteria) {
        if (criterion == known) {
            return;
        }
    }
    throw std::runtime_error("Unknown criterion");
}

}  // namespace dorquin
