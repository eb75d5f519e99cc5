#include "tree/engine/histogram_tree.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>
#include <queue>
#include <stdexcept>
#include <utility>

#include "core/interrupt.h"
#include "core/random.h"
#include "tree/engine/histogram_split.h"
#include "tree/engine/tree_sample_weights.h"
#include "tree/impurity.h"

namespace dorquin {

namespace {

// scikit-learn's tolerance in its stopping rules (purity, min_impurity_decrease).
constexpr double kEpsilon = DBL_EPSILON;
// Histogram updates below which a node's histogram is built on one thread.
constexpr std::size_t kParallelHistogramWork = std::size_t{1} << 16;
// Memory for the histograms kept by open nodes; past it, children are built directly.
constexpr std::size_t kHistogramBudgetBytes = std::size_t{64} << 20;

/// The split a node will take once it is expanded.
struct SplitPlan {
    std::size_t feature = 0;
    std::size_t left_bin = 0;
    std::size_t right_bin = 0;
    double improvement = 0.0;  ///< scikit-learn's weighted impurity decrease
    std::size_t n_left = 0;    ///< samples going left
};

/// A node between creation and expansion; it owns samples_[begin, end).
struct OpenNode {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t depth = 0;
    std::int64_t parent = -1;
    bool is_left = false;
    std::int64_t id = -1;
    std::vector<double> totals;  ///< class weights
    double weight = 0.0;
    double impurity = 0.0;
    bool splits = false;  ///< a valid split is planned
    SplitPlan plan;
    std::vector<double> histogram;  ///< all features, when kept (empty otherwise)

    std::size_t count() const { return end - begin; }
};

template <class Weight>
class TreeGrower {
  public:
    TreeGrower(const BinnedFeatures& X, const std::int32_t* classes, std::size_t n_classes,
               Weight weight, const TreeGrowthOptions& options, std::uint64_t seed,
               TreeWorkspace& workspace)
        : X_(X),
          classes_(classes),
          n_classes_(n_classes),
          row_(histogram_row(n_classes)),
          weight_(weight),
          options_(options),
          rng_(seed),
          samples_(workspace.samples),
          scratch_(workspace.scratch) {
        const std::size_t p = X.n_features;
        max_features_ = options.max_features == 0 ? p : std::min(options.max_features, p);
        feature_order_.resize(p);
        std::iota(feature_order_.begin(), feature_order_.end(), std::size_t{0});
        // A full histogram costs p updates per sample of the smaller child; direct ones cost
        // max_features per sample of both children.
        const std::size_t histogram_bytes = X.total_bins() * row_ * sizeof(double);
        keep_histograms_ = 2 * max_features_ >= p && histogram_bytes <= kHistogramBudgetBytes / 4;
        max_kept_ = keep_histograms_
                        ? kHistogramBudgetBytes / std::max<std::size_t>(histogram_bytes, 1)
                        : 0;
    }

    TreeArrays grow() {
        OpenNode root;
        root.totals.assign(n_classes_, 0.0);
        std::size_t n_in = 0;
        for (std::size_t i = 0; i < X_.n_samples; ++i) {
            n_in += weight_(i, classes_[i]) != 0.0;
        }
        samples_.resize(n_in);
        n_in = 0;
        for (std::size_t i = 0; i < X_.n_samples; ++i) {
            const double w = weight_(i, classes_[i]);
            if (w != 0.0) {
                samples_[n_in++] = static_cast<std::uint32_t>(i);
                root.totals[classes_[i]] += w;
                root.weight += w;
            }
        }
        if (!(root.weight > 0.0)) {
            throw std::invalid_argument(
                "grow_histogram_tree: the samples' weights sum to zero; at least one sample "
                "needs a positive weight");
        }
        root.end = samples_.size();
        scratch_.resize(samples_.size() / 2 + 1);
        limits_.min_samples = static_cast<double>(options_.min_samples_leaf);
        limits_.min_weight = options_.min_weight_fraction_leaf * root.weight;
        root_weight_ = root.weight;
        if (keep_histograms_ && may_split(root)) {
            root.histogram = full_histogram(root);
            ++kept_;
        }
        plan_split(root);
        if (options_.max_leaf_nodes == 0) {
            grow_depth_first(std::move(root));
        } else {
            grow_best_first(std::move(root));
        }
        return std::move(out_);
    }

  private:
    // -- stopping rules and split search -------------------------------------------------------

