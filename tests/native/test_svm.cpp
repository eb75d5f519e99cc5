#include <cblas.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "svm/kernels.h"
#include "svm/fixed/random_features.h"
#include "svm/fixed/smo.h"
#include "svm/fixed/svm_classification.h"
#include "tests/native/expect_message.h"

namespace dorquin {
namespace {

/// Column-major n x d matrix of reproducible values.
std::vector<double> random_matrix(std::size_t n, std::size_t d, unsigned seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> X(n * d);
    for (double& v : X) {
        v = normal(engine);
    }
    return X;
}

double row_dot(const std::vector<double>& X, std::size_t n, std::size_t d, std::size_t i,
               std::size_t j) {
    double s = 0.0;
    for (std::size_t f = 0; f < d; ++f) {
        s += X[i + f * n] * X[j + f * n];
    }
    return s;
}

double row_sq_dist(const std::vector<double>& X, std::size_t n, std::size_t d, std::size_t i,
                   std::size_t j) {
    double s = 0.0;
    for (std::size_t f = 0; f < d; ++f) {
        const double diff = X[i + f * n] - X[j + f * n];
        s += diff * diff;
    }
    return s;
}

TEST(SvmKernels, NamesAreComparedExactly) {
    EXPECT_EQ(parse_kernel("linear"), KernelKind::Linear);
    EXPECT_EQ(parse_kernel("poly"), KernelKind::Poly);
    EXPECT_EQ(parse_kernel("rbf"), KernelKind::Rbf);
    // "sigmoid" is a package kernel (parse_package_kernel); SVMClassification refuses it.
    for (const char* name : {"RBF", "Linear", "rbf ", "", "sigmoid"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(parse_kernel(name), KernelKind::Unsupported);
    }
    KernelParams unsupported;
    EXPECT_THROW(kernel_from_dot(unsupported, 1.0, 1.0, 1.0), std::invalid_argument);
    const double x[] = {1.0, 2.0};
    EXPECT_EQ(test_kernel(unsupported, x, x, 2), 0.0);
}

// The traits must agree with the formulas: a kernel that claims not to need squared norms gives
// the same value whatever they are, and a linear one is the dot product itself.
TEST(SvmKernels, TraitsAgreeWithTheFormulas) {
    for (KernelKind kind :
         {KernelKind::Linear, KernelKind::Poly, KernelKind::Rbf, KernelKind::Sigmoid}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const KernelParams params{kind, 0.3, 1.0, 2};
        const double base = kernel_from_dot(params, 1.5, 2.0, 3.0);
        EXPECT_EQ(needs_squared_norms(kind), base != kernel_from_dot(params, 1.5, 7.0, 11.0));
        EXPECT_EQ(is_linear(kind), base == 1.5);
        // Only the dot product is cheap enough to compute on demand during training.
        EXPECT_EQ(needs_gram(kind), !is_linear(kind));
    }
    EXPECT_FALSE(needs_gram(KernelKind::Unsupported));
    // A kernel that needs the Gram matrix is refused without one, before any update.
    const std::vector<double> X = {0.0, 1.0}, y = {-1.0, 1.0}, none;
    std::vector<double> alphas, errors, active;
    double bias = 0.0;
    const TrainingKernel kernel(X, 2, 1, KernelParams{KernelKind::Poly, 0.0, 1.0, 2}, none, none);
    EXPECT_THROW(train_smo(kernel, y, {1.0, 1e-3, 1}, {alphas, bias, errors, active}),
                 std::invalid_argument);
}

TEST(SvmKernels, PooledVarianceGamma) {
    // 2 x 2 with entries 1, 2, 3, 4: mean 2.5, pooled variance 1.25.
    EXPECT_DOUBLE_EQ(pooled_variance_gamma({1, 2, 3, 4}, 2, 2), 1.0 / (2 * 1.25));
    // Zero variance and an empty matrix fall back to v = 1.
    EXPECT_DOUBLE_EQ(pooled_variance_gamma(std::vector<double>(12, 0.0), 4, 3), 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(pooled_variance_gamma({}, 0, 5), 1.0 / 5.0);
}

TEST(SvmKernels, GramMatrixMatchesPairwiseFormulas) {
    // 150 rows: the upper triangle is mirrored in tiles, two full ones and a partial one.
    for (const std::size_t n : {std::size_t{23}, std::size_t{150}}) {
        SCOPED_TRACE(n);
        const std::size_t d = 4;
        const auto X = random_matrix(n, d, 7);
        const auto sq = squared_row_norms(X, n, d);
        const KernelParams cases[] = {
            {KernelKind::Rbf, 0.3, 0.0, 3},
            {KernelKind::Poly, 0.0, 1.5, 3},
            {KernelKind::Poly, 0.0, -0.5, 2},
            {KernelKind::Sigmoid, 0.2, -0.3, 3},
        };
        for (const auto& params : cases) {
            SCOPED_TRACE(static_cast<int>(params.kind));
            std::vector<double> gram(5, -1.0);  // stale contents are replaced
            build_gram_matrix(X, n, d, params, sq, gram);
            ASSERT_EQ(gram.size(), n * n);
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t j = 0; j < n; ++j) {
                    const double expected =
                        params.kind == KernelKind::Rbf
                            ? std::exp(-params.gamma * row_sq_dist(X, n, d, i, j))
                        : params.kind == KernelKind::Sigmoid
                            ? std::tanh(params.gamma * row_dot(X, n, d, i, j) + params.coef0)
                            : std::pow(row_dot(X, n, d, i, j) + params.coef0, params.degree);
                    EXPECT_NEAR(gram[i + j * n], expected, 1e-12 * (1.0 + std::fabs(expected)));
                    EXPECT_EQ(gram[i + j * n], gram[j + i * n]);
                }
            }
        }
    }
}

TEST(SvmKernels, TestTimeKernelFormulas) {
    const double x[] = {1.0, -2.0, 0.5};
    const double z[] = {0.0, 1.0, 2.5};
    // |x - z|^2 = 1 + 9 + 4 = 14, x . z = 0 - 2 + 1.25 = -0.75
    EXPECT_DOUBLE_EQ(test_kernel({KernelKind::Rbf, 0.1, 0.0, 3}, x, z, 3), std::exp(-1.4));
    EXPECT_DOUBLE_EQ(test_kernel({KernelKind::Poly, 9.0, 2.0, 3}, x, z, 3), std::pow(1.25, 3));
    EXPECT_DOUBLE_EQ(test_kernel({KernelKind::Linear, 9.0, 2.0, 3}, x, z, 3), -0.75);
    EXPECT_DOUBLE_EQ(test_kernel({KernelKind::Sigmoid, 0.5, 1.0, 3}, x, z, 3), std::tanh(0.625));
}

TEST(SvmKernels, GramMatrixTooLargeNamesItsSize) {
    const KernelParams rbf{KernelKind::Rbf, 1.0, 0.0, 3};
    struct Case {
        std::size_t n;
        const char* text;
    };
    const Case cases[] = {
        {std::size_t{1} << 28, "268435456 x 268435456"},  // 2^59 bytes: more than any memory
        {std::size_t{1} << 40, "1099511627776 x 1099511627776"},  // n^2 overflows size_t
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<double> gram;
        try {
            // X is never read: the size is refused first.
            build_gram_matrix({}, c.n, 1, rbf, {}, gram);
            FAIL() << "no exception";
        } catch (const std::bad_alloc& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
        EXPECT_TRUE(gram.empty());
    }
}

TEST(SvmRandomFeatures, DrawsNormalsFirstThenPhasesFromSeed42) {
    const std::size_t m = 3, D = 5;
    const double gamma = 0.7;
    std::vector<double> weights, offsets;
    draw_random_features(m, D, gamma, weights, offsets);
    std::mt19937 engine(42);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> expected_weights(m * D);
    for (double& w : expected_weights) {
        w = std::sqrt(2 * gamma) * normal(engine);
    }
    std::uniform_real_distribution<double> uniform(0.0, 2 * M_PI);
    std::vector<double> expected_offsets(D);
    for (double& b : expected_offsets) {
        b = uniform(engine);
    }
    EXPECT_EQ(weights, expected_weights);
    EXPECT_EQ(offsets, expected_offsets);

    // A second draw is identical.
    std::vector<double> again_w, again_b;
    draw_random_features(m, D, gamma, again_w, again_b);
    EXPECT_EQ(again_w, weights);
    EXPECT_EQ(again_b, offsets);
}

TEST(SvmRandomFeatures, MapsEveryRowAndApproximatesTheRbfKernel) {
    const std::size_t n = 40, m = 3, D = 2000;
    const double gamma = 0.2;
    const auto X = random_matrix(n, m, 3);
    std::vector<double> weights, offsets, Z;
    draw_random_features(m, D, gamma, weights, offsets);
    apply_random_features(X, n, m, weights, offsets, D, Z);
    ASSERT_EQ(Z.size(), n * D);
    const double scale = std::sqrt(2.0 / D);
    for (std::size_t i : {std::size_t{0}, std::size_t{17}, n - 1}) {
        for (std::size_t j : {std::size_t{0}, std::size_t{999}, D - 1}) {
            double t = offsets[j];
            for (std::size_t f = 0; f < m; ++f) {
                t += weights[j * m + f] * X[i + f * n];
            }
            EXPECT_NEAR(Z[i + j * n], scale * std::cos(t), 1e-12);
        }
    }
    // z(x) . z(x') estimates exp(-gamma |x - x'|^2) with error O(1 / sqrt(D)).
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < n; ++k) {
            double approx = 0.0;
            for (std::size_t j = 0; j < D; ++j) {
                approx += Z[i + j * n] * Z[k + j * n];
            }
            worst =
                std::max(worst, std::fabs(approx - std::exp(-gamma * row_sq_dist(X, n, m, i, k))));
        }
    }
    EXPECT_LT(worst, 0.15);
}

TEST(SvmRandomFeatures, RefusesAnotherColumnCount) {
    std::vector<double> weights, offsets, Z;
    draw_random_features(3, 10, 1.0, weights, offsets);
    const auto X = random_matrix(4, 5, 1);
    expect_message<std::invalid_argument>(
        [&] { apply_random_features(X, 4, 5, weights, offsets, 10, Z); },
        "X has 5 features, but the random feature map was drawn for 3");
    std::vector<double> none;
    EXPECT_THROW(apply_random_features(X, 4, 5, none, none, 10, Z), std::invalid_argument);
}

struct SmoResult {
    std::vector<double> alphas, errors, active;
    double bias = 0.0;
    std::size_t sweeps = 0;
    int closing_updates = 0;  ///< updates made by closing sweeps (reference only)
};

/// Runs `body` in a child process that SIGALRM ends after `seconds`: training that does not
/// end fails the test instead of stalling the run. A failure inside `body` makes the child
/// exit with 1 (the child prints its messages).
template <class Body>
void in_child_within(unsigned seconds, Body&& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(seconds);
            body();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

SmoResult run_smo(const TrainingKernel& kernel, const std::vector<double>& y, double C,
                  int max_passes = 100, double tol = 1e-3) {
    SmoResult r;
    r.sweeps = train_smo(kernel, y, {C, tol, max_passes}, {r.alphas, r.bias, r.errors, r.active});
    return r;
}

/// sum(alpha) - 1/2 sum_ij alpha_i alpha_j y_i y_j K_ij, with K from the pairwise formula.
double dual_objective(const std::vector<double>& K, const std::vector<double>& y,
                      const std::vector<double>& alphas) {
    const std::size_t n = y.size();
    double value = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        value += alphas[i];
        for (std::size_t j = 0; j < n; ++j) {
            value -= 0.5 * alphas[i] * alphas[j] * y[i] * y[j] * K[i + j * n];
        }
    }
    return value;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

/// Two overlapping Gaussian clouds, labels alternating +1/-1.
void clouds(std::size_t n, std::size_t d, std::vector<double>& X, std::vector<double>& y) {
    X = random_matrix(n, d, 11);
    y.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        y[i] = i % 2 == 0 ? 1.0 : -1.0;
        X[i] += y[i];  // shift feature 0 by the label
    }
}

/// 60 x 3 clouds (labels alternating, feature 0 shifted by 0.7 y) whose last feature is
/// 1000 times wider and far from 0, as raw measurements often are: with the pooled-variance
/// gamma the rbf kernel sees little but that feature, and the active-set sweeps stall with
/// violators whose useful partners are switched off.
void wide_clouds(unsigned seed, std::vector<double>& X, std::vector<double>& y) {
    const std::size_t n = 60;
    X = random_matrix(n, 3, seed);
    y.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        y[i] = i % 2 == 0 ? 1.0 : -1.0;
        X[i] += 0.7 * y[i];
        X[i + 2 * n] = 1000.0 * X[i + 2 * n] + 3000.0;
    }
}

