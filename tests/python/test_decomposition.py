"""PCA: components and projections against scikit-learn and NumPy, ordering, refusals."""

import numpy as np
import pytest
from sklearn.datasets import load_iris
from sklearn.decomposition import PCA as SkPCA

import c_dorquin_core as dq

ARRAY = "numpy.ndarray[numpy.float64]"


def _components(model, n_features):
    """Fitted components as a k x n_features array, one component per row (ascending)."""
    return np.array(model.get_components()).reshape(-1, n_features)


def _correlated(rng, n=60, m=5):
    # Distinct, well separated variances so every eigenvector is determined up to sign.
    scales = np.array([9.0, 5.0, 3.0, 1.5, 0.5])[:m]
    rotation, _ = np.linalg.qr(rng.normal(size=(m, m)))
    return (rng.normal(size=(n, m)) * scales) @ rotation.T + rng.normal(size=m) * 10


def _fitted(X, k):
    model = dq.PCA(k)
    model.fit(X)
    return model


@pytest.fixture(scope="module")
def iris():
    return np.asarray(load_iris().data, dtype=np.float64)


# --- Python surface ---------------------------------------------------------------------


def test_surface_signatures_and_no_fit_predict():
    assert issubclass(dq.PCA, dq.UnsupervisedEstimatorBase)
    assert not hasattr(dq.PCA, "fit_predict")
    self_pca = "self: c_dorquin_core.PCA"
    self_base = "self: c_dorquin_core.UnsupervisedEstimatorBase"
    self_root = "self: c_dorquin_core.EstimatorBase"
    expected = {
        "__init__": f"__init__({self_pca}, arg0: int) -> None",
        "fit": f"fit({self_base}, arg0: {ARRAY}) -> None",
        "transform": f"transform({self_base}, arg0: {ARRAY}) -> {ARRAY}",
        "predict": f"predict({self_root}, arg0: {ARRAY}) -> {ARRAY}",
        "fit_transform": f"fit_transform({self_base}, arg0: {ARRAY}) -> {ARRAY}",
        "get_n_components": f"get_n_components({self_pca}) -> int",
        "get_mean": f"get_mean({self_pca}) -> list[float]",
        "get_components": f"get_components({self_pca}) -> list[float]",
        "check_initialize": f"check_initialize({self_pca}) -> bool",
    }
    for name, signature in expected.items():
        assert getattr(dq.PCA, name).__doc__.splitlines()[0] == signature, name


def test_constructor_is_positional_and_stores_any_int():
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        dq.PCA(n_components=2)
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        dq.PCA(2.0)
    # Range checks belong to fit, where n_features is known.
    for value in (-3, 0, 7):
        model = dq.PCA(value)
        assert model.get_n_components() == value
        assert model.get_mean() == []
        assert model.get_components() == []
        assert model.check_initialize() is False


# --- Reference checks -------------------------------------------------------------------


@pytest.mark.parametrize("k", [1, 2, 3, 4], ids=lambda k: f"k={k}")
def test_components_match_scikit_learn_up_to_sign_and_order(iris, k):
    model = dq.PCA(k)
    Z = model.fit_transform(iris)
    ref = SkPCA(n_components=k, svd_solver="full").fit(iris)

    np.testing.assert_allclose(model.get_mean(), ref.mean_, rtol=1e-13)
    ours = _components(model, 4)[::-1]  # largest variance first, as scikit-learn orders them
    signs = np.sign(np.sum(ours * ref.components_, axis=1))
    np.testing.assert_allclose(ours * signs[:, None], ref.components_, atol=1e-9)
    # Explained variance: the per-column sample variance of the projections.
    np.testing.assert_allclose(np.var(Z, axis=0, ddof=1)[::-1], ref.explained_variance_, rtol=1e-10)
    np.testing.assert_allclose(Z[:, ::-1] * signs, ref.transform(iris), atol=1e-9)
    unseen = iris[:12] * 1.1 + 0.3  # projected with the training mean, not its own
    np.testing.assert_allclose(
        model.transform(unseen)[:, ::-1] * signs, ref.transform(unseen), atol=1e-9
    )


def test_eigenvalues_ascend_with_the_largest_last(rng):
    X = _correlated(rng)
    model = dq.PCA(5)
    Z = model.fit_transform(X)
    eigenvalues = np.linalg.eigvalsh(np.cov(X, rowvar=False))  # ascending
    np.testing.assert_allclose(np.var(Z, axis=0, ddof=1), eigenvalues, rtol=1e-10)
    W = _components(model, 5)
    np.testing.assert_allclose(W @ np.cov(X, rowvar=False) @ W.T, np.diag(eigenvalues), atol=1e-9)


