#include "logistic/engine/more_thuente.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace dorquin {

namespace {

constexpr double kExtrapolateLower = 1.1;
constexpr double kExtrapolateUpper = 4.0;
constexpr double kBisectShrink = 0.66;

/// sqrt(max(0, (theta/s)^2 - (a/s)(b/s))) * s: the discriminant of the interpolating cubic,
/// scaled to avoid overflow.
double cubic_gamma(double theta, double a, double b, bool clamp) {
    const double s = std::max({std::fabs(theta), std::fabs(a), std::fabs(b)});
    double radicand = (theta / s) * (theta / s) - (a / s) * (b / s);
    if (clamp) {
        radicand = std::max(0.0, radicand);
    }
    return s * std::sqrt(radicand);
}

double sign(double v) {
    return v > 0.0 ? 1.0 : (v < 0.0 ? -1.0 : 0.0);
}

/// An end of the search interval, or a trial: its step, value and derivative.
struct Endpoint {
    double st, f, d;
};

/// The minimiser of the cubic through the trial t and the end a (values and derivatives),
/// from theta as the caller forms it.
double cubic_step_from_trial(double theta, const Endpoint& a, const Endpoint& t) {
    double gamma = cubic_gamma(theta, a.d, t.d, false);
    if (t.st > a.st) {
        gamma = -gamma;
    }
    const double p = (gamma - t.d) + theta;
    const double q = ((gamma - t.d) + gamma) + a.d;
    return t.st + (p / q) * (a.st - t.st);
}

/// dcstep's first case: a higher value than at x, so the minimum is bracketed; the cubic
/// step, or halfway to the quadratic step when that lies nearer to x.
double step_to_higher_value(const Endpoint& x, const Endpoint& t) {
    const double theta = 3.0 * (x.f - t.f) / (t.st - x.st) + x.d + t.d;
    double gamma = cubic_gamma(theta, x.d, t.d, false);
    if (t.st < x.st) {
        gamma = -gamma;
    }
    const double p = (gamma - x.d) + theta;
    const double q = ((gamma - x.d) + gamma) + t.d;
    const double stpc = x.st + (p / q) * (t.st - x.st);
    const double stpq = x.st + ((x.d / ((x.f - t.f) / (t.st - x.st) + x.d)) / 2.0) * (t.st - x.st);
    return std::fabs(stpc - x.st) <= std::fabs(stpq - x.st) ? stpc : stpc + (stpq - stpc) / 2.0;
}

/// Second case: a lower value, derivatives of opposite sign, so bracketed; of the cubic and
/// quadratic steps the one farther from the trial.
double step_between_opposite_slopes(const Endpoint& x, const Endpoint& t) {
    const double stpc = cubic_step_from_trial(3.0 * (x.f - t.f) / (t.st - x.st) + x.d + t.d, x, t);
    const double stpq = t.st + (t.d / (t.d - x.d)) * (x.st - t.st);
    return std::fabs(stpc - t.st) > std::fabs(stpq - t.st) ? stpc : stpq;
}

/// Third case: a lower value, same sign, derivative shrinking: the cubic step when it points
/// the right way, else a bound; kept inside the bracket [x, y] once there is one.
double step_along_shrinking_slope(const Endpoint& x, const Endpoint& y, const Endpoint& t,
                                  bool brackt, double stpmin, double stpmax) {
    const double theta = 3.0 * (x.f - t.f) / (t.st - x.st) + x.d + t.d;
    double gamma = cubic_gamma(theta, x.d, t.d, true);
    if (t.st > x.st) {
        gamma = -gamma;
    }
    const double p = (gamma - t.d) + theta;
    const double q = (gamma + (x.d - t.d)) + gamma;
    const double r = p / q;
    double stpc;
    if (r < 0.0 && gamma != 0.0) {
        stpc = t.st + r * (x.st - t.st);
    } else if (t.st > x.st) {
        stpc = stpmax;
    } else {
        stpc = stpmin;
    }
    const double stpq = t.st + (t.d / (t.d - x.d)) * (x.st - t.st);
    if (brackt) {
        const double stpf = std::fabs(stpc - t.st) < std::fabs(stpq - t.st) ? stpc : stpq;
        return t.st > x.st ? std::min(t.st + kBisectShrink * (y.st - t.st), stpf)
                           : std::max(t.st + kBisectShrink * (y.st - t.st), stpf);
    }
    const double stpf = std::fabs(stpc - t.st) > std::fabs(stpq - t.st) ? stpc : stpq;
    return std::clamp(stpf, stpmin, stpmax);
}

/// Fourth case: a lower value, same sign, derivative not shrinking: the cubic step towards
/// y, or a bound before there is a bracket.
double step_along_steady_slope(const Endpoint& x, const Endpoint& y, const Endpoint& t, bool brackt,
                               double stpmin, double stpmax) {
    if (!brackt) {
        return t.st > x.st ? stpmax : stpmin;
    }
    return cubic_step_from_trial(3.0 * (t.f - y.f) / (y.st - t.st) + y.d + t.d, y, t);
}

/// dcstep: a safeguarded new trial step from the interval [x, y] and the trial t, returned,
/// and the updated interval (Moré and Thuente, 1994, section 4).
double safeguarded_step(Endpoint& x, Endpoint& y, const Endpoint& t, bool& brackt, double stpmin,
                        double stpmax) {
    const double sgnd = sign(t.d) * sign(x.d);
    double stpf;
    if (t.f > x.f) {
        stpf = step_to_higher_value(x, t);
        brackt = true;
    } else if (sgnd < 0.0) {
        stpf = step_between_opposite_slopes(x, t);
        brackt = true;
    } else if (std::fabs(t.d) < std::fabs(x.d)) {
        stpf = step_along_shrinking_slope(x, y, t, brackt, stpmin, stpmax);
    } else {
        stpf = step_along_steady_slope(x, y, t, brackt, stpmin, stpmax);
    }
    if (t.f > x.f) {
        y = t;
    } else {
        if (sgnd < 0.0) {
            y = x;
        }
        x = t;
    }
    return stpf;
}

}  // namespace

