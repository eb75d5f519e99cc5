#pragma once

#include <cstddef>
#include <vector>

// Distance scores of a block of rows against a few centres by a register-blocked kernel. With
// few features a BLAS product spends most of its time packing its operands; here the centres
// are packed once per set of centres and the rows are read as they are.

namespace dorquin {

/// Centres laid out for packed_scores(), padded with zeros to a multiple of 8 centres.
struct PackedCentres {
    std::size_t count = 0;       ///< centres
    std::size_t padded = 0;      ///< count rounded up to a multiple of 8
    std::size_t n_features = 0;  ///< features of a centre
    std::vector<double> terms;   ///< n_features x padded, feature-major: -2 c_j[f]
    std::vector<double> bias;    ///< padded values: bias_j

    /// centres: count x n_features, row-major; bias: count values.
    PackedCentres(const double* centres, const double* bias, std::size_t count,
                  std::size_t n_features);
};

/// Whether packed_scores() beats one BLAS product at n_features on the active vector level
/// (one with fused multiply-add).
bool packed_scores_apply(std::size_t n_features);

/// table[r * centres.count + j] = bias_j - 2 rows[r] . c_j for rows (n_rows x n_features,
/// row-major), each summed from bias_j over the features in order, one multiply-add a feature
/// (fused where the level has FMA, so those levels give the same bits), so a score does not
/// depend on the block its row comes in.
void packed_scores(const double* rows, std::size_t n_rows, const PackedCentres& centres,
                   double* table);

}  // namespace dorquin
