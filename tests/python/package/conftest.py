import numpy as np
import pytest


@pytest.fixture
def regression_data():
    """A small regression problem with shifted features: 120 x 5, two targets."""
    rng = np.random.default_rng(7)
    X = rng.normal(size=(120, 5)) + np.arange(5)
    Y = X @ rng.normal(size=(5, 2)) + 0.1 * rng.normal(size=(120, 2)) + [1.0, -2.0]
    return X, Y
