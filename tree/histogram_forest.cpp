/*
 * Grows a forest of classification trees in parallel on one shared set of binned features, then
 * joins the trees into flat arrays. fit_histogram_forest checks the input, builds running weight
 * sums, bins X once and lets grow_one turn each seed into a tree. Bootstrap samples are not
 * stored: they follow from the seed, the number of draws and the running sums, so the out-of-bag
 * pass draws them again with draw_bootstrap_counts. Seeds, options and running sums must therefore
 * stay unchanged between the two passes, and seeds[t] must belong to tree t.
 */
#include "tree/histogram_forest.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "core/interrupt.h"
#include "tree/feature_bins.h"
#include "tree/tree_predict.h"

namespace dorquin {

namespace {

// Grain size of the out-of-bag row loop: TBB does not split a range of 1024 rows or fewer, which
// keeps task overhead small next to the work on the rows.
constexpr std::size_t kRowBlock = 1024;

/// Per-class factor of scikit-learn's "balanced_subsample": n_draws / (classes drawn *
/// draws of the class), 0 for a class not drawn.
template <class Count>
std::vector<double> balanced_factors(const std::vector<Count>& counts, const std::int32_t* classes,
                                     std::size_t n_classes) {
    std::vector<double> drawn(n_classes, 0.0);
    double total = 0.0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        // The class is used as an index without a check here; fit_histogram_forest has already
        // refused classes outside [0, n_classes).
        drawn[classes[i]] += counts[i];
        total += counts[i];
    }
    const auto present = static_cast<double>(
        std::count_if(drawn.begin(), drawn.end(), [](double c) { return c > 0; }));
    std::vector<double> factor(n_classes, 0.0);
    for (std::size_t k = 0; k < n_classes; ++k) {
        if (drawn[k] > 0.0) {
            // With classes drawn 6, 2 and 0 times, total is 8 and present is 2: the factors are 8
            // / 12 = 0.667, 8 / 4 = 2 and 0, so both drawn classes end up with a total weight of
            // 4.
            factor[k] = total / (present * drawn[k]);
        }
    }
    return factor;
}

/// Everything one tree of the forest needs besides the shared binned data.
struct ForestContext {
    const BinnedFeatures& binned;
    const std::int32_t* classes;
    std::size_t n_classes;
    // Handed to the tree only without bootstrap; with bootstrap the weights act through the draw
    // probabilities instead, so they are not applied twice.
    const double* sample_weight;
    const ForestOptions& options;
    const std::vector<double>* cumulative;  ///< running sums of sample_weight for the draws
};

template <class Count>
TreeArrays grow_bootstrapped(const ForestContext& context, std::vector<Count>& counts,
                             std::uint64_t seed) {
    SampleWeighting weighting;
    // Declared outside the if because weighting keeps a raw pointer into it until the tree is
    // grown.
    std::vector<double> factors;
    if (context.options.balanced_subsample) {
        factors = balanced_factors(counts, context.classes, context.n_classes);
        weighting.class_factor = factors.data();
    }
    if constexpr (std::is_same_v<Count, double>) {
        weighting.sample_weight = counts.data();
    } else {
        weighting.counts = counts.data();
    }
    return grow_histogram_tree(context.binned, context.classes, context.n_classes, weighting,
                               context.options.tree, feature_seed(seed));
}

TreeArrays grow_one(const ForestContext& context, std::uint64_t seed) {
    check_interrupt();
    const std::size_t n = context.binned.n_samples;
    if (!context.options.bootstrap) {
        SampleWeighting weighting;
        weighting.sample_weight = context.sample_weight;
        return grow_histogram_tree(context.binned, context.classes, context.n_classes, weighting,
                                   context.options.tree, feature_seed(seed));
    }
    {
        // Two-byte counters are tried first to save memory. The inner block frees them before the
        // eight-byte ones are allocated.
        std::vector<std::uint16_t> counts(n);
        if (draw_bootstrap_counts(seed, context.options.n_draws, context.cumulative, counts)) {
            return grow_bootstrapped(context, counts, seed);
        }
    }
    // Some sample was drawn 65536 times or more: the same draws as exact doubles.
    std::vector<double> counts(n);
    // The result needs no check: steps of 1 cannot bring a double to its largest finite value, so
    // this call cannot stop early.
    draw_bootstrap_counts(seed, context.options.n_draws, context.cumulative, counts);
    return grow_bootstrapped(context, counts, seed);
}

/// Adds each tree's class probabilities to the samples it did not draw.
void collect_out_of_bag(const MatrixView& X, const ForestContext& context,
                        const std::vector<std::uint64_t>& seeds, const FlatForest& flat,
                        ForestFit& fit) {
    const std::size_t n = X.n_rows;
    const std::size_t k = context.n_classes;
    fit.oob_sum.assign(n * k, 0.0);
    // A sample that every tree drew keeps a count of 0 and a zero sum, so whoever divides oob_sum
    // by oob_count must allow for it.
    fit.oob_count.assign(n, 0);
    ForestView view{flat.offsets.size() - 1,         flat.offsets.data(),
                    flat.nodes.children_left.data(), flat.nodes.children_right.data(),
                    flat.nodes.feature.data(),       flat.nodes.threshold.data(),
                    flat.nodes.value.data(),         k};
    std::vector<double> counts(n);
    for (std::size_t t = 0; t < seeds.size(); ++t) {
        check_interrupt();
        // The random sequence does not depend on the counter type, so doubles mark the same
        // samples as drawn as the 16-bit counters did during growing.
        draw_bootstrap_counts(seeds[t], context.options.n_draws, context.cumulative, counts);
        // Node numbers restart at 0 in each tree, hence the shift by the tree's offset: with
        // offsets 0, 5, 12 and k = 3, the values of tree 1 start at 15.
        const double* value = view.value + view.offsets[t] * k;
        // Tasks write to disjoint rows, so no lock is needed. Trees are handled one after another,
        // which keeps the order of additions to a row fixed.
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kRowBlock),
                          [&](const tbb::blocked_range<std::size_t>& rows) {
                              for (std::size_t i = rows.begin(); i != rows.end(); ++i) {
                                  if (counts[i] != 0.0) {
                                      continue;
                                  }
                                  const double* leaf = value + leaf_of(X, i, view, t) * k;
                                  for (std::size_t c = 0; c < k; ++c) {
                                      fit.oob_sum[i * k + c] += leaf[c];
                                  }
                                  ++fit.oob_count[i];
                              }
                          });
    }
}

}  // namespace

