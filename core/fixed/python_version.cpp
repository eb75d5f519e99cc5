/*
 * Checks the running interpreter's version against the compiled one by prefix and words the
 * mismatch error.
 */
#include "core/fixed/python_version.h"

#include <cctype>
#include <cstring>

namespace dorquin {

bool interpreter_version_matches(const char* compiled, const char* runtime) {
    const std::size_t length = std::strlen(compiled);
    if (std::strncmp(compiled, runtime, length) != 0) {
        return false;
    }
    // The prefix matched, so this index is at most the terminator, which is no digit: "3.11" alone
    // is accepted.
    return std::isdigit(static_cast<unsigned char>(runtime[length])) == 0;
}

std::string version_mismatch_message(const char* compiled, const char* runtime) {
    return std::string("Python version mismatch: module was compiled for Python ") + compiled +
           ", but the interpreter version is incompatible: " + runtime + ".";
}

}  // namespace dorquin
