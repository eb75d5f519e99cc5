#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace dorquin {

/// Objective of the minimisers: returns f(x) and writes the gradient at x (x.size() values).
using ObjectiveFunction =
    std::function<double(const std::vector<double>& x, std::vector<double>& grad)>;

/// The minimisers hand out points of size n and read n gradient entries back; a callable that
/// writes another size would make them read past its end, so it is refused
/// (std::invalid_argument naming both sizes).
void check_gradient_size(const std::vector<double>& gradient, std::size_t n);

/// The objective along one search ray x + alpha d, for objectives that evaluate it there more
/// cheaply than at a general point. Both members must agree with the ObjectiveFunction at
/// x + alpha d (formed with cblas_daxpy) up to rounding.
struct LineFunction {
    /// f(x + alpha d). Required.
    std::function<double(double alpha)> value;
    /// f(x + alpha d), writing the gradient there into grad (resized to x.size()). Optional:
    /// when empty the ObjectiveFunction is called at the point instead.
    std::function<double(double alpha, std::vector<double>& grad)> value_and_gradient;
};

/// Builds the LineFunction of the ray from x along d (x.size() == d.size()). x and d are
/// borrowed for the call only; the returned function must hold what it needs of them.
using LineFunctionFactory =
    std::function<LineFunction(const std::vector<double>& x, const std::vector<double>& d)>;

/// Trials of one backtracking line search along x + alpha d, each evaluated by the line
/// function when the caller supplied a factory, else by the objective (whose gradient at the
/// last trial is then kept rather than computed again). Either way finish() hands back the
/// last point tried with its value and gradient, so a caller moving there keeps x, f and g
/// consistent.
class LineSearchTrials {
  public:
    /// x, d and the callables are borrowed and must outlive this object; x is not modified.
    LineSearchTrials(const std::vector<double>& x, const std::vector<double>& d,
                     const ObjectiveFunction& objective, const LineFunctionFactory& line_factory);

    /// f(x + alpha d). Throws std::bad_function_call when a factory was given but the line
    /// function it built has no value member.
    double value(double alpha);

    /// Writes x + alpha d into point and the gradient there into grad (x.size() values each),
    /// alpha being the last one passed to value(), which must have been called; returns f
    /// there. Throws std::invalid_argument when a gradient of another size is written.
    double finish(std::vector<double>& point, std::vector<double>& grad);

  private:
    /// point = x + alpha d, as both paths form it, so both give the same iterate.
    void form_point(double alpha, std::vector<double>& point) const;

    const std::vector<double>& x_;
    const std::vector<double>& d_;
    const ObjectiveFunction& objective_;
    LineFunction line_;
    bool has_line_ = false;  ///< a factory was given and `line` is what it built
    double last_alpha_ = 0.0;
    double last_value_ = 0.0;
    // Only the objective path fills these: the last trial point and its gradient.
    std::vector<double> trial_point_;
    std::vector<double> trial_gradient_;
};

}  // namespace dorquin
