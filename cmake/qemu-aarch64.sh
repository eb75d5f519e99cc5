#!/usr/bin/env bash
# Runs an aarch64 program under qemu-user: the emulator of cmake/aarch64-linux-gnu.cmake.
#
#   qemu-aarch64.sh [-L PREFIX] PROGRAM [ARGS...]
#
# PREFIX is where qemu looks first for the program's absolute paths (its loader, libraries, an
# extracted Python root); what is missing there comes from the host (default /, or
# $DORQUIN_QEMU_LD_PREFIX). The program gets this script as its argv[0]: a program that
# re-executes itself through argv[0] (GoogleTest's threadsafe death tests, Python's
# sys.executable) then comes back here instead of failing with "Exec format error" on hosts
# without a binfmt_misc entry for aarch64.
set -euo pipefail

qemu=${DORQUIN_QEMU:-qemu-aarch64-static}
prefix=${DORQUIN_QEMU_LD_PREFIX:-/}
if [ "${1:-}" = -L ]; then
    prefix=$2
    shift 2
fi
# Started again by the program through argv[0]: the arguments are the program's own.
if [ -n "${DORQUIN_QEMU_PROGRAM:-}" ] && [ "$(readlink -f -- "${1:-.}" || true)" != "$DORQUIN_QEMU_PROGRAM" ]; then
    set -- "$DORQUIN_QEMU_PROGRAM" "$@"
fi
if [ $# -eq 0 ]; then
    echo "usage: $0 [-L PREFIX] PROGRAM [ARGS...]" >&2
    exit 2
fi
program=$(readlink -f -- "$1")
shift
export DORQUIN_QEMU_PROGRAM=$program DORQUIN_QEMU_LD_PREFIX=$prefix
exec "$qemu" -L "$prefix" -0 "$0" "$program" "$@"
