#!/usr/bin/env bash
# Installs what is missing, builds the wheel, installs it with the examples extra into build/venv
# and runs examples/quickstart.py: every dorquin estimator next to scikit-learn on the data sets
# bundled with scikit-learn (nothing is downloaded), then c_dorquin_core briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh build/venv examples
build/venv/bin/python examples/quickstart.py
