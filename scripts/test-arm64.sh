#!/usr/bin/env bash
# Cross build for 64-bit ARM (aarch64) with Debian's g++-aarch64-linux-gnu, and the native tests
# under qemu-user (cmake/aarch64-linux-gnu.cmake, cmake/qemu-aarch64.sh). With --python, also both
# extension modules against an aarch64 CPython 3.11, a smoke run (scripts/smoke-arm64.py) and the
# Python tests, all under qemu.
#
#   scripts/test-arm64.sh                      native build and tests
#   scripts/test-arm64.sh --python [ARGS...]   also the Python side; ARGS go to pytest, with
#                                              paths relative to the source tree (default:
#                                              $DORQUIN_ARM64_PYTEST, else the c_dorquin_core tests)
#   scripts/test-arm64.sh --require ...        a missing cross toolchain is an error
#   scripts/test-arm64.sh --if-installed ...   skip, saying so, rather than install what is missing
#
# Installs what is missing with apt-get: arm64 as a dpkg architecture, the cross compiler,
# qemu-user-static, and Debian's arm64 OpenBLAS, LAPACKE, oneTBB and GoogleTest (multiarch, beside
# the host's). The Python side takes Debian's arm64 python3.11 packages extracted into
# build/arm64/python-root (they cannot be installed beside the host's interpreter), the wheels of
# NumPy, SciPy, scikit-learn and pytest for manylinux aarch64 from PyPI, and the pybind11 headers
# pinned in pyproject.toml. Where the tools cannot be had (not Debian, not root and no sudo, or an
# install that fails), it says so and exits 0, skipped; --require or DORQUIN_ARM64_REQUIRED=1
# makes that exit 1.
#
# Environment: DORQUIN_ARM64_SOURCE_DIR, the source tree to build (default: this checkout; the
# toolchain files always come from this checkout); DORQUIN_ARM64_JOBS, parallel compile and test
# jobs (default: nproc); DORQUIN_ARM64_PYTEST, the default pytest arguments for --python;
# DORQUIN_ARM64_CMAKE_ARGS and DORQUIN_ARM64_CTEST_ARGS, extra arguments for both configures and
# for ctest (say "-DCMAKE_CXX_FLAGS=-ffp-contract=off" and "-E Ridge").
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
PYTHON=${PYTHON:-python3}
PIP_FLAGS=(-q --disable-pip-version-check --root-user-action=ignore)

python_side=0
install=1
required=${DORQUIN_ARM64_REQUIRED:-0}
pytest_args=()
# Under emulation the whole suite takes 40 minutes on 15 cores: by default the tests of
# c_dorquin_core (about 10 minutes), which reach every estimator family; tests/python/package runs
# the package's layer over the same engine, mostly through scikit-learn's common checks.
# test_packaging is about the wheels' OpenBLAS and oneTBB and scikit-learn-intelex, none of which
# this build has.
default_pytest="tests/python --ignore=tests/python/package --ignore=tests/python/test_packaging.py"
while [ $# -gt 0 ]; do
    case "$1" in
        --python) python_side=1 ;;
        --require) required=1 ;;
        --if-installed) install=0 ;;
        -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
        *) pytest_args+=("$1") ;;
    esac
    shift
