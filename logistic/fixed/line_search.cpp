/*
 * Evaluates the trial steps of a search along x + alpha d, either through a line function built
 * once per ray or through the objective at a formed point. Each value() call records its step, and
 * finish() turns the last recorded step into a point, value and gradient. It therefore relies on
 * an earlier value() call.
 */
#include "logistic/fixed/line_search.h"

#include <cblas.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "core/feature_matrix.h"

namespace dorquin {

void check_gradient_size(const std::vector<double>& gradient, std::size_t n) {
    if (gradient.size() != n) {
        throw std::invalid_argument("objective returned a gradient of size " +
                                    std::to_string(gradient.size()) + " for a point of size " +
                                    std::to_string(n));
    }
}

LineSearchTrials::LineSearchTrials(const std::vector<double>& x, const std::vector<double>& d,
                                   const ObjectiveFunction& objective,
                                   const LineFunctionFactory& line_factory)
    : x_(x), d_(d), objective_(objective) {
    if (line_factory) {
        line_ = line_factory(x_, d_);
        has_line_ = true;
    }
}

void LineSearchTrials::form_point(double alpha, std::vector<double>& point) const {
    point = x_;
    cblas_daxpy(to_lapack_int(x_.size(), "number of variables"), alpha, d_.data(), 1, point.data(),
                1);
}

double LineSearchTrials::value(double alpha) {
    last_alpha_ = alpha;
    if (has_line_) {
        last_value_ = line_.value(alpha);
    } else {
        form_point(alpha, trial_point_);
        last_value_ = objective_(trial_point_, trial_gradient_);
        check_gradient_size(trial_gradient_, x_.size());
    }
    return last_value_;
}

double LineSearchTrials::finish(std::vector<double>& point, std::vector<double>& grad) {
    // Line trials produce values only, so the point and its gradient are computed here, once per
    // search rather than once per trial.
    if (has_line_) {
        form_point(last_alpha_, point);
        last_value_ = line_.value_and_gradient ? line_.value_and_gradient(last_alpha_, grad)
                                               : objective_(point, grad);
        check_gradient_size(grad, x_.size());
        return last_value_;
    }
    // The last trial already holds both vectors, so they are swapped out without copying. The
    // members then hold the caller's old buffers, so another finish() needs a new value() first.
    std::swap(point, trial_point_);
    std::swap(grad, trial_gradient_);
    return last_value_;
}

}  // namespace dorquin
