/*
 * Turns a linear model's scores into decision values, class probabilities or class indices, one
 * row block at a time. predict_logistic checks the output shape, plans the chunks, and for each
 * block fills a score buffer, tests it for non-finite values and has transform_block write the
 * results straight into the caller's matrix. Each chunk has its own buffer, output rows and flag,
 * so chunks need no locking between them.
 */
#include "logistic/engine/logistic_predict.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/engine/block_products.h"
#include "core/probability.h"
#include "core/vector_exp.h"

namespace dorquin {

namespace {

/// Softmax rows of count rows of k >= 2 scores Z into out, as scikit-learn's softmax: shift by
/// the largest score, divide by the sum. The exponentials of the whole block go at once.
void softmax_block(const double* Z, std::size_t count, std::size_t k, double* out) {
    for (std::size_t i = 0; i < count; ++i) {
        const double* z = Z + i * k;
        // After the shift the largest exponent is 0, so no exponential overflows and the sum is at
        // least 1. Scores 1000 and 999 become 0 and -1, then about 0.731 and 0.269; unshifted,
        // both exponentials would be infinite and the quotients NaN.
        const double top = *std::max_element(z, z + k);
        for (std::size_t c = 0; c < k; ++c) {
            out[i * k + c] = z[c] - top;
        }
    }
    exp_values(out, count * k, out);
    for (std::size_t i = 0; i < count; ++i) {
        double* row = out + i * k;
        double sum = 0.0;
        for (std::size_t c = 0; c < k; ++c) {
            sum += row[c];
        }
        for (std::size_t c = 0; c < k; ++c) {
            row[c] /= sum;
        }
    }
}

/// Turns count rows of scores Z (count x k) into the requested output rows.
void transform_block(const double* Z, std::size_t count, std::size_t k, LogisticOutput output,
                     double* out) {
    if (output == LogisticOutput::Probability && k > 1) {
        softmax_block(Z, count, k, out);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const double* z = Z + i * k;
        switch (output) {
            case LogisticOutput::Decision:
                std::copy_n(z, k, out + i * k);
                break;
            case LogisticOutput::ClassIndex: {
                if (k == 1) {
                    // A score of exactly 0, probability 0.5, goes to class 0, and so does NaN,
                    // because the comparison is false.
                    out[i] = z[0] > 0.0 ? 1.0 : 0.0;
                } else {
                    out[i] = static_cast<double>(std::max_element(z, z + k) - z);
                }
                break;
            }
            // Only k == 1 arrives here, larger k having returned through softmax_block, so each
            // sample fills two output columns.
            case LogisticOutput::Probability: {
                // The direct formula, as scipy.special.expit computes it.
                const double positive = sigmoid(z[0]);
                out[2 * i] = 1.0 - positive;
                out[2 * i + 1] = positive;
                break;
            }
        }
    }
}

}  // namespace

std::size_t logistic_output_columns(LogisticOutput output, std::size_t n_scores) {
    switch (output) {
        case LogisticOutput::Decision:
            return n_scores;
        case LogisticOutput::Probability:
            return n_scores == 1 ? 2 : n_scores;
        case LogisticOutput::ClassIndex:
            return 1;
    }
    return n_scores;
}

bool predict_logistic(MatrixView X, const double* coef, const double* intercept,
                      std::size_t n_scores, LogisticOutput output, MutableMatrixView out) {
    const std::size_t n = X.n_rows, columns = logistic_output_columns(output, n_scores);
    // Blocks are written at out.data + start * columns, which holds only for row-major output of
    // exactly this width.
    if (out.n_rows != n || out.n_cols != columns || out.layout != Layout::RowMajor ||
        n_scores == 0) {
        throw std::invalid_argument("the prediction buffer must be a row-major " +
                                    std::to_string(n) + " x " + std::to_string(columns) +
                                    " matrix");
    }
    // The lower bound of 1 keeps the work per row positive when X has no columns.
    const BlockPlan plan = plan_blocks(n, n_scores * std::max<std::size_t>(X.n_cols, 1),
                                       n_scores == 1 ? kSerialGemvWork : kSerialGemmWork, 0);
    // char rather than bool: vector<bool> packs flags into shared words, so chunks writing
    // neighbouring flags would race.
    std::vector<char> finite(plan.n_chunks, 1);
    for_each_chunk(plan, [&](std::size_t chunk, std::size_t first, std::size_t end) {
        std::vector<double> Z(plan.block_rows * n_scores);
        for_each_block(plan, first, end, [&](std::size_t start, std::size_t count) {
            prediction_scores(X, start, count, coef, intercept, n_scores, Z.data());
            // Tested before the transform, which can hide an infinity: a score of +infinity gives
            // probability 1. The output is written either way.
            for (std::size_t j = 0; j < count * n_scores; ++j) {
                if (!std::isfinite(Z[j])) {
                    finite[chunk] = 0;
                }
            }
            transform_block(Z.data(), count, n_scores, output, out.data + start * columns);
        });
    });
    return std::find(finite.begin(), finite.end(), 0) == finite.end();
}

}  // namespace dorquin
