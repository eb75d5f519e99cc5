#!/usr/bin/env bash
# Builds one wheel per CPython version and repairs each with auditwheel into build/wheelhouse.
#
#   build-wheel.sh              $PYTHON (default python3) and every other supported version found
#                               (scripts/pythons.sh); build/wheelhouse then holds just these wheels
#   build-wheel.sh PYTHON...    only for these interpreters, replacing only their wheels
#
# Each wheel is for one version: c_dorquin_core refuses any interpreter but the one it was compiled
# for, and pybind11 builds against the full C API.
#
# By default each interpreter has its own build environment and build folder, reused between runs
# (incremental, ccache): build/venv-build and build/wheel for $PYTHON, build/venv-build-X.Y and
# build/wheel-X.Y for another version. With DORQUIN_ISOLATED_BUILD=1 (the default under CI, where
# nothing is there to reuse) pip builds in its own isolated environment from pyproject.toml,
# exactly as `pip install .` does.
# auditwheel leaves out libscipy_openblas.so and libtbb.so.12: the scipy-openblas32 and tbb wheels
# provide them and the module finds them through its run path.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pythons.sh
PYTHON=${PYTHON:-python3}
default_minor=$(python_minor "$PYTHON")

if [ $# -gt 0 ]; then
    interpreters=("$@")
else
    interpreters=("$PYTHON")
    for version in "${DORQUIN_PYTHON_VERSIONS[@]}"; do
        [ "$version" = "$default_minor" ] && continue
        if interpreter=$(find_python "$version"); then
            interpreters+=("$interpreter")
        else
            echo "No Python $version here: no wheel for it"
        fi
    done
    rm -rf build/wheelhouse
fi

case "${DORQUIN_ISOLATED_BUILD:-${CI:-false}}" in
    1 | true) isolated=1 ;;
    *) isolated=0 ;;
esac

build_one() {
    local interpreter=$1 minor tag build_env build_dir dist
    minor=$(python_minor "$interpreter")
    tag=$(python_tag "$minor")
    if [ "$minor" = "$default_minor" ]; then
        build_env=build/venv-build build_dir=build/wheel
    else
        build_env=build/venv-build-$minor build_dir=build/wheel-$minor
        # Builds for other versions share the machine with whatever else runs on it.
        export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(($(nproc) < 8 ? $(nproc) : 8))}
    fi
    PYTHON=$interpreter DORQUIN_BUILD_ENV=$build_env bash scripts/bootstrap.sh install

    local build_flags=(--no-build-isolation)
    # A build folder of its own: a cache holding the build environment's paths must not leak in.
    [ "$isolated" = 1 ] && build_flags=(-C "build-dir=${build_dir/wheel/wheel-isolated}")
    [ "$isolated" = 0 ] && [ "$build_dir" != build/wheel ] && build_flags+=(-C "build-dir=$build_dir")

    dist=build/dist/$minor
    rm -rf "$dist"
    rm -f build/wheelhouse/dorquin-*-"$tag"-"$tag"-*.whl
    # cmake, ninja and auditwheel from the build environment; its pip builds with its interpreter.
    PATH="$PWD/$build_env/bin:$PATH" "$build_env/bin/python" -m pip wheel -q --disable-pip-version-check \
        --no-deps "${build_flags[@]}" -w "$dist" .
    PATH="$PWD/$build_env/bin:$PATH" auditwheel repair --exclude libscipy_openblas.so --exclude libtbb.so.12 \
        -w build/wheelhouse "$dist"/dorquin-*.whl >"$dist/auditwheel.log" 2>&1 \
        || { cat "$dist/auditwheel.log"; exit 1; }
    echo "Wheel: $(cd build/wheelhouse && ls dorquin-*-"$tag"-"$tag"-*.whl)"
}

for interpreter in "${interpreters[@]}"; do
    (build_one "$interpreter")
done
