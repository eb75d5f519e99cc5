#!/usr/bin/env bash
# The Python test suite against a c_dorquin_core built with AddressSanitizer and
# UndefinedBehaviorSanitizer (build/asan-python), the runtimes preloaded into the interpreter.
# Extra arguments go to pytest, e.g. scripts/test-sanitized-python.sh -k kmeans -x
# A sanitizer report aborts the interpreter, so pytest then stops with the report on stderr:
# pytest captures only Python's sys streams here (--capture=sys), since a report written to a
# captured file descriptor would be lost with the aborted process.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=$(command -v "${PYTHON:-python3}")  # before build/venv-build joins PATH
dir=${DORQUIN_SANITIZED_BUILD_DIR:-build/asan-python}

# The test extras come from $PYTHON; the module loads OpenBLAS and oneTBB from build/venv-build.
bash scripts/build-sanitized-module.sh "$dir"

# shellcheck source=scripts/sanitizer-env.sh
source scripts/sanitizer-env.sh "$dir"
echo "== Python tests against the sanitized module ($dir) =="
cd tests/python
"$PYTHON" -m pytest -q -p no:cacheprovider --capture=sys "$@"
