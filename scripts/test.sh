#!/usr/bin/env bash
# The whole test suite: native tests under AddressSanitizer/UBSan, then the Python tests
# against the installed module.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
bash scripts/install.sh

echo "== native tests (AddressSanitizer + UndefinedBehaviorSanitizer) =="
cmake -S . -B build/native-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDORQUIN_SANITIZE=ON -DDORQUIN_BUILD_PYTHON=OFF >/dev/null
cmake --build build/native-sanitize -j "$(nproc)"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
    ctest --test-dir build/native-sanitize --output-on-failure -j "$(nproc)"

echo "== Python tests =="
cd tests/python
"$PYTHON" -m pytest -q
