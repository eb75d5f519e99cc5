/*
 * Lets Python read and switch the instruction set level of the vector kernels. Nothing is stored
 * here: each function forwards to dorquin::simd, and levels cross the boundary as names, so Python
 * never handles a Level value.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "bindings/engine/register.h"
#include "core/simd/level.h"

namespace dorquin::engine {

namespace py = pybind11;

void register_simd(py::module_& m) {
    m.def(
        "simd_level", [] { return std::string(simd::level_name(simd::active_level())); },
        "The instruction set the vector kernels run with: 'portable', 'avx2', 'avx512' or "
        "'neon'.");
    m.def(
        "simd_levels",
        [] {
            std::vector<std::string> names;
            for (const simd::Level level : simd::supported_levels()) {
                // The names are collected as std::string because pybind11/stl.h then turns the
                // vector into a Python list of str.
                names.emplace_back(simd::level_name(level));
            }
            return names;
        },
        "The levels this CPU runs, portable first and the best last.");
    m.def(
        "simd_level_request_problem", [] { return simd::level_request_problem(); },
        "Why the DORQUIN_SIMD environment variable was not followed, or '' when it was.");
    m.def(
        "_set_simd_level",
        [](const std::string& name) {
            // Read from the inside out: the name is parsed, the level is set, and the level it
            // replaced is named for the caller, who can pass that name back in to restore it.
            return std::string(simd::level_name(simd::set_level(simd::level_from_name(name))));
        },
        py::arg("name"),
        "Test support: makes `name` the level for the whole process and returns the previous "
        "one; ValueError for a level this CPU does not run. Change it between calls only.");
}

}  // namespace dorquin::engine
