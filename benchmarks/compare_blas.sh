#!/usr/bin/env bash
# The benchmark table once with each build of the module, one run after the other:
#   wheels  OpenBLAS from scipy-openblas32 and oneTBB from the tbb wheel (the default build)
#   system  Debian's OpenBLAS (pthreads), LAPACKE and oneTBB (-DDORQUIN_SYSTEM_LIBS=ON)
# Each build is installed into its own virtual environment under build/ with the same NumPy,
# SciPy and scikit-learn, so only our module's libraries differ. Timings are noisy on a busy
# machine: rerun on a quiet one before drawing conclusions.
#
#   bash benchmarks/compare_blas.sh [family ...]    # families as for run_all.py
#   OPENBLAS_NUM_THREADS=1 BENCH_OUT=build/bench-1thread bash benchmarks/compare_blas.sh linear
# Output: wheels.txt and system.txt in $BENCH_OUT (default build/bench).
set -euo pipefail
cd "$(dirname "$0")/.."
PIP=(python -m pip install -q --disable-pip-version-check --root-user-action=ignore)
bash scripts/bootstrap.sh test
export PATH="$PWD/build/venv-build/bin:$PATH"

# wheels: the wheel the test command tests, with the bench extras.
bash scripts/install.sh build/venv-bench-wheels bench

# system: the same sources against Debian's libraries, beside the same Python packages.
rm -rf build/dist-system
python -m pip wheel -q --disable-pip-version-check --no-deps --no-build-isolation \
    -C cmake.define.DORQUIN_SYSTEM_LIBS=ON -C build-dir=build/wheel-system -w build/dist-system .
rm -rf build/venv-bench-system
python3 -m venv build/venv-bench-system
build/venv-bench-wheels/bin/python -m pip freeze --exclude c_dorquin_core \
    --exclude scipy-openblas32 --exclude tbb --exclude tcmlib >build/dist-system/requirements.txt
(
    source build/venv-bench-system/bin/activate
    "${PIP[@]}" -r build/dist-system/requirements.txt
    "${PIP[@]}" --no-deps build/dist-system/dorquin-*.whl
)

out=${BENCH_OUT:-build/bench}
mkdir -p "$out"
for variant in wheels system; do
    python=build/venv-bench-$variant/bin/python
    {
        echo "#### $variant"
        "$python" - <<'PY'
import os

import threadpoolctl

import c_dorquin_core  # noqa: F401  (maps its BLAS and oneTBB)

for pool in threadpoolctl.threadpool_info():  # only ours: nothing else is imported yet
    print(f"BLAS {pool['filepath']} {pool['version']} {pool.get('architecture')} "
          f"threads={pool['num_threads']}")
with open("/proc/self/maps") as maps:
    tbb = sorted({line.split()[5] for line in maps if "libtbb.so" in line})
print("oneTBB", *tbb, "| load average", os.getloadavg())
PY
        "$python" benchmarks/run_all.py "$@"
    } 2>&1 | tee "$out/$variant.txt"
done