/// The sweep written out the plain way, as a yardstick for the bookkeeping of train_smo:
/// every row index visited in turn, the active-set scan after every step, the partner by a
/// full scan of the active rows, decision values kept the same way (two Gram columns added
/// one at a time, or w . x_k summed afresh at every look-up) and re-summed every 256 sweeps.
/// Its rules are those of train_smo, so both must agree to the last bit or nearly so:
/// thresholds of 1e-5 alpha units (1, at most C, at most 1 / max K(k, k)), a pair without
/// curvature moved to the end of its box its slope y_j (E_i - E_j) points to when the slope
/// exceeds tol, alphas snapped
/// to 0 within 1e-12 of the pair's largest alpha and to a finite C within 1e-12 C, a step
/// that leaves an alpha unchanged is none, and training ends only after a closing sweep
/// (every row active, no active-set step) has moved nothing, or after
/// (10 n + 1000) * limit sweeps.
SmoResult reference_smo(const TrainingKernel& kernel, const std::vector<double>& y, double C,
                        int max_passes = 100, double tol = 1e-3) {
    const std::size_t n = kernel.size(), d = kernel.n_features();
    const double* gram = n == 0 ? nullptr : kernel.gram_column(0);
    std::vector<double> rows(n * d);  // row-major copy (no Gram matrix)
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t f = 0; f < d; ++f) {
            rows[k * d + f] = kernel.X()[k + f * n];
        }
    }
    std::vector<double> values(n, 0.0), w(d, 0.0), diagonal(n);
    double k_max = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        diagonal[k] = kernel.value(k, k);
        k_max = std::max(k_max, std::fabs(diagonal[k]));
    }
    const double min_step = 1e-5 * std::min({1.0, C, k_max > 0.0 ? 1.0 / k_max : 1.0});  // C > 0
    auto dot = [&](const double* a, const double* b) {
        double s = 0.0;
        for (std::size_t f = 0; f < d; ++f) {
            s += a[f] * b[f];
        }
        return s;
    };
    SmoResult r;
    r.alphas.assign(n, 0.0);
    r.active.assign(n, 1.0);
    r.errors.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        r.errors[k] = -y[k];
    }
    auto decision = [&](std::size_t k) {
        return (gram ? values[k] : dot(w.data(), rows.data() + k * d)) + r.bias;
    };
    auto add = [&](std::size_t k, double c) {
        if (c == 0.0) {
            return;
        }
        for (std::size_t l = 0; l < (gram ? n : d); ++l) {
            (gram ? values[l] : w[l]) += c * (gram ? gram[l + k * n] : rows[k * d + l]);
        }
    };
    auto snap = [&](double a, double scale) {
        if (a >= -1e-12 * scale && a < 1e-12 * scale) {
            return 0.0;
        }
        if (std::isfinite(C) && a > C - 1e-12 * C && a <= C + 1e-12 * C) {
            return C;
        }
        return a;
    };
    auto update_pair = [&](std::size_t i, std::size_t j) {
        const double E_i = decision(i) - y[i], E_j = decision(j) - y[j];
        const double a_i = r.alphas[i], a_j = r.alphas[j];
        const double L = y[i] == y[j] ? std::max(0.0, a_i + a_j - C) : std::max(0.0, a_j - a_i);
        const double H = y[i] == y[j] ? std::min(a_i + a_j, C) : std::min(C + a_j - a_i, C);
        if (std::fabs(L - H) < min_step) {
            return false;
        }
        const double K_ij = gram ? gram[i + j * n] : dot(rows.data() + i * d, rows.data() + j * d);
        const double eta = 2.0 * K_ij - diagonal[i] - diagonal[j];
        double a_j_new;
        if (eta < 0.0) {
            a_j_new = a_j + y[j] * (E_j - E_i) / eta;
        } else {
            const double slope = y[j] * (E_i - E_j);
            if (!(std::fabs(slope) > std::max(tol, 0.0))) {
                return false;
            }
            a_j_new = slope > 0.0 ? H : L;
            if (!std::isfinite(a_j_new)) {
                return false;
            }
        }
        if (a_j_new <= L) {
            a_j_new = L;
        }
        if (a_j_new > H) {
            a_j_new = H;
        }
        if (std::fabs(a_j_new - a_j) < min_step) {
            return false;
        }
        const double scale = std::max(std::max(a_i, a_j), a_j_new);
        a_j_new = snap(a_j_new, scale);
        const double a_i_new = snap(a_i + y[i] * y[j] * (a_j - a_j_new), scale);
        if (a_i_new == a_i || a_j_new == a_j) {
            return false;
        }
        r.alphas[j] = a_j_new;
        r.alphas[i] = a_i_new;
        const double b1 =
            r.bias - E_i - y[i] * (a_i_new - a_i) * diagonal[i] - y[j] * (a_j_new - a_j) * K_ij;
        const double b2 =
            r.bias - E_j - y[i] * (a_i_new - a_i) * K_ij - y[j] * (a_j_new - a_j) * diagonal[j];
        r.bias = a_i_new > 0.0 && a_i_new < C   ? b1
                 : a_j_new > 0.0 && a_j_new < C ? b2
                                                : (b1 + b2) * 0.5;
        add(i, y[i] * (a_i_new - a_i));
        add(j, y[j] * (a_j_new - a_j));
        r.errors[i] = decision(i) - y[i];
        r.errors[j] = decision(j) - y[j];
        return true;
    };
    auto is_active = [&](std::size_t k) { return r.active[k] != 0.0; };
    auto all_active = [&] {
        return std::all_of(r.active.begin(), r.active.end(), [](double a) { return a != 0.0; });
    };
    const long long limit = std::max(max_passes, 100);
    const double max_sweeps = (10.0 * static_cast<double>(n) + 1000.0) * static_cast<double>(limit);
    long long passes = 0;
    bool closing = false;
    while (static_cast<double>(r.sweeps) < max_sweeps) {
        ++r.sweeps;
        int changed = 0;
        bool stepped = false;
        if (closing) {
            r.active.assign(n, 1.0);
        }
        const bool started_all_active = all_active();
        for (std::size_t i = 0; i < n; ++i) {
            if (!is_active(i)) {
                continue;
            }
            const double E_i = decision(i) - y[i], m_i = y[i] * E_i;
            const bool violates =
                (m_i < -tol && r.alphas[i] < C) || (m_i > tol && r.alphas[i] > 0.0);
            if (violates) {
                std::size_t j = (i + 1) % n;
                double best_gap = 0.0;
                for (std::size_t k = 0; k < n; ++k) {
                    if (k != i && is_active(k) && std::fabs(E_i - r.errors[k]) > best_gap) {
                        best_gap = std::fabs(E_i - r.errors[k]);
                        j = k;
                    }
                }
                bool moved = update_pair(i, j);
                // Fallback partners: free rows after i (wrapping), then the others.
                for (int pass = 0; pass < 2 && !moved; ++pass) {
                    for (std::size_t step = 1; step < n && !moved; ++step) {
                        const std::size_t k = (i + step) % n;
                        const bool free = r.alphas[k] > 0.0 && r.alphas[k] < C;
                        if (k != j && is_active(k) && free == (pass == 0)) {
                            moved = update_pair(i, k);
                        }
                    }
                }
                if (!moved) {
                    continue;
                }
                ++changed;
            }
            if (closing) {
                continue;  // no active-set step in a closing sweep
            }
            stepped = true;
            for (std::size_t k = 0; k < n; ++k) {
                const double a = r.alphas[k];
                if (is_active(k) && (a <= 0.0 || a >= C)) {
                    const double m = y[k] * decision(k);
                    if ((a <= 0.0 && m >= 1.0 + tol) || (a >= C && m <= 1.0 - tol)) {
                        r.active[k] = 0.0;
                    }
                }
            }
            if (changed > 0) {
                passes = 0;
            } else if (++passes % 10 == 0) {
                r.active.assign(n, 1.0);
            }
        }
        if (r.sweeps % 256 == 0 && n != 0) {
            std::vector<double> c(n);
            for (std::size_t k = 0; k < n; ++k) {
                c[k] = r.alphas[k] * y[k];
            }
            const int ni = static_cast<int>(n);
            if (gram) {
                cblas_dsymv(CblasColMajor, CblasLower, ni, 1.0, gram, ni, c.data(), 1, 0.0,
                            values.data(), 1);
            } else if (d != 0) {
                cblas_dgemv(CblasColMajor, CblasTrans, ni, static_cast<int>(d), 1.0,
                            kernel.X().data(), ni, c.data(), 1, 0.0, w.data(), 1);
            }
        }
        if (closing) {
            if (changed == 0) {
                return r;
            }
            r.closing_updates += changed;
            closing = false;
            passes = 0;
            continue;
        }
        if (!stepped) {
            if (started_all_active) {
                return r;
            }
            passes = (passes / 10 + 1) * 10;
            r.active.assign(n, 1.0);
        }
        closing = passes >= limit;
    }
    return r;
}

