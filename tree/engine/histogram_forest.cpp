/*
 * Grows a forest of classification trees on one shared binned copy of the training matrix, then
 * packs them into contiguous arrays for prediction. fit_histogram_forest checks the input,
 * prepares the table for weighted draws, bins X once and grows the trees in parallel through
 * grow_one, each from its own seed; flatten_trees then joins them. The bootstrap counts are not
 * kept: out_of_bag_sums replays them from the seeds. It therefore needs the same seeds, in the
 * same order, and the same n_draws and sample weights as the fit.
 */
#include "tree/engine/histogram_forest.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "core/interrupt.h"
#include "core/random.h"
#include "tree/engine/feature_bins.h"
#include "tree/engine/tree_predict.h"

namespace dorquin {

namespace {

constexpr std::size_t kRowBlock = 1024;
constexpr std::size_t kDrawsPerPoll = std::size_t{1} << 14;  // a power of two

/// Per-class factor of scikit-learn's "balanced_subsample": n_draws / (classes drawn *
/// draws of the class), 0 for a class not drawn.
template <class Count>
std::vector<double> balanced_factors(const std::vector<Count>& counts, const std::int32_t* classes,
                                     std::size_t n_classes) {
    // Total draws per class, summed as doubles whatever Count is, so byte counts cannot overflow
    // here.
    std::vector<double> drawn(n_classes, 0.0);
    double total = 0.0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        drawn[classes[i]] += counts[i];
        total += counts[i];
    }
    const auto present = static_cast<double>(
        std::count_if(drawn.begin(), drawn.end(), [](double c) { return c > 0; }));
    std::vector<double> factor(n_classes, 0.0);
    for (std::size_t k = 0; k < n_classes; ++k) {
        if (drawn[k] > 0.0) {
            // Each drawn class ends up with the same total weight. With 6 draws of one class and 2
            // of another, total is 8 and present is 2: the factors are 8 / 12 = 0.667 and 8 / 4 =
            // 2, so both classes weigh 4.
            factor[k] = total / (present * drawn[k]);
        }
    }
    return factor;
}

/// Everything one tree of the forest needs besides the shared binned data.
struct ForestContext {
    // Held by reference, like options, so both must outlive every tree grown from this context.
    const BinnedFeatures& binned;
    const std::int32_t* classes;
    std::size_t n_classes;
    const double* sample_weight;
    const ForestOptions& options;
    // Null means that every sample is equally likely to be drawn.
    const std::vector<double>* cumulative;  ///< running sums of sample_weight for the draws
};

// Count selects how the draws reach the tree grower: doubles as sample weights, bytes as counts.
// The caller's sample weights are not passed on, since they already set the draw probabilities and
// would otherwise count twice. In the byte case counts is workspace.counts itself, so weighting
// points into the workspace handed over beside it.
template <class Count>
TreeArrays grow_bootstrapped(const ForestContext& context, std::vector<Count>& counts,
                             std::uint64_t seed, TreeWorkspace& workspace) {
    SampleWeighting weighting;
    // Declared outside the branch because weighting keeps a bare pointer to its data until the
    // tree is grown.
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
                               context.options.tree, feature_seed(seed), workspace);
}

// Tries byte counts first and falls back to doubles only when one overflows. Without bootstrap
// every sample takes part with its own weight, and neither n_draws nor balanced_subsample has an
// effect.
TreeArrays grow_one(const ForestContext& context, std::uint64_t seed, TreeWorkspace& workspace) {
    check_interrupt();
    const std::size_t n = context.binned.n_samples;
    if (!context.options.bootstrap) {
        SampleWeighting weighting;
        weighting.sample_weight = context.sample_weight;
        return grow_histogram_tree(context.binned, context.classes, context.n_classes, weighting,
                                   context.options.tree, feature_seed(seed), workspace);
    }
    workspace.counts.resize(n);
    if (draw_bootstrap_counts(seed, context.options.n_draws, context.cumulative,
                              workspace.counts)) {
        return grow_bootstrapped(context, workspace.counts, seed, workspace);
    }
    // Some sample was drawn 256 times or more: the same draws as exact doubles.
    std::vector<double> counts(n);
    // Restarting from the same seed repeats the sequence from its first draw, so the partial byte
    // counts can be dropped. The return value needs no check: adding ones never brings a double to
    // its maximum.
    draw_bootstrap_counts(seed, context.options.n_draws, context.cumulative, counts);
    return grow_bootstrapped(context, counts, seed, workspace);
}