MoreThuenteSearch::MoreThuenteSearch(double ftol, double gtol, double xtol, double stpmin,
                                     double stpmax)
    : ftol_(ftol), gtol_(gtol), xtol_(xtol), stpmin_(stpmin), stpmax_(stpmax) {
    if (!(ftol >= 0.0 && gtol >= 0.0 && xtol >= 0.0 && stpmin >= 0.0 && stpmax >= stpmin)) {
        throw std::invalid_argument("line search tolerances must be >= 0 and stpmax >= stpmin");
    }
}

void MoreThuenteSearch::start(double f0, double g0, double stp) {
    if (!(g0 < 0.0)) {
        throw std::invalid_argument("line search: the initial derivative " + std::to_string(g0) +
                                    " is not negative");
    }
    if (!(stp >= stpmin_ && stp <= stpmax_)) {
        throw std::invalid_argument("line search: the first step " + std::to_string(stp) +
                                    " lies outside [stpmin, stpmax]");
    }
    stp_ = stp;
    brackt_ = false;
    stage_ = 1;
    finit_ = f0;
    ginit_ = g0;
    gtest_ = ftol_ * ginit_;
    width_ = stpmax_ - stpmin_;
    width1_ = width_ / 0.5;
    stx_ = sty_ = 0.0;
    fx_ = fy_ = finit_;
    gx_ = gy_ = ginit_;
    stmin_ = 0.0;
    stmax_ = stp + kExtrapolateUpper * stp;
}

MoreThuenteSearch::Status MoreThuenteSearch::test(double f, double g, double ftest) const {
    const double stp = stp_;
    Status status = Status::Evaluate;
    if (brackt_ && (stp <= stmin_ || stp >= stmax_)) {
        status = Status::Warning;  // rounding errors prevent progress
    }
    if (brackt_ && stmax_ - stmin_ <= xtol_ * stmax_) {
        status = Status::Warning;  // interval below xtol
    }
    if (stp == stpmax_ && f <= ftest && g <= gtest_) {
        status = Status::Warning;
    }
    if (stp == stpmin_ && (f > ftest || g >= gtest_)) {
        status = Status::Warning;
    }
    if (f <= ftest && std::fabs(g) <= gtol_ * -ginit_) {
        status = Status::Converged;
    }
    return status;
}

double MoreThuenteSearch::interpolate(double f, double g, double ftest) {
    const double stp = stp_;
    Endpoint x{stx_, fx_, gx_}, y{sty_, fy_, gy_};
    if (stage_ == 1 && f <= fx_ && f > ftest) {
        // Until a step gives sufficient decrease and a non-negative derivative, interpolate
        // the modified function phi(a) - ftest(a), whose minimiser lies in the same interval.
        const Endpoint t{stp, f - stp * gtest_, g - gtest_};
        x.f -= stx_ * gtest_;
        x.d -= gtest_;
        y.f -= sty_ * gtest_;
        y.d -= gtest_;
        const double next_stp = safeguarded_step(x, y, t, brackt_, stmin_, stmax_);
        stx_ = x.st;
        sty_ = y.st;
        fx_ = x.f + stx_ * gtest_;
        fy_ = y.f + sty_ * gtest_;
        gx_ = x.d + gtest_;
        gy_ = y.d + gtest_;
        return next_stp;
    }
    const double next_stp = safeguarded_step(x, y, {stp, f, g}, brackt_, stmin_, stmax_);
    stx_ = x.st;
    fx_ = x.f;
    gx_ = x.d;
    sty_ = y.st;
    fy_ = y.f;
    gy_ = y.d;
    return next_stp;
}

double MoreThuenteSearch::safeguard(double next_stp) {
    if (brackt_) {
        // Bisect when the interval did not shrink enough over the last two steps.
        if (std::fabs(sty_ - stx_) >= kBisectShrink * width1_) {
            next_stp = stx_ + 0.5 * (sty_ - stx_);
        }
        width1_ = width_;
        width_ = std::fabs(sty_ - stx_);
        stmin_ = std::min(stx_, sty_);
        stmax_ = std::max(stx_, sty_);
    } else {
        stmin_ = next_stp + kExtrapolateLower * (next_stp - stx_);
        stmax_ = next_stp + kExtrapolateUpper * (next_stp - stx_);
    }
    next_stp = std::clamp(next_stp, stpmin_, stpmax_);
    if (brackt_ &&
        (next_stp <= stmin_ || next_stp >= stmax_ || stmax_ - stmin_ <= xtol_ * stmax_)) {
        next_stp = stx_;
    }
    return next_stp;
}

MoreThuenteSearch::Status MoreThuenteSearch::next(double f, double g) {
    const double ftest = finit_ + stp_ * gtest_;
    if (stage_ == 1 && f <= ftest && g >= 0.0) {
        stage_ = 2;
    }
    const Status status = test(f, g, ftest);
    if (status != Status::Evaluate) {
        return status;
    }
    stp_ = safeguard(interpolate(f, g, ftest));
    return Status::Evaluate;
}

}  // namespace dorquin
