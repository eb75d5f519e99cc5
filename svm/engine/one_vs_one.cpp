/*
 * Trains a multiclass kernel SVM as one two-class dual per pair of classes, and turns fitted
 * models into pair decisions and class probabilities. Fitting validates the problem, groups the
 * positively weighted rows by class, solves each pair, then merges the pair coefficients into one
 * matrix over the union of support vectors. Prediction validates the model, forms kernel values
 * block by block and reduces them to one sum per pair; probabilities are a separate step over
 * those sums. The stages share one ordering: pairs run (0, 1), (0, 2), ..., (1, 2), ..., and a
 * pair's coefficients list the lower class's rows first.
 */
#include "svm/engine/one_vs_one.h"

#include <cblas.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>

#include "core/engine/blas_threads.h"
#include "core/feature_matrix.h"
#include "core/interrupt.h"
#include "core/random.h"
#include "core/vector_ops.h"
#include "svm/engine/platt.h"
#include "svm/engine/row_kernel.h"
#include "svm/engine/variable_loops.h"

namespace dorquin {

namespace {

constexpr std::size_t kFolds = 5;
// Kernel values of one block of rows in a prediction: about what stays in a core's cache.
constexpr std::size_t kDecisionBlockBytes = std::size_t{512} << 10;
// Bounds of the pairwise probabilities, so that coupling never divides by zero.
constexpr double kMinPairProbability = 1e-7;

std::size_t pair_count(std::size_t n_classes) {
    // Four classes give 4 * 3 / 2 = 6 pairs. With zero classes the subtraction wraps, but the
    // product is still 0, so callers may ask before the class count has been checked.
    return n_classes * (n_classes - 1) / 2;
}

/// Decision values sum_s coef_s K(row_s, x) - rho of a solved dual for the listed data rows.
std::vector<double> decision_for_rows(const RowKernel& kernel, const TwoClassDual& dual,
                                      const TwoClassSolution& solution,
                                      const std::vector<std::size_t>& rows) {
    std::vector<std::size_t> sv_rows;
    std::vector<double> sv_coef;
    for (std::size_t k = 0; k < dual.rows.size(); ++k) {
        // Rows with a zero coefficient add nothing to the sum, so they are dropped here, before
        // any kernel value is computed for them.
        if (solution.coef[k] != 0.0) {
            sv_rows.push_back(dual.rows[k]);
            sv_coef.push_back(solution.coef[k]);
        }
    }
    std::vector<double> decision(rows.size()), values(sv_rows.size());
    for (std::size_t t = 0; t < rows.size(); ++t) {
        kernel.for_blocks(rows[t], sv_rows.data(), sv_rows.size(),
                          [&](std::size_t first, const double* block, std::size_t count) {
                              // The kernel row arrives in pieces; copying each to its own offset
                              // keeps values aligned with sv_coef for the dot product below.
                              std::copy_n(block, count, values.data() + first);
                          });
        decision[t] = dot(sv_coef.data(), values.data(), values.size()) - solution.rho;
    }
    return decision;
}

/// libsvm's probability model of one pair: decision values from a five-fold cross-validation
/// over a random permutation, then Platt's sigmoid fitted to them. A fold whose training part
/// holds one class only predicts that class's sign.
PlattSigmoid cross_validated_sigmoid(const RowKernel& kernel, const TwoClassDual& pair,
                                     const WorkingSetSettings& settings, std::uint64_t seed,
                                     bool& reached_max_iter) {
    const std::size_t l = pair.rows.size();
    std::vector<std::size_t> perm(l);
    std::iota(perm.begin(), perm.end(), std::size_t{0});
    std::mt19937_64 engine(seed);
    // A Fisher-Yates shuffle: position i swaps with one drawn from the l - i positions not settled
    // yet. Writing the bound as i + 1 < l keeps an empty pair from wrapping around.
    for (std::size_t i = 0; i + 1 < l; ++i) {
        std::swap(perm[i], perm[i + uniform_below(engine, l - i)]);
    }
    std::vector<double> decision(l, 0.0);
    for (std::size_t fold = 0; fold < kFolds; ++fold) {
        // Integer division spreads the remainder over the folds: l = 12 gives the bounds 0, 2, 4,
        // 7, 9, 12. With fewer than five rows some folds are empty and write no decision values.
        const std::size_t begin = fold * l / kFolds, end = (fold + 1) * l / kFolds;
        TwoClassDual train;
        std::size_t n_pos = 0;
        for (std::size_t s = 0; s < l; ++s) {
            if (s >= begin && s < end) {
                continue;
            }
            const std::size_t k = perm[s];
            train.rows.push_back(pair.rows[k]);
            train.y.push_back(pair.y[k]);
            train.upper.push_back(pair.upper[k]);
            n_pos += pair.y[k] > 0;
        }
        const std::size_t n_neg = train.rows.size() - n_pos;
        if (n_pos == 0 || n_neg == 0) {
            // When the fold holds out every row, neither class is left for training and the value
            // is a neutral 0.
            const double sign = n_pos > 0 ? 1.0 : (n_neg > 0 ? -1.0 : 0.0);
            for (std::size_t s = begin; s < end; ++s) {
                decision[perm[s]] = sign;
            }
            continue;
        }
        const TwoClassSolution solution = solve_two_class_dual(kernel, train, settings);
        reached_max_iter = reached_max_iter || solution.reached_max_iter;
        std::vector<std::size_t> held_out;
        for (std::size_t s = begin; s < end; ++s) {
            held_out.push_back(pair.rows[perm[s]]);
        }
        const std::vector<double> values = decision_for_rows(kernel, train, solution, held_out);
        for (std::size_t s = begin; s < end; ++s) {
            // Writing through perm puts the values back in the pair's own row order, which the
            // sigmoid fit needs to match them with pair.y. The folds partition the positions, so
            // each row gets one value, from a model that was not trained on it.
            decision[perm[s]] = values[s - begin];
        }
    }
    return fit_platt_sigmoid(decision.data(), pair.y.data(), l);
}

/// What training one pair leaves behind.
struct PairResult {
    TwoClassSolution solution;
    // Keeps its default value unless the problem asks for probabilities.
    PlattSigmoid sigmoid;
    // Covers the cross-validation solves as well as the final one, whereas the flag inside
    // solution speaks for the final solve alone.
    bool reached_max_iter = false;
};

// Later steps index class_C and the member lists by class label without bounds checks, so they
// depend on the ranges established here.
void check_problem(const OneVsOneProblem& problem) {
    const std::size_t k = problem.n_classes;
    if (k < 2) {
        throw std::invalid_argument("one-vs-one SVM: needs at least 2 classes, got " +
                                    std::to_string(k));
    }
    if (problem.class_C.size() != k) {
        throw std::invalid_argument("one-vs-one SVM: " + std::to_string(problem.class_C.size()) +
                                    " class C values for " + std::to_string(k) + " classes");
    }
    for (std::size_t c = 0; c < k; ++c) {
        // C = inf is the hard margin: the box has no upper side, as in libsvm.
        if (!(problem.class_C[c] > 0.0)) {
            // The negated comparison also brings a NaN here, which a plain test for C <= 0 would
            // let through.
            throw std::invalid_argument("one-vs-one SVM: C of class " + std::to_string(c) + " is " +
                                        std::to_string(problem.class_C[c]) + ", must be > 0");
        }
    }
    // Labels are checked for rows of weight 0 too, although those rows take no part in training.
    for (std::size_t i = 0; i < problem.X.n_rows; ++i) {
        if (problem.classes[i] < 0 || static_cast<std::size_t>(problem.classes[i]) >= k) {
            throw std::invalid_argument("one-vs-one SVM: row " + std::to_string(i) + " has class " +
                                        std::to_string(problem.classes[i]) + ", outside 0 .. " +
                                        std::to_string(k - 1));
        }
    }
}

/// Rows of positive weight of each class, in row order.
std::vector<std::vector<std::size_t>> class_members(const OneVsOneProblem& problem) {
    std::vector<std::vector<std::size_t>> members(problem.n_classes);
    for (std::size_t i = 0; i < problem.X.n_rows; ++i) {
        const double weight = problem.sample_weight ? problem.sample_weight[i] : 1.0;
        // A negative or NaN weight fails this test just as 0 does, so such a row is left out as
        // well.
        if (weight > 0.0) {
            members[problem.classes[i]].push_back(i);
        }
    }
    for (std::size_t c = 0; c < problem.n_classes; ++c) {
        // An empty class would make all its pairs one-sided; throwing here means that each pair's
        // dual holds both signs.
        if (members[c].empty()) {
            throw std::invalid_argument("one-vs-one SVM: class " + std::to_string(c) +
                                        " has no sample with a positive weight");
        }
    }
    return members;
}

/// The dual of pair (a, b): class a's rows as +1, then class b's as -1.
TwoClassDual pair_dual(const OneVsOneProblem& problem,
                       const std::vector<std::vector<std::size_t>>& members, std::size_t a,
                       std::size_t b) {
    TwoClassDual dual;
    // This order gives the solver's coefficients their meaning: coef[t] belongs to the t-th row of
    // class a, and after those to class b's rows. collect_support and fit_one_vs_one walk the
    // members the same way with a running counter, so the order can only change in all three
    // together.
    for (const auto& [c, sign] : {std::pair{a, 1}, std::pair{b, -1}}) {
        for (const std::size_t row : members[c]) {
            const double weight = problem.sample_weight ? problem.sample_weight[row] : 1.0;
            dual.rows.push_back(row);
            dual.y.push_back(static_cast<signed char>(sign));
            // A class C of 2 and a weight of 0.5 cap the coefficient's size at 1. Members have
            // positive weights only, so an infinite C stays infinite here instead of becoming NaN
            // through a product with 0.
            dual.upper.push_back(problem.class_C[c] * weight);
        }
    }
    return dual;
}

/// Trains every pair, in parallel when all are small (see fit_one_vs_one).
std::vector<PairResult> train_pairs(const OneVsOneProblem& problem,
                                    const std::vector<std::vector<std::size_t>>& members,
                                    const std::vector<std::pair<std::size_t, std::size_t>>& pairs,
                                    bool all_small) {
    const RowKernel kernel(problem.X, problem.kernel, problem.precomputed);
    // Small pairs run their loops on one thread, so they go to the threads whole, each with
    // its share of the cache; large ones use all threads in turn and the whole cache.
    WorkingSetSettings settings = problem.settings;
    const std::size_t concurrency =
        static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    // One large pair is enough to turn this off for all pairs, since it would otherwise compete
    // for threads with the others.
    const bool pairs_in_parallel = all_small && pairs.size() > 1 && concurrency > 1;
    if (pairs_in_parallel) {
        // With 8 threads, 3 pairs get a third of the cache budget each, while 10 pairs get an
        // eighth each. settings is a local copy, so the caller's budget is untouched.
        settings.cache_bytes /= std::min(concurrency, pairs.size());
    }

    // Sized before training starts, so each pair writes only its own slot without a lock and the
    // results stay in pair order whichever finishes first.
    std::vector<PairResult> results(pairs.size());
    auto train_pair = [&](std::size_t p) {
        const TwoClassDual dual = pair_dual(problem, members, pairs[p].first, pairs[p].second);
        PairResult& result = results[p];
        if (problem.probability) {
            // The random stream is derived from the pair's index rather than from the thread that
            // runs it, so the folds do not depend on scheduling.
            result.sigmoid = cross_validated_sigmoid(
                kernel, dual, settings, stream_seed(problem.seed, p), result.reached_max_iter);
        }
        // The model that is kept is solved on all of the pair's rows; the cross-validation models
        // serve only to fit the sigmoid.
        result.solution = solve_two_class_dual(kernel, dual, settings);
        result.reached_max_iter = result.reached_max_iter || result.solution.reached_max_iter;
    };
    if (pairs_in_parallel) {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pairs.size(), 1),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t p = r.begin(); p != r.end(); ++p) {
                                  train_pair(p);
                              }
                          });
    } else {
        for (std::size_t p = 0; p < pairs.size(); ++p) {
            train_pair(p);
        }
    }
    return results;
}

