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

/// dcstep: a safeguarded new trial step from the interval [stx, sty] and the trial stp, and
/// the updated interval (Moré and Thuente, 1994, section 4).
void safeguarded_step(double& stx, double& fx, double& dx, double& sty, double& fy, double& dy,
                      double& stp, double fp, double dp, bool& brackt, double stpmin,
                      double stpmax) {
    const double sgnd = sign(dp) * sign(dx);
    double stpf;
    if (fp > fx) {
        // Higher value: the minimum is bracketed; cubic or halfway to the quadratic step.
        const double theta = 3.0 * (fx - fp) / (stp - stx) + dx + dp;
        double gamma = cubic_gamma(theta, dx, dp, false);
        if (stp < stx) {
            gamma = -gamma;
        }
        const double p = (gamma - dx) + theta;
        const double q = ((gamma - dx) + gamma) + dp;
        const double stpc = stx + (p / q) * (stp - stx);
        const double stpq = stx + ((dx / ((fx - fp) / (stp - stx) + dx)) / 2.0) * (stp - stx);
        stpf = std::fabs(stpc - stx) <= std::fabs(stpq - stx) ? stpc : stpc + (stpq - stpc) / 2.0;
        brackt = true;
    } else if (sgnd < 0.0) {
        // Lower value, derivatives of opposite sign: bracketed; the step farther from stp.
        const double theta = 3.0 * (fx - fp) / (stp - stx) + dx + dp;
        double gamma = cubic_gamma(theta, dx, dp, false);
        if (stp > stx) {
            gamma = -gamma;
        }
        const double p = (gamma - dp) + theta;
        const double q = ((gamma - dp) + gamma) + dx;
        const double stpc = stp + (p / q) * (stx - stp);
        const double stpq = stp + (dp / (dp - dx)) * (stx - stp);
        stpf = std::fabs(stpc - stp) > std::fabs(stpq - stp) ? stpc : stpq;
        brackt = true;
    } else if (std::fabs(dp) < std::fabs(dx)) {
        // Lower value, same sign, derivative shrinking: the cubic step when it points the
        // right way, else a bound; kept inside the bracket once there is one.
        const double theta = 3.0 * (fx - fp) / (stp - stx) + dx + dp;
        double gamma = cubic_gamma(theta, dx, dp, true);
        if (stp > stx) {
            gamma = -gamma;
        }
        const double p = (gamma - dp) + theta;
        const double q = (gamma + (dx - dp)) + gamma;
        const double r = p / q;
        double stpc;
        if (r < 0.0 && gamma != 0.0) {
            stpc = stp + r * (stx - stp);
        } else if (stp > stx) {
            stpc = stpmax;
        } else {
            stpc = stpmin;
        }
        const double stpq = stp + (dp / (dp - dx)) * (stx - stp);
        if (brackt) {
            stpf = std::fabs(stpc - stp) < std::fabs(stpq - stp) ? stpc : stpq;
            stpf = stp > stx ? std::min(stp + kBisectShrink * (sty - stp), stpf)
                             : std::max(stp + kBisectShrink * (sty - stp), stpf);
        } else {
            stpf = std::fabs(stpc - stp) > std::fabs(stpq - stp) ? stpc : stpq;
            stpf = std::clamp(stpf, stpmin, stpmax);
        }
    } else {
        // Lower value, same sign, derivative not shrinking: cubic towards sty, or a bound.
        if (brackt) {
            const double theta = 3.0 * (fp - fy) / (sty - stp) + dy + dp;
            double gamma = cubic_gamma(theta, dy, dp, false);
            if (stp > sty) {
                gamma = -gamma;
            }
            const double p = (gamma - dp) + theta;
            const double q = ((gamma - dp) + gamma) + dy;
            stpf = stp + (p / q) * (sty - stp);
        } else {
            stpf = stp > stx ? stpmax : stpmin;
        }
    }
    if (fp > fx) {
        sty = stp;
        fy = fp;
        dy = dp;
    } else {
        if (sgnd < 0.0) {
            sty = stx;
            fy = fx;
            dy = dx;
        }
        stx = stp;
        fx = fp;
        dx = dp;
    }
    stp = stpf;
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

MoreThuenteSearch::Status MoreThuenteSearch::next(double f, double g) {
    const double stp = stp_;
    const double ftest = finit_ + stp * gtest_;
    if (stage_ == 1 && f <= ftest && g >= 0.0) {
        stage_ = 2;
    }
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
    if (status != Status::Evaluate) {
        return status;
    }

    double next_stp = stp;
    if (stage_ == 1 && f <= fx_ && f > ftest) {
        // Until a step gives sufficient decrease and a non-negative derivative, interpolate
        // the modified function phi(a) - ftest(a), whose minimiser lies in the same interval.
        double fm = f - stp * gtest_, gm = g - gtest_;
        double fxm = fx_ - stx_ * gtest_, gxm = gx_ - gtest_;
        double fym = fy_ - sty_ * gtest_, gym = gy_ - gtest_;
        safeguarded_step(stx_, fxm, gxm, sty_, fym, gym, next_stp, fm, gm, brackt_, stmin_, stmax_);
        fx_ = fxm + stx_ * gtest_;
        fy_ = fym + sty_ * gtest_;
        gx_ = gxm + gtest_;
        gy_ = gym + gtest_;
    } else {
        safeguarded_step(stx_, fx_, gx_, sty_, fy_, gy_, next_stp, f, g, brackt_, stmin_, stmax_);
    }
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
    stp_ = next_stp;
    return Status::Evaluate;
}

}  // namespace dorquin