std::uint64_t feature_seed(std::uint64_t tree_seed) {
    // Starts the feature stream from another state than the bootstrap stream, which uses tree_seed
    // itself; otherwise both would consume the same random numbers.
    SplitMix64 mixer(tree_seed ^ 0x6A09E667F3BCC908ULL);
    return mixer.next();
}

template <class Count>
bool draw_bootstrap_counts(std::uint64_t seed, std::size_t n_draws,
                           const std::vector<double>* cumulative, std::vector<Count>& counts) {
    // Callers may reuse the buffer, as collect_out_of_bag does for every tree, so old counts must
    // go first.
    std::fill(counts.begin(), counts.end(), Count{0});
    const std::size_t n = counts.size();
    if (n == 0) {
        return true;
    }
    SplitMix64 rng(seed);
    for (std::size_t d = 0; d < n_draws; ++d) {
        std::size_t i;
        if (cumulative == nullptr) {
            i = static_cast<std::size_t>(rng.below(n));
        } else {
            // First sample whose running sum exceeds u * total: probability weight / total.
            const double u = rng.uniform() * cumulative->back();
            // Weights 1, 0, 3 give running sums 1, 1, 4: u = 0.5 picks sample 0, while u = 1 skips
            // to sample 2, because upper_bound wants a sum strictly above u.
            i = static_cast<std::size_t>(
                std::upper_bound(cumulative->begin(), cumulative->end(), u) - cumulative->begin());
            // If rounding brings u up to the total, upper_bound returns the end; the clamp keeps
            // the index valid.
            i = std::min(i, n - 1);
        }
        // Tested before the increment because a 16-bit counter would wrap from 65535 to 0 and make
        // the sample look undrawn. On false the counts are incomplete and must be discarded.
        if (counts[i] == std::numeric_limits<Count>::max()) {
            return false;
        }
        ++counts[i];
    }
    return true;
}