/// Running sums of the sample weights, the table of weighted draws; empty without weights.
std::vector<double> cumulative_weights(const double* sample_weight, std::size_t n) {
    std::vector<double> cumulative;
    if (sample_weight == nullptr) {
        return cumulative;
    }
    cumulative.resize(n);
    double running = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        // The binary search over this table needs ascending sums, hence non-negative weights.
        // Weights 2, 0, 1 give 2, 2, 3.
        running += sample_weight[i];
        cumulative[i] = running;
    }
    // Written as a negation so that a NaN sum is rejected too.
    if (!(running > 0.0)) {
        throw std::invalid_argument(
            "the sample weights sum to zero; at least one sample needs a positive weight");
    }
    return cumulative;
}

}  // namespace

// Gives the tree grower a seed of its own, so its random stream does not start from the same state
// as the bootstrap draws made with tree_seed. The same tree seed always yields the same result.
std::uint64_t feature_seed(std::uint64_t tree_seed) {
    SplitMix64 mixer(tree_seed ^ 0x6A09E667F3BCC908ULL);
    return mixer.next();
}

// Fills counts with how often each sample was drawn. The random sequence does not depend on Count,
// so equal arguments give the same draws as bytes or as doubles. On false the counts are
// incomplete and must not be used.
template <class Count>
bool draw_bootstrap_counts(std::uint64_t seed, std::size_t n_draws,
                           const std::vector<double>* cumulative, std::vector<Count>& counts) {
    std::fill(counts.begin(), counts.end(), Count{0});
    const std::size_t n = counts.size();
    if (n == 0) {
        return true;
    }
    SplitMix64 rng(seed);
    for (std::size_t d = 0; d < n_draws; ++d) {
        // n_draws comes from max_samples, not from the data: a bootstrap can take long alone.
        if ((d & (kDrawsPerPoll - 1)) == 0) {
            check_interrupt();
        }
        std::size_t i;
        if (cumulative == nullptr) {
            i = static_cast<std::size_t>(rng.below(n));
        } else {
            // First sample whose running sum exceeds u * total: probability weight / total.
            const double u = rng.uniform() * cumulative->back();
            // With running sums 2, 2, 3, a u of 1.5 selects sample 0 and a u of 2 selects sample
            // 2; sample 1, of weight zero, repeats the sum before it and is stepped over.
            i = static_cast<std::size_t>(
                std::upper_bound(cumulative->begin(), cumulative->end(), u) - cumulative->begin());
            // If rounding brings u up to the total, the search returns n, one past the last
            // sample.
            i = std::min(i, n - 1);
        }
        // Tested before the increment: a byte at 255 would wrap to 0 and make a heavily drawn
        // sample look undrawn.
        if (counts[i] == std::numeric_limits<Count>::max()) {
            return false;
        }
        ++counts[i];
    }
    return true;
}

// The template body lives in this source file, so other files can link only against the Count
// types instantiated here.
template bool draw_bootstrap_counts<std::uint8_t>(std::uint64_t, std::size_t,
                                                  const std::vector<double>*,
                                                  std::vector<std::uint8_t>&);
template bool draw_bootstrap_counts<double>(std::uint64_t, std::size_t, const std::vector<double>*,
                                            std::vector<double>&);

// The view owns nothing: it is valid only while forest lives and its vectors are not reallocated.
// Offsets hold one entry more than there are trees.
ForestView view_of(const FlatForest& forest, std::size_t n_classes) {
    return {forest.offsets.size() - 1,         forest.offsets.data(),
            forest.nodes.children_left.data(), forest.nodes.children_right.data(),
            forest.nodes.feature.data(),       forest.nodes.threshold.data(),
            forest.nodes.value.data(),         n_classes};
}