/// fit.support and fit.n_support: a row is a support vector when some pair gives it a nonzero
/// coefficient. Returns each support vector's position in fit.support, by row.
std::vector<std::size_t> collect_support(
    const std::vector<std::vector<std::size_t>>& members,
    const std::vector<std::pair<std::size_t, std::size_t>>& pairs,
    const std::vector<PairResult>& results, std::size_t n, OneVsOneFit& fit) {
    std::vector<char> nonzero(n, 0);
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        const auto [a, b] = pairs[p];
        const std::vector<double>& coef = results[p].solution.coef;
        std::size_t t = 0;
        for (const std::size_t c : {a, b}) {
            for (const std::size_t row : members[c]) {
                // A row takes part in k - 1 pairs, and the OR keeps a mark set by one pair when
                // another gives the row a zero coefficient.
                nonzero[row] |= coef[t++] != 0.0;
            }
        }
    }
    // Rows that are not support vectors keep 0, which is also a valid position, so an entry may be
    // read only for a row with a nonzero coefficient in some pair.
    std::vector<std::size_t> sv_position(n, 0);
    fit.n_support.assign(members.size(), 0);
    // Going class by class makes each class's support vectors contiguous. Prediction relies on
    // this when it turns n_support into start offsets.
    for (std::size_t c = 0; c < members.size(); ++c) {
        for (const std::size_t row : members[c]) {
            if (nonzero[row]) {
                sv_position[row] = fit.support.size();
                fit.support.push_back(static_cast<std::int32_t>(row));
                ++fit.n_support[c];
            }
        }
    }
    return sv_position;
}

}  // namespace

