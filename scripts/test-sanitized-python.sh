#!/usr/bin/env bash
# The Python test suite against a c_dorquin_core built with AddressSanitizer and
# UndefinedBehaviorSanitizer (build/asan-python), the runtimes preloaded into the interpreter.
#
#   scripts/test-sanitized-python.sh [--package] [pytest arguments]
#
# --package also builds dorquin._engine sanitized, with the importable package beside it, and
# runs the package's tests (tests/python/package) too; without it they are left out.
# Extra arguments go to pytest, e.g. scripts/test-sanitized-python.sh -k kmeans -x
# A sanitizer report aborts the interpreter, so pytest then stops with the report on stderr:
# pytest captures only Python's sys streams here (--capture=sys), since a report written to a
# captured file descriptor would be lost with the aborted process.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=$(command -v "${PYTHON:-python3}")  # before build/venv-build joins PATH
[[ "$PYTHON" = /* ]] || PYTHON=$PWD/$PYTHON  # a relative path, e.g. build/venv-test/bin/python
dir=${DORQUIN_SANITIZED_BUILD_DIR:-build/asan-python}
build_args=()
pytest_args=(--ignore=package)
if [ "${1:-}" = --package ]; then
    build_args=(--package)
    pytest_args=()
    shift
fi

# The test extras come from $PYTHON; the modules load OpenBLAS and oneTBB from build/venv-build.
bash scripts/build-sanitized-module.sh "${build_args[@]}" "$dir"

# shellcheck source=scripts/sanitizer-env.sh
source scripts/sanitizer-env.sh "$dir"
echo "== Python tests against the sanitized modules ($dir) =="
cd tests/python
"$PYTHON" -m pytest -q -p no:cacheprovider --capture=sys "${pytest_args[@]}" "$@"