done
if [ ${#pytest_args[@]} -eq 0 ]; then
    read -r -a pytest_args <<<"${DORQUIN_ARM64_PYTEST:-$default_pytest}"
fi
source_dir=$(cd "${DORQUIN_ARM64_SOURCE_DIR:-$repo}" && pwd)
read -r -a cmake_args <<<"${DORQUIN_ARM64_CMAKE_ARGS:-}"
read -r -a ctest_args <<<"${DORQUIN_ARM64_CTEST_ARGS:-}"
jobs=${DORQUIN_ARM64_JOBS:-$(nproc)}
out=$repo/build/arm64

skip() {
    if [ "$required" = 1 ]; then
        echo "arm64: $1" >&2
        exit 1
    fi
    echo "arm64: $1"
    echo "arm64: skipped (--require or DORQUIN_ARM64_REQUIRED=1 makes this an error)"
    exit 0
}

# ---- the cross toolchain and the arm64 libraries --------------------------------------------
command -v dpkg >/dev/null && command -v apt-get >/dev/null ||
    skip "no dpkg/apt-get here: the cross build needs Debian's multiarch packages"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
        SUDO="sudo"
    else
        SUDO="missing"
    fi
fi
installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}
host_packages=(g++-aarch64-linux-gnu qemu-user-static pkg-config)
command -v cmake >/dev/null || host_packages+=(cmake)
command -v ninja >/dev/null || host_packages+=(ninja-build)
arm64_packages=(libopenblas-dev:arm64 liblapacke-dev:arm64 libtbb-dev:arm64 libgtest-dev:arm64)
missing=()
for package in "${host_packages[@]}" "${arm64_packages[@]}"; do
    installed "$package" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    [ "$install" = 0 ] && skip "not installed: ${missing[*]} (bash scripts/test-arm64.sh installs them)"
    [ "$SUDO" = missing ] && skip "missing ${missing[*]}, and no root or sudo to install them"
    echo "Installing system packages: ${missing[*]}"
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        $SUDO dpkg --add-architecture arm64 || skip "dpkg --add-architecture arm64 failed"
    fi
    # Multi-Arch: same packages move in lockstep: the host's libc6 and the like may be upgraded
    # to the arm64 versions' release.
    if ! { $SUDO apt-get update -qq &&
        DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null; }; then
        skip "could not install ${missing[*]}"
    fi
fi
for tool in aarch64-linux-gnu-g++ qemu-aarch64-static; do
    command -v "$tool" >/dev/null || skip "$tool not found after installing its package"
done

toolchain=(--toolchain "$repo/cmake/aarch64-linux-gnu.cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release
    -DDORQUIN_SYSTEM_LIBS=ON "${cmake_args[@]}")
# A build folder configured from another source tree is made anew.
fresh_build_dir() {
    local home
    home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt" 2>/dev/null || true)
    if [ -n "$home" ] && [ "$home" != "$source_dir" ]; then
        rm -rf "$1"
    fi
}

echo "== aarch64 cross build and native tests under qemu ($source_dir) =="
started=$SECONDS
fresh_build_dir "$out/native"
cmake -S "$source_dir" -B "$out/native" "${toolchain[@]}" -DDORQUIN_BUILD_PYTHON=OFF >/dev/null
nice cmake --build "$out/native" -j "$jobs"
built=$SECONDS
nice ctest --test-dir "$out/native" --output-on-failure -j "$jobs" --timeout 1800 "${ctest_args[@]}"
echo "arm64: native build $((built - started)) s, tests under qemu $((SECONDS - built)) s"

[ "$python_side" = 1 ] || exit 0

# ---- an aarch64 CPython 3.11 with NumPy, SciPy, scikit-learn and pytest -----------------------
echo "== aarch64 Python 3.11 under qemu =="
root=$out/python-root
debs=$out/debs
# The interpreter and the libraries it loads that the arm64 OpenBLAS/oneTBB install does not bring.
python_debs=(python3.11-minimal libpython3.11-minimal libpython3.11-stdlib libpython3.11
    libpython3.11-dev libexpat1 libffi8 libbz2-1.0 libcrypt1 libdb5.3 libgdbm6 libncursesw6
    libtinfo6 libnsl2 libtirpc3 libgssapi-krb5-2 libk5crypto3 libkrb5-3 libkrb5support0
    libkeyutils1 libcom-err2 libreadline8 libsqlite3-0 libssl3 libuuid1 liblzma5 zlib1g)
if [ ! -x "$root/usr/bin/python3.11" ] || [ "$(cat "$root/.debs" 2>/dev/null)" != "${python_debs[*]}" ]; then
    rm -rf "$root" "$debs"
    mkdir -p "$root" "$debs"
    (cd "$debs" && apt-get download -qq "${python_debs[@]/%/:arm64}" 2>&1 | grep -v "unsandboxed" || true)
    for deb in "$debs"/*.deb; do
        dpkg-deb -x "$deb" "$root"
    done
    [ -x "$root/usr/bin/python3.11" ] || skip "could not download Debian's python3.11:arm64"
    echo "${python_debs[*]}" >"$root/.debs"
fi

# A host-runnable interpreter: CMake and pybind11 run it for the target's sysconfig, and it is
# its own sys.executable, so the tests' child interpreters start under qemu too.
python=$out/python/bin/python3.11
mkdir -p "$(dirname "$python")"
cat >"$python" <<EOF
#!/usr/bin/env bash
# aarch64 CPython from $root under qemu-user (written by scripts/test-arm64.sh).
export PYTHONHOME="$root/usr" PYTHONNOUSERSITE=1
exec "$repo/cmake/qemu-aarch64.sh" -L "$root" "$root/usr/bin/python3.11" "\$@"
EOF
chmod +x "$python"

site=$out/site-packages
wheels=(numpy scipy scikit-learn threadpoolctl joblib pytest cloudpickle pandas)
if [ "$(cat "$site/.wheels" 2>/dev/null)" != "${wheels[*]}" ]; then
    rm -rf "$site"
    # --no-warn-conflicts: pip would compare them with the host interpreter's own packages.
    "$PYTHON" -m pip install "${PIP_FLAGS[@]}" --no-warn-conflicts --target "$site" \
        --only-binary=:all: --platform manylinux_2_28_aarch64 --python-version 3.11 \
        --implementation cp --abi cp311 --abi abi3 --abi none "${wheels[@]}"
    echo "${wheels[*]}" >"$site/.wheels"
fi

pybind11_pin=$("$PYTHON" - <<'PY'
import tomllib
with open("pyproject.toml", "rb") as f:
    print(next(r for r in tomllib.load(f)["build-system"]["requires"] if r.startswith("pybind11")))
PY
)
tools=$out/host-tools
if [ "$(cat "$tools/.pybind11" 2>/dev/null)" != "$pybind11_pin" ]; then
    rm -rf "$tools"
    "$PYTHON" -m pip install "${PIP_FLAGS[@]}" --target "$tools" "$pybind11_pin"
    echo "$pybind11_pin" >"$tools/.pybind11"
fi

echo "== both extension modules for aarch64 =="
started=$SECONDS
fresh_build_dir "$out/python-build"
# Debian's pyconfig.h includes <aarch64-linux-gnu/python3.11/pyconfig.h>, which on arm64 itself
# lies in a default include folder; here it is in the extracted root (which holds only Python's
# headers).
cmake -S "$source_dir" -B "$out/python-build" "${toolchain[@]}" -DDORQUIN_BUILD_TESTS=OFF \
    -DDORQUIN_QEMU_LD_PREFIX="$root" -DPython_EXECUTABLE="$python" -DPython_ROOT_DIR="$root/usr" \
    -Dpybind11_DIR="$tools/pybind11/share/cmake/pybind11" \
    -DCMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES="$root/usr/include" >/dev/null
nice cmake --build "$out/python-build" -j "$jobs"
echo "arm64: modules built in $((SECONDS - started)) s"

# In the source tree, as pytest's arguments name its paths: nothing there shadows the modules.
cd "$source_dir"
export PYTHONPATH="$out/python-build:$site"
started=$SECONDS
nice "$python" "$repo/scripts/smoke-arm64.py"
echo "arm64: smoke run $((SECONDS - started)) s"
started=$SECONDS
nice "$python" -m pytest -q -p no:cacheprovider "${pytest_args[@]}"
echo "arm64: Python tests $((SECONDS - started)) s"
