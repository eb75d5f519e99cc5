import os
import subprocess
import sys

import numpy as np
import pytest


@pytest.fixture(scope="session")
def diabetes():
    """scikit-learn's bundled diabetes data: 442 x 10, real-valued target."""
    from sklearn.datasets import load_diabetes

    data = load_diabetes()
    return np.asarray(data.data, dtype=np.float64), np.asarray(data.target, dtype=np.float64)


@pytest.fixture
def rng():
    return np.random.default_rng(12345)


def _strided(X):
    """A view of every other column of a twice-as-wide array: neither C- nor F-contiguous."""
    X = np.asarray(X, dtype=np.float64)
    wide = np.zeros((X.shape[0], 2 * X.shape[1]))
    wide[:, ::2] = X
    return wide[:, ::2]


def _negative_strides(X):
    """The rows of a reversed copy, read backwards: a view with a negative row stride."""
    return np.ascontiguousarray(np.asarray(X, dtype=np.float64)[::-1])[::-1]


def misaligned(X, order="C"):
    """The values of X in a float64 view one byte into a uint8 buffer, C- or Fortran-ordered:
    NumPy marks it not aligned (a view of a packed record or a network buffer looks like
    this), so it must never be read through double loads."""
    X = np.asarray(X, dtype=np.float64)
    buffer = np.zeros(X.size * 8 + 1, dtype=np.uint8)
    view = buffer[1:].view(np.float64).reshape(X.shape, order=order)
    view[...] = X
    return view


def _misaligned_strided(X):
    """Every other column of a twice-as-wide misaligned array."""
    X = np.asarray(X, dtype=np.float64)
    wide = misaligned(np.zeros((X.shape[0], 2 * X.shape[1])))
    wide[:, ::2] = X
    return wide[:, ::2]


LAYOUTS = {
    "C": np.ascontiguousarray,
    "F": np.asfortranarray,
    "strided": _strided,
    "negative-strides": _negative_strides,
    "list": lambda X: np.asarray(X).tolist(),
    "misaligned-C": misaligned,
    "misaligned-F": lambda X: misaligned(X, order="F"),
    "misaligned-strided": _misaligned_strided,
}


@pytest.fixture(params=list(LAYOUTS))
def layout(request):
    """A function giving the same values as X in one memory layout (C- or Fortran-ordered, a
    strided or negatively strided view, nested lists, and the first three at an address NumPy
    marks misaligned). Every estimator must give bit-identical results for all of them."""
    return LAYOUTS[request.param]


@pytest.fixture
def run_child():
    """Runs a Python snippet in a child interpreter that imports the c_dorquin_core under test,
    with a time limit (a hang fails the test instead of stalling the run). Returns the
    completed process; stdout and stderr are captured as text."""

    def run(code, timeout=60, args=()):
        import c_dorquin_core

        path = [os.path.dirname(c_dorquin_core.__file__), os.environ.get("PYTHONPATH", "")]
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
        try:
            return subprocess.run(
                [sys.executable, "-c", code, *args],
                env=env,
                timeout=timeout,
                capture_output=True,
                text=True,
            )
        except subprocess.TimeoutExpired:
            pytest.fail(f"the child did not end within {timeout} s:\n{code}")

    return run
