#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace dorquin {

/// Plain left-to-right dot product over the common length of two equally sized vectors.
inline double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        sum += a[i] * b[i];
    }
    return sum;
}

/// The minimisers hand out points of size n and read n gradient entries back; a callable that
/// writes another size would make them read past its end, so it is refused.
inline void check_gradient_size(const std::vector<double>& gradient, std::size_t n) {
    if (gradient.size() != n) {
        throw std::invalid_argument("objective returned a gradient of size " +
                                    std::to_string(gradient.size()) + " for a point of size " +
                                    std::to_string(n));
    }
}

}  // namespace dorquin
