"""dorquin._compat: the class weights of scikit-learn 1.7 and later on every supported
scikit-learn, against scikit-learn's own function and a case worked by hand."""

import numpy as np
import pytest
import sklearn
from sklearn.utils import compute_class_weight as sk_compute_class_weight

from dorquin import LinearSVC, LogisticRegression, _compat

SKLEARN_VERSION = tuple(int(part) for part in sklearn.__version__.split(".")[:2])
needs_weighted_reference = pytest.mark.skipif(
    SKLEARN_VERSION < (1, 7),
    reason="scikit-learn's compute_class_weight takes sample_weight from 1.7 on",
)


@pytest.fixture(params=[True, False], ids=["scikit-learn's", "fallback"])
def compute_class_weight(request, monkeypatch):
    """_compat.compute_class_weight as it runs on this scikit-learn, and as it runs on one
    without a sample_weight of its own."""
    if not request.param:
        monkeypatch.setattr(_compat, "_WEIGHTED_CLASS_WEIGHT", False)
    elif not _compat._WEIGHTED_CLASS_WEIGHT:
        pytest.skip("scikit-learn < 1.7 has no weighted compute_class_weight")
    return _compat.compute_class_weight


def _labelled(seed=0):
    rng = np.random.default_rng(seed)
    y = np.array(["b", "a", "c"])[rng.integers(0, 3, 90)]
    return y, rng.uniform(0.0, 3.0, len(y))


def test_balanced_weights_by_hand(compute_class_weight):
    # Weight totals 2 (class 0) and 4 (class 1) of 6: 6 / (2 * 2) and 6 / (2 * 4); the counts
    # (2 and 1) would give the reverse.
    y = np.array([0, 0, 1])
    weights = compute_class_weight(
        "balanced", classes=np.array([0, 1]), y=y, sample_weight=np.array([1.0, 1.0, 4.0])
    )
    np.testing.assert_allclose(weights, [1.5, 0.75], rtol=1e-15)


@needs_weighted_reference
@pytest.mark.parametrize("class_weight", ["balanced", {"a": 2.0, "c": 0.5}, None])
def test_matches_scikit_learns_weighted_class_weights(compute_class_weight, class_weight):
    y, sample_weight = _labelled()
    classes = np.unique(y)
    expected = sk_compute_class_weight(
        class_weight, classes=classes, y=y, sample_weight=sample_weight
    )
    actual = compute_class_weight(class_weight, classes=classes, y=y, sample_weight=sample_weight)
    np.testing.assert_allclose(actual, expected, rtol=1e-14)


def test_without_sample_weight_is_scikit_learns(compute_class_weight):
    y, _ = _labelled(1)
    classes = np.unique(y)
    for class_weight in ("balanced", {"b": 3.0}, None):
        np.testing.assert_array_equal(
            compute_class_weight(class_weight, classes=classes, y=y, sample_weight=None),
            sk_compute_class_weight(class_weight, classes=classes, y=y),
        )


@pytest.mark.parametrize(
    ("classes", "class_weight", "message"),
    [
        (np.array(["a", "b"]), "balanced", "classes should include all valid labels"),
        (np.array(["a", "b", "c", "d"]), "balanced", "classes should have valid labels"),
        (np.array(["a", "b", "c"]), {"a": 1.0, "z": 2.0}, r"The classes, \['b', 'c'\]"),
    ],
)
def test_refuses_what_scikit_learn_refuses(compute_class_weight, classes, class_weight, message):
    y, sample_weight = _labelled(2)
    with pytest.raises(ValueError, match=message):
        sk_compute_class_weight(class_weight, classes=classes, y=y)
    with pytest.raises(ValueError, match=message):
        compute_class_weight(class_weight, classes=classes, y=y, sample_weight=sample_weight)


@pytest.mark.parametrize("make", [LinearSVC, LogisticRegression])
def test_fits_weigh_balanced_classes_by_sample_weight(compute_class_weight, make):
    # A weight of w on a sample is the sample repeated w times: with "balanced", the class
    # weights must come from the repeated counts, as scikit-learn 1.7 and later count them.
    rng = np.random.default_rng(3)
    X = rng.normal(size=(60, 3))
    y = (X[:, 0] + 0.5 * rng.normal(size=60) > 0.3).astype(int)
    counts = rng.integers(1, 4, len(y))
    params = {"class_weight": "balanced", "random_state": 0, "tol": 1e-10, "max_iter": 10_000}
    if make is LinearSVC:
        params["dual"] = False
    weighted = make(**params).fit(X, y, sample_weight=counts.astype(float))
    repeated = make(**params).fit(np.repeat(X, counts, axis=0), np.repeat(y, counts))
    np.testing.assert_allclose(weighted.coef_, repeated.coef_, rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(weighted.intercept_, repeated.intercept_, rtol=1e-6, atol=1e-8)
