/*
 * Binds histogram classification forests to Python: fitting, out-of-bag sums, leaf lookup and
 * prediction. A fit returns the nodes of all its trees end to end in flat arrays, with offsets
 * marking where each tree starts, and the caller hands these arrays back to the other functions.
 * There they go through forest_view(), which checks them before a traversal follows their child
 * and feature indices. X and the node arrays are borrowed, so they must stay alive and unchanged
 * until the call returns.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bindings/engine/arrays.h"
#include "bindings/engine/register.h"
#include "core/checks.h"
#include "tree/engine/histogram_forest.h"
#include "tree/engine/tree_predict.h"

namespace dorquin::engine {

namespace {

// Copies values into a new C-ordered array of the given shape. The product of the shape must equal
// values.size(): nothing here compares the two, and the copy runs over the whole vector.
template <class T>
py::array_t<T> to_typed_array(const std::vector<T>& values, const std::vector<py::ssize_t>& shape) {
    py::array_t<T, py::array::c_style> array(shape);
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

// Maps a criterion name to its enum value. Names are matched exactly, case included, and any other
// name raises a ValueError before the fit starts.
Criterion parse_criterion(const std::string& name) {
    if (name == "gini") {
        return Criterion::Gini;
    }
    if (name == "entropy" || name == "log_loss") {  // the same impurity in scikit-learn
        return Criterion::Entropy;
    }
    throw py::value_error("criterion must be 'gini', 'entropy' or 'log_loss', got '" + name + "'");
}

/// The node arrays of a fitted forest, as NumPy arrays with scikit-learn's dtypes.
py::dict forest_arrays(const FlatForest& flat, std::size_t n_classes) {
    const TreeArrays& nodes = flat.nodes;
    // Counts the nodes of all trees together. Two trees of 3 and 5 nodes give node arrays of 8
    // entries and the offsets 0, 3, 8.
    const auto n_nodes = static_cast<py::ssize_t>(nodes.node_count());
    py::dict result;
    result["children_left"] = to_typed_array(nodes.children_left, {n_nodes});
    result["children_right"] = to_typed_array(nodes.children_right, {n_nodes});
    result["feature"] = to_typed_array(nodes.feature, {n_nodes});
    result["threshold"] = to_typed_array(nodes.threshold, {n_nodes});
    result["impurity"] = to_typed_array(nodes.impurity, {n_nodes});
    result["n_node_samples"] = to_typed_array(nodes.n_node_samples, {n_nodes});
    result["weighted_n_node_samples"] = to_typed_array(nodes.weighted_n_node_samples, {n_nodes});
    // The middle axis of length 1 is the outputs axis of scikit-learn's Tree.value. With 8 nodes
    // and 3 classes the shape is (8, 1, 3), which needs 24 values.
    result["value"] =
        to_typed_array(nodes.value, {n_nodes, 1, static_cast<py::ssize_t>(n_classes)});
    result["offsets"] =
        to_typed_array(flat.offsets, {static_cast<py::ssize_t>(flat.offsets.size())});
    // Has one entry per tree, unlike the node arrays, and so is one shorter than offsets.
    result["max_depths"] =
        to_typed_array(flat.max_depths, {static_cast<py::ssize_t>(flat.max_depths.size())});
    return result;
}

// Checks the arrays, gathers the settings in ForestOptions and grows one tree per seed. Of the
// settings only criterion and max_depth are interpreted here; the others reach the fit as given,
// including the zeros to which the docstring gives a meaning.
py::dict fit_forest_entry(const py::array& X, const py::array& classes, std::size_t n_classes,
                          const py::object& sample_weight, const py::array& seeds,
                          const std::string& criterion, std::int64_t max_depth,
                          std::size_t min_samples_split, std::size_t min_samples_leaf,
                          double min_weight_fraction_leaf, std::size_t max_features,
                          std::size_t max_leaf_nodes, double min_impurity_decrease, int max_bins,
                          bool bootstrap, std::size_t n_draws, bool balanced_subsample,
                          int n_threads) {
    const MatrixView X_view = matrix_view(X, "X");
    // n also limits n_classes just below: with 150 rows, 151 classes are refused. For n = 0 the
    // limit becomes 1 instead of 0, so that the allowed range does not end before it starts.
    const std::size_t n = X_view.n_rows;
    // Every class occurs among the samples; the value rows are n_classes wide.
    bounded_size(n_classes, "n_classes", 1, std::max<std::size_t>(n, 1),
                 "n_samples = " + std::to_string(n));
    const std::int32_t* class_data =
        index_vector<std::int32_t>(classes, "classes", n, n_classes, "n_classes");
    const double* weight_data = optional_vector(sample_weight, n, "sample_weight");
    // The length of seeds decides the number of trees, so any length is accepted here and only an
    // empty array is turned away, after the copy.
    const std::uint64_t* seed_data = typed_vector<std::uint64_t>(seeds, "seeds", kAnyLength);
    const std::vector<std::uint64_t> seed_list(seed_data, seed_data + seeds.size());
    if (seed_list.empty()) {
        throw py::value_error("seeds must hold one seed per tree");
    }
    ForestOptions options;
    options.tree.criterion = parse_criterion(criterion);
    // A negative max_depth means no limit and leaves the default of the options in place. The sign
    // has to be tested before the cast, since -1 as a std::size_t would become a huge number. 0 is
    // a real limit and is passed on.
    if (max_depth >= 0) {
        options.tree.max_depth = static_cast<std::size_t>(max_depth);
    }
    options.tree.min_samples_split = min_samples_split;
    options.tree.min_samples_leaf = min_samples_leaf;
    options.tree.min_weight_fraction_leaf = min_weight_fraction_leaf;
    options.tree.max_features = max_features;
    options.tree.max_leaf_nodes = max_leaf_nodes;
    options.tree.min_impurity_decrease = min_impurity_decrease;
    options.max_bins = max_bins;
    options.bootstrap = bootstrap;
    options.n_draws = n_draws;
    options.balanced_subsample = balanced_subsample;
    // The fit comes back as a plain C++ value, and the NumPy arrays are built from it only after
    // run_released() has returned.
    const FlatForest forest = run_released(n_threads, [&] {
        return fit_histogram_forest(X_view, class_data, n_classes, weight_data, options, seed_list);
    });
    return forest_arrays(forest, n_classes);
}

/// A checked view of the forest arrays handed back by the package.
ForestView forest_view(const py::array& offsets, const py::array& children_left,
                       const py::array& children_right, const py::array& feature,
                       const py::array& threshold, std::size_t n_features) {
    // The view holds pointers into the arrays and owns nothing, so it must not outlive the
    // arguments it was built from.
    ForestView view;
    view.offsets = typed_vector<std::int64_t>(offsets, "offsets", kAnyLength);
    // Fewer than two offsets describe no tree. The test also protects the subtraction below: for
    // an empty array, 0 - 1 would wrap around to a huge n_trees. With the offsets 0, 3, 8 there
    // are 2 trees, at nodes 0 to 2 and 3 to 7.
    if (offsets.size() < 2) {
        throw py::value_error("offsets must hold n_trees + 1 values");
    }
    view.n_trees = static_cast<std::size_t>(offsets.size()) - 1;
    view.children_left = typed_vector<std::int64_t>(children_left, "children_left", kAnyLength);
    // children_left sets the node count, and the other node arrays must have exactly this length,
    // because one node id indexes them all.
    const auto n_nodes = static_cast<std::size_t>(children_left.size());
    view.children_right = typed_vector<std::int64_t>(children_right, "children_right", n_nodes);
    view.feature = typed_vector<std::int64_t>(feature, "feature", n_nodes);
    view.threshold = typed_vector<double>(threshold, "threshold", n_nodes);
    // Matching lengths say nothing about the contents. This check gets the node count and the
    // number of columns of X, the limits for child and feature indices, and it runs last because
    // it needs the finished view.
    check_forest(view, n_nodes, n_features);
    return view;
}

// Finds the leaf of each row in each tree. The ids count from the start of their own tree: with
// the offsets 0, 3, 8, a leaf stored at position 5 of the node arrays appears as 5 - 3 = 2 in
// column 1. To index the flat arrays with it, the caller adds the tree's offset again.
py::array_t<std::int64_t> apply_forest_entry(const py::array& X, const py::array& offsets,
                                             const py::array& children_left,
                                             const py::array& children_right,
                                             const py::array& feature, const py::array& threshold,
                                             int n_threads) {
    const MatrixView X_view = matrix_view(X, "X");
    const ForestView view =
        forest_view(offsets, children_left, children_right, feature, threshold, X_view.n_cols);
    // The array is C-ordered because the pass gets only a bare pointer: the entry of row i and
    // tree t lies at i * n_trees + t.
    py::array_t<std::int64_t, py::array::c_style> leaves(
        {static_cast<py::ssize_t>(X_view.n_rows), static_cast<py::ssize_t>(view.n_trees)});
    std::int64_t* out = leaves.mutable_data();
    run_released(n_threads, [&] { apply_forest(X_view, view, out); });
    return leaves;
}

/// forest_view() with the value rows (value: n_nodes x ... x n_classes, C-contiguous).
ForestView forest_view_with_values(const py::array& offsets, const py::array& children_left,
                                   const py::array& children_right, const py::array& feature,
                                   const py::array& threshold, const py::array& value,
                                   std::size_t n_features) {
    ForestView view =
        forest_view(offsets, children_left, children_right, feature, threshold, n_features);
    // forest_view() has already accepted children_left, so its size can serve as the node count
    // that value has to match.
    const auto n_nodes = static_cast<std::size_t>(children_left.size());
    // The number of axes is tested first, because the shape lookups after it rely on those axes
    // being there. Both (n_nodes, n_classes) and the (n_nodes, 1, n_classes) of a fit pass this
    // test.
    if (value.ndim() < 2 || static_cast<std::size_t>(value.shape(0)) != n_nodes ||
        value.shape(value.ndim() - 1) < 1) {
        throw py::value_error("value must have one row per node and at least one class");
    }
    // The class count is taken from the last axis, as it is not passed separately. For a value
    // array of shape (8, 1, 3) it is 3, and 8 * 3 = 24 values are then asked for.
    view.n_classes = static_cast<std::size_t>(value.shape(value.ndim() - 1));
    // One output: the row of a node is its n_classes values.
    view.value = typed_data<double>(
        value, "value", checked_product("value", "n_nodes * n_classes", {n_nodes, view.n_classes}));
    return view;
}

// Returns sums and counts rather than means, which leaves the division to the caller, together
// with the samples that every tree drew and whose count is therefore 0. A sample left out by 2 of
// 5 trees has count 2 and the sum of two value rows, so its mean is that sum divided by 2.
py::tuple out_of_bag_entry(const py::array& X, const py::array& offsets,
                           const py::array& children_left, const py::array& children_right,
                           const py::array& feature, const py::array& threshold,
                           const py::array& value, const py::array& seeds, std::size_t n_draws,
                           const py::object& sample_weight, int n_threads) {
    const MatrixView X_view = matrix_view(X, "X");
    const ForestView view = forest_view_with_values(offsets, children_left, children_right, feature,
                                                    threshold, value, X_view.n_cols);
    // The forest already fixes the number of trees here, so seeds must have exactly that length:
    // each tree's bootstrap is redrawn from its own seed.
    const std::uint64_t* seed_data = typed_vector<std::uint64_t>(seeds, "seeds", view.n_trees);
    const std::vector<std::uint64_t> seed_list(seed_data, seed_data + view.n_trees);
    const double* weight_data = optional_vector(sample_weight, X_view.n_rows, "sample_weight");
    const auto n = static_cast<py::ssize_t>(X_view.n_rows);
    py::array_t<double> sums = new_array({n, static_cast<py::ssize_t>(view.n_classes)});
    py::array_t<std::int64_t, py::array::c_style> counts({n});
    // Raw pointers are taken before the run, so that the lambda writes the results without going
    // through the Python array objects.
    double* sum_data = sums.mutable_data();
    std::int64_t* count_data = counts.mutable_data();
    run_released(n_threads, [&] {
        out_of_bag_sums(X_view, view, seed_list, n_draws, weight_data, sum_data, count_data);
    });
    return py::make_tuple(sums, counts);
}

/// What predict_forest_proba returns: the mean leaf distribution of each row.
struct ProbaPrediction {
    // Must agree with run() on type and size: n rows of n_classes doubles, so 10 rows and 3
    // classes give run() room for 30 values.
    static auto allocate(py::ssize_t n, const ForestView& view) {
        return new_array({n, static_cast<py::ssize_t>(view.n_classes)});
    }
    static bool run(const MatrixView& rows, const ForestView& view, double* out) {
        return predict_forest_proba(rows, view, out);
    }
};

/// What predict_forest_classes returns: the class of the largest mean value of each row.
struct ClassPrediction {
    // The view goes unused, since the result has one entry per row however many classes there are.
    // The parameter stays so that forest_prediction() can call both allocate() functions in the
    // same way.
    static auto allocate(py::ssize_t n, const ForestView&) {
        return py::array_t<std::int64_t, py::array::c_style>({n});
    }
    // Writes column numbers, not class labels: a row with the mean values 0.2, 0.3 and 0.5 gives
    // 2, which the caller has to map to a label.
    static bool run(const MatrixView& rows, const ForestView& view, std::int64_t* out) {
        return predict_forest_classes(rows, view, out);
    }
};

/// A prediction pass over X with the checked forest arrays: `Prediction::run(X_view, view,
/// out)` fills the result (from `Prediction::allocate(n_samples, view)`) and says whether X
/// is finite.
template <class Prediction>
py::tuple forest_prediction(const py::array& X, const py::array& offsets,
                            const py::array& children_left, const py::array& children_right,
                            const py::array& feature, const py::array& threshold,
                            const py::array& value, int n_threads) {
    const MatrixView X_view = matrix_view(X, "X");
    const ForestView view = forest_view_with_values(offsets, children_left, children_right, feature,
                                                    threshold, value, X_view.n_cols);
    // The element type follows from the Prediction, double for probabilities and std::int64_t for
    // classes, and out must have the pointer type that its run() takes.
    auto result = Prediction::allocate(static_cast<py::ssize_t>(X_view.n_rows), view);
    auto* out = result.mutable_data();
    // A false result raises nothing here. The flag travels back beside the predictions, and the
    // caller has to look at it before using them.
    const bool finite = run_released(n_threads, [&] { return Prediction::run(X_view, view, out); });
    return py::make_tuple(result, finite);
}

}  // namespace

// The argument names of the forest arrays equal the keys of the dict that fit_forest returns, so
// its entries can be passed on by name; renaming one means changing both places. The two predict
// functions are instances of one template and therefore take the same arguments in the same order.
void register_tree(py::module_& m) {
    m.def("fit_forest", &fit_forest_entry, py::arg("X"), py::arg("classes"), py::arg("n_classes"),
          py::arg("sample_weight") = py::none(), py::kw_only(), py::arg("seeds"),
          py::arg("criterion"), py::arg("max_depth"), py::arg("min_samples_split"),
          py::arg("min_samples_leaf"), py::arg("min_weight_fraction_leaf"), py::arg("max_features"),
          py::arg("max_leaf_nodes"), py::arg("min_impurity_decrease"), py::arg("max_bins"),
          py::arg("bootstrap"), py::arg("n_draws"), py::arg("balanced_subsample"),
          py::arg("n_threads") = 0,
          "Histogram classification trees, one per seed, on features binned once.\n"
          "X (n_samples, n_features) float64 C- or F-contiguous, read in place; classes "
          "(n_samples,) int32 in [0, n_classes); sample_weight (n_samples,) float64 or None; "
          "seeds (n_trees,) uint64. max_depth < 0: none; max_features 0: all; max_leaf_nodes "
          "0: depth-first. Returns a dict of the node arrays laid end to end (scikit-learn's "
          "Tree attributes, value (n_nodes, 1, n_classes)), offsets (n_trees + 1,), "
          "max_depths (n_trees,).");
    m.def("out_of_bag", &out_of_bag_entry, py::arg("X"), py::arg("offsets"),
          py::arg("children_left"), py::arg("children_right"), py::arg("feature"),
          py::arg("threshold"), py::arg("value"), py::kw_only(), py::arg("seeds"),
          py::arg("n_draws"), py::arg("sample_weight") = py::none(), py::arg("n_threads") = 0,
          "Out-of-bag sums of a bootstrapped forest on its training X: (sums (n_samples, "
          "n_classes) of the value rows of the trees that did not draw each sample, counts "
          "(n_samples,) of those trees). Bootstraps are redrawn from seeds, n_draws and "
          "sample_weight as in fit_forest.");
    m.def("apply_forest", &apply_forest_entry, py::arg("X"), py::arg("offsets"),
          py::arg("children_left"), py::arg("children_right"), py::arg("feature"),
          py::arg("threshold"), py::kw_only(), py::arg("n_threads") = 0,
          "Leaf reached by each row of X in each tree: int64 (n_samples, n_trees), tree-local "
          "node ids. X is read in place.");
    m.def("predict_forest_proba", &forest_prediction<ProbaPrediction>, py::arg("X"),
          py::arg("offsets"), py::arg("children_left"), py::arg("children_right"),
          py::arg("feature"), py::arg("threshold"), py::arg("value"), py::kw_only(),
          py::arg("n_threads") = 0,
          "Mean over the trees of the value rows of the leaves reached by each row of X: "
          "(proba (n_samples, n_classes), whether X is finite). X is read in place.");
    m.def("predict_forest_classes", &forest_prediction<ClassPrediction>, py::arg("X"),
          py::arg("offsets"), py::arg("children_left"), py::arg("children_right"),
          py::arg("feature"), py::arg("threshold"), py::arg("value"), py::kw_only(),
          py::arg("n_threads") = 0,
          "Column of the largest value of each row of predict_forest_proba (the first on "
          "ties): (int64 (n_samples,), whether X is finite). X is read in place.");
}

}  // namespace dorquin::engine
