#!/usr/bin/env bash
# Installs what is missing, builds the wheel, installs it into build/venv and trains every
# estimator on real data.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh build/venv examples
build/venv/bin/python examples/quickstart.py