    /// scikit-learn's rules that stop a node before any split is searched; sets its impurity.
    bool may_split(OpenNode& node) const {
        node.impurity =
            reported_impurity(node.totals.data(), n_classes_, node.weight, options_.criterion);
        const double n = static_cast<double>(node.count());
        // A node holding one class is pure even when rounding leaves its impurity just above
        // the tolerance (1 - (w / W)^2 with W summed in another order).
        const auto classes_present =
            std::count_if(node.totals.begin(), node.totals.end(), [](double w) { return w > 0.0; });
        return classes_present > 1 && node.depth < options_.max_depth &&
               node.count() >= options_.min_samples_split && n >= 2.0 * limits_.min_samples &&
               node.weight >= 2.0 * limits_.min_weight && node.impurity > kEpsilon;
    }

    /// Searches the node's split; sets node.splits and node.plan. Call after may_split.
    void plan_split(OpenNode& node) {
        node.splits = false;
        if (!may_split(node)) {
            return;
        }
        std::size_t best_feature = 0;
        const BoundaryChoice best = best_drawn_boundary(node, best_feature);
        if (!best.found) {
            return;
        }
        std::vector<double> right(n_classes_);
        for (std::size_t k = 0; k < n_classes_; ++k) {
            right[k] = node.totals[k] - best.left_totals[k];
        }
        const double weight_right = node.weight - best.weight_left;
        const double left_impurity = reported_impurity(best.left_totals.data(), n_classes_,
                                                       best.weight_left, options_.criterion);
        const double right_impurity =
            reported_impurity(right.data(), n_classes_, weight_right, options_.criterion);
        const double improvement = node.weight / root_weight_ *
                                   (node.impurity - best.weight_left / node.weight * left_impurity -
                                    weight_right / node.weight * right_impurity);
        if (improvement + kEpsilon < options_.min_impurity_decrease) {
            return;
        }
        node.splits = true;
        node.plan.feature = best_feature;
        node.plan.left_bin = best.left_bin;
        node.plan.right_bin = best.right_bin;
        node.plan.improvement = improvement;
        node.plan.n_left = best.n_left;
    }

    /// The best boundary over the features drawn for the node, and its feature.
    BoundaryChoice best_drawn_boundary(const OpenNode& node, std::size_t& best_feature) {
        const std::size_t p = X_.n_features;
        const bool draw = max_features_ < p;
        std::vector<double> direct;
        BoundaryChoice best;
        std::size_t visited = 0;
        bool found_non_constant = false;
        for (std::size_t k = 0; k < p && (visited < max_features_ || !found_non_constant); ++k) {
            if (draw) {
                std::swap(feature_order_[k], feature_order_[k + rng_.below(p - k)]);
            }
            const std::size_t f = draw ? feature_order_[k] : k;
            ++visited;
            const double* histogram;
            if (!node.histogram.empty()) {
                histogram = node.histogram.data() + X_.first_bin[f] * row_;
            } else {
                direct.assign(X_.n_bins(f) * row_, 0.0);
                accumulate(node, f, direct.data());
                histogram = direct.data();
            }
            BoundaryChoice choice = best_boundary(histogram, X_.n_bins(f), n_classes_, node.totals,
                                                  node.weight, limits_, options_.criterion);
            if (choice.occupied_bins >= 2) {
                found_non_constant = true;
            }
            if (choice.found && (!best.found || choice.proxy > best.proxy)) {
                best = std::move(choice);
                best_feature = f;
            }
        }
        return best;
    }

    // -- histograms ------------------------------------------------------------------------------

    /// Adds the node's samples on feature f into histogram (n_bins(f) rows).
    void accumulate(const OpenNode& node, std::size_t f, double* histogram) const {
        const std::uint8_t* codes = X_.column(f);
        const std::size_t k_count = n_classes_;
        for (std::size_t j = node.begin; j < node.end; ++j) {
            const std::uint32_t i = samples_[j];
            const std::int32_t cls = classes_[i];
            double* bin = histogram + codes[i] * row_;
            bin[cls] += weight_(i, cls);
            bin[k_count] += 1.0;
        }
    }

    std::vector<double> full_histogram(const OpenNode& node) const {
        std::vector<double> histogram(X_.total_bins() * row_, 0.0);
        const auto one_feature = [&](std::size_t f) {
            accumulate(node, f, histogram.data() + X_.first_bin[f] * row_);
        };
        if (node.count() * X_.n_features >= kParallelHistogramWork) {
            // Isolated: a thread waiting here must not start another tree of the forest, whose
            // buffers would then be alive at the same time as this one's.
            // A feature of a large node is a long pass of its own, so each polls (small nodes,
            // below, would pay more for the poll than for the pass).
            tbb::this_task_arena::isolate([&] {
                tbb::parallel_for(std::size_t{0}, X_.n_features, [&](std::size_t f) {
                    check_interrupt();
                    one_feature(f);
                });
            });
        } else {
            for (std::size_t f = 0; f < X_.n_features; ++f) {
                one_feature(f);
            }
        }
        return histogram;
    }

