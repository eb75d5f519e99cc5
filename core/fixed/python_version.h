#pragma once

#include <string>

namespace dorquin {

/// True when the interpreter version string `runtime` belongs to the release `compiled`
/// ("3.11"): it must start with `compiled` and the next character must not be a digit, so
/// "3.110" and "3.1" are both refused.
bool interpreter_version_matches(const char* compiled, const char* runtime);

/// The ImportError text for a mismatched interpreter.
std::string version_mismatch_message(const char* compiled, const char* runtime);

}  // namespace dorquin
