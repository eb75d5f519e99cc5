#!/usr/bin/env bash
# The whole test suite: native tests under AddressSanitizer/UBSan, a build against the system
# libraries and its vector tests on emulated CPUs, the aarch64 cross build and its native tests
# under qemu where the cross tools are installed, then the wheel (pip wheel + auditwheel)
# installed into its own virtual environment and the Python tests (also on the oldest supported
# scikit-learn) and short fuzz runs against it (the module, the package, saved states); last,
# the wheels of Python 3.12 and 3.13.
#
#   --sanitized-python   also run both Python suites against modules built with AddressSanitizer
#                        and UndefinedBehaviorSanitizer (some seven minutes more)
set -euo pipefail
cd "$(dirname "$0")/.."
sanitized_python=0
for argument in "$@"; do
    case "$argument" in
        --sanitized-python) sanitized_python=1 ;;
        *) echo "usage: $0 [--sanitized-python]" >&2; exit 2 ;;
    esac
done
bash scripts/bootstrap.sh test
source_dir=$PWD
export PATH="$source_dir/build/venv-build/bin:$PATH"
cmake_python=(-DPython_EXECUTABLE="$source_dir/build/venv-build/bin/python")
# Paths relative to the clone, so a fresh clone compiles from the cache the last one filled.
export CCACHE_BASEDIR="$source_dir" CCACHE_NOHASHDIR=1
# Each stage says when it starts, so a slow one shows in the log.
stage() { echo "== $* == (${SECONDS} s)"; }

stage "native tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build/native-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDORQUIN_SANITIZE=ON -DDORQUIN_BUILD_PYTHON=OFF -DDORQUIN_WARNINGS_AS_ERRORS=ON "${cmake_python[@]}" >/dev/null
cmake --build build/native-sanitize -j "$(nproc)"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
    ctest --test-dir build/native-sanitize --output-on-failure -j "$(nproc)"

# The library and the native tests: the modules' own code is the same on either libraries and
# is built, linked and tested in the wheel below.
stage "build and native tests against the system libraries (-DDORQUIN_SYSTEM_LIBS=ON)"
cmake -S . -B build/system-libs -G Ninja -DCMAKE_BUILD_TYPE=Release -DDORQUIN_SYSTEM_LIBS=ON \
    -DDORQUIN_BUILD_PYTHON=OFF -DDORQUIN_WARNINGS_AS_ERRORS=ON "${cmake_python[@]}" >/dev/null
cmake --build build/system-libs -j "$(nproc)"
ctest --test-dir build/system-libs --output-on-failure -j "$(nproc)"

stage "vector tests on emulated CPUs: AVX2 without AVX-512, and baseline x86-64"
bash scripts/test-emulated-cpus.sh build/system-libs/dorquin_native_tests

stage "aarch64: cross build and native tests under qemu, where the cross tools are installed"
# The scatter-matrix test's many passes take a minute of one core under emulation; the vector
# paths it reaches have tests of their own here, and bash scripts/test-arm64.sh runs it too.
DORQUIN_ARM64_CTEST_ARGS="-E ScatterMatrix.MatchesTwoPassReference" \
    bash scripts/test-arm64.sh --if-installed

stage "wheel, installed with the test and dask extras into build/venv-test"
bash scripts/install.sh build/venv-test test,dask
venv=$source_dir/build/venv-test

stage "Python lint and format (ruff)"
"$venv/bin/ruff" check --no-cache "$source_dir"
"$venv/bin/ruff" format --no-cache --check "$source_dir"

stage "Python tests against the installed wheel"
# From an empty folder outside the sources, so nothing there can shadow the installed module.
run_dir=$(mktemp -d)
trap 'kill ${floor_job:-} 2>/dev/null || true; rm -rf "$run_dir"' EXIT
cd "$run_dir"
# The modules must come from the environment and reach their libraries only from $ORIGIN.
"$venv/bin/python" "$source_dir/scripts/check-installed-modules.py"
# The package's tests against the oldest scikit-learn it supports, beside the main run: both
# are mostly one thread, so on few cores they overlap instead of adding up.
floor_log=$run_dir/sklearn-floor.log
bash "$source_dir/scripts/test-sklearn-floor.sh" >"$floor_log" 2>&1 &
floor_job=$!
"$venv/bin/python" -m pytest -q -p no:cacheprovider "$source_dir/tests/python"

stage "the package's tests against the oldest supported scikit-learn (pyproject.toml's bound)"
floor_status=0
wait "$floor_job" || floor_status=$?
cat "$floor_log"
[ "$floor_status" = 0 ] || { echo "the package's tests failed on the oldest scikit-learn" >&2; exit 1; }

if [ "$sanitized_python" = 1 ]; then
    stage "Python tests against modules built with AddressSanitizer + UndefinedBehaviorSanitizer (both suites)"
    PYTHON="$venv/bin/python" bash "$source_dir/scripts/test-sanitized-python.sh" --package
fi

# Some four thousand cases on two cores; scripts/fuzz.sh runs for hours.
stage "half a minute of fuzzing against the installed module (longer runs: scripts/fuzz.sh)"
# The empty folder as module directory: the workers import the module of the environment.
"$venv/bin/python" "$source_dir/tests/fuzz/run.py" --seconds 30 --module-dir "$run_dir"
stage "half a minute of fuzzing the package against scikit-learn, and half a minute of its saved states"
"$venv/bin/python" "$source_dir/tests/fuzz/package_run.py" --seconds 30 --build "$run_dir"
"$venv/bin/python" "$source_dir/tests/fuzz/state_run.py" --seconds 30 --build "$run_dir"
stage "the wheels of the other Python versions found here: part of the suite, every extra, the sdist and twine"
bash "$source_dir/scripts/test-python-versions.sh"
stage "all passed"