    // -- expansion ---------------------------------------------------------------------------

    /// Writes the node as a leaf; returns its id. Links it to its parent.
    std::int64_t record(const OpenNode& node) {
        const auto id = static_cast<std::int64_t>(out_.node_count());
        out_.children_left.push_back(-1);
        out_.children_right.push_back(-1);
        out_.feature.push_back(-2);
        out_.threshold.push_back(-2.0);
        out_.impurity.push_back(node.impurity);
        out_.n_node_samples.push_back(static_cast<std::int64_t>(node.count()));
        out_.weighted_n_node_samples.push_back(node.weight);
        for (double w : node.totals) {
            out_.value.push_back(w / node.weight);
        }
        out_.max_depth = std::max(out_.max_depth, static_cast<std::int64_t>(node.depth));
        if (node.parent >= 0) {
            (node.is_left ? out_.children_left : out_.children_right)[node.parent] = id;
        }
        return id;
    }

    /// Partitions the node's samples as planned and returns its two children, planned.
    std::pair<OpenNode, OpenNode> expand(OpenNode& node) {
        check_interrupt();
        const SplitPlan& plan = node.plan;
        out_.feature[node.id] = static_cast<std::int64_t>(plan.feature);
        out_.threshold[node.id] = X_.threshold_between(plan.feature, plan.left_bin, plan.right_bin);

        OpenNode left, right;
        partition(node, left, right);
        const std::size_t left_end = node.begin + plan.n_left;
        left.begin = node.begin;
        left.end = right.begin = left_end;
        right.end = node.end;
        left.depth = right.depth = node.depth + 1;
        left.parent = right.parent = node.id;
        left.is_left = true;
        for (std::size_t k = 0; k < n_classes_; ++k) {
            left.weight += left.totals[k];
            right.weight += right.totals[k];
        }

        if (keep_histograms_) {
            share_histograms(node, left, right);
        }
        release(node);
        plan_split(left);
        plan_split(right);
        return {std::move(left), std::move(right)};
    }

    /// Moves the node's samples into the planned children's ranges and sums the children's
    /// class totals.
    void partition(const OpenNode& node, OpenNode& left, OpenNode& right) {
        const SplitPlan& plan = node.plan;
        // Stable partition: each child's samples stay in increasing order, so its histogram
        // pass reads the code columns forwards. The smaller side waits in the scratch buffer
        // (half the samples at most) while the larger one is compacted in place. The
        // children's class totals are summed from their samples here rather than taken from
        // the (subtracted) histograms, so a class absent from a child has weight exactly 0.
        left.totals.assign(n_classes_, 0.0);
        right.totals.assign(n_classes_, 0.0);
        const std::uint8_t* codes = X_.column(plan.feature);
        const std::size_t left_end = node.begin + plan.n_left;
        const auto take = [&](std::uint32_t i, bool goes_left) {
            const std::int32_t cls = classes_[i];
            (goes_left ? left : right).totals[cls] += weight_(i, cls);
        };
        if (2 * plan.n_left <= node.count()) {
            std::size_t saved = 0, write = node.end;
            for (std::size_t j = node.end; j-- > node.begin;) {
                const std::uint32_t i = samples_[j];
                const bool goes_left = codes[i] <= plan.left_bin;
                take(i, goes_left);
                if (goes_left) {
                    scratch_[saved++] = i;
                } else {
                    samples_[--write] = i;
                }
            }
            std::reverse_copy(scratch_.begin(), scratch_.begin() + saved,
                              samples_.begin() + node.begin);
        } else {
            std::size_t saved = 0, write = node.begin;
            for (std::size_t j = node.begin; j < node.end; ++j) {
                const std::uint32_t i = samples_[j];
                const bool goes_left = codes[i] <= plan.left_bin;
                take(i, goes_left);
                if (goes_left) {
                    samples_[write++] = i;
                } else {
                    scratch_[saved++] = i;
                }
            }
            std::copy(scratch_.begin(), scratch_.begin() + saved, samples_.begin() + left_end);
        }
    }

    /// Histograms of the children that may split: the smaller child's built from its samples,
    /// the larger one's as the parent's minus the smaller's (built directly when the parent
    /// kept none). A child left without one (memory budget) builds its features directly.
    void share_histograms(OpenNode& node, OpenNode& left, OpenNode& right) {
        const bool left_may = may_split(left);
        const bool right_may = may_split(right);
        if (!left_may && !right_may) {
            return;
        }
        const bool left_small = left.count() <= right.count();
        OpenNode& small = left_small ? left : right;
        OpenNode& large = left_small ? right : left;
        std::vector<double> small_histogram = full_histogram(small);
        if (left_small ? right_may : left_may) {
            if (!node.histogram.empty()) {
                // The parent's histogram passes to the child: the kept count is unchanged.
                large.histogram = std::move(node.histogram);
                node.histogram = {};
                subtract(large.histogram, small_histogram);
            } else if (kept_ < max_kept_) {
                large.histogram = full_histogram(large);
                ++kept_;
            }
        }
        if ((left_small ? left_may : right_may) && kept_ < max_kept_) {
            small.histogram = std::move(small_histogram);
            ++kept_;
        }
    }