OneVsOneFit fit_one_vs_one(const OneVsOneProblem& problem) {
    // Has to come first: class_members uses the labels as indices.
    check_problem(problem);
    const std::size_t n = problem.X.n_rows, k = problem.n_classes;
    const std::vector<std::vector<std::size_t>> members = class_members(problem);
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    bool all_small = true;
    for (std::size_t a = 0; a < k; ++a) {
        for (std::size_t b = a + 1; b < k; ++b) {
            pairs.emplace_back(a, b);
            // The comparison is strict, so a pair with exactly kVariableLoopParallelMin rows
            // already counts as large.
            all_small =
                all_small && members[a].size() + members[b].size() < kVariableLoopParallelMin;
        }
    }
    const std::vector<PairResult> results = train_pairs(problem, members, pairs, all_small);

    OneVsOneFit fit;
    const std::vector<std::size_t> sv_position = collect_support(members, pairs, results, n, fit);
    const std::size_t n_sv = fit.support.size();
    // The zero fill matters: a support vector of one pair may have no weight in another, and the
    // loop below skips those entries.
    fit.dual_coef.assign((k - 1) * n_sv, 0.0);
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        const auto [a, b] = pairs[p];
        const PairResult& result = results[p];
        std::size_t t = 0;
        // With 3 classes, pair (0, 2) stores class 0's coefficients in row 1 and class 2's in row
        // 0. Seen from one class, the rows are thus the other classes in ascending order with the
        // class itself skipped, which is why k - 1 rows are enough.
        for (const auto& [c, coef_row] : {std::pair{a, b - 1}, std::pair{b, a}}) {
            for (const std::size_t row : members[c]) {
                // The counter advances for zero coefficients too, otherwise the later ones would
                // be assigned to the wrong rows.
                const double coef = result.solution.coef[t++];
                if (coef != 0.0) {
                    fit.dual_coef[coef_row * n_sv + sv_position[row]] = coef;
                }
            }
        }
        // The solver's decision value subtracts rho, while pair_decisions adds the intercept,
        // hence the change of sign.
        fit.intercept.push_back(-result.solution.rho);
        fit.n_iter.push_back(result.solution.n_iter);
        fit.objective.push_back(result.solution.objective);
        fit.reached_max_iter = fit.reached_max_iter || result.reached_max_iter;
        if (problem.probability) {
            fit.prob_a.push_back(result.sigmoid.a);
            fit.prob_b.push_back(result.sigmoid.b);
        }
    }
    return fit;
}

