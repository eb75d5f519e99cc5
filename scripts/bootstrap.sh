#!/usr/bin/env bash
# Installs whatever this machine lacks to build and test the library; does nothing when all is there.
set -euo pipefail

PYTHON=${PYTHON:-python3}
SYSTEM_PACKAGES=(g++ pkg-config ccache libopenblas-dev liblapacke-dev libtbb-dev libgtest-dev)

missing=()
for package in "${SYSTEM_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing system packages: ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Build tools, the run-time dependency and the test/benchmark extras.
if ! "$PYTHON" - <<'PY' 2>/dev/null
import importlib.metadata as md
import shutil
need = {"pybind11": "2.13.6"}
for name, version in need.items():
    assert md.version(name) == version
for name in ("scikit-build-core", "numpy", "pytest", "scikit-learn", "scipy", "threadpoolctl",
             "cloudpickle", "pandas"):
    md.version(name)
assert shutil.which("cmake") and shutil.which("ninja")
PY
then
    echo "Installing Python packages"
    "$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore \
        "pybind11==2.13.6" "scikit-build-core>=0.10" cmake ninja \
        numpy pytest scikit-learn scipy threadpoolctl \
        cloudpickle pandas  # the dorquin package's persistence and feature-name tests
fi