TEST(SvmSmo, MatchesThePlainSweep) {
    // Ties are the delicate part: duplicated rows and coarse integer features give equal
    // cached errors, so the first-wins rule of the partner choice and the order of the
    // fallback partners decide the path.
    struct Case {
        const char* name;
        std::size_t n, d;
        std::vector<double> X, y;
        KernelParams params;
        bool gram;
        double C;
    };
    std::vector<Case> cases;
    auto add_case = [&](const char* name, std::size_t n, std::size_t d, std::vector<double> X,
                        std::vector<double> y, KernelParams params, bool gram, double C) {
        cases.push_back({name, n, d, std::move(X), std::move(y), params, gram, C});
    };
    std::vector<double> X, y;
    clouds(90, 3, X, y);
    const KernelParams linear{KernelKind::Linear};
    const KernelParams rbf{KernelKind::Rbf, 0.5, 0.0, 3};
    const KernelParams poly{KernelKind::Poly, 0.0, 1.0, 2};
    add_case("clouds, linear without Gram", 90, 3, X, y, linear, false, 0.5);
    add_case("clouds, linear with Gram", 90, 3, X, y, linear, true, 0.5);
    add_case("clouds, rbf", 90, 3, X, y, rbf, true, 2.0);
    add_case("clouds, poly", 90, 3, X, y, poly, true, 0.05);
    // Every row twice (rows k and k + 40 equal, same label): equal errors all along.
    std::vector<double> Xd(80 * 2), yd(80);
    for (std::size_t k = 0; k < 40; ++k) {
        for (std::size_t f = 0; f < 2; ++f) {
            Xd[k + f * 80] = Xd[k + 40 + f * 80] = X[k + f * 90];
        }
        yd[k] = yd[k + 40] = y[k];
    }
    add_case("duplicate rows, linear", 80, 2, Xd, yd, linear, false, 1.0);
    add_case("duplicate rows, rbf", 80, 2, Xd, yd, rbf, true, 1.0);
    // Small integer grid with overlapping labels: many rows share position and error.
    std::vector<double> Xg(60 * 2), yg(60);
    for (std::size_t k = 0; k < 60; ++k) {
        Xg[k] = static_cast<double>(k % 4);
        Xg[k + 60] = static_cast<double>((k / 4) % 3);
        yg[k] = (k % 4 + (k / 4) % 3 + k % 7) % 2 == 0 ? 1.0 : -1.0;
    }
    add_case("integer grid, linear", 60, 2, Xg, yg, linear, false, 1.0);
    add_case("integer grid, rbf", 60, 2, Xg, yg, rbf, true, 10.0);
    add_case("all one label", 3, 1, {1.0, 2.0, 3.0}, {1.0, 1.0, 1.0}, linear, false, 1.0);
    add_case("one row", 1, 1, {2.0}, {-1.0}, rbf, true, 1.0);
    // Where the active-set sweeps stall with violators left: the closing sweep moves them.
    std::vector<double> Xw, yw;
    wide_clouds(3, Xw, yw);
    const KernelParams wide_rbf{KernelKind::Rbf, pooled_variance_gamma(Xw, 60, 3), 0.0, 3};
    add_case("one wide feature, rbf", 60, 3, Xw, yw, wide_rbf, true, 1.0);
    // A hard margin: snapping to 0 must not scale with C.
    std::vector<double> Xs(X);
    for (std::size_t k = 0; k < 90; ++k) {
        Xs[k] += 4.0 * y[k];
    }
    add_case("separated clouds, linear, C = inf", 90, 3, Xs, y, linear, false, kInf);
    add_case("separated clouds, rbf, C = 1e12", 90, 3, Xs, y, rbf, true, 1e12);
    // Thresholds in alpha units: features x 1000 need alphas near 1e-6; a small C scales too.
    std::vector<double> Xs1000(Xs);
    for (double& v : Xs1000) {
        v *= 1000.0;
    }
    add_case("separated clouds x 1000, linear", 90, 3, Xs1000, y, linear, false, 1.0);
    add_case("clouds, linear, C = 1e-3", 90, 3, X, y, linear, false, 1e-3);

    int closing_updates = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sq = squared_row_norms(c.X, c.n, c.d);
        std::vector<double> gram;
        if (c.gram) {
            build_gram_matrix(c.X, c.n, c.d, c.params, sq, gram);
        }
        const std::vector<double> none;
        const TrainingKernel kernel(c.X, c.n, c.d, c.params, gram,
                                    c.params.kind == KernelKind::Rbf ? sq : none);
        // The longer limit carries most runs past the re-sum of the decision values.
        for (int max_passes : {100, 1000}) {
            SCOPED_TRACE(max_passes);
            const auto fast = run_smo(kernel, c.y, c.C, max_passes);
            const auto plain = reference_smo(kernel, c.y, c.C, max_passes);
            closing_updates += plain.closing_updates;
            EXPECT_EQ(fast.sweeps, plain.sweeps);
            EXPECT_EQ(fast.active, plain.active);
            EXPECT_NEAR(fast.bias, plain.bias, 1e-12);
            const double largest = *std::max_element(plain.alphas.begin(), plain.alphas.end());
            for (std::size_t k = 0; k < c.n; ++k) {
                EXPECT_NEAR(fast.alphas[k], plain.alphas[k], 1e-12 * largest) << k;
                EXPECT_NEAR(fast.errors[k], plain.errors[k], 1e-12) << k;
            }
            if (c.n > 10) {
                // Something must have moved, or the comparison would say little.
                EXPECT_GT(largest, 0.0);
            }
        }
    }
    // The table must reach the closing sweep's updates, or they go unchecked.
    EXPECT_GT(closing_updates, 0);
}

