#include "bindings/register.h"

namespace dorquin::bindings {

void register_regularised_linear(pybind11::module_& /*m*/) {}

}  // namespace dorquin::bindings
