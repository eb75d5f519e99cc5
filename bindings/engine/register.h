#pragma once

#include <pybind11/pybind11.h>

namespace dorquin::engine {

// One registration function per binding file, called in this order by the module entry.
void register_threads(pybind11::module_& m);
void register_linear(pybind11::module_& m);
void register_tree(pybind11::module_& m);
void register_svm(pybind11::module_& m);
void register_cluster(pybind11::module_& m);
void register_decomposition(pybind11::module_& m);
void register_logistic(pybind11::module_& m);
void register_testing(pybind11::module_& m);
void register_simd(pybind11::module_& m);

}  // namespace dorquin::engine