TEST(SvmSmo, TwoMirroredPointsByHand) {
    // x = +1 (label +1) and x = -1 (label -1): w = 2 alpha = 1 puts both on the margin,
    // so alpha = 0.5 each and b = 0, for every C above 0.5: a huge or infinite C asks for
    // this hard margin.
    const std::vector<double> X = {1.0, -1.0};
    const std::vector<double> y = {1.0, -1.0};
    const std::vector<double> none;
    const TrainingKernel kernel(X, 2, 1, {KernelKind::Linear}, none, none);
    for (double C : {10.0, 1e10, 1e12, 1e300, kInf}) {
        SCOPED_TRACE(C);
        in_child_within(60, [&] {
            const auto r = run_smo(kernel, y, C);
            EXPECT_DOUBLE_EQ(r.alphas[0], 0.5);
            EXPECT_DOUBLE_EQ(r.alphas[1], 0.5);
            EXPECT_DOUBLE_EQ(r.bias, 0.0);
            EXPECT_DOUBLE_EQ(r.errors[0], 0.0);
            EXPECT_DOUBLE_EQ(r.errors[1], 0.0);
        });
    }
}

TEST(SvmSmo, EndsWithinTheSweepBoundWhateverTheSettings) {
    // Labels other than -1/+1 break sum(alpha * y) = 0 and never settle; an infinite C on
    // overlapping classes has no optimum; a negative tol is never met. Each must end, after
    // at most (10 n + 1000) * max(max_passes, 100) sweeps.
    struct Case {
        const char* name;
        double positive, negative;  // the two labels
        bool rbf;
        double C, tol;
    };
    const Case cases[] = {
        {"labels +-2, linear", 2.0, -2.0, false, 1.0, 1e-3},
        {"labels +-2, rbf", 2.0, -2.0, true, 1.0, 1e-3},
        {"labels +-1.5, linear", 1.5, -1.5, false, 1.0, 1e-3},
        {"labels 1 and -2, rbf", 1.0, -2.0, true, 1.0, 1e-3},
        {"C = inf, overlapping, linear", 1.0, -1.0, false, kInf, 1e-3},
        {"C = 1e300, tol 0, rbf", 1.0, -1.0, true, 1e300, 0.0},
        {"tol -1, linear", 1.0, -1.0, false, 1.0, -1.0},
        {"tol nan, rbf", 1.0, -1.0, true, 1.0, std::nan("")},
    };
    const std::size_t n = 40, d = 2;
    std::vector<double> X, y;
    clouds(n, d, X, y);
    const KernelParams rbf{KernelKind::Rbf, 0.5, 0.0, 3};
    const auto sq = squared_row_norms(X, n, d);
    std::vector<double> gram;
    build_gram_matrix(X, n, d, rbf, sq, gram);
    const std::vector<double> none;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> labels(n);
        for (std::size_t k = 0; k < n; ++k) {
            labels[k] = y[k] > 0 ? c.positive : c.negative;
        }
        const TrainingKernel kernel =
            c.rbf ? TrainingKernel(X, n, d, rbf, gram, sq)
                  : TrainingKernel(X, n, d, {KernelKind::Linear}, none, none);
        for (int max_passes : {5, 300}) {
            in_child_within(120, [&] {
                const auto r = run_smo(kernel, labels, c.C, max_passes, c.tol);
                const double limit = std::max(max_passes, 100);
                EXPECT_LE(static_cast<double>(r.sweeps), (10.0 * n + 1000.0) * limit);
            });
        }
    }
}