    static void subtract(std::vector<double>& from, const std::vector<double>& part) {
        for (std::size_t b = 0; b < from.size(); ++b) {
            from[b] -= part[b];
        }
    }

    void grow_depth_first(OpenNode root) {
        std::vector<OpenNode> stack;
        stack.push_back(std::move(root));
        while (!stack.empty()) {
            OpenNode node = std::move(stack.back());
            stack.pop_back();
            node.id = record(node);
            if (!node.splits) {
                release(node);
                continue;
            }
            auto children = expand(node);
            stack.push_back(std::move(children.second));
            stack.push_back(std::move(children.first));
        }
    }

    void grow_best_first(OpenNode root) {
        // Open nodes wait in `open`; the queue orders their slots by improvement, largest
        // first, equal ones in creation order.
        using Entry = std::pair<double, std::int64_t>;  // improvement, -id
        std::priority_queue<std::pair<Entry, std::size_t>> frontier;
        std::vector<OpenNode> open;
        const auto enqueue = [&](OpenNode&& node) {
            node.id = record(node);
            if (!node.splits) {
                release(node);
                return;
            }
            frontier.push({{node.plan.improvement, -node.id}, open.size()});
            open.push_back(std::move(node));
        };
        enqueue(std::move(root));
        std::size_t leaves = 1;
        while (!frontier.empty() && leaves < options_.max_leaf_nodes) {
            OpenNode node = std::move(open[frontier.top().second]);
            frontier.pop();
            auto children = expand(node);
            ++leaves;
            enqueue(std::move(children.first));
            enqueue(std::move(children.second));
        }
    }

    void release(OpenNode& node) {
        if (!node.histogram.empty()) {
            node.histogram = {};
            --kept_;
        }
    }

    const BinnedFeatures& X_;
    const std::int32_t* classes_;
    std::size_t n_classes_;
    std::size_t row_;
    Weight weight_;
    TreeGrowthOptions options_;
    SplitMix64 rng_;
    std::size_t max_features_ = 0;
    std::vector<std::size_t> feature_order_;
    bool keep_histograms_ = false;
    std::size_t max_kept_ = 0;
    std::size_t kept_ = 0;
    LeafLimits limits_;
    double root_weight_ = 0.0;
    std::vector<std::uint32_t>& samples_;
    std::vector<std::uint32_t>& scratch_;
    TreeArrays out_;
};

template <class Weight>
TreeArrays grow_with(const BinnedFeatures& X, const std::int32_t* classes, std::size_t n_classes,
                     Weight weight, const TreeGrowthOptions& options, std::uint64_t seed,
                     TreeWorkspace& workspace) {
    return TreeGrower<Weight>(X, classes, n_classes, weight, options, seed, workspace).grow();
}

}  // namespace

double reported_impurity(const double* totals, std::size_t n_classes, double weight,
                         Criterion criterion) {
    const double impurity = compute_impurity(totals, n_classes, weight, criterion);
    return criterion == Criterion::Gini ? impurity : impurity / std::log(2.0);
}

TreeArrays grow_histogram_tree(const BinnedFeatures& X, const std::int32_t* classes,
                               std::size_t n_classes, const SampleWeighting& weighting,
                               const TreeGrowthOptions& options, std::uint64_t seed) {
    TreeWorkspace workspace;
    return grow_histogram_tree(X, classes, n_classes, weighting, options, seed, workspace);
}

TreeArrays grow_histogram_tree(const BinnedFeatures& X, const std::int32_t* classes,
                               std::size_t n_classes, const SampleWeighting& weighting,
                               const TreeGrowthOptions& options, std::uint64_t seed,
                               TreeWorkspace& workspace) {
    if (X.n_samples > std::numeric_limits<std::uint32_t>::max()) {
        throw std::invalid_argument("grow_histogram_tree: more than 2^32 - 1 samples");
    }
    if (weighting.sample_weight == nullptr && weighting.class_factor == nullptr) {
        if (weighting.counts == nullptr) {
            return grow_with(X, classes, n_classes, UnitWeight{}, options, seed, workspace);
        }
        return grow_with(X, classes, n_classes, CountWeight{weighting.counts}, options, seed,
                         workspace);
    }
    return grow_with(X, classes, n_classes, GeneralWeight{weighting}, options, seed, workspace);
}

}  // namespace dorquin
