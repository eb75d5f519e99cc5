/*
 * Scores the trial points x + alpha * d of one line search and then delivers the chosen point with
 * its gradient. Trials take one of three routes: a line function, a value-only function, or the
 * full objective. finish works on the last alpha given to value, so value must be called first.
 */
#include "logistic/line_search.h"

#include <cblas.h>

#include <utility>

#include "core/feature_matrix.h"
#include "logistic/vector_ops.h"

namespace dorquin {

LineSearchTrials::LineSearchTrials(const std::vector<double>& x_, const std::vector<double>& d_,
                                   const ObjectiveFunction& objective_, const ValueFunction& value_,
                                   const LineFunctionFactory& line_factory)
    : x(x_), d(d_), objective(objective_), value_function(value_) {
    // A line function takes precedence over both other routes.
    if (line_factory) {
        line = line_factory(x, d);
        has_line = true;
    }
}

void LineSearchTrials::form_point(double alpha, std::vector<double>& point) const {
    point = x;
    cblas_daxpy(to_lapack_int(x.size(), "number of variables"), alpha, d.data(), 1, point.data(),
                1);
}

double LineSearchTrials::value(double alpha) {
    last_alpha = alpha;
    if (has_line) {
        last_value = line.value(alpha);
    } else {
        form_point(alpha, trial_point);
        if (value_function) {
            last_value = value_function(trial_point);
        } else {
            last_value = objective(trial_point, trial_gradient);
            check_gradient_size(trial_gradient, x.size());
        }
    }
    return last_value;
}

double LineSearchTrials::finish(std::vector<double>& point, std::vector<double>& grad) {
    if (has_line) {
        form_point(last_alpha, point);
        last_value = line.value_and_gradient ? line.value_and_gradient(last_alpha, grad)
                                             : objective(point, grad);
    } else if (value_function) {
        // The swap leaves the caller's old buffer in trial_point, so value must run again before
        // another finish.
        std::swap(point, trial_point);
        last_value = objective(point, grad);
    } else {
        // The full objective already produced and checked this gradient in value, so nothing is
        // evaluated again.
        std::swap(point, trial_point);
        std::swap(grad, trial_gradient);
        return last_value;
    }
    check_gradient_size(grad, x.size());
    return last_value;
}

}  // namespace dorquin