TEST(SvmSmo, GramAndPrimalBookkeepingReachTheSameOptimum) {
    // The linear kernel trains on kept primal weights without a Gram matrix; handing it the
    // Gram matrix X X^T instead switches to kept decision values. Both must land on the same
    // dual objective, and on a feasible point.
    const std::size_t n = 80, d = 3;
    std::vector<double> X, y;
    clouds(n, d, X, y);
    std::vector<double> gram(n * n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            gram[i + j * n] = row_dot(X, n, d, i, j);
        }
    }
    const std::vector<double> none;
    const double C = 0.5;
    const auto primal = run_smo(TrainingKernel(X, n, d, {KernelKind::Linear}, none, none), y, C);
    const auto kept = run_smo(TrainingKernel(X, n, d, {KernelKind::Linear}, gram, none), y, C);
    for (const auto* r : {&primal, &kept}) {
        double balance = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            // alpha_i moves by the opposite of alpha_j's step, so a bound is met up to rounding.
            EXPECT_GE(r->alphas[k], -1e-12);
            EXPECT_LE(r->alphas[k], C + 1e-12);
            balance += r->alphas[k] * y[k];
        }
        EXPECT_NEAR(balance, 0.0, 1e-12);
    }
    EXPECT_NEAR(dual_objective(gram, y, primal.alphas), dual_objective(gram, y, kept.alphas),
                1e-6 * dual_objective(gram, y, kept.alphas));
}

