/*
 * Exposes the decision tree and the random forest to Python, together with the enumerations both
 * take. Fit and predict of either class go through the shared NumPy adapters. The forest differs
 * in two ways: a factory checks its seed before construction, and its predict_proba takes a flat
 * sequence with explicit dimensions instead of a two-dimensional array.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/fixed/adapters.h"
#include "bindings/fixed/register.h"
#include "tree/fixed/decision_tree.h"
#include "tree/fixed/random_forest.h"

namespace py = pybind11;

namespace dorquin::bindings {

namespace {

// export_values also places the members on the module itself, so Gini is reachable both there and
// as Criterion.Gini.
void register_enums(py::module_& m) {
    py::enum_<Criterion>(m, "Criterion")
        .value("Entropy", Criterion::Entropy)
        .value("Gini", Criterion::Gini)
        .value("Logloss", Criterion::Logloss)
        .export_values();
    py::enum_<SplitAlgorithm>(m, "SplitAlgorithm")
        .value("Standard", SplitAlgorithm::Standard)
        .value("Histogram", SplitAlgorithm::Histogram)
        .export_values();
}

void register_decision_tree(py::module_& m) {
    py::class_<DecisionTreeClassification, ClassificationBase,
               std::shared_ptr<DecisionTreeClassification>>
        tree(m, "DecisionTreeClassification");
    // Names pair with the types by position. Several neighbours are int, so swapping two names
    // would still compile and silently exchange their settings.
    tree.def(py::init<int, int, int, Criterion, SplitAlgorithm, int, int, double, int>(),
             py::arg("max_depth"), py::arg("min_samples_split"), py::arg("max_bins"),
             py::arg("criterion") = Criterion::Gini,
             py::arg("split_algorithm") = SplitAlgorithm::Standard, py::arg("min_samples_leaf") = 1,
             py::arg("max_leaf_nodes") = 10, py::arg("min_impurity_decrease") = 0.0,
             py::arg("max_features") = 5);
    // Only fit and predict are added, and the Python base classes define no methods, so the tree
    // has no predict_proba in Python.
    def_supervised_adapters(tree);
    tree.def("feature_importances", &DecisionTreeClassification::feature_importances);
}

// random_seed is an unsigned 32-bit value: 0 .. 2^32 - 1 as it is, and (as a 32-bit int would
// wrap) -2^31 .. -1 modulo 2^32, so -1 is the all-ones seed that asks for the random device.
std::shared_ptr<RandomForestClassification> make_forest(
    int n_trees, int max_depth, int min_samples_leaf, int min_samples_split,
    double min_impurity_decrease, int max_leaf_nodes, int max_bins, Criterion tree_mode,
    SplitAlgorithm tree_split_mode, int max_features, int n_jobs, long long random_seed) {
    // The bounds are -2147483648 and 4294967295. Holding them and the seed as long long keeps the
    // comparisons signed, so -1 is not taken for a huge unsigned value.
    constexpr long long lowest = std::numeric_limits<int>::min();
    constexpr long long highest = std::numeric_limits<unsigned int>::max();
    // Without this test the cast below would wrap silently: 4294967296 would become 0 and give the
    // same forest seed as 0. pybind11 reports the exception as a ValueError.
    if (random_seed < lowest || random_seed > highest) {
        throw std::invalid_argument("random_seed = " + std::to_string(random_seed) +
                                    " is outside " + std::to_string(lowest) + " .. " +
                                    std::to_string(highest));
    }
    // The cast maps -1 to 4294967295 and -2147483648 to 2147483648, so each negative seed is
    // equivalent to one large positive seed.
    return std::make_shared<RandomForestClassification>(
        n_trees, max_depth, min_samples_leaf, min_samples_split, min_impurity_decrease,
        max_leaf_nodes, max_bins, tree_mode, tree_split_mode, max_features, n_jobs,
        static_cast<unsigned int>(random_seed));
}

void register_random_forest(py::module_& m) {
    py::class_<RandomForestClassification, ClassificationBase,
               std::shared_ptr<RandomForestClassification>>
        forest(m, "RandomForestClassification");
    // The Python argument order is that of make_forest. It puts min_samples_leaf before
    // min_samples_split and requires both, whereas the decision tree takes min_samples_split
    // second, so positional calls do not carry over between the two classes. The keyword
    // max_leaf_nodes_ ends in an underscore, and keyword callers depend on that spelling.
    forest.def(py::init(&make_forest), py::arg("n_trees"), py::arg("max_depth"),
               py::arg("min_samples_leaf"), py::arg("min_samples_split"),
               py::arg("min_impurity_decrease"), py::arg("max_leaf_nodes_"), py::arg("max_bins"),
               py::arg("tree_mode"), py::arg("tree_split_mode"), py::arg("max_features"),
               py::arg("n_jobs") = 1, py::arg("random_seed") = -1);
    // The classifier adapters are not used here, as they would also add the array version of
    // predict_proba as an overload of the one bound below.
    def_supervised_adapters(forest);
    // X is a flat sequence in column-major order; the forest refuses one shorter than
    // n_samples * n_features before reading it.
    forest.def("predict_proba", [](RandomForestClassification& self, const std::vector<double>& X,
                                   std::size_t n_samples, std::size_t n_features) {
        // The result reaches Python as the forest returns it: the size check and the row-by-row
        // reshaping of predict_proba_numpy do not apply.
        return interruptible([&] { return self.predict_proba(X, n_samples, n_features); });
    });
    forest.def("feature_importances", &RandomForestClassification::feature_importances);
    // These getters cover the constructor's settings except max_leaf_nodes_ and random_seed, which
    // have none here.
    forest.def("get_n_trees", &RandomForestClassification::get_n_trees);
    forest.def("get_max_depth", &RandomForestClassification::get_max_depth);
    forest.def("get_min_samples_leaf", &RandomForestClassification::get_min_samples_leaf);
    forest.def("get_min_samples_split", &RandomForestClassification::get_min_samples_split);
    forest.def("get_min_impurity_decrease", &RandomForestClassification::get_min_impurity_decrease);
    forest.def("get_max_bins", &RandomForestClassification::get_max_bins);
    forest.def("get_max_features", &RandomForestClassification::get_max_features);
    forest.def("get_tree_mode", &RandomForestClassification::get_tree_mode);
    forest.def("get_tree_split_mode", &RandomForestClassification::get_tree_split_mode);
    forest.def("get_n_jobs", &RandomForestClassification::get_n_jobs);
    forest.def("check_initialize", &RandomForestClassification::check_initialize);
}

}  // namespace

// The enumerations go first because the decision tree's constructor uses Gini and Standard as
// defaults.
void register_tree(py::module_& m) {
    register_enums(m);
    register_decision_tree(m);
    register_random_forest(m);
}

}  // namespace dorquin::bindings
