# Cross build for 64-bit ARM Linux on a Debian (or Ubuntu) x86-64 host:
#
#   cmake -S . -B build/arm64 --toolchain cmake/aarch64-linux-gnu.cmake -DDORQUIN_SYSTEM_LIBS=ON
#
# Compilers from g++-aarch64-linux-gnu; libraries from the arm64 architecture of the host's own
# package manager (dpkg --add-architecture arm64, then libopenblas-dev:arm64 and the like), which
# installs them under the multiarch folders /usr/lib/aarch64-linux-gnu and
# /usr/include/aarch64-linux-gnu. Target programs (gtest discovery, ctest, try_run) run under
# qemu-aarch64-static. scripts/test-arm64.sh shows the whole build, the Python modules included.
#
# DORQUIN_QEMU_LD_PREFIX (cache) is the folder qemu resolves the target's absolute paths in first
# (its -L), e.g. an extracted arm64 Python root; paths missing there fall back to the host's, where
# the multiarch libraries are.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(_dorquin_triplet aarch64-linux-gnu)
find_program(_dorquin_cross_cxx NAMES ${_dorquin_triplet}-g++ REQUIRED)
find_program(_dorquin_cross_cc NAMES ${_dorquin_triplet}-gcc REQUIRED)
set(CMAKE_CXX_COMPILER "${_dorquin_cross_cxx}")
set(CMAKE_C_COMPILER "${_dorquin_cross_cc}")

# The multiarch layout puts target and host files side by side under /, so / is the root; the
# arch-qualified folders (lib/aarch64-linux-gnu, from CMAKE_LIBRARY_ARCHITECTURE) keep the host's
# x86-64 libraries and CMake packages out of the search. The cross compiler's own libc lives in
# /usr/aarch64-linux-gnu.
set(CMAKE_FIND_ROOT_PATH "/usr/${_dorquin_triplet}" "/")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config would otherwise answer with the host's .pc files (x86-64 libraries, and an
# openblas-pthread include folder of the wrong architecture).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${_dorquin_triplet}/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# With arm64's libc6 installed through multiarch, / holds a complete target runtime
# (/lib/ld-linux-aarch64.so.1 with its matching libc); the cross compiler's copy in
# /usr/aarch64-linux-gnu is an older build that must not be mixed with the multiarch libraries
# (OpenBLAS hangs at start-up when its loader is the cross one and its libc the multiarch one).
if(EXISTS "/lib/ld-linux-aarch64.so.1")
    set(_dorquin_default_ld_prefix "/")
else()
    set(_dorquin_default_ld_prefix "/usr/${_dorquin_triplet}")
endif()
set(DORQUIN_QEMU_LD_PREFIX "${_dorquin_default_ld_prefix}" CACHE PATH
    "Folder qemu-aarch64-static resolves the target's absolute paths in first (-L)")
# Through a wrapper that gives the program itself as argv[0], so that programs re-executing
# themselves work without binfmt_misc (see qemu-aarch64.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/qemu-aarch64.sh;-L;${DORQUIN_QEMU_LD_PREFIX}")

# A Python build needs a Python_EXECUTABLE that runs on the host (a script starting the target
# interpreter through qemu-aarch64.sh), which pybind11 asks for the extension suffix, and
# Python_ROOT_DIR at the target's prefix, where FindPython takes the headers from its
# aarch64-linux-gnu-python3.11-config.
