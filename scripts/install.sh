#!/usr/bin/env bash
# Builds and installs the c_dorquin_core extension into the current Python (incremental rebuilds).
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
bash scripts/bootstrap.sh
"$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation .
