#pragma once

#include <pybind11/pybind11.h>

namespace dorquin::bindings {

// One registration function per estimator family, called by the module entry in this order:
// an enumeration must exist before a class that uses one of its members as a default, and
// a later export of a shared member name (FISTA, ADMM) wins.
void register_bases(pybind11::module_& m);
void register_linear(pybind11::module_& m);              // LinearRegression
void register_regularised_linear(pybind11::module_& m);  // Ridge, Lasso, ElasticNet
void register_logistic(pybind11::module_& m);            // LogisticRegression
void register_tree(pybind11::module_& m);                // DecisionTree, RandomForest
void register_svm(pybind11::module_& m);                 // SVMClassification
void register_decomposition(pybind11::module_& m);       // PCA
void register_cluster(pybind11::module_& m);             // KMeans

}  // namespace dorquin::bindings