namespace {

/// Checks the model against X and out; returns the first support vector of each class (and
/// the total at the end).
std::vector<std::size_t> check_decision_input(const OneVsOneModel& model, MatrixView X,
                                              MutableMatrixView out) {
    const std::size_t k = model.n_classes, n_pairs = pair_count(k);
    const std::size_t n = X.n_rows;
    // Decisions are written through out.data at row * n_pairs, which relies on both the layout and
    // the width tested here.
    if (out.n_rows != n || out.n_cols != n_pairs || out.layout != Layout::RowMajor) {
        throw std::invalid_argument("one-vs-one decision: the output must be a row-major " +
                                    std::to_string(n) + " x " + std::to_string(n_pairs) +
                                    " matrix");
    }
    return check_one_vs_one_model(model, X.n_cols);
}

/// K[r * n_sv + s]: the precomputed kernel of rows first .. first + count against the
/// support vectors, or their dot products with them.
void block_products(const OneVsOneModel& model, MatrixView X, std::size_t first, std::size_t count,
                    double* K) {
    const std::size_t n_sv = model.dual_coef.n_cols, p = X.n_cols;
    const MatrixView& SV = model.support_vectors;
    if (model.precomputed) {
        for (std::size_t r = 0; r < count; ++r) {
            for (std::size_t s = 0; s < n_sv; ++s) {
                // support holds training row numbers, which are column numbers of a precomputed X:
                // with support = {4, 9}, the two columns of K are X's columns 4 and 9.
                K[r * n_sv + s] = X(first + r, model.support[s]);
            }
        }
    } else if (n_sv > 0 && p > 0) {
        // The next row lies a whole leading dimension further on in row-major storage, but just
        // one element further in column-major storage.
        const double* X_block =
            X.data + (X.layout == Layout::RowMajor ? first * X.leading_dimension() : first);
        // Computes X_block times the transpose of SV as a row-major count x n_sv matrix. SV has to
        // enter transposed, so its flag is the opposite of the one its layout alone would call
        // for. The final factor of 0 makes BLAS ignore what an earlier block left in K.
        cblas_dgemm(CblasRowMajor, X.transpose_for(CblasRowMajor),
                    SV.transpose_for(CblasRowMajor) == CblasNoTrans ? CblasTrans : CblasNoTrans,
                    to_lapack_int(count, "rows"), to_lapack_int(n_sv, "support vectors"),
                    to_lapack_int(p, "features"), 1.0, X_block,
                    to_lapack_int(X.leading_dimension(), "leading dimension"), SV.data,
                    to_lapack_int(SV.leading_dimension(), "leading dimension"), 0.0, K,
                    to_lapack_int(n_sv, "support vectors"));
    } else {
        // With no features each dot product is an empty sum, and the reused buffer must be
        // overwritten to say so. With no support vectors the length is 0 and nothing is written.
        std::fill_n(K, count * n_sv, 0.0);
    }
}

/// The rbf kernel from the exact sum of squared differences (as libsvm predicts) wherever
/// gamma times the squared norms is so large that the rounding of |x|^2 + |s|^2 - 2 x.s
/// would move the kernel by more than about 1e-10 of itself (0 against 1 for equal rows).
void exact_rbf_where_rounding_shows(const OneVsOneModel& model, MatrixView X, std::size_t row,
                                    double sq_norm, const std::vector<double>& sv_norms,
                                    double* values) {
    // Rounding of about 1e-16 relative to terms of size 1e5 shifts the exponent by about 1e-11 per
    // operation, and an absolute shift of the exponent is a relative change of the kernel value.
    constexpr double kLargestExactScale = 1e5;
    const double gamma = model.kernel.gamma;
    const MatrixView& SV = model.support_vectors;
    const std::size_t p = X.n_cols;
    for (std::size_t s = 0; s < sv_norms.size(); ++s) {
        // Written as a negation, the test also skips a NaN scale and leaves the value obtained
        // from the dot products.
        if (!(gamma * (sq_norm + sv_norms[s]) > kLargestExactScale)) {
            continue;
        }
        // With gamma = 1 and both squared norms 60000, the scale of 120000 exceeds the limit. For
        // equal rows each difference is then exactly 0 and the kernel exactly 1.
        double sum = 0.0;
        for (std::size_t f = 0; f < p; ++f) {
            const double d = X(row, f) - SV(s, f);
            sum += d * d;
        }
        values[s] = std::exp(-(gamma * sum));
    }
}

/// The pair sums of one row from its kernel values against every support vector.
void pair_decisions(const OneVsOneModel& model, const std::vector<std::size_t>& start,
                    const double* values, double* decision) {
    const std::size_t k = model.n_classes, n_sv = model.dual_coef.n_cols;
    std::size_t pair = 0;
    for (std::size_t a = 0; a < k; ++a) {
        for (std::size_t c = a + 1; c < k; ++c) {
            // Reads the layout that fit_one_vs_one writes: in pair (a, c), class a's coefficients
            // are in row c - 1 and class c's in row a.
            const double* coef_a = model.dual_coef.data + (c - 1) * n_sv;
            const double* coef_c = model.dual_coef.data + a * n_sv;
            // Only the two classes' own stretches are summed, because the rest of each coefficient
            // row belongs to other pairs. With n_support = {2, 3, 1}, start is {0, 2, 5, 6}, and
            // pair (0, 2) uses values 0 and 1 for class 0 and value 5 for class 2.
            decision[pair] =
                dot_unrolled(coef_a + start[a], values + start[a], start[a + 1] - start[a]) +
                dot_unrolled(coef_c + start[c], values + start[c], start[c + 1] - start[c]) +
                model.intercept[pair];
            ++pair;
        }
    }
}

}  // namespace

