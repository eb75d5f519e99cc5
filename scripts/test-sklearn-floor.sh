#!/usr/bin/env bash
# The package's tests against the oldest scikit-learn it supports, the lower bound of
# scikit-learn in pyproject.toml: the wheel in build/wheelhouse (scripts/build-wheel.sh)
# installed with its test and dask extras into a new build/venv-floor, scikit-learn pinned to that bound
# and NumPy and SciPy as pip picks them with it. Tests that compare with an option of a later
# scikit-learn skip, saying so.
#
#   scripts/test-sklearn-floor.sh [pytest arguments]
#
# SKLEARN_FLOOR=1.x.y tries another version (a candidate floor).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
PYTHON=${PYTHON:-python3}
# The bound itself (pip reads ==1.6 as 1.6.0): pyproject.toml stays the one home of the floor.
floor=${SKLEARN_FLOOR:-}
if [ -z "$floor" ]; then
    floor=$("$PYTHON" - <<'PY'
import re
import tomllib

with open("pyproject.toml", "rb") as f:
    dependencies = tomllib.load(f)["project"]["dependencies"]
pattern = r"scikit-learn\s*>=\s*([\w.]+)"
(bound,) = [m[1] for d in dependencies if (m := re.fullmatch(pattern, d))]
print(bound)
PY
    )
fi
venv=build/venv-floor
PIP_FLAGS=(-q --disable-pip-version-check --root-user-action=ignore)

# build/wheelhouse holds one wheel per Python version (scripts/build-wheel.sh): $PYTHON's.
source scripts/pythons.sh
tag=$(python_tag "$(python_minor "$PYTHON")")
wheel=$(ls build/wheelhouse/dorquin-*-"$tag"-"$tag"-*.whl 2>/dev/null) \
    || { echo "No $tag wheel in build/wheelhouse: run scripts/build-wheel.sh first" >&2; exit 1; }

echo "== $venv: $(basename "$wheel") [test,dask] with scikit-learn==$floor =="
rm -rf "$venv"
"$PYTHON" -m venv "$venv"
"$venv/bin/python" -m pip install "${PIP_FLAGS[@]}" "$wheel[test,dask]" "scikit-learn==$floor"
"$venv/bin/python" -m pip check --disable-pip-version-check >/dev/null
"$venv/bin/python" -c "import numpy, scipy, sklearn
print('scikit-learn', sklearn.__version__, '| NumPy', numpy.__version__, '| SciPy', scipy.__version__)"

# From an empty folder outside the sources, so nothing there can shadow the installed package.
run_dir=$(mktemp -d)
trap 'rm -rf "$run_dir"' EXIT
cd "$run_dir"
"$source_dir/$venv/bin/python" -m pytest -q -p no:cacheprovider "$@" \
    "$source_dir/tests/python/package"
