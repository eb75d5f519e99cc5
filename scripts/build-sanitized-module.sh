#!/usr/bin/env bash
# Builds c_dorquin_core with AddressSanitizer and UndefinedBehaviorSanitizer into $1 (default
# build/asan-python), with OpenBLAS and oneTBB from build/venv-build as scripts/build-dev.sh does.
# With --package also dorquin._engine, in the importable package <dir>/dorquin (the Python sources
# linked in, as in build/dev) with the distribution metadata the package's tests read.
# Load it with: source scripts/sanitizer-env.sh <dir>
# DORQUIN_BUILD_JOBS caps the parallel compile jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
targets=(c_dorquin_core)
if [ "${1:-}" = --package ]; then
    targets+=(_engine)
    shift
fi
dir=${1:-build/asan-python}
bash scripts/bootstrap.sh dev
export PATH="$PWD/build/venv-build/bin:$PATH"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORQUIN_SANITIZE=ON \
    -DDORQUIN_BUILD_TESTS=OFF -DPython_EXECUTABLE="$PWD/build/venv-build/bin/python" >/dev/null
cmake --build "$dir" -j "${DORQUIN_BUILD_JOBS:-$(nproc)}" --target "${targets[@]}"

if [[ " ${targets[*]} " == *" _engine "* ]]; then
    # importlib.metadata.version("dorquin") must name this build, not a wheel installed into
    # the interpreter, which the package on PYTHONPATH shadows.
    version=$(sed -n 's/^__version__ = "\([^"]*\)".*/\1/p' python/dorquin/_version.py)
    rm -rf "$dir"/dorquin-*.dist-info
    mkdir -p "$dir/dorquin-$version.dist-info"
    printf 'Metadata-Version: 2.1\nName: dorquin\nVersion: %s\n' "$version" \
        >"$dir/dorquin-$version.dist-info/METADATA"
fi