std::vector<std::size_t> check_one_vs_one_model(const OneVsOneModel& model, std::size_t n_columns) {
    const std::size_t k = model.n_classes, n_sv = model.dual_coef.n_cols;
    if (k < 2 || model.dual_coef.n_rows + 1 != k || model.dual_coef.layout != Layout::RowMajor) {
        throw std::invalid_argument("one-vs-one decision: dual_coef must be a row-major (" +
                                    std::to_string(k > 0 ? k - 1 : 0) +
                                    ", n_SV) matrix with at least one row");
    }
    std::vector<std::size_t> start(k + 1, 0);
    // Each accepted count is at most what remains, so start[c] stays within n_sv and the
    // subtraction in the test below cannot wrap.
    for (std::size_t c = 0; c < k; ++c) {
        // A negative count would wrap around and could still sum to n_sv (a tampered state):
        // each class's support vectors must lie within the matrix.
        if (model.n_support[c] < 0 ||
            static_cast<std::size_t>(model.n_support[c]) > n_sv - start[c]) {
            throw std::invalid_argument("one-vs-one decision: n_support[" + std::to_string(c) +
                                        "] = " + std::to_string(model.n_support[c]) +
                                        " does not fit the " + std::to_string(n_sv) +
                                        " support vectors");
        }
        start[c + 1] = start[c] + static_cast<std::size_t>(model.n_support[c]);
    }
    // The loop has already ruled out a sum above n_sv, so what is caught here is a shortfall:
    // columns at the end that no class owns.
    if (start[k] != n_sv) {
        throw std::invalid_argument("one-vs-one decision: n_support sums to " +
                                    std::to_string(start[k]) + ", but dual_coef has " +
                                    std::to_string(n_sv) + " columns");
    }
    if (model.precomputed) {
        // Every support vector indexes a training row, i.e. a column of the kernel.
        for (std::size_t s = 0; s < n_sv; ++s) {
            if (model.support[s] < 0 || static_cast<std::size_t>(model.support[s]) >= n_columns) {
                throw std::invalid_argument("one-vs-one decision: the precomputed kernel has " +
                                            std::to_string(n_columns) +
                                            " columns, but support vector " + std::to_string(s) +
                                            " is training row " + std::to_string(model.support[s]));
            }
        }
    } else if (model.support_vectors.n_rows != n_sv || model.support_vectors.n_cols != n_columns) {
        throw std::invalid_argument("one-vs-one decision: X has " + std::to_string(n_columns) +
                                    " features, the " + std::to_string(n_sv) +
                                    " support vectors are " +
                                    std::to_string(model.support_vectors.n_rows) + " x " +
                                    std::to_string(model.support_vectors.n_cols));
    }
    return start;
}

