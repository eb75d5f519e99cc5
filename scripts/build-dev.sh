#!/usr/bin/env bash
# Fast edit-build loop: the module and the native tests, unsanitised, in build/dev (or $1).
# Use the module with PYTHONPATH=build/dev.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/dev}
bash scripts/bootstrap.sh
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j "$(nproc)"
