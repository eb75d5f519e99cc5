#!/usr/bin/env bash
# Builds the wheel for $PYTHON (scripts/build-wheel.sh) and installs it, with the extras named in $2 (say
# "test"), into the virtual environment $1 (default build/venv), created when missing.
# The environment is made anew whenever the wheel's requirements, the extras or the interpreter
# changed; otherwise only the module is replaced.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pythons.sh
PYTHON=${PYTHON:-python3}
venv=${1:-build/venv}
extras=${2:-}
PIP_FLAGS=(-q --disable-pip-version-check --root-user-action=ignore)

bash scripts/build-wheel.sh "$PYTHON"
tag=$(python_tag "$(python_minor "$PYTHON")")
wheels=(build/wheelhouse/dorquin-*-"$tag"-"$tag"-*.whl)
if [ ${#wheels[@]} -ne 1 ] || [ ! -f "${wheels[0]}" ]; then
    echo "expected one $tag wheel in build/wheelhouse, found: ${wheels[*]}" >&2
    exit 1
fi
wheel=${wheels[0]}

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
