"""Runs every benchmark module (bench_*.py) beside this file, or those named on the command line.

python benchmarks/run_all.py            # all
python benchmarks/run_all.py linear     # bench_linear.py only
"""

import importlib
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


def main(argv: list[str]) -> None:
    names = argv or sorted(p.stem.removeprefix("bench_") for p in HERE.glob("bench_*.py"))
    for name in names:
        importlib.import_module(f"bench_{name}").main()


if __name__ == "__main__":
    main(sys.argv[1:])
