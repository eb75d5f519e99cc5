#!/usr/bin/env bash
# Builds the wheel (scripts/build-wheel.sh) and installs it, with the extras named in $2 (say
# "test"), into the virtual environment $1 (default build/venv), created when missing.
# The environment is made anew whenever the wheel's requirements, the extras or the interpreter
# changed; otherwise only the module is replaced.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
venv=${1:-build/venv}
extras=${2:-}
PIP_FLAGS=(-q --disable-pip-version-check --root-user-action=ignore)

bash scripts/build-wheel.sh
wheel=$(ls build/wheelhouse/dorquin-*.whl)

stamp=$("$PYTHON" - "$wheel" "$extras" <<'PY'
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1]) as whl:
    metadata = next(name for name in whl.namelist() if name.endswith(".dist-info/METADATA"))
    lines = whl.read(metadata).decode().splitlines()
print(sys.version)
print("extras:", sys.argv[2])
print("\n".join(line for line in lines if line.startswith("Requires-Dist:")))
PY
)
target="$wheel"
[ -n "$extras" ] && target="$wheel[$extras]"
if [ ! -x "$venv/bin/python" ] || [ "$(cat "$venv/.requirements" 2>/dev/null)" != "$stamp" ]; then
    echo "Creating $venv with $(basename "$wheel")${extras:+ [$extras]}"
    rm -rf "$venv"
    "$PYTHON" -m venv "$venv"
    "$venv/bin/python" -m pip install "${PIP_FLAGS[@]}" "$target"
    printf '%s' "$stamp" >"$venv/.requirements"
else
    echo "Reinstalling $(basename "$wheel") into $venv"
    "$venv/bin/python" -m pip install "${PIP_FLAGS[@]}" --no-deps --force-reinstall "$wheel"
fi
"$venv/bin/python" -m pip check --disable-pip-version-check >/dev/null
