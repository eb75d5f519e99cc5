#!/usr/bin/env bash
# The whole test suite: native tests under AddressSanitizer/UBSan, a build against the system
# libraries, then the wheel (pip wheel + auditwheel) installed into its own virtual environment
# and the Python tests run against it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh test
source_dir=$PWD
export PATH="$source_dir/build/venv-build/bin:$PATH"
cmake_python=(-DPython_EXECUTABLE="$source_dir/build/venv-build/bin/python")

echo "== native tests (AddressSanitizer + UndefinedBehaviorSanitizer) =="
cmake -S . -B build/native-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDORQUIN_SANITIZE=ON -DDORQUIN_BUILD_PYTHON=OFF "${cmake_python[@]}" >/dev/null
cmake --build build/native-sanitize -j "$(nproc)"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
    ctest --test-dir build/native-sanitize --output-on-failure -j "$(nproc)"

echo "== build and native tests against the system libraries (-DDORQUIN_SYSTEM_LIBS=ON) =="
cmake -S . -B build/system-libs -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DDORQUIN_SYSTEM_LIBS=ON "${cmake_python[@]}" >/dev/null
cmake --build build/system-libs -j "$(nproc)"
ctest --test-dir build/system-libs --output-on-failure -j "$(nproc)"

echo "== wheel, installed with the test extras into build/venv-test =="
bash scripts/install.sh build/venv-test test
venv=$source_dir/build/venv-test

echo "== Python tests against the installed wheel =="
# From an empty folder outside the sources, so nothing there can shadow the installed module.
run_dir=$(mktemp -d)
trap 'rm -rf "$run_dir"' EXIT
cd "$run_dir"
# The module must come from the environment and reach its libraries only from $ORIGIN: a run path
# into build/ would pass here and fail on any other machine.
"$venv/bin/python" - <<'PY'
import pathlib
import subprocess
import sysconfig

import c_dorquin_core
import dorquin._engine

for module in (c_dorquin_core, dorquin._engine):
    path = pathlib.Path(module.__file__).resolve()
    assert pathlib.Path(sysconfig.get_paths()["platlib"]).resolve() in path.parents, path
    dynamic = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True, check=True).stdout
    runpath = [line.split("[")[1].rstrip("]") for line in dynamic.splitlines() if "(RUNPATH)" in line or "(RPATH)" in line]
    assert runpath and all(entry.startswith("$ORIGIN") for entry in runpath[0].split(":")), (path, runpath)
PY
"$venv/bin/python" -m pytest -q -p no:cacheprovider "$source_dir/tests/python"
