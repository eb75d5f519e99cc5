#!/usr/bin/env bash
# Builds the wheel and repairs it with auditwheel into build/wheelhouse (one file).
#
# By default the build reuses build/venv-build and build/wheel (incremental, ccache). With
# DORQUIN_ISOLATED_BUILD=1 (the default under CI, where nothing is there to reuse) pip builds in
# its own isolated environment from pyproject.toml, exactly as `pip install .` does.
# auditwheel leaves out libscipy_openblas.so and libtbb.so.12: the scipy-openblas32 and tbb wheels
# provide them and the module finds them through its run path.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh install
export PATH="$PWD/build/venv-build/bin:$PATH"

case "${DORQUIN_ISOLATED_BUILD:-${CI:-false}}" in
    1 | true) # A build folder of its own: a cache holding build/venv-build's paths must not leak in.
        build_flags=(-C build-dir=build/wheel-isolated) ;;
    *) build_flags=(--no-build-isolation) ;;
esac

rm -rf build/dist build/wheelhouse
python -m pip wheel -q --disable-pip-version-check --no-deps \
    "${build_flags[@]}" -w build/dist .
auditwheel repair --exclude libscipy_openblas.so --exclude libtbb.so.12 \
    -w build/wheelhouse build/dist/dorquin-*.whl >build/dist/auditwheel.log 2>&1 \
    || { cat build/dist/auditwheel.log; exit 1; }
echo "Wheel: $(ls build/wheelhouse)"
