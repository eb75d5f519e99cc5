"""Trains every estimator of c_dorquin_core on real data bundled with scikit-learn and prints
what it got next to scikit-learn on the same data."""

import importlib
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

# One module per estimator family, each with a main() that prints its own section.
SECTIONS = [
    "linear",
    "regularised_linear",
    "logistic",
    "tree",
    "svm",
    "decomposition",
    "cluster",
    "package",
]


def main() -> None:
    import c_dorquin_core

    print(c_dorquin_core.__doc__)
    for name in SECTIONS:
        if (HERE / f"{name}.py").exists():
            importlib.import_module(name).main()


if __name__ == "__main__":
    main()
