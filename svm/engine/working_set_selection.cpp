#include "svm/engine/working_set_selection.h"

#include <algorithm>

#include "svm/engine/variable_loops.h"
#include "svm/engine/vector_kernels.h"

namespace dorquin {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kNone = WorkingSet::kNoVariable;

/// An extreme value and where it is.
struct Extreme {
    double value;
    std::size_t index;
};

// Equal values go to the larger index, as in libsvm's loops: with a kernel that is not
// positive definite (sigmoid) the dual has several local optima, and the same choices as
// libsvm's lead to the same one.

/// The larger value, or the larger index among equal ones.
Extreme larger(const Extreme& a, const Extreme& b) {
    return (a.value > b.value || (a.value == b.value && a.index > b.index)) ? a : b;
}

/// The smaller value, or the larger index among equal ones.
Extreme smaller(const Extreme& a, const Extreme& b) {
    return (a.value < b.value || (a.value == b.value && a.index > b.index)) ? a : b;
}

struct SecondPass {
    double gmax2;  // max over I_low of y G
    Extreme best;  // smallest change of the objective, and its variable
};

}  // namespace

std::uint8_t dual_membership(double alpha, double upper, signed char y) {
    const bool at_upper = alpha >= upper;
    const bool at_lower = alpha <= 0.0;
    std::uint8_t flags = 0;
    if (y > 0 ? !at_upper : !at_lower) {
        flags |= kInUp;
    }
    if (y > 0 ? !at_lower : !at_upper) {
        flags |= kInLow;
    }
    return flags;
}

WorkingSet select_working_set(const SelectionInput& in,
                              const std::function<const float*(std::size_t)>& column) {
    // m(a), the largest -y_k G_k over I_up.
    const Extreme first = reduce_variables(
        in.n, Extreme{-kInf, kNone},
        [&](std::size_t begin, std::size_t end, Extreme acc) {
            const PassExtreme part = max_violation(in.y, in.G, in.flags, kInUp, begin, end);
            return larger(acc, {part.value, part.index});
        },
        larger);
    WorkingSet result;
    if (first.index == kNone) {
        return result;
    }
    const std::size_t i = first.index;
    const double gmax = first.value;
    const float* Q_i = column(i);
    const double QD_i = in.QD[i];
    const double y_i = in.y[i];
    const SecondPass second = reduce_variables(
        in.n, SecondPass{-kInf, {kInf, kNone}},
        [&](std::size_t begin, std::size_t end, SecondPass acc) {
            double gmax2 = acc.gmax2;
            PassExtreme part{kInf, kNone};
            second_order_pass(in.y, in.G, in.QD, in.flags, kInLow, Q_i, gmax, QD_i, y_i,
                              kMinQuadraticCoefficient, begin, end, &gmax2, &part);
            return SecondPass{gmax2, smaller(acc.best, {part.value, part.index})};
        },
        [](const SecondPass& a, const SecondPass& b) {
            return SecondPass{std::max(a.gmax2, b.gmax2), smaller(a.best, b.best)};
        });
    result.i = i;
    result.j = second.best.index;
    result.gap = gmax + second.gmax2;
    return result;
}

}  // namespace dorquin