TEST(SvmSmo, EndsWithTheMarginConditionsMet) {
    // Every row meets its margin condition within tol at the end, checked on decision
    // values summed from scratch with the kernel from its formula. The wide-feature cases
    // stalled with violators whose useful partners were switched off; x 1000 needs alphas
    // far below an absolute step of 1e-5, a small C too.
    struct Case {
        std::string name;
        std::size_t d;
        std::vector<double> X, y;
        KernelParams params;
        double C, tol;
    };
    std::vector<Case> cases;
    std::vector<double> X, y;
    clouds(60, 2, X, y);
    const KernelParams rbf{KernelKind::Rbf, 0.5, 0.0, 3};
    const KernelParams linear{KernelKind::Linear};
    cases.push_back({"clouds, rbf", 2, X, y, rbf, 2.0, 1e-3});
    cases.push_back({"clouds, rbf, tol 1e-5", 2, X, y, rbf, 2.0, 1e-5});
    cases.push_back({"clouds, linear, C = 1e-4", 2, X, y, linear, 1e-4, 1e-3});
    std::vector<double> X1000(X);
    for (std::size_t k = 0; k < 60; ++k) {
        X1000[k] = 1000.0 * (X[k] + 2.0 * y[k]);  // separated, then scaled
        X1000[k + 60] *= 1000.0;
    }
    cases.push_back({"separated clouds x 1000, linear", 2, X1000, y, linear, 1.0, 1e-3});
    for (unsigned seed : {3u, 5u, 6u}) {
        std::vector<double> Xw, yw;
        wide_clouds(seed, Xw, yw);
        const double gamma = pooled_variance_gamma(Xw, 60, 3);
        cases.push_back({"one wide feature, rbf, seed " + std::to_string(seed),
                         3,
                         Xw,
                         yw,
                         {KernelKind::Rbf, gamma, 0.0, 3},
                         1.0,
                         1e-3});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.y.size(), d = c.d;
        const bool rbf_kernel = c.params.kind == KernelKind::Rbf;
        const auto sq = squared_row_norms(c.X, n, d);
        std::vector<double> gram, K(n * n);
        if (rbf_kernel) {
            build_gram_matrix(c.X, n, d, c.params, sq, gram);
        }
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                K[i + j * n] = rbf_kernel ? std::exp(-c.params.gamma * row_sq_dist(c.X, n, d, i, j))
                                          : row_dot(c.X, n, d, i, j);
            }
        }
        const TrainingKernel kernel(c.X, n, d, c.params, gram, sq);
        const auto r = run_smo(kernel, c.y, c.C, 100, c.tol);
        double balance = 0.0, largest = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            balance += r.alphas[k] * c.y[k];
            largest = std::max(largest, r.alphas[k]);
            EXPECT_GE(r.alphas[k], 0.0);
            EXPECT_LE(r.alphas[k], c.C);
        }
        EXPECT_GT(largest, 0.0);
        EXPECT_NEAR(balance, 0.0, 1e-12 * largest * n);
        // A step below the smallest counted size (1e-5 alpha units) moves no decision value by
        // more than about 2e-5, so below that tol the conditions hold only to that resolution;
        // which rows end just inside it depends on the BLAS's rounding of the Gram matrix.
        const double slack = std::max(c.tol, 2e-5) + 1e-9;
        for (std::size_t k = 0; k < n; ++k) {
            double f = r.bias;
            for (std::size_t l = 0; l < n; ++l) {
                f += r.alphas[l] * c.y[l] * K[l + k * n];
            }
            const double m = c.y[k] * f;
            SCOPED_TRACE(k);
            if (r.alphas[k] == 0.0) {
                EXPECT_GE(m, 1.0 - slack);
            } else if (r.alphas[k] == c.C) {
                EXPECT_LE(m, 1.0 + slack);
            } else {
                EXPECT_NEAR(m, 1.0, slack);
            }
        }
    }
}

