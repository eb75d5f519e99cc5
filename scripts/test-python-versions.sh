#!/usr/bin/env bash
# The wheels on every supported CPython version found here (scripts/pythons.sh); scripts/test.sh
# runs the whole suite on the default one, $PYTHON.
#
# Builds all wheels (scripts/build-wheel.sh), then, in fresh virtual environments:
#   - on each version but the default: the wheel with the test extra (and dask when it installs
#     for that version), every module imported, the default interpreter refused by that
#     version's c_dorquin_core, and part of the Python suite run from an empty folder;
#   - on every version: the wheel alone, with [dask] and with [bench], each importing everything;
#   - an sdist, and `twine check` on it and on the wheels.
# DORQUIN_JOBS environments are set up at once (default: the cores, at most 8). The suites get
# scikit-learn$DORQUIN_TEST_SKLEARN (default: the newest release for that Python).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pythons.sh
source_dir=$PWD
PYTHON=${PYTHON:-python3}
PIP_FLAGS=(-q --disable-pip-version-check --root-user-action=ignore)
export CCACHE_BASEDIR="$source_dir" CCACHE_NOHASHDIR=1
stage() { echo "== $* == (${SECONDS} s)"; }

# test_common runs scikit-learn's estimator checks, the part that most depends on the numpy and
# scikit-learn releases each version gets; linear models go through OpenBLAS and LAPACKE, KMeans
# through oneTBB's threads; test_dask skips itself without dask. test_packaging loads the
# version's NumPy, SciPy and scikit-learn-intelex beside the modules in every import order.
suite=(
    tests/python/package/test_common.py
    tests/python/package/test_linear_model.py
    tests/python/package/test_cluster.py
    tests/python/package/test_dask.py
    tests/python/test_packaging.py
)

default_minor=$(python_minor "$PYTHON")
declare -A interpreter_of=([$default_minor]=$(command -v "$PYTHON"))
versions=("$default_minor")
for version in "${DORQUIN_PYTHON_VERSIONS[@]}"; do
    [ "$version" = "$default_minor" ] && continue
    if interpreter=$(find_python "$version"); then
        interpreter_of[$version]=$interpreter
        versions+=("$version")
    else
        echo "No Python $version here: not tested"
    fi
done

stage "wheels for Python ${versions[*]}"
bash scripts/build-wheel.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/logs"
# The suites run with the newest scikit-learn each version gets, as its users do (1.10 from Python
# 3.12 on: the parameters it adds that dorquin does not take yet are expected failures of
# test_signature_mirrors_scikit_learn). DORQUIN_TEST_SKLEARN="<1.10" holds them to 3.11's line.
echo "scikit-learn${DORQUIN_TEST_SKLEARN-}" >"$work/test-constraints.txt"

wheel_for() {
    local tag
    tag=$(python_tag "$1")
    ls "$source_dir"/build/wheelhouse/dorquin-*-"$tag"-"$tag"-*.whl
}

# Imports c_dorquin_core, dorquin and each of dorquin's modules (dorquin.dask only when the first
# argument is 1), then the modules named after it; checks that both native modules come from the
# environment and find their libraries from $ORIGIN alone, as scripts/test.sh does.
probe() {
    "$1/bin/python" - "${@:2}" <<'PY'
import importlib
import pkgutil
import sys

import c_dorquin_core
import dorquin
import dorquin._engine

with_dask = sys.argv[1] == "1"
try:
    import skl2onnx  # noqa: F401
except ImportError as error:
    # An optional extra: absent, or a release that does not import with this scikit-learn.
    print(f"dorquin.onnx left out: skl2onnx does not import here ({error})")
    with_onnx = False
else:
    with_onnx = True


def walk(package):
    for info in pkgutil.iter_modules(package.__path__, package.__name__ + "."):
        if info.name.startswith("dorquin.dask") and not with_dask:
            continue
        if info.name == "dorquin.onnx" and not with_onnx:
            continue
        module = importlib.import_module(info.name)
        yield info.name
        if info.ispkg:
            yield from walk(module)


modules = ["c_dorquin_core", "dorquin", *walk(dorquin)]
for name in sys.argv[2:]:
    importlib.import_module(name)
    modules.append(name)

print(f"Python {sys.version.split()[0]}: imported {len(modules)} modules: {' '.join(modules)}")
PY
    "$1/bin/python" "$source_dir/scripts/check-installed-modules.py"
}

new_venv() {
    "${interpreter_of[$1]}" -m venv "$2"
}