def test_full_rank_projection_is_a_lossless_rotation(rng):
    X = _correlated(rng)
    model = dq.PCA(5)
    model.fit(X)
    Z = model.transform(X)
    W = _components(model, 5)
    centred = X - X.mean(axis=0)
    np.testing.assert_allclose(W @ W.T, np.eye(5), atol=1e-12)
    np.testing.assert_allclose(np.sum(Z**2, axis=1), np.sum(centred**2, axis=1), rtol=1e-11)
    np.testing.assert_allclose(Z @ W + model.get_mean(), X, atol=1e-11)


def test_many_samples_match_numpy(rng):
    # Enough samples that the data is centred and consumed in several blocks, the last partial.
    X = rng.normal(size=(300_001, 3)) @ np.array(
        [[3.0, 1.0, 0.0], [0.0, 1.0, 0.5], [0.0, 0.0, 0.2]]
    )
    X += [1e3, -5.0, 0.0]
    model = dq.PCA(3)
    Z = model.fit_transform(X)
    eigenvalues, eigenvectors = np.linalg.eigh(np.cov(X, rowvar=False))
    W = _components(model, 3)
    signs = np.sign(np.sum(W * eigenvectors.T, axis=1))
    np.testing.assert_allclose(W * signs[:, None], eigenvectors.T, atol=1e-10)
    np.testing.assert_allclose(np.var(Z, axis=0, ddof=1), eigenvalues, rtol=1e-10)
    np.testing.assert_allclose(Z, (X - X.mean(axis=0)) @ W.T, rtol=1e-12, atol=1e-10)


def test_exactly_collinear_pair(rng):
    x = rng.normal(size=30)
    X = np.c_[x, 2 * x]
    model = dq.PCA(1)
    Z = model.fit_transform(X)
    component = np.array(model.get_components())
    sign = np.sign(component[0])
    np.testing.assert_allclose(component * sign, np.array([1.0, 2.0]) / np.sqrt(5), atol=1e-12)
    np.testing.assert_allclose(Z[:, 0] * sign, (x - x.mean()) * np.sqrt(5), atol=1e-12)
    np.testing.assert_allclose(np.var(Z, ddof=1), 5 * np.var(x, ddof=1), rtol=1e-12)


def test_dominant_feature_is_the_last_component(rng):
    X = np.c_[rng.normal(scale=100.0, size=200), rng.normal(scale=1.0, size=200)]
    W = _components(_fitted(X, 2), 2)
    assert abs(W[1, 0]) > 0.999
    assert abs(W[0, 1]) > 0.999


# --- Operations agree -------------------------------------------------------------------


def test_predict_is_transform_flattened_and_leaves_the_model_unchanged(rng):
    X = _correlated(rng)
    model = _fitted(X, 3)
    mean, components = model.get_mean(), model.get_components()
    X_new = _correlated(rng, n=7)
    out = model.predict(X_new)
    assert out.shape == (7 * 3,)
    np.testing.assert_array_equal(out, model.transform(X_new).ravel())
    assert model.get_mean() == mean
    assert model.get_components() == components


def test_fit_transform_equals_fit_then_transform(rng):
    X = _correlated(rng)
    joint = dq.PCA(3).fit_transform(X)
    model = _fitted(X, 3)
    np.testing.assert_array_equal(joint, model.transform(X))


def test_refit_replaces_every_fitted_value(rng):
    model = dq.PCA(2)
    model.fit(_correlated(rng, m=5))
    X = _correlated(rng, m=3)
    model.fit(X)
    fresh = _fitted(X, 2)
    assert model.get_mean() == fresh.get_mean()
    assert model.get_components() == fresh.get_components()
    with pytest.raises(ValueError, match="X has 5 features, the model was fitted with 3"):
        model.transform(np.ones((2, 5)))


def test_memory_order_and_int_lists_give_identical_results(rng, layout):
    X = _correlated(rng)
    ref = _fitted(X, 2)
    model = _fitted(layout(X), 2)
    assert model.get_components() == ref.get_components()
    np.testing.assert_array_equal(model.transform(layout(X)), ref.transform(X))
    ints = [[1, 2], [3, 5], [4, 4], [0, 1]]
    np.testing.assert_array_equal(
        _fitted(ints, 1).transform(ints),
        _fitted(np.array(ints, float), 1).transform(np.array(ints, float)),
    )