TEST(SvmSmo, TrainingEndsWhenNoPairCanMove) {
    struct Case {
        const char* name;
        std::vector<double> X;  // one feature
        std::vector<double> y;
    };
    const Case cases[] = {
        {"no rows", {}, {}},
        {"one row", {2.0}, {1.0}},
        {"all positive", {1.0, 2.0, 3.0}, {1.0, 1.0, 1.0}},
        {"all negative", {1.0, 2.0, 3.0}, {-1.0, -1.0, -1.0}},
        {"one point, one label", {1.0, 1.0, 1.0}, {-1.0, -1.0, -1.0}},
    };
    const std::vector<double> none;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.y.size();
        const TrainingKernel kernel(c.X, n, 1, {KernelKind::Linear}, none, none);
        const auto r = run_smo(kernel, c.y, 1.0);
        EXPECT_GE(r.sweeps, 1u);
        EXPECT_EQ(r.alphas, std::vector<double>(n, 0.0));
        EXPECT_EQ(r.bias, 0.0);
    }
}

/// The largest violation of the margin conditions, y_k f(x_k) >= 1 where alpha_k < C and
/// <= 1 where alpha_k > 0, with f summed afresh from the Gram matrix.
double largest_violation(const std::vector<double>& K, const std::vector<double>& y, double C,
                         const SmoResult& r) {
    const std::size_t n = y.size();
    double largest = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        double f = r.bias;
        for (std::size_t l = 0; l < n; ++l) {
            f += r.alphas[l] * y[l] * K[l + k * n];
        }
        const double m = y[k] * f;
        if (r.alphas[k] < C) {
            largest = std::max(largest, 1.0 - m);
        }
        if (r.alphas[k] > 0.0) {
            largest = std::max(largest, m - 1.0);
        }
    }
    return largest;
}

