#!/usr/bin/env bash
# Fast edit-build loop: the module and the native tests, unsanitised, in build/dev (or $1).
# PYTHONPATH=build/dev then imports both c_dorquin_core and the dorquin package (build/dev/dorquin:
# the Python sources linked in, next to the freshly built _engine).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/dev}
bash scripts/bootstrap.sh
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j "$(nproc)"
