import os
import subprocess
import sys

import numpy as np
import pytest
from array_layouts import LAYOUTS


@pytest.fixture(scope="session")
def diabetes():
    """scikit-learn's bundled diabetes data: 442 x 10, real-valued target."""
    from sklearn.datasets import load_diabetes

    data = load_diabetes()
    return np.asarray(data.data, dtype=np.float64), np.asarray(data.target, dtype=np.float64)


@pytest.fixture
def rng():
    return np.random.default_rng(12345)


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
