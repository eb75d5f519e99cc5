#!/usr/bin/env bash
# Builds c_dorquin_core with AddressSanitizer and UndefinedBehaviorSanitizer into $1 (default
# build/asan-python), with OpenBLAS and oneTBB from build/venv-build as scripts/build-dev.sh does.
# Load it with: source scripts/sanitizer-env.sh <dir>
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/asan-python}
bash scripts/bootstrap.sh dev
export PATH="$PWD/build/venv-build/bin:$PATH"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORQUIN_SANITIZE=ON \
    -DDORQUIN_BUILD_TESTS=OFF -DPython_EXECUTABLE="$PWD/build/venv-build/bin/python" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target c_dorquin_core
