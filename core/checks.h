#pragma once

#include <cstddef>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/matrix_view.h"

// Input and fitted-state checks shared by every estimator. Each one throws before anything
// reads the input, and names the operation and the offending sizes in its message, so a
// refused call says what was wrong. Messages that a family must word its own way (the linear
// regressors' fixed texts) stay with that family.

namespace dorquin {

/// A predict-like call on a model without a completed fit. A std::invalid_argument, so Python
/// sees a ValueError (like scikit-learn's NotFittedError, which also derives from it).
class NotFittedError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

/// Input holding NaN or infinity, found by a pass that the algorithm makes anyway (a Gram
/// matrix whose diagonal is not finite) or by require_finite(). A std::invalid_argument, so
/// Python sees a ValueError; the package translates it to its own subclass and then looks for
/// the offending value to word the message as scikit-learn does.
class NonFiniteInputError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

/// A buffer that cannot be held: a std::bad_alloc, so Python sees a MemoryError, but with a
/// message that names the size.
class AllocationError : public std::bad_alloc {
  public:
    explicit AllocationError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

/// The product of `factors`, for sizes computed from caller-supplied extents. Throws
/// std::length_error "<operation>: <what> overflows (a * b * ...)" when it wraps around size_t:
/// a zero-width array costs no memory for any row count, so n_samples alone proves nothing.
std::size_t checked_product(const char* operation, const char* what,
                            std::initializer_list<std::size_t> factors);

/// a + b, refused like checked_product when it wraps.
std::size_t checked_sum(const char* operation, const char* what, std::size_t a, std::size_t b);

/// Number of values of a buffer of `value_size`-byte values sized by the product of `factors`
/// (checked_product), refused with AllocationError "<operation>: <what> = a * b values of
/// s bytes need N bytes, more than the M bytes of memory of this machine" before anything is
/// allocated. Such a buffer never fits; with memory overcommit, asking for it would not fail
/// cleanly but get the process killed while it is written.
std::size_t checked_buffer_size(const char* operation, const char* what,
                                std::initializer_list<std::size_t> factors,
                                std::size_t value_size = sizeof(double));

/// Physical memory of the machine in bytes, 0 when it cannot be read.
std::size_t physical_memory_bytes();

/// Throws NotFittedError "<operation>: <reason>" unless `fitted`.
void check_fitted(bool fitted, const char* operation, const char* reason);

/// Refuses X unless it holds exactly n_samples * n_features values: std::length_error
/// "<operation>: n_samples * n_features overflows (a * b)" when the product does not fit, else
/// std::invalid_argument "<operation>: X holds s values, expected n_samples * n_features = a * b".
void check_matrix_size(const char* operation, std::size_t size, std::size_t n_samples,
                       std::size_t n_features);

/// As check_matrix_size, but a longer X passes (only its first n_samples * n_features values
/// are read): "<operation>: X holds s values, fewer than n_samples * n_features = a * b".
void check_matrix_covers(const char* operation, std::size_t size, std::size_t n_samples,
                         std::size_t n_features);

/// Refuses a target vector shorter than the sample count before anything reads it
/// (std::invalid_argument "<operation>: y has s values but X has n rows"); extra values are
/// never read.
void check_target_size(const char* operation, std::size_t size, std::size_t n_samples);

/// Refuses X whose column count differs from the fitted one (std::invalid_argument):
/// "<operation>: X has n features, but <fitted_by> was fitted with m".
void check_feature_count(const char* operation, std::size_t n_features, std::size_t n_fitted,
                         const char* fitted_by);

/// Whether every value of rows [first, last) of M is finite. Branch-free, so a pass that reads
/// the rows anyway can check them while they are in cache.
bool rows_finite(const MatrixView& M, std::size_t first, std::size_t last);

/// Throws NonFiniteInputError "<operation>: <name> holds NaN or infinity" unless every value
/// of M (either layout, read in place, in parallel over rows) is finite.
void require_finite(const char* operation, MatrixView M, const char* name);

/// How check_lapack() words a failure.
enum class LapackMessage {
    NameRoutine,  ///< "<text> failed (info = <info>)", <text> the routine's name
    AppendInfo,   ///< "<text><info>)": a caller-worded message ending in an open parenthesis
};

/// Throws std::runtime_error unless a LAPACK routine's `info` is 0.
void check_lapack(int info, const char* text, LapackMessage wording = LapackMessage::NameRoutine);

}  // namespace dorquin
