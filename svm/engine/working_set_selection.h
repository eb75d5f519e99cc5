#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>

namespace dorquin {

/// Membership of a dual variable in I_up (a_k can move so that y_k a_k grows) and I_low (so
/// that it shrinks): free variables are in both, bounded ones in one.
inline constexpr std::uint8_t kInUp = 1;
inline constexpr std::uint8_t kInLow = 2;

/// Replaces a quadratic coefficient at or below zero (a kernel that is not positive definite,
/// or two identical rows), so that steps stay finite.
inline constexpr double kMinQuadraticCoefficient = 1e-12;

/// kInUp | kInLow bits of a variable at a_k in [0, upper_k] with label y_k = +1 or -1.
std::uint8_t dual_membership(double alpha, double upper, signed char y);

/// What the selection reads of n variables of the dual 0.5 a^T Q a - sum a (working-set
/// solver): labels, gradient G = Q a - 1, diagonal Q_kk, and membership bits.
struct SelectionInput {
    std::size_t n = 0;
    const signed char* y = nullptr;
    const double* G = nullptr;
    const double* QD = nullptr;
    const std::uint8_t* flags = nullptr;
};

/// The selected pair: none found when `j` is kNoVariable.
struct WorkingSet {
    static constexpr std::size_t kNoVariable = std::numeric_limits<std::size_t>::max();
    std::size_t i = kNoVariable;
    std::size_t j = kNoVariable;
    /// m(a) - M(a): max over I_up of -y G plus max over I_low of y G (-inf when a set is empty).
    double gap = -std::numeric_limits<double>::infinity();
};

/// Second-order working-set selection (WSS 3 of Fan, Chen and Lin, JMLR 2005): i maximises
/// -y_i G_i over I_up; j minimises -b^2 / a over the j in I_low with b = -y_i G_i + y_j G_j > 0
/// and a = Q_ii + Q_jj - 2 y_i y_j Q_ij (a <= 0 replaced by 1e-12), i.e. gives the largest
/// decrease of the objective along the pair's feasible direction. Equal values go to the
/// larger index, as in libsvm. `column(i)` returns column i of Q (n floats), fetched once i is
/// known. Runs in parallel for large n; the result does not depend on the threads.
WorkingSet select_working_set(const SelectionInput& input,
                              const std::function<const float*(std::size_t)>& column);

}  // namespace dorquin
