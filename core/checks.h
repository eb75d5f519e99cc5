#pragma once

#include <cstddef>
#include <stdexcept>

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

/// Throws NotFittedError "<operation>: <reason>" unless `fitted`.
void check_fitted(bool fitted, const char* operation, const char* reason);

/// Refuses X unless it holds exactly n_samples * n_features values (std::invalid_argument):
/// "<operation>: n_samples * n_features overflows (a * b)" when the product does not fit, else
/// "<operation>: X holds s values, expected n_samples * n_features = a * b".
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

}  // namespace dorquin
