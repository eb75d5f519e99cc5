#!/usr/bin/env bash
# Installs what is missing, builds the module and trains every estimator on real data.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
bash scripts/install.sh
"$PYTHON" examples/quickstart.py
