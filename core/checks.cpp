/*
 * Turns unusable input into exceptions whose text carries the operation and the sizes involved.
 * Size checks funnel through checked_product(), which tests for wraparound before a caller's size
 * is compared with the result, and checked_buffer_size() adds a limit from the machine's memory.
 * Finiteness runs in three layers: require_finite() splits the rows among tasks, rows_finite()
 * finds the contiguous stretches of one range, and finite_probe() sums each stretch. The functions
 * here keep no state between calls.
 */
#include "core/checks.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <unistd.h>

#include <cmath>
#include <functional>

#include <limits>
#include <string>

namespace dorquin {

namespace {

constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();

std::string shape_text(std::size_t n_samples, std::size_t n_features) {
    return std::to_string(n_samples) + " * " + std::to_string(n_features);
}

std::string product_text(std::initializer_list<std::size_t> factors) {
    std::string text;
    for (std::size_t factor : factors) {
        // The separator goes in only once text holds something, so {3, 4} gives "3 * 4" and a
        // single factor stands alone.
        text += (text.empty() ? "" : " * ") + std::to_string(factor);
    }
    return text;
}

/// n_samples * n_features, refused when it wraps: 2^63 x 2 would otherwise pass as 0 values.
std::size_t value_count(const char* operation, std::size_t n_samples, std::size_t n_features) {
    return checked_product(operation, "n_samples * n_features", {n_samples, n_features});
}

}  // namespace

std::size_t checked_product(const char* operation, const char* what,
                            std::initializer_list<std::size_t> factors) {
    std::size_t product = 1;
    // A wrap is only recorded here, not thrown, because a later zero still makes the true product
    // 0: {2^63, 4, 0} sets wraps at the 4 and then returns 0.
    bool wraps = false;
    for (std::size_t factor : factors) {
        if (factor == 0) {
            return 0;  // zero times anything, however large the other factors
        }
        // Tested by division before multiplying, since the wrapped product would no longer show
        // the overflow. Once wraps is set, product holds a meaningless remainder, but the flag
        // stays set and the value is never returned unless a zero follows.
        wraps = wraps || product > kMaxSize / factor;
        product *= factor;
    }
    if (wraps) {
        throw std::length_error(std::string(operation) + ": " + what + " overflows (" +
                                product_text(factors) + ")");
    }
    return product;
}

std::size_t checked_sum(const char* operation, const char* what, std::size_t a, std::size_t b) {
    // kMaxSize - b cannot wrap for any b, whereas testing a + b directly would compare an already
    // wrapped sum.
    if (a > kMaxSize - b) {
        throw std::length_error(std::string(operation) + ": " + what + " overflows (" +
                                std::to_string(a) + " + " + std::to_string(b) + ")");
    }
    return a + b;
}

std::size_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    // sysconf() reports failure as -1, so the signs are tested before the casts, which would turn
    // -1 into a huge count. The page_size test also keeps the division from dividing by zero.
    if (pages <= 0 || page_size <= 0 ||
        static_cast<std::size_t>(pages) > kMaxSize / static_cast<std::size_t>(page_size)) {
        return 0;
    }
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
}

std::size_t checked_buffer_size(const char* operation, const char* what,
                                std::initializer_list<std::size_t> factors,
                                std::size_t value_size) {
    // Counts values, not bytes; a product that wraps already throws std::length_error here, before
    // the memory limit is considered.
    const std::size_t count = checked_product(operation, what, factors);
    const std::size_t memory = physical_memory_bytes();
    // With 8-byte values the largest count that passes is 2^61 - 1; at 2^61 the byte total would
    // wrap to 0 and look affordable.
    const bool bytes_wrap = value_size != 0 && count > kMaxSize / value_size;
    // bytes_wrap comes first, so the multiplication is only relied on when it is exact. An
    // unreadable memory size (0) drops the limit but not the wrap test.
    if (bytes_wrap || (memory != 0 && count * value_size > memory)) {
        throw AllocationError(std::string(operation) + ": " + what + " = " + product_text(factors) +
                              " values of " + std::to_string(value_size) + " bytes need " +
                              (bytes_wrap ? "more than " + std::to_string(kMaxSize)
                                          : std::to_string(count * value_size)) +
                              " bytes, more than the " + std::to_string(memory) +
                              " bytes of memory of this machine");
    }
    return count;
}

void check_fitted(bool fitted, const char* operation, const char* reason) {
    if (!fitted) {
        throw NotFittedError(std::string(operation) + ": " + reason);
    }
}

