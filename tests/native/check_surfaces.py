"""Checks that a library file's folder says which Python module it serves: `fixed/` only
c_dorquin_core, `engine/` only dorquin._engine, the family folder itself both. Reach is followed
through quoted includes from each module's binding sources; a header brings in its source file.

    python3 check_surfaces.py <source root> [--lines]
"""

import collections
import pathlib
import re
import sys

SUFFIXES = (".cpp", ".h", ".inc")
# Includes, and the kernel bodies that core/simd/for_each_level.h includes once per level.
INCLUDE = re.compile(r'^\s*#\s*(?:include|define DORQUIN_SIMD_BODY)\s+"([^"]+)"', re.MULTILINE)


def reached(root, starts):
    seen = set()
    stack = list(starts)
    while stack:
        path = stack.pop()
        if path in seen:
            continue
        seen.add(path)
        for name in INCLUDE.findall(path.read_text()):
            for base in (path.parent, root):
                if (base / name).is_file():
                    stack.append((base / name).resolve())
                    break
        if path.suffix == ".h" and path.with_suffix(".cpp").is_file():
            stack.append(path.with_suffix(".cpp"))
    return seen


def surface(relative):
    parts = relative.parts
    return {"fixed": "fixed", "engine": "engine"}.get(parts[1] if len(parts) > 2 else "", "both")


def families(root):
    """The family folders, as CMakeLists.txt lists them for the library."""
    listed = re.search(r"set\(DORQUIN_FAMILIES ([^)]*)\)", (root / "CMakeLists.txt").read_text())
    return listed.group(1).split()


def main(argv) -> int:
    root = pathlib.Path(argv[1]).resolve()
    fixed = reached(root, sorted((root / "bindings/fixed").glob("*.cpp")))
    engine = reached(root, sorted((root / "bindings/engine").glob("*.cpp")))
    wrong = []
    lines = collections.Counter()
    for family in families(root):
        for path in sorted((root / family).rglob("*")):
            if path.suffix not in SUFFIXES:
                continue
            relative = path.relative_to(root)
            used = {"fixed": path in fixed, "engine": path in engine}
            want = surface(relative)
            actual = (
                "both" if all(used.values()) else next((k for k, v in used.items() if v), "neither")
            )
            if actual != want:
                wrong.append(f"{relative}: in a folder for {want}, used by {actual}")
            lines[want] += len(path.read_text().splitlines())
    if "--lines" in argv:
        for name in ("fixed", "engine", "both"):
            print(f"{name}: {lines[name]} lines")
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
