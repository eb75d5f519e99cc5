#!/usr/bin/env bash
# The Python test suite against a c_dorquin_core built with AddressSanitizer and
# UndefinedBehaviorSanitizer (build/asan-python), the runtimes preloaded into the interpreter.
# Extra arguments go to pytest, e.g. scripts/test-sanitized-python.sh -k kmeans -x
# A sanitizer report aborts the interpreter, so pytest then stops with the report on stderr:
# pytest captures only Python's sys streams here (--capture=sys), since a report written to a
# captured file descriptor would be lost with the aborted process.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
dir=${DORQUIN_SANITIZED_BUILD_DIR:-build/asan-python}

bash scripts/bootstrap.sh
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORQUIN_SANITIZE=ON \
    -DDORQUIN_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target c_dorquin_core

# shellcheck source=scripts/sanitizer-env.sh
source scripts/sanitizer-env.sh "$dir"
echo "== Python tests against the sanitized module ($dir) =="
cd tests/python
"$PYTHON" -m pytest -q -p no:cacheprovider --capture=sys "$@"
