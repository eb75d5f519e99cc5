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
