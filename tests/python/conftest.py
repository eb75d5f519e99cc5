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


_LAYOUTS = {
    "C": np.ascontiguousarray,
    "F": np.asfortranarray,
    "strided": _strided,
    "negative-strides": _negative_strides,
    "list": lambda X: np.asarray(X).tolist(),
}


@pytest.fixture(params=list(_LAYOUTS))
def layout(request):
    """A function giving the same values as X in one memory layout (C- or Fortran-ordered, a
    strided or negatively strided view, nested lists). Every estimator must give bit-identical
    results for all of them."""
    return _LAYOUTS[request.param]