// Two rows with one kernel column (one point under both labels) leave the dual linear along
// their pair: it rises all the way to one end of the box.
TEST(SvmSmo, PairWithoutCurvatureMovesToTheEndOfItsBox) {
    const std::vector<double> none;
    {
        // Every row at one point, labels alternating: every alpha at C, f = 0, b = 0.
        const std::vector<double> X = {1.0, 1.0, 1.0, 1.0}, y = {1.0, -1.0, 1.0, -1.0};
        const TrainingKernel kernel(X, 4, 1, {KernelKind::Linear}, none, none);
        for (double C : {0.5, 1.0, 1e3}) {
            SCOPED_TRACE(C);
            const auto r = run_smo(kernel, y, C);
            EXPECT_EQ(r.alphas, std::vector<double>(4, C));
            EXPECT_EQ(r.bias, 0.0);
        }
        // No hard margin exists: training ends without a move to an infinite end.
        in_child_within(60, [&] {
            const auto r = run_smo(kernel, y, kInf);
            EXPECT_EQ(r.alphas, std::vector<double>(4, 0.0));
        });
    }
    // Integer points in -3..3, poly kernel (x . x' + 0.66)^4 with values up to 1.2e5, and the
    // point (-3, -3) under both labels. Its pair could only move against other rows, by
    // steps of about 1e-5 against that curvature, and training used to meet the sweep bound
    // with the dual objective at a few % of the optimum.
    const std::size_t n = 20;
    std::vector<double> X(2 * n), y(n);
    for (std::size_t k = 0; k < n; ++k) {
        X[k] = static_cast<double>(static_cast<int>((k * 5) % 7) - 3);
        X[k + n] = static_cast<double>(static_cast<int>((k * 3 + k / 7) % 7) - 3);
        y[k] = (k * 7 + k / 3) % 5 < 2 ? 1.0 : -1.0;
    }
    X[n - 1] = X[2 * n - 1] = -3.0;
    X[n - 2] = X[2 * n - 2] = -3.0;
    y[n - 1] = 1.0;
    y[n - 2] = -1.0;
    const KernelParams poly{KernelKind::Poly, 0.0, 0.66, 4};
    std::vector<double> gram;
    build_gram_matrix(X, n, 2, poly, none, gram);
    const TrainingKernel kernel(X, n, 2, poly, gram, none);
    for (double C : {66.0, 1000.0}) {
        SCOPED_TRACE(C);
        const double tol = 1e-4;
        const auto r = run_smo(kernel, y, C, 17, tol);
        EXPECT_LT(r.sweeps, (10 * n + 1000) * 100);  // ended at the closing sweep
        // y f >= 1 for one of the two rows means y f <= -1 for the other: that one is at C.
        EXPECT_EQ(std::max(r.alphas[n - 1], r.alphas[n - 2]), C);
        // The kept decision values gather the rounding of a term up to C max K(k, k) per
        // update, over up to 256 sweeps of n updates between re-sums.
        const double k_max = *std::max_element(gram.begin(), gram.end());
        const double rounding =
            256.0 * static_cast<double>(n) * std::numeric_limits<double>::epsilon() * C * k_max;
        EXPECT_LE(largest_violation(gram, y, C, r), tol + rounding);
    }
}

TEST(SvmSmo, PassLimitsBelowOneHundredActAsOneHundred) {
    const std::size_t n = 50, d = 2;
    std::vector<double> X, y;
    clouds(n, d, X, y);
    const std::vector<double> none;
    const TrainingKernel kernel(X, n, d, {KernelKind::Linear}, none, none);
    const auto low = run_smo(kernel, y, 1.0, 5);
    const auto hundred = run_smo(kernel, y, 1.0, 100);
    const auto more = run_smo(kernel, y, 1.0, 400);
    EXPECT_EQ(low.alphas, hundred.alphas);
    EXPECT_EQ(low.bias, hundred.bias);
    EXPECT_EQ(low.sweeps, hundred.sweeps);
    EXPECT_GE(more.sweeps, hundred.sweeps);
}

TEST(SvmSmo, UnknownKernelFailsBeforeAnyUpdate) {
    const std::vector<double> X = {1.0, -1.0}, y = {1.0, -1.0}, none;
    const TrainingKernel kernel(X, 2, 1, {KernelKind::Unsupported}, none, none);
    std::vector<double> alphas = {0.3, 0.3}, errors, active;
    double bias = 4.0;
    expect_message<std::invalid_argument>(
        [&] { train_smo(kernel, y, {1.0, 1e-3, 100}, {alphas, bias, errors, active}); },
        "Unsupported kernel type");
    EXPECT_EQ(alphas, std::vector<double>(2, 0.0));
    EXPECT_EQ(bias, 0.0);
}

TEST(SvmClassification, ApproximateRbfTrainsOnTheMappedColumns) {
    // With approx_kernel the rbf Gram matrix is built on the 100 random features, not on the
    // raw columns: training the same way by hand must give the same alphas and bias.
    const std::size_t n = 40, d = 3, D = 100;
    std::vector<double> X, y;
    clouds(n, d, X, y);
    const double gamma = 0.4;
    SVMClassification model(1.0, 1e-3, 100, "rbf", false, gamma, 0.0, 3, true);
    model.fit(X, y, n, d);

    std::vector<double> weights, offsets, Z;
    draw_random_features(d, D, gamma, weights, offsets);
    apply_random_features(X, n, d, weights, offsets, D, Z);
    const KernelParams rbf{KernelKind::Rbf, gamma, 0.0, 3};
    const auto sq = squared_row_norms(Z, n, D);
    std::vector<double> gram;
    build_gram_matrix(Z, n, D, rbf, sq, gram);
    const auto r = run_smo(TrainingKernel(Z, n, D, rbf, gram, sq), y, 1.0);
    EXPECT_EQ(model.get_alphas(), r.alphas);
    for (std::size_t k : {std::size_t{0}, std::size_t{7}}) {
        EXPECT_NEAR(model.kernel_value(k, 13), gram[k + 13 * n], 1e-12);
    }
    EXPECT_THROW(model.kernel_value(0, n), std::invalid_argument);
    EXPECT_EQ(model.get_bias(), r.bias);
    EXPECT_NE(model.get_bias(), 0.0);

    // Prediction is linear in the mapped columns: w = sum alpha_l y_l z_l.
    std::vector<double> w(D, 0.0);
    for (std::size_t l = 0; l < n; ++l) {
        for (std::size_t j = 0; j < D; ++j) {
            w[j] += r.alphas[l] * y[l] * Z[l + j * n];
        }
    }
    const auto scores = model.predict_score(X, n, d);
    for (std::size_t i = 0; i < n; ++i) {
        double expected = r.bias;
        for (std::size_t j = 0; j < D; ++j) {
            expected += w[j] * Z[i + j * n];
        }
        EXPECT_NEAR(scores[i], expected, 1e-10);
    }
}

}  // namespace
}  // namespace dorquin
