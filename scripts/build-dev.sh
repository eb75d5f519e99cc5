#!/usr/bin/env bash
# Fast edit-build loop: the module and the native tests, unsanitised, in build/dev (or $1).
# PYTHONPATH=build/dev then imports both c_dorquin_core and the dorquin package (build/dev/dorquin:
# the Python sources linked in, next to the freshly built _engine); both load OpenBLAS and oneTBB
# from build/venv-build.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/dev}
bash scripts/bootstrap.sh dev
export PATH="$PWD/build/venv-build/bin:$PATH"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$PWD/build/venv-build/bin/python" >/dev/null
cmake --build "$dir" -j "$(nproc)"
