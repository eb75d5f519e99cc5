#pragma once

#include <cstddef>
#include <vector>

#include "logistic/fixed/line_search.h"

namespace dorquin {

/// Limited-memory BFGS: two-loop recursion over the newest `history_size` correction pairs,
/// scaled-identity initial inverse Hessian, Armijo backtracking, and a stop once
/// ||gradient|| <= tol. Knows nothing of the function it minimises.
class LbfgsOptimizer {
  public:
    /// max_iter: outer-iteration limit (<= 0: none); tol: gradient-norm tolerance;
    /// history_size: pairs kept (0: none, every direction is -g; negative: no cap);
    /// ls_alpha_init, ls_rho, ls_c: first step, shrink factor and sufficient-decrease constant.
    LbfgsOptimizer(int max_iter, double tol, int history_size, double ls_alpha_init, double ls_rho,
                   double ls_c);

    /// Minimises from x (in: start, out: last iterate). The histories are emptied first.
    /// A line search that runs out of step lengths (the next would fall below 1e-10, or
    /// ls_rho >= 1 would not shrink it) moves to the last point it evaluated, so x, f and g
    /// always describe one evaluated point. Throws std::bad_function_call for an
    /// empty objective and std::invalid_argument when it writes a gradient of another size.
    /// When `line_factory` is given, every search builds the line function of its ray and
    /// judges trials on it (and takes the gradient from it when it offers one); the iterates
    /// then agree with those of the objective alone up to rounding.
    void minimize(std::vector<double>& x, const ObjectiveFunction& objective,
                  const LineFunctionFactory& line_factory = nullptr);

    /// Outer iterations performed by the last minimize.
    int iterations() const { return iterations_done_; }
    /// Correction pairs held after the last minimize (never more than a positive history_size).
    std::size_t stored_pairs() const { return s_history_.size(); }

  private:
    /// d = -H g by the two-loop recursion over the stored pairs.
    std::vector<double> direction(const std::vector<double>& g) const;

    /// Stores (s, y) when s.y > 1e-10, dropping the oldest pair when the history is full.
    void remember(std::vector<double>&& s, std::vector<double>&& y);

    int max_iter_;
    double tol_;
    int history_size_;
    double ls_alpha_init_;
    double ls_rho_;
    double ls_c_;
    // Invariant: the three histories have the same length and entry i of each is one pair,
    // oldest first.
    std::vector<std::vector<double>> s_history_;
    std::vector<std::vector<double>> y_history_;
    std::vector<double> rho_history_;  ///< 1 / (s . y) of each pair
    int iterations_done_ = 0;
};

}  // namespace dorquin
