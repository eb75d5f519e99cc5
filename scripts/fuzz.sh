#!/usr/bin/env bash
# Long fuzz run of c_dorquin_core (tests/fuzz/run.py), or with --package of the dorquin package
# against scikit-learn (tests/fuzz/package_run.py), against build/dev, or with --sanitized
# against an ASan/UBSan build in build/asan-python. One worker process; the cases are numbered
# from the seed, so a run can be resumed or repeated with --seed and --start.
#
#   scripts/fuzz.sh --hours 2
#   scripts/fuzz.sh --hours 0.5 --sanitized --seed 11
#   scripts/fuzz.sh --hours 1 --package [--sanitized]
#
# Other arguments go to the driver (e.g. --timeout 20 --mem-mb 8192). The output and a JSON list
# of the findings are kept in build/fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON_SET=${PYTHON:-}
PYTHON=$(command -v "${PYTHON:-python3}")  # before build/venv-build joins PATH

hours=1
seed=$(date +%s)
sanitized=0
package=0
passthrough=()
while [ $# -gt 0 ]; do
    case "$1" in
        --hours) hours=$2; shift 2 ;;
        --seed) seed=$2; shift 2 ;;
        --sanitized) sanitized=1; shift ;;
        --package) package=1; shift ;;
        *) passthrough+=("$1"); shift ;;
    esac
done
seconds=$("$PYTHON" -c "print(int(float('$hours') * 3600))")

driver=tests/fuzz/run.py
directory_option=--module-dir
if [ "$package" = 1 ]; then
    driver=tests/fuzz/package_run.py
    directory_option=--build
    # The comparison needs scikit-learn and pandas: the test environment has them.
    if [ -z "${PYTHON_SET:-}" ] && [ -x build/venv-test/bin/python ]; then
        PYTHON=$PWD/build/venv-test/bin/python
    fi
fi
if [ "$sanitized" = 1 ]; then
    dir=${DORQUIN_SANITIZED_BUILD_DIR:-build/asan-python}
    bash scripts/build-sanitized-module.sh "$dir"
    if [ "$package" = 1 ]; then
        # The package's native module, in the same build (its configure links the sources in).
        PATH="$PWD/build/venv-build/bin:$PATH" cmake --build "$dir" -j "$(nproc)" --target _engine
    fi
    mode=(--sanitized "$directory_option" "$dir")
    name=sanitized
else
    bash scripts/build-dev.sh
    mode=("$directory_option" build/dev)
    name=plain
fi
if [ "$package" = 1 ]; then
    name=package-$name
fi

mkdir -p build/fuzz
log=build/fuzz/$name-seed$seed-$(date +%Y%m%d-%H%M%S)
echo "fuzzing ($name) for $seconds s with seed $seed; output in $log.log"
set +e
"$PYTHON" "$driver" --seed "$seed" --seconds "$seconds" "${mode[@]}" \
    --log "$log.json" "${passthrough[@]}" 2>&1 | tee "$log.log"
status=${PIPESTATUS[0]}
exit "$status"