// Empties the trees it is given. Trees of 3 and 5 nodes give offsets 0, 3, 8, so the second owns
// nodes 3 to 7. Child indices are copied without adding the offset, so readers must add the tree's
// start themselves.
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
        flat.offsets.push_back(static_cast<std::int64_t>(nodes.node_count()));
        // Frees each tree once copied, so the whole forest is not held twice until the end.
        tree = TreeArrays{};
    }
    return flat;
}

FlatForest fit_histogram_forest(const MatrixView& X, const std::int32_t* classes,
                                std::size_t n_classes, const double* sample_weight,
                                const ForestOptions& options,
                                const std::vector<std::uint64_t>& seeds) {
    const std::size_t n = X.n_rows;
    if (n == 0 || X.n_cols == 0) {
        throw std::invalid_argument("fit_histogram_forest: X has no samples or no features");
    }
    // Class indices are later used unchecked as array positions, as in balanced_factors.
    for (std::size_t i = 0; i < n; ++i) {
        if (classes[i] < 0 || static_cast<std::size_t>(classes[i]) >= n_classes) {
            throw std::invalid_argument("fit_histogram_forest: class index out of range");
        }
    }
    // Built before binning, so unusable weights fail before the costly work starts.
    const std::vector<double> cumulative =
        options.bootstrap ? cumulative_weights(sample_weight, n) : std::vector<double>{};
    const BinnedFeatures binned = bin_features(X, options.max_bins);
    const ForestContext context{binned,        classes, n_classes,
                                sample_weight, options, cumulative.empty() ? nullptr : &cumulative};
    std::vector<TreeArrays> trees(seeds.size());
    tbb::enumerable_thread_specific<TreeWorkspace> workspaces;
    // A grain of one lets each tree be scheduled separately. Each writes only its own slot, so no
    // lock is needed and the forest follows the order of seeds, whichever tree finishes first.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, seeds.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t t = range.begin(); t != range.end(); ++t) {
                              trees[t] = grow_one(context, seeds[t], workspaces.local());
                          }
                      });
    return flatten_trees(trees, n_classes);
}

// Adds up, for each sample, the leaf values of the trees that did not draw it; sums is n x
// n_classes, row by row. A sample drawn by every tree keeps a count of 0, so callers must check
// before dividing.
void out_of_bag_sums(const MatrixView& X, const ForestView& forest,
                     const std::vector<std::uint64_t>& seeds, std::size_t n_draws,
                     const double* sample_weight, double* sums, std::int64_t* counts) {
    const std::size_t n = X.n_rows;
    const std::size_t k = forest.n_classes;
    const std::vector<double> cumulative = cumulative_weights(sample_weight, n);
    std::fill(sums, sums + n * k, 0.0);
    std::fill(counts, counts + n, 0);
    std::vector<double> drawn(n);
    // Trees run one after another and only rows run in parallel: each row has a single writer, and
    // its additions keep the tree order, so rounding does not depend on the threads.
    for (std::size_t t = 0; t < forest.n_trees; ++t) {
        check_interrupt();
        draw_bootstrap_counts(seeds[t], n_draws, cumulative.empty() ? nullptr : &cumulative, drawn);
        const double* value = forest.value + forest.offsets[t] * k;
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kRowBlock),
                          [&](const tbb::blocked_range<std::size_t>& rows) {
                              for (std::size_t i = rows.begin(); i != rows.end(); ++i) {
                                  if (drawn[i] != 0.0) {
                                      continue;
                                  }
                                  // leaf_of's index is relative to the tree. With an offset of 3
                                  // and 2 classes, value starts at element 6, and leaf 4 at
                                  // element 14.
                                  const double* leaf = value + leaf_of(X, i, forest, t) * k;
                                  for (std::size_t c = 0; c < k; ++c) {
                                      sums[i * k + c] += leaf[c];
                                  }
                                  ++counts[i];
                              }
                          });
    }
}

}  // namespace dorquin
