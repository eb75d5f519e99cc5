#include "linear/engine/ridge_fit.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/engine/blas_threads.h"
#include "core/checks.h"
#include "linear/engine/direct_solvers.h"

namespace dorquin {

namespace {

// Singular values at or below this are left out of the SVD solve (the absolute cut-off
// scikit-learn's Ridge uses), and so are those at or below max(n, p) eps of the largest (the
// relative one of numpy's lstsq and scipy's pinv): without it a singular value that rounding
// left just above 1e-15 counts, and twin columns of unit scale split their weight at random.
constexpr double kSingularCutoff = 1e-15;

void check_penalties(const std::vector<double>& alpha, std::size_t n_targets) {
    if (alpha.size() != n_targets) {
        throw std::invalid_argument("ridge needs one penalty per target: got " +
                                    std::to_string(alpha.size()) + " for " +
                                    std::to_string(n_targets) + " targets");
    }
    for (std::size_t t = 0; t < alpha.size(); ++t) {
        if (!(alpha[t] >= 0.0) || !std::isfinite(alpha[t])) {
            throw std::invalid_argument("alpha[" + std::to_string(t) + "] = " +
                                        std::to_string(alpha[t]) + " is not a finite value >= 0");
        }
    }
}

/// Gram path: one Cholesky factorisation per run of targets sharing a penalty.
bool gram_ridge_solve(const std::vector<double>& gram, std::size_t p,
                      const std::vector<double>& alpha, std::vector<double>& coef) {
    const std::size_t k = alpha.size();
    coef.resize(p * k);
    for (std::size_t first = 0; first < k;) {
        std::size_t count = 1;
        while (first + count < k && alpha[first + count] == alpha[first]) {
            ++count;
        }
        if (!gram_cholesky_solve(gram, p, k, alpha[first], first, count, coef.data() + first * p)) {
            return false;
        }
        first += count;
    }
    return true;
}

}  // namespace

RidgeFit fit_ridge(const LeastSquaresProblem& problem, const std::vector<double>& alpha,
                   RidgeMethod method) {
    check_penalties(alpha, problem.n_targets());
    const std::size_t n = problem.n_samples(), p = problem.n_features();
    RidgeFit fit;
    fit.method = method;
    Centring centring;
    std::vector<double> coef;  // p x k column-major, which is k x p row-major
    bool solved = false;
    if (method != RidgeMethod::Cholesky || p > n) {
        // Only the Gram pass of the tall Cholesky path finds NaN and infinity on its own.
        require_finite("ridge", problem.X, "X");
        require_finite("ridge", problem.Y, "y");
    }
    if (method == RidgeMethod::Cholesky) {
        if (p > n) {
            centring = centre(problem);
            solved = kernel_cholesky_solve(problem, centring, alpha, coef);
        } else {
            CentredGram gram = centred_gram(problem);
            centring = std::move(gram.centring);
            const SmallProblemBlas blas(p);
            solved = gram_ridge_solve(gram.gram, p, alpha, coef);
        }
    } else {
        centring = centre(problem);
    }
    if (!solved) {
        fit.method = RidgeMethod::Svd;
        const double relative = static_cast<double>(std::max(n, p)) * DBL_EPSILON;
        SpectralFilter filter{alpha, relative, kSingularCutoff};
        std::vector<double> singular;
        coef = n > p ? tall_svd_solve(problem, centring, filter, singular)
                     : wide_svd_solve(problem, centring, filter, singular);
    }
    fit.intercept = intercepts(problem, centring, coef);
    fit.coef = std::move(coef);
    return fit;
}

}  // namespace dorquin
