"""Checks that the native modules come from the running environment and reach their libraries
only from $ORIGIN: a run path into build/ would pass on this machine and fail on any other.

    <environment>/bin/python scripts/check-installed-modules.py
"""

import pathlib
import subprocess
import sysconfig

import c_dorquin_core
import dorquin._engine

platlib = pathlib.Path(sysconfig.get_paths()["platlib"]).resolve()
for module in (c_dorquin_core, dorquin._engine):
    path = pathlib.Path(module.__file__).resolve()
    assert platlib in path.parents, path
    dynamic = subprocess.run(
        ["readelf", "-d", str(path)], capture_output=True, text=True, check=True
    ).stdout
    runpath = [
        line.split("[")[1].rstrip("]")
        for line in dynamic.splitlines()
        if "(RUNPATH)" in line or "(RPATH)" in line
    ]
    assert runpath, (path, "no run path")
    assert all(entry.startswith("$ORIGIN") for entry in runpath[0].split(":")), (path, runpath)
