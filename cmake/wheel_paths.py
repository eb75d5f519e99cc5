"""Prints, as CMake set() commands, where the scipy-openblas32, tbb-devel and tbb wheels put their
files for the interpreter running this script (a virtual environment or pip's build environment).

Run paths are written relative to the site-packages folder each distribution was installed into,
so that an extension installed into the same environment can find them from $ORIGIN.
"""

import importlib.metadata as metadata
import os
import sys


def _cmake_path(path: str) -> str:
    return os.path.normpath(path).replace("\\", "/")


def _relative(path: str, start: str) -> str:
    # Both sides resolved, so a symlinked lib64 or prefix cannot skew the relative path.
    return os.path.relpath(os.path.realpath(path), os.path.realpath(start))


def _installed_file(distribution: str, name: str) -> str:
    """Absolute path of the file `name` (a basename) recorded as installed by `distribution`."""
    dist = metadata.distribution(distribution)
    for entry in dist.files or []:
        if entry.name == name:
            return _cmake_path(os.path.abspath(str(dist.locate_file(entry))))
    sys.exit(f"the installed {distribution} wheel has no {name}; reinstall it")


def _site_packages(distribution: str) -> str:
    return _cmake_path(os.path.abspath(str(metadata.distribution(distribution).locate_file(""))))


def main() -> None:
    try:
        import scipy_openblas32
    except ImportError:
        sys.exit(f"scipy-openblas32 is not installed for {sys.executable}")

    blas_lib_dir = _cmake_path(scipy_openblas32.get_lib_dir())
    tbb_config = _installed_file("tbb-devel", "TBBConfig.cmake")
    tbb_library = _installed_file("tbb", "libtbb.so.12")
    values = {
        "DORQUIN_OPENBLAS_VERSION": metadata.version("scipy-openblas32"),
        "DORQUIN_OPENBLAS_INCLUDE_DIR": _cmake_path(scipy_openblas32.get_include_dir()),
        "DORQUIN_OPENBLAS_LIBRARY": f"{blas_lib_dir}/{scipy_openblas32.get_library(fullname=True)}",
        "DORQUIN_OPENBLAS_RUNPATH": _relative(blas_lib_dir, _site_packages("scipy-openblas32")),
        "DORQUIN_TBB_CMAKE_DIR": os.path.dirname(tbb_config),
        "DORQUIN_TBB_RUNPATH": _relative(os.path.dirname(tbb_library), _site_packages("tbb")),
    }
    for key, value in values.items():
        print(f'set({key} "{_cmake_path(value)}")')


if __name__ == "__main__":
    main()