void check_matrix_size(const char* operation, std::size_t size, std::size_t n_samples,
                       std::size_t n_features) {
    // Equality is required, so for 2 samples of 3 features both 5 and 7 values are refused. With
    // zero samples only an empty X passes.
    if (size != value_count(operation, n_samples, n_features)) {
        throw std::invalid_argument(
            std::string(operation) + ": X holds " + std::to_string(size) +
            " values, expected n_samples * n_features = " + shape_text(n_samples, n_features));
    }
}

void check_matrix_covers(const char* operation, std::size_t size, std::size_t n_samples,
                         std::size_t n_features) {
    if (size < value_count(operation, n_samples, n_features)) {
        throw std::invalid_argument(
            std::string(operation) + ": X holds " + std::to_string(size) +
            " values, fewer than n_samples * n_features = " + shape_text(n_samples, n_features));
    }
}

void check_target_size(const char* operation, std::size_t size, std::size_t n_samples) {
    if (size < n_samples) {
        throw std::invalid_argument(std::string(operation) + ": y has " + std::to_string(size) +
                                    " values but X has " + std::to_string(n_samples) + " rows");
    }
}

void check_feature_count(const char* operation, std::size_t n_features, std::size_t n_fitted,
                         const char* fitted_by) {
    if (n_features != n_fitted) {
        throw std::invalid_argument(std::string(operation) + ": X has " +
                                    std::to_string(n_features) + " features, but " + fitted_by +
                                    " was fitted with " + std::to_string(n_fitted));
    }
}

namespace {

/// 0 when the n values are finite, NaN otherwise: x * 0 is NaN exactly for NaN
/// and infinity. Four partial sums keep the loop free of a carried dependence.
double finite_probe(const double* values, std::size_t n) {
    // A NaN in a partial sum survives every later addition, so no test is needed inside the loop.
    // This relies on IEEE arithmetic: compiler options that assume finite math would let x * 0.0
    // fold to 0.
    double probe[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (std::size_t lane = 0; lane < 4; ++lane) {
            probe[lane] += values[i + lane] * 0.0;
        }
    }
    // The last n % 4 values go to the first sum: for n = 10, two rounds of four and then values 8
    // and 9.
    for (; i < n; ++i) {
        probe[0] += values[i] * 0.0;
    }
    return (probe[0] + probe[1]) + (probe[2] + probe[3]);
}

}  // namespace

bool rows_finite(const MatrixView& M, std::size_t first, std::size_t last) {
    // An empty range counts as finite. Leaving early also keeps last - first from wrapping when
    // first exceeds last.
    if (first >= last || M.n_cols == 0) {
        return true;
    }
    if (M.layout == Layout::RowMajor) {
        // Row-major rows follow each other without gaps, so the whole range is one stretch. NaN
        // compares unequal to 0.0, which makes the result false.
        return finite_probe(M.data + first * M.n_cols, (last - first) * M.n_cols) == 0.0;
    }
    double probe = 0.0;
    for (std::size_t c = 0; c < M.n_cols; ++c) {
        // Each column holds the range as its own stretch: with 5 rows and first = 2, column 3
        // starts at value 17.
        probe += finite_probe(M.data + c * M.n_rows + first, last - first);
    }
    return probe == 0.0;
}

void require_finite(const char* operation, MatrixView M, const char* name) {
    if (M.n_rows == 0 || M.n_cols == 0) {
        return;
    }
    // The fold starts from true, the neutral value of "and", so the answer does not depend on how
    // the rows are split.
    const bool finite = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, M.n_rows, 4096), true,
        [&](const tbb::blocked_range<std::size_t>& rows, bool all) {
            // A false carried over from an earlier range skips the scan of this one; other tasks
            // already running still finish theirs.
            return all && rows_finite(M, rows.begin(), rows.end());
        },
        std::logical_and<bool>());
    if (!finite) {
        throw NonFiniteInputError(std::string(operation) + ": " + name + " holds NaN or infinity");
    }
}

void check_lapack(int info, const char* text, LapackMessage wording) {
    if (info == 0) {
        return;
    }
    // "dpotrf" with info 2 reads "dpotrf failed (info = 2)". Under AppendInfo the middle is empty
    // and the caller's text must supply the opening parenthesis. Negative info values throw as
    // well.
    const std::string middle = wording == LapackMessage::NameRoutine ? " failed (info = " : "";
    throw std::runtime_error(text + middle + std::to_string(info) + ")");
}

}  // namespace dorquin