void one_vs_one_decision(const OneVsOneModel& model, MatrixView X, MutableMatrixView out) {
    // Validation precedes the return for empty input, so an inconsistent model throws even when
    // there are no rows to predict.
    const std::vector<std::size_t> start = check_decision_input(model, X, out);
    const std::size_t n_pairs = pair_count(model.n_classes);
    const std::size_t n = X.n_rows, n_sv = model.dual_coef.n_cols, p = X.n_cols;
    if (n == 0) {
        return;
    }
    const bool rbf = !model.precomputed && needs_squared_norms(model.kernel.kind);
    // Stays empty when the kernel needs no norms. kernels_from_dots is still handed its pointer,
    // so a kernel formula that reads norms must be one for which needs_squared_norms is true.
    std::vector<double> sv_norms(rbf ? n_sv : 0);
    for (std::size_t s = 0; s < sv_norms.size(); ++s) {
        double sum = 0.0;
        for (std::size_t f = 0; f < p; ++f) {
            sum += model.support_vectors(s, f) * model.support_vectors(s, f);
        }
        sv_norms[s] = sum;
    }

    // Fixed blocks of rows, each run start to end by one task: its kernel values stay in
    // cache between the product and the sums that read them, and BLAS runs on one thread per
    // task (its own threads would keep spinning after each product, against the tasks).
    const std::size_t block_rows = std::clamp<std::size_t>(
        kDecisionBlockBytes / (sizeof(double) * std::max<std::size_t>(n_sv, 1)), 8, 512);
    // With 1000 support vectors a row of kernel values takes 8000 bytes, so 524288 / 8000 gives
    // blocks of 65 rows. Rounding up counts the short last block: 1000 rows make 16 blocks, the
    // last with 25 rows.
    const std::size_t n_blocks = (n + block_rows - 1) / block_rows;
    // Needs a name so that it lives until the function returns and covers the whole loop; an
    // unnamed temporary would be destroyed at the end of this statement.
    const SingleThreadedBlas single_threaded_blas;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_blocks, 1), [&](const auto& blocks) {
        // Every block writes its values before reading them: the buffer is kept, not zeroed.
        thread_local std::vector<double> K;
        // The buffer outlives the call on its thread and may have been sized for another model, so
        // it is resized for this one. A short last block uses only its front part.
        K.resize(block_rows * n_sv);
        for (std::size_t b = blocks.begin(); b != blocks.end(); ++b) {
            check_interrupt();
            const std::size_t first = b * block_rows;
            const std::size_t count = std::min(block_rows, n - first);
            block_products(model, X, first, count, K.data());
            for (std::size_t r = 0; r < count; ++r) {
                double* values = K.data() + r * n_sv;
                if (!model.precomputed) {
                    double sq_norm = 0.0;
                    if (rbf) {
                        for (std::size_t f = 0; f < p; ++f) {
                            sq_norm += X(first + r, f) * X(first + r, f);
                        }
                    }
                    // Works in place: values holds dot products before this call and kernel values
                    // after it. Precomputed input skips the step because block_products already
                    // copied kernel values.
                    kernels_from_dots(model.kernel, sq_norm, sv_norms.data(), values, n_sv);
                    if (rbf) {
                        // Has to follow the conversion above, which would otherwise take the
                        // corrected kernel values for dot products.
                        exact_rbf_where_rounding_shows(model, X, first + r, sq_norm, sv_norms,
                                                       values);
                    }
                }
                // Each row fills its own stretch of n_pairs outputs, so tasks do not write to the
                // same element.
                pair_decisions(model, start, values, out.data + (first + r) * n_pairs);
            }
        }
    });
}

