// Speed of each vector kernel at every level this CPU runs, and of the BLAS call the product
// kernels stand in for: the best of several timed runs, in nanoseconds per unit of work.
//
//     build/dev/dorquin_kernel_speed            (built with the native tests)
//
// Prints a Markdown table; benchmarks/bench_simd.py runs it and adds the CPU's description.

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cluster/engine/centre_distances.h"
#include "cluster/engine/packed_scores.h"
#include "cluster/engine/score_scan.h"
#include "core/engine/few_output_products.h"
#include "core/engine/row_gram.h"
#include "core/simd/level.h"
#include "core/vector_exp.h"
#include "svm/engine/vector_kernels.h"

namespace {

using namespace dorquin;

// The callables capture main's buffers by reference, so a Case may run only while those buffers
// are alive.
struct Case {
    std::string kernel;  ///< what runs, with its shape
    std::string unit;    ///< what one unit of work is
    // Divides the time of one call, so it must match the work that call really does, such as 4096
    // for a lambda that loops over 4096 rows.
    double units;        ///< units per call
    std::function<void()> call;
    bool blas = false;  ///< a BLAS call, the same at every level
};

/// Best time of a call over several runs of enough calls to take a few milliseconds, in ns per
/// unit.
double best_ns(const Case& c) {
    using clock = std::chrono::steady_clock;
    // Doubles the batch until it takes more than 5 ms, so that the clock's resolution and the cost
    // of reading it hardly count. A call of 3 us gives 3.07 ms at 1024 calls and 6.1 ms at 2048,
    // so 2048 is kept. The bound on calls ends the loop for a call too short to get there. These
    // batches also warm the caches and are not part of the result.
    std::size_t calls = 1;
    for (;;) {
        const auto start = clock::now();
        for (std::size_t i = 0; i < calls; ++i) {
            c.call();
        }
        if (clock::now() - start > std::chrono::milliseconds(5) || calls > (1u << 24)) {
            break;
        }
        calls *= 2;
    }
    // Starts above any real time, so the first run replaces it. The minimum is kept because
    // interruptions by other work can only lengthen a run.
    double best = 1e300;
    for (int run = 0; run < 7; ++run) {
        const auto start = clock::now();
        for (std::size_t i = 0; i < calls; ++i) {
            c.call();
        }
        const std::chrono::duration<double, std::nano> took = clock::now() - start;
        // A batch of 6 ms with 2048 calls of 4096 units each gives 6e6 / 2048 / 4096 = 0.72 ns per
        // unit.
        best = std::min(best, took.count() / static_cast<double>(calls) / c.units);
    }
    return best;
}

// Draws n values from [lo, hi). The fixed seed repeats the same inputs in each run of one build,
// and each input has a seed of its own so that no two are correlated.
std::vector<double> uniform(std::size_t n, double lo, double hi, unsigned seed) {
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<double> draw(lo, hi);
    std::vector<double> v(n);
    for (double& x : v) {
        x = draw(engine);
    }
    return v;
}

}  // namespace