@pytest.mark.parametrize(
    ("shape", "k", "out_shape"),
    [((10, 4), 0, (10, 0)), ((10, 0), 0, (10, 0)), ((1, 0), 0, (1, 0))],
    ids=["no-components", "no-features", "one-sample-no-features"],
)
def test_empty_projections(shape, k, out_shape):
    X = np.arange(np.prod(shape), dtype=float).reshape(shape) ** 1.5
    model = dq.PCA(k)
    assert model.fit_transform(X).shape == out_shape
    assert model.get_components() == []
    np.testing.assert_allclose(model.get_mean(), X.mean(axis=0))
    assert model.predict(X).shape == (0,)
    assert model.transform(X[:0]).shape == (0, 0)


# --- Refusals ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("k", "X", "message"),
    [
        (5, np.ones((6, 4)), r"^PCA.fit: n_components = 5 is outside 0..n_features \(4\)$"),
        (-1, np.ones((6, 4)), r"^PCA.fit: n_components = -1 is outside 0..n_features \(4\)$"),
        (1, np.ones((6, 0)), r"^PCA.fit: n_components = 1 is outside 0..n_features \(0\)$"),
        (1, np.ones((0, 4)), r"^PCA.fit: X has no samples$"),
        (0, np.ones((0, 0)), r"^PCA.fit: X has no samples$"),
    ],
    ids=["too-many", "negative", "no-features", "no-samples", "empty"],
)
@pytest.mark.parametrize("method", ["fit", "fit_transform"])
def test_bad_fit_is_refused_and_leaves_the_model_as_it_was(rng, method, k, X, message):
    model = dq.PCA(k)
    with pytest.raises(ValueError, match=message):
        getattr(model, method)(X)
    assert model.check_initialize() is False
    assert model.get_mean() == []

    if k >= 0:
        fitted = dq.PCA(k)
        X_good = _correlated(rng, m=max(k, 1))
        fitted.fit(X_good)
        before = (fitted.get_mean(), fitted.get_components(), fitted.transform(X_good))
        with pytest.raises(ValueError, match=message):
            getattr(fitted, method)(X)
        assert (fitted.get_mean(), fitted.get_components()) == before[:2]
        np.testing.assert_array_equal(fitted.transform(X_good), before[2])


@pytest.mark.parametrize("method", ["transform", "predict"])
def test_projection_needs_a_fit_with_the_same_feature_count(rng, method):
    with pytest.raises(
        ValueError, match=rf"^PCA.{method}: the model is not fitted; call fit first$"
    ):
        getattr(dq.PCA(2), method)(np.ones((3, 4)))
    model = _fitted(_correlated(rng, m=4), 2)
    for n_features in (0, 3, 5):
        with pytest.raises(
            ValueError,
            match=rf"^PCA.{method}: X has {n_features} features, the model was fitted with 4$",
        ):
            getattr(model, method)(np.ones((3, n_features)))


@pytest.mark.parametrize(
    "X",
    [
        np.array([[1.0, 2.0], [np.nan, 3.0], [2.0, 2.5]]),
        np.array([[1.0, 2.0], [np.inf, 3.0], [2.0, 2.5]]),
        np.array([[1.0, 2.0, 3.0]]),
    ],
    ids=["nan", "inf", "one-sample"],
)
def test_eigen_failure_is_reported_and_blocks_projection(rng, X):
    # Non-finite values, and the zero divisor n - 1 of a single sample, poison the covariance;
    # the eigensolver refuses it.
    model = _fitted(_correlated(rng, m=X.shape[1]), 1)
    components = model.get_components()
    with pytest.raises(RuntimeError, match="^Eigen decomposition failed$"):
        model.fit(X)
    assert model.check_initialize() is True
    assert model.get_components() == components
    np.testing.assert_array_equal(model.get_mean(), np.mean(X, axis=0))
    with pytest.raises(ValueError, match="the model is not fitted"):
        model.transform(X)


@pytest.mark.parametrize("method", ["fit", "transform", "predict", "fit_transform"])
def test_non_2d_x_raises_runtime_error(method):
    with pytest.raises(RuntimeError, match=f"^{method}: X must be a 2-dimensional array$"):
        getattr(dq.PCA(1), method)(np.ones(4))
