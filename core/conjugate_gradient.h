#pragma once

#include <cstddef>
#include <vector>

#include "core/vector_ops.h"

// Conjugate gradients for the Newton systems H p = -g of the truncated Newton solvers. The
// solvers stop (and round) each in their own way, which their results depend on, so the loop
// takes those choices from a rule.

namespace dorquin {

/// What conjugate_gradient() does on meeting the curvature d.Hd of its direction.
enum class CgCurvature {
    Step,          ///< step along d and go on
    Stop,          ///< keep p as it is
    StepThenStop,  ///< step along d, then stop
};

/// The plain rule: left-to-right dot products, updates by plain loops, every curvature taken,
/// no stop before max_steps. A solver's rule derives from it and hides what it does
/// differently (conjugate_gradient() calls the members of the rule's own type).
struct CgRule {
    std::size_t max_steps = 0;

    double dot(const std::vector<double>& a, const std::vector<double>& b) const {
        return dorquin::dot(a, b);
    }
    /// y += a x.
    void axpy(double a, const std::vector<double>& x, std::vector<double>& y) const {
        for (std::size_t j = 0; j < y.size(); ++j) {
            y[j] += a * x[j];
        }
    }
    /// Before each product: whether the residual r (with rr = r.r) is small enough.
    bool solved(const std::vector<double>& /*r*/, double /*rr*/) const { return false; }
    CgCurvature curvature(double /*dHd*/, double /*d_norm2*/, std::size_t /*step*/) const {
        return CgCurvature::Step;
    }
    /// After each step, on the new residual.
    bool solved_after_step(const std::vector<double>& /*r*/, double /*rr*/) const { return false; }
};

/// p approximately solving H p = -g, from p = 0, with H applied by times_hessian(d, Hd) (Hd
/// holds g.size() values). The residual r = -g - H p; `d_norm2` tracks |d|^2 for rules that
/// judge the curvature against it.
template <class Rule, class TimesHessian>
std::vector<double> conjugate_gradient(const std::vector<double>& g,
                                       const TimesHessian& times_hessian, const Rule& rule) {
    const std::size_t n = g.size();
    std::vector<double> p(n, 0.0), r(n), Hd(n);
    for (std::size_t j = 0; j < n; ++j) {
        r[j] = -g[j];
    }
    std::vector<double> d(r);
    double rr = rule.dot(r, r), d_norm2 = rr;
    for (std::size_t step = 0; step < rule.max_steps; ++step) {
        if (rule.solved(r, rr)) {
            break;
        }
        times_hessian(d, Hd);
        const double curvature = rule.dot(d, Hd);
        const CgCurvature verdict = rule.curvature(curvature, d_norm2, step);
        if (verdict == CgCurvature::Stop) {
            break;
        }
        const double alpha = rr / curvature;
        rule.axpy(alpha, d, p);
        if (verdict == CgCurvature::StepThenStop) {
            break;
        }
        rule.axpy(-alpha, Hd, r);
        const double rr_next = rule.dot(r, r);
        if (rule.solved_after_step(r, rr_next)) {
            break;
        }
        const double beta = rr_next / rr;
        for (std::size_t j = 0; j < n; ++j) {
            d[j] = r[j] + beta * d[j];
        }
        d_norm2 = rr_next + beta * beta * d_norm2;
        rr = rr_next;
    }
    return p;
}

}  // namespace dorquin
