/*
 * Checks and derives the shape of flat model results from their length and the sample count alone.
 */
#include "core/fixed/result_layout.h"

#include <stdexcept>
#include <string>

namespace dorquin {

std::size_t result_columns(std::size_t size, std::size_t n_samples) {
    // Integer division drops an incomplete column: 7 values for 3 samples give 2 columns.
    return n_samples == 0 ? 0 : size / n_samples;
}

void check_label_count(std::size_t result_size, std::size_t n_samples) {
    if (result_size < n_samples) {
        throw std::invalid_argument("fit_predict: the model returned " +
                                    std::to_string(result_size) + " labels for " +
                                    std::to_string(n_samples) + " samples");
    }
}

}  // namespace dorquin