void one_vs_one_probabilities(MatrixView decision, const double* prob_a, const double* prob_b,
                              std::size_t n_classes, MutableMatrixView out) {
    const std::size_t n = decision.n_rows, k = n_classes, n_pairs = pair_count(k);
    if (decision.n_cols != n_pairs || out.n_rows != n || out.n_cols != k ||
        out.layout != Layout::RowMajor) {
        throw std::invalid_argument("one-vs-one probabilities: decision values must be n x " +
                                    std::to_string(n_pairs) + " and the output row-major n x " +
                                    std::to_string(k));
    }
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n, 64),
        [&](const tbb::blocked_range<std::size_t>& rows) {
            // One k x k matrix serves a whole range of rows without clearing, since each row
            // rewrites every entry off the diagonal.
            std::vector<double> r(k * k, 0.0);
            for (std::size_t i = rows.begin(); i != rows.end(); ++i) {
                std::size_t pair = 0;
                for (std::size_t a = 0; a < k; ++a) {
                    for (std::size_t b = a + 1; b < k; ++b) {
                        // A sigmoid saturated at 1 becomes 1 - 1e-7, which leaves 1e-7 for the
                        // mirrored entry, so neither direction of the pair reaches 0.
                        const double probability = std::clamp(
                            platt_probability(decision(i, pair), {prob_a[pair], prob_b[pair]}),
                            kMinPairProbability, 1.0 - kMinPairProbability);
                        r[a * k + b] = probability;
                        r[b * k + a] = 1.0 - probability;
                        ++pair;
                    }
                }
                // Coupling takes the whole matrix, so it runs only after all of the row's pairs,
                // in both directions, are filled in.
                couple_pairwise_probabilities(r.data(), k, out.data + i * k);
            }
        });
}

}  // namespace dorquin
