#!/usr/bin/env bash
# Runs the vector tests of a native test binary ($1) on CPUs that qemu-user emulates: an AMD EPYC
# Rome (AVX2 and FMA, no AVX-512) and a baseline x86-64 CPU. Each must find exactly the levels it
# has and pass the kernels' tests there, so the test suite covers the levels this machine lacks
# and the dispatch on CPUs without them. Skipped, saying so, off x86-64 or without qemu-x86_64.
set -euo pipefail
binary=$1
if [ "$(uname -m)" != x86_64 ]; then
    echo "(emulated x86-64 CPUs: skipped on $(uname -m))"
    exit 0
fi
qemu=$(command -v qemu-x86_64-static || command -v qemu-x86_64 || true)
if [ -z "$qemu" ]; then
    echo "(emulated x86-64 CPUs: skipped, no qemu-x86_64; apt-get install qemu-user-static)"
    exit 0
fi
tests='SimdLevels*:SimdOperations*:ScoreScan*:ExactSquaredDistance*:BlockScores*'
tests+=':FewOutputProducts*:ExpValues*:RowGram*:SvmPackageKernels*:WorkingSetSelection*'
tests+=':PackageKMeans*'
run() {
    local cpu=$1 levels=$2
    shift 2
    echo "-- $cpu: levels $levels"
    env DORQUIN_EXPECTED_SIMD_LEVELS="$levels" "$@" \
        "$qemu" -cpu "$cpu" "$binary" --gtest_filter="$tests" --gtest_brief=1 2>&1 \
        | grep -v "TCG doesn't support requested feature"
}
run EPYC-Rome portable,avx2
# On qemu's baseline CPU, OpenBLAS's own detection picks kernels with AVX instructions; its
# Prescott kernels run there.
run qemu64 portable OPENBLAS_CORETYPE=Prescott