// Builds each input once, before any timing, then times case by case and level by level, so that
// all levels of a kernel see the same arrays. Output buffers are shared between a kernel and its
// BLAS counterpart.
int main() {
    // Inputs of the shapes the estimators hand the kernels.
    const std::size_t n_exp = 4096;
    // Over this range the results lie between about 1e-13 and 148, so none overflows or becomes
    // subnormal.
    const std::vector<double> exp_in = uniform(n_exp, -30.0, 5.0, 1);
    std::vector<double> exp_out(n_exp);

    const std::size_t svc_rows = 1024, svc_p = 22;
    const std::vector<double> svc_X = uniform(svc_rows * svc_p, -1.0, 1.0, 2);
    std::vector<std::size_t> svc_order(svc_rows);
    for (std::size_t i = 0; i < svc_rows; ++i) {
        // 389 is odd and so shares no factor with 1024: the indices 0, 389, 778, 143, ... name
        // each row exactly once, but out of memory order. Another row count needs a multiplier
        // coprime to it.
        svc_order[i] = (i * 389) % svc_rows;
    }
    std::vector<double> svc_out(svc_rows);

    const std::size_t n_dual = 50000;
    std::vector<signed char> y(n_dual);
    std::vector<std::uint8_t> flags(n_dual);
    // Gives one variable in three the label -1 and cycles the flags through 1, 2, 3, so neither
    // array is constant over a stretch of variables.
    for (std::size_t k = 0; k < n_dual; ++k) {
        y[k] = k % 3 == 0 ? -1 : 1;
        flags[k] = static_cast<std::uint8_t>(1 + k % 3);
    }
    std::vector<double> G = uniform(n_dual, -1.0, 0.5, 3), QD(n_dual, 1.0);
    std::vector<float> Q_i(n_dual), Q_j(n_dual);
    // Q_i and Q_j are taken from G before any case runs. With G in [-1, 0.5) they stay within
    // about [-0.3, 0.15] and [-0.1, 0.2].
    for (std::size_t k = 0; k < n_dual; ++k) {
        Q_i[k] = static_cast<float>(G[k] * 0.3);
        Q_j[k] = static_cast<float>(G[k] * -0.2);
    }

    const std::size_t km_rows = 4096, km_p = 28;
    const std::vector<double> km_X = uniform(km_rows * km_p, -3.0, 3.0, 4);
    const MatrixView km_view{km_X.data(), km_rows, km_p, Layout::RowMajor};
    const KMeansData km_data = prepare_kmeans_data(km_view, nullptr);
    std::vector<double> km_out(km_rows);
    // Scores of rows whose nearest centre is clear, as most rows' are in a fit.
    const auto score_table = [&](std::size_t k) {
        std::vector<double> table = uniform(km_rows * k, 10.0, 40.0, 5);
        for (std::size_t r = 0; r < km_rows; ++r) {
            // The other scores are at least 10, so the least one leads by 9 or more. Its column
            // moves with the row: for k = 8 it is 0, 7, 6, 5, ..., and as 7 shares no factor with
            // 8 or 100, each column gets its turn.
            table[r * k + (r * 7) % k] = 1.0;
        }
        return table;
    };
    const std::vector<double> table8 = score_table(8), table100 = score_table(100);
    // The same 0.5 is passed to scan_scores below. It is far smaller than the lead of 9 that
    // score_table gives each row's least score.
    std::vector<double> windows(km_rows, 0.5);
    std::vector<std::size_t> labels(km_rows);
    std::vector<unsigned char> settled(km_rows);

    const std::size_t tile_rows = 256;
    const std::vector<double> centres100 = uniform(100 * km_p, -3.0, 3.0, 6);
    const std::vector<double> bias100 = uniform(100, 0.0, 1.0, 7);
    // Packed here, outside the timed calls, so the cost of building the packed form is not in the
    // figures.
    const PackedCentres packed100(centres100.data(), bias100.data(), 100, km_p);
    const std::size_t p8 = 50;
    const std::vector<double> X8 = uniform(tile_rows * p8, -3.0, 3.0, 8);
    const std::vector<double> centres8 = uniform(8 * p8, -3.0, 3.0, 9);
    const std::vector<double> bias8 = uniform(8, 0.0, 1.0, 10);
    const PackedCentres packed8(centres8.data(), bias8.data(), 8, p8);
    // Sized for the wider case, 256 rows by 100 centres. The dgemm for 8 centres fills just the
    // first 2048 values.
    std::vector<double> scores(tile_rows * 100);

    const std::size_t gram_p = 100;
    const std::vector<double> gram_R = uniform(kPanelRows * gram_p, -1.0, 1.0, 11);
    // Starts at zero and is never cleared between calls. The dsyrk case adds to it on each call,
    // which changes the values but not the amount of work.
    std::vector<double> gram(gram_p * gram_p);

    const std::size_t few_rows = 4096, few_p = 100, few_m = 10;
    const std::vector<double> few_R = uniform(few_rows * few_p, -1.0, 1.0, 12);
    const std::vector<double> few_A = uniform(few_m * few_p, -1.0, 1.0, 13);
    std::vector<double> few_Z(few_rows * few_m);

    // A BLAS case stands right after the kernel it is compared with, and its name is indented by
    // two spaces to show this in the table.
    const std::vector<Case> cases = {
        {"exp_values (4096 values)", "value", double(n_exp),
         [&] { exp_values(exp_in.data(), n_exp, exp_out.data()); }},
        {"row_dots (SVC kernel row, 22 features)", "row", double(svc_rows),
         [&] {
             row_dots(svc_X.data(), svc_X.data(), svc_p, svc_order.data(), svc_rows,
                      svc_out.data());
         }},
        {"max_violation (50,000 variables)", "variable", double(n_dual),
         [&] { max_violation(y.data(), G.data(), flags.data(), 1, 0, n_dual); }},
        {"second_order_pass (50,000 variables)", "variable", double(n_dual),
         [&] {
             // Both are set afresh in each call, so what one call leaves in them cannot alter the
             // work of the next.
             double gmax2 = -1e300;
             PassExtreme best{};
             second_order_pass(y.data(), G.data(), QD.data(), flags.data(), 2, Q_i.data(), 0.5, 1.0,
                               1.0, 1e-12, 0, n_dual, &gmax2, &best);
         }},
        {"gradient_update (50,000 variables)", "variable", double(n_dual),
         [&] { gradient_update(G.data(), Q_i.data(), Q_j.data(), 1e-9, -1e-9, 0, n_dual); }},
        {"exact_squared_distances (28 features)", "row", double(km_rows),
         [&] {
             exact_squared_distances(km_X.data(), km_rows, km_data.shift.data(), km_p,
                                     km_out.data());
         }},
        {"scan_scores (100 centres)", "row", double(km_rows),
         [&] {
             // One scan handles a single row, so the loop makes a call cover all 4096 rows, as the
             // units of this case say.
             for (std::size_t r = 0; r < km_rows; ++r) {
                 scan_scores(table100.data() + r * 100, 100, 0.5);
             }
         }},
        {"scan_scores (8 centres)", "row", double(km_rows),
         [&] {
             for (std::size_t r = 0; r < km_rows; ++r) {
                 scan_scores(table8.data() + r * 8, 8, 0.5);
             }
         }},
        {"settle_score_rows (8 centres)", "row", double(km_rows),
         [&] {
             settle_score_rows(table8.data(), km_rows, 8, windows.data(), labels.data(),
                               settled.data());
         }},
        {"packed_scores (28 features, 100 centres)", "row", double(tile_rows),
         [&] { packed_scores(km_X.data(), tile_rows, packed100, scores.data()); }},
        {"  BLAS dgemm for it", "row", double(tile_rows),
         [&] {
             // Multiplies the first 256 rows of km_X (256 x 28) by the transposed centres (28 x
             // 100). The zero beta overwrites scores, so nothing carries over from an earlier
             // call. The biases are not part of this product.
             cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(tile_rows), 100, int(km_p),
                         -2.0, km_X.data(), int(km_p), centres100.data(), int(km_p), 0.0,
                         scores.data(), 100);
         },
         true},
        {"packed_scores (50 features, 8 centres)", "row", double(tile_rows),
         [&] { packed_scores(X8.data(), tile_rows, packed8, scores.data()); }},
        {"  BLAS dgemm for it", "row", double(tile_rows),
         [&] {
             cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(tile_rows), 8, int(p8), -2.0,
                         X8.data(), int(p8), centres8.data(), int(p8), 0.0, scores.data(), 8);
         },
         true},
        {"row_gram_accumulate (96 rows of 100)", "row", double(kPanelRows),
         [&] { row_gram_accumulate(gram_R.data(), kPanelRows, gram_p, gram.data(), gram_p); }},
        {"  BLAS dsyrk for it", "row", double(kPanelRows),
         [&] {
             // The row-major panel, read as column-major, is its own transpose: 100 x kPanelRows.
             // The product A A^T is therefore the 100 x 100 Gram matrix of the columns. A beta of
             // 1 adds to gram, and one triangle alone is written.
             cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, int(gram_p), int(kPanelRows), 1.0,
                         gram_R.data(), int(gram_p), 1.0, gram.data(), int(gram_p));
         },
         true},
        {"few_output_products (100 features, 10 outputs)", "row", double(few_rows),
         [&] {
             few_output_products(few_R.data(), few_rows, few_p, few_A.data(), nullptr, few_m,
                                 few_Z.data());
         }},
        {"  BLAS dgemm for it", "row", double(few_rows),
         [&] {
             cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(few_rows), int(few_m),
                         int(few_p), 1.0, few_R.data(), int(few_p), few_A.data(), int(few_p), 0.0,
                         few_Z.data(), int(few_m));
         },
         true},
    };

    const std::vector<simd::Level> levels = simd::supported_levels();
    // set_level changes the level for the whole process, so the current one is kept and put back
    // after the loop.
    const simd::Level before = simd::active_level();
    std::printf("| kernel | ns per |");
    for (const simd::Level level : levels) {
        std::printf(" %s |", simd::level_name(level));
    }
    std::printf(" portable / %s |\n|---|---|",
                simd::level_name(levels.size() > 1 ? levels[1] : levels[0]));
    // Runs once more than there are levels, for the ratio column. The two leading columns were
    // printed above, so two levels give 2 + 3 = 5 separators.
    for (std::size_t i = 0; i <= levels.size(); ++i) {
        std::printf("---|");
    }
    std::printf("\n");
    for (const Case& c : cases) {
        std::vector<double> ns;
        for (const simd::Level level : levels) {
            simd::set_level(level);
            // A BLAS case is timed at the first level and that figure is reused for the others.
            // Timing it again would only show noise as a difference between levels.
            ns.push_back(c.blas && !ns.empty() ? ns.front() : best_ns(c));
        }
        std::printf("| %s | %s |", c.kernel.c_str(), c.unit.c_str());
        for (const double value : ns) {
            std::printf(" %.2f |", value);
        }
        // Compares the first two levels, however many there are: 4.0 ns against 1.0 ns prints
        // 4.00. It is 1.00 for a BLAS case and when a single level is supported.
        std::printf(" %.2f |\n", ns.size() > 1 ? ns[0] / ns[1] : 1.0);
        // Shows each row as soon as it is measured, even through a pipe, where stdout would
        // otherwise hold the text back.
        std::fflush(stdout);
    }
    simd::set_level(before);
    return 0;
}