# The version's wheel with the test extra, and dask when its extra installs for that version.
test_version() {
    local version=$1 venv=$work/venv-$1-test wheel with_dask=1
    wheel=$(wheel_for "$version")
    new_venv "$version" "$venv"
    if ! "$venv/bin/python" -m pip install "${PIP_FLAGS[@]}" -c "$work/test-constraints.txt" "$wheel[test,dask]"; then
        echo "The dask extra does not install for Python $version: dorquin.dask is not tested on it"
        with_dask=0
        "$venv/bin/python" -m pip install "${PIP_FLAGS[@]}" -c "$work/test-constraints.txt" "$wheel[test]"
    fi
    "$venv/bin/python" -m pip check --disable-pip-version-check
    "$venv/bin/python" - <<'PY'
import importlib.metadata as metadata

names = ["numpy", "scipy", "scikit-learn", "scikit-learn-intelex", "tbb", "scipy-openblas32", "pandas", "dask", "distributed"]
found = []
for name in names:
    try:
        found.append(f"{name} {metadata.version(name)}")
    except metadata.PackageNotFoundError:
        pass
print("With", ", ".join(found))
PY
    probe "$venv" "$with_dask"

    # The default interpreter must refuse this version's module with c_dorquin_core's own check.
    # Lazy binding lets the module's init run although it names functions that interpreter lacks;
    # the environment's libraries by LD_LIBRARY_PATH, since the copy leaves its run path behind.
    local site module mismatch=$work/mismatch-$version
    site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
    module=$(ls "$site"/c_dorquin_core.cpython-*.so)
    mkdir "$mismatch"
    cp "$module" "$mismatch/c_dorquin_core.so"
    (cd "$mismatch" && LD_LIBRARY_PATH="$site/scipy_openblas32/lib:$venv/lib" \
        "${interpreter_of[$default_minor]}" -I - "$version" <<'PY'
import os
import sys

sys.path.insert(0, ".")
sys.setdlopenflags(os.RTLD_LAZY)
try:
    import c_dorquin_core  # noqa: F401
except ImportError as error:
    assert f"compiled for Python {sys.argv[1]}," in str(error), error
    print(f"Python {sys.version.split()[0]} refuses the {sys.argv[1]} module: {error}")
else:
    raise SystemExit(f"Python {sys.version.split()[0]} imported a module built for {sys.argv[1]}")
PY
    )

    # From an empty folder outside the sources, so nothing there can shadow the installed module.
    mkdir "$work/run-$version"
    cd "$work/run-$version"
    "$venv/bin/python" -m pytest -q -p no:cacheprovider "${suite[@]/#/$source_dir/}"
}

# The wheel alone or with one extra: it installs, its requirements agree, everything imports.
extra_version() {
    local version=$1 extra=$2 venv=$work/venv-$1-${2:-none} wheel target
    wheel=$(wheel_for "$version")
    target=$wheel${extra:+[$extra]}
    new_venv "$version" "$venv"
    if ! "$venv/bin/python" -m pip install "${PIP_FLAGS[@]}" "$target"; then
        [ "$extra" = dask ] && return 3
        return 1
    fi
    "$venv/bin/python" -m pip check --disable-pip-version-check
    case "$extra" in
        "") probe "$venv" 0 ;;
        dask) probe "$venv" 1 dask.array dask.dataframe distributed dask_ml ;;
        bench) probe "$venv" 0 sklearnex matplotlib threadpoolctl ;;
    esac
}

# An sdist built as a user would (python -m build, in isolation), checked with the wheels.
packaging() {
    local venv=$work/venv-packaging
    new_venv "$default_minor" "$venv"
    "$venv/bin/python" -m pip install "${PIP_FLAGS[@]}" build twine
    "$venv/bin/python" -m build --sdist --outdir "$work/sdist" "$source_dir" >"$work/sdist.log" 2>&1 \
        || { cat "$work/sdist.log"; return 1; }
    "$venv/bin/python" - "$work"/sdist/dorquin-*.tar.gz <<'PY'
import sys
import tarfile

with tarfile.open(sys.argv[1]) as sdist:
    names = {name.split("/", 1)[1] for name in sdist.getnames() if "/" in name}
needed = {"pyproject.toml", "CMakeLists.txt", "cmake/DorquinRuntime.cmake", "cmake/wheel_paths.py",
          "bindings/fixed/module.cpp", "python/dorquin/__init__.py", "python/dorquin/_version.py"}
assert needed <= names, sorted(needed - names)
assert not any(name.startswith("build/") for name in names), "build/ in the sdist"
print(f"sdist: {len(names)} files")
PY
    "$venv/bin/twine" check --strict "$work"/sdist/dorquin-*.tar.gz "$source_dir"/build/wheelhouse/dorquin-*.whl
}

# Jobs run in the background, each logging to $work/logs/NAME.log and leaving its status in
# NAME.rc; at most DORQUIN_JOBS at once.
max_jobs=${DORQUIN_JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}
jobs_started=()
start_job() {
    local name=$1
    shift
    while [ "$(jobs -rp | wc -l)" -ge "$max_jobs" ]; do
        wait -n || true
    done
    (
        set +e
        (set -e; "$@") >"$work/logs/$name.log" 2>&1
        echo $? >"$work/logs/$name.rc"
    ) &
    jobs_started+=("$name")
}

stage "fresh environments for Python ${versions[*]}, in parallel (${max_jobs} at once)"
for version in "${versions[@]}"; do
    [ "$version" = "$default_minor" ] || start_job "tests-$version" test_version "$version"
done
start_job packaging packaging
for version in "${versions[@]}"; do
    for extra in "" dask bench; do
        start_job "install-$version${extra:+[$extra]}" extra_version "$version" "$extra"
    done
done
wait

failed=()
for name in "${jobs_started[@]}"; do
    rc=$(cat "$work/logs/$name.rc" 2>/dev/null || echo 1)
    log=$work/logs/$name.log
    case "$name:$rc" in
        tests-*:0 | packaging:0)
            stage "$name"
            grep -v "^WARNING: Location 'file://" "$log" ;;
        *:0) echo "$name: $(tail -n 1 "$log")" ;;
        install-*:3) echo "$name: the extra does not install for this version (not tested)" ;;
        *)
            stage "$name FAILED"
            cat "$log"
            failed+=("$name") ;;
    esac
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "Failed: ${failed[*]}" >&2
    exit 1
fi
stage "Python ${versions[*]}: all passed"