// The template body is in this source file, so other files can link only against the counter types
// instantiated here.
template bool draw_bootstrap_counts<std::uint16_t>(std::uint64_t, std::size_t,
                                                   const std::vector<double>*,
                                                   std::vector<std::uint16_t>&);
template bool draw_bootstrap_counts<double>(std::uint64_t, std::size_t, const std::vector<double>*,
                                            std::vector<double>&);

FlatForest flatten_trees(std::vector<TreeArrays>& trees, std::size_t n_classes) {
    FlatForest flat;
    std::size_t total = 0;
    for (const TreeArrays& tree : trees) {
        total += tree.node_count();
    }
    TreeArrays& nodes = flat.nodes;
    nodes.children_left.reserve(total);
    nodes.children_right.reserve(total);
    nodes.feature.reserve(total);
    nodes.threshold.reserve(total);
    nodes.impurity.reserve(total);
    nodes.n_node_samples.reserve(total);
    nodes.weighted_n_node_samples.reserve(total);
    nodes.value.reserve(total * n_classes);
    flat.offsets.push_back(0);
    const auto append = [](auto& to, const auto& from) {
        to.insert(to.end(), from.begin(), from.end());
    };
    for (TreeArrays& tree : trees) {
        // Child links are copied unchanged and stay relative to their own tree; readers add the
        // tree's offset.
        append(nodes.children_left, tree.children_left);
        append(nodes.children_right, tree.children_right);
        append(nodes.feature, tree.feature);
        append(nodes.threshold, tree.threshold);
        append(nodes.impurity, tree.impurity);
        append(nodes.n_node_samples, tree.n_node_samples);
        append(nodes.weighted_n_node_samples, tree.weighted_n_node_samples);
        append(nodes.value, tree.value);
        nodes.max_depth = std::max(nodes.max_depth, tree.max_depth);
        flat.max_depths.push_back(tree.max_depth);
        // Pushed after the append, so it is the end of this tree and the start of the next: trees
        // of 3 and 5 nodes give 0, 3, 8.
        flat.offsets.push_back(static_cast<std::int64_t>(nodes.node_count()));
        // Drops each tree once it is copied, to limit peak memory; the caller's vector is left
        // with empty trees.
        tree = TreeArrays{};
    }
    return flat;
}

ForestFit fit_histogram_forest(const MatrixView& X, const std::int32_t* classes,
                               std::size_t n_classes, const double* sample_weight,
                               const ForestOptions& options,
                               const std::vector<std::uint64_t>& seeds) {
    const std::size_t n = X.n_rows;
    if (n == 0 || X.n_cols == 0) {
        throw std::invalid_argument("fit_histogram_forest: X has no samples or no features");
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (classes[i] < 0 || static_cast<std::size_t>(classes[i]) >= n_classes) {
            throw std::invalid_argument("fit_histogram_forest: class index out of range");
        }
    }
    if (options.oob && !options.bootstrap) {
        throw std::invalid_argument("fit_histogram_forest: out-of-bag needs bootstrap");
    }
    std::vector<double> cumulative;
    if (options.bootstrap && sample_weight != nullptr) {
        cumulative.resize(n);
        double running = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            running += sample_weight[i];
            cumulative[i] = running;
        }
        // The negated test also refuses a NaN sum, which running <= 0.0 would let through.
        if (!(running > 0.0)) {
            throw std::invalid_argument(
                "fit_histogram_forest: the sample weights sum to zero; at least one sample "
                "needs a positive weight");
        }
    }
    const BinnedFeatures binned = bin_features(X, options.max_bins);
    const ForestContext context{binned,        classes, n_classes,
                                sample_weight, options, cumulative.empty() ? nullptr : &cumulative};
    std::vector<TreeArrays> trees(seeds.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, seeds.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t t = range.begin(); t != range.end(); ++t) {
                              // Each task fills its own slot, so tree order follows the seeds
                              // however the work is scheduled.
                              trees[t] = grow_one(context, seeds[t]);
                          }
                      });
    ForestFit fit;
    fit.forest = flatten_trees(trees, n_classes);
    if (options.oob) {
        // Runs after flattening because it walks the flat arrays; it changes only the out-of-bag
        // members of fit, not the forest it reads.
        collect_out_of_bag(X, context, seeds, fit.forest, fit);
    }
    return fit;
}

}  // namespace dorquin
