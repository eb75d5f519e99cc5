#pragma once

namespace dorquin {

/// Moré–Thuente line search (MINPACK-2's dcsrch, the search of L-BFGS-B and so of SciPy's
/// L-BFGS-B): finds a step stp > 0 along a descent direction satisfying the strong Wolfe
/// conditions
///
///     phi(stp) <= phi(0) + ftol * stp * phi'(0)   and   |phi'(stp)| <= gtol * |phi'(0)|
///
/// by safeguarded cubic and quadratic interpolation. Reverse communication: start(), then
/// evaluate phi and phi' at step() while next() returns Status::Evaluate.
class MoreThuenteSearch {
  public:
    enum class Status {
        Evaluate,   ///< evaluate phi and phi' at step() and call next()
        Converged,  ///< step() satisfies both conditions
        Warning,    ///< no further progress possible (rounding, interval below xtol, a bound)
    };

    /// ftol, gtol, xtol: sufficient decrease, curvature and interval-width tolerances;
    /// stpmin, stpmax: bounds on the step.
    MoreThuenteSearch(double ftol, double gtol, double xtol, double stpmin, double stpmax);

    /// Starts a search at phi(0) = f0 with derivative g0 (< 0) and first trial step stp
    /// (in [stpmin, stpmax]). Throws std::invalid_argument when g0 >= 0 or stp is out of
    /// bounds.
    void start(double f0, double g0, double stp);

    /// Takes phi and phi' at step(); returns what to do next and moves step() accordingly.
    Status next(double f, double g);

    /// The step to evaluate (Evaluate) or the final step (Converged, Warning).
    double step() const { return stp_; }

  private:
    /// What next() returns at phi = f, phi' = g before moving the step.
    Status test(double f, double g, double ftest) const;
    /// The interpolated next step; updates the interval.
    double interpolate(double f, double g, double ftest);
    /// next_stp kept inside the interval and the bounds, bisecting when the interval shrinks
    /// too slowly; updates the interval's width and limits.
    double safeguard(double next_stp);

    double ftol_, gtol_, xtol_, stpmin_, stpmax_;
    double stp_ = 0.0;
    bool brackt_ = false;
    int stage_ = 1;
    double finit_ = 0.0, ginit_ = 0.0, gtest_ = 0.0;
    double width_ = 0.0, width1_ = 0.0;
    // Interval ends: stx has the least function value so far, sty is the other end.
    double stx_ = 0.0, fx_ = 0.0, gx_ = 0.0;
    double sty_ = 0.0, fy_ = 0.0, gy_ = 0.0;
    double stmin_ = 0.0, stmax_ = 0.0;
};

}  // namespace dorquin
