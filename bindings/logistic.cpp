#include "bindings/register.h"

namespace dorquin::bindings {

void register_logistic(pybind11::module_& /*m*/) {}

}  // namespace dorquin::bindings
