"""dorquin.PCA against scikit-learn's PCA."""

import re
import warnings

import numpy as np
import pytest
import threadpoolctl
from sklearn import datasets
from sklearn import decomposition as sk_decomposition
from sklearn.utils._param_validation import InvalidParameterError

from dorquin import PCA
from dorquin.exceptions import UnsupportedParameterError

RTOL = 1e-10


def _bundled(name):
    if name == "iris":
        return datasets.load_iris().data
    if name == "wine":  # features on very different scales
        return datasets.load_wine().data
    if name == "digits":  # constant pixels: zero variances
        return datasets.load_digits().data
    if name == "diabetes":
        return datasets.load_diabetes().data
    if name == "wide":
        return np.random.default_rng(0).normal(size=(30, 80)) + np.arange(80)
    raise KeyError(name)


DATA = ["iris", "wine", "digits", "diabetes", "wide"]


def _separated(explained_variance):
    """Components whose variance is clearly apart from its neighbours' and from 0: the only
    ones determined to 1e-10 whatever the rounding."""
    ev = explained_variance
    gap = 1e-6 * ev[0]
    apart_above = np.r_[True, ev[:-1] - ev[1:] > gap]
    apart_below = np.r_[ev[:-1] - ev[1:] > gap, True]
    return apart_above & apart_below & (ev > 1e-8 * ev[0])


def _assert_same_pca(ours, theirs):
    assert ours.n_components_ == theirs.n_components_
    assert ours.components_.shape == theirs.components_.shape
    scale = theirs.explained_variance_[0] if len(theirs.explained_variance_) else 1.0
    np.testing.assert_allclose(
        ours.explained_variance_, theirs.explained_variance_, rtol=RTOL, atol=RTOL * scale
    )
    np.testing.assert_allclose(
        ours.explained_variance_ratio_, theirs.explained_variance_ratio_, rtol=RTOL, atol=RTOL
    )
    # Squared: a zero singular value carries rounding of the covariance's size (scikit-learn
    # forms X^T X - n mean mean^T), whose square root is far larger.
    np.testing.assert_allclose(
        ours.singular_values_**2,
        theirs.singular_values_**2,
        rtol=RTOL,
        atol=RTOL * max(theirs.singular_values_, default=1.0) ** 2,
    )
    np.testing.assert_allclose(ours.mean_, theirs.mean_, rtol=RTOL, atol=1e-14)
    np.testing.assert_allclose(ours.noise_variance_, theirs.noise_variance_, rtol=1e-8, atol=1e-12)
    kept = _separated(theirs.explained_variance_)
    # Signs included: both flip each component so that its largest entry is positive.
    np.testing.assert_allclose(ours.components_[kept], theirs.components_[kept], atol=RTOL)
    assert ours.n_samples_ == theirs.n_samples_


@pytest.mark.parametrize("solver", ["full", "covariance_eigh"])
@pytest.mark.parametrize("name", DATA)
@pytest.mark.parametrize("n_components", [None, 2, 0.85, "mle"], ids=["None", "2", "0.85", "mle"])
def test_exact_solvers_match_scikit_learn(name, solver, n_components):
    X = _bundled(name)
    if n_components == "mle" and X.shape[0] < X.shape[1]:
        # 'mle' needs n_samples >= n_features: both refuse, with the same message.
        with pytest.raises(ValueError, match="only supported if n_samples >= n_features") as e:
            sk_decomposition.PCA(n_components, svd_solver=solver).fit(X)
        with pytest.raises(ValueError, match=re.escape(str(e.value))):
            PCA(n_components, svd_solver=solver).fit(X)
        return
    theirs = sk_decomposition.PCA(n_components, svd_solver=solver).fit(X)
    for order in ("C", "F"):
        ours = PCA(n_components, svd_solver=solver).fit(np.asarray(X, order=order))
        _assert_same_pca(ours, theirs)


@pytest.mark.parametrize("normalizer", ["auto", "LU", "QR", "none"])
@pytest.mark.parametrize("name", DATA)
def test_randomized_solver_takes_scikit_learns_draws(name, normalizer):
    X = _bundled(name)
    kwargs = {"svd_solver": "randomized", "power_iteration_normalizer": normalizer}
    n_components = 3
    if normalizer == "none":
        kwargs["iterated_power"] = 2  # scikit-learn's 'auto' uses 'none' up to 2 iterations
        if name == "wine":
            # Unnormalised iterations on variances 1e5 apart leave the third component to
            # rounding: ours is X Q - 1 (mean^T Q), scikit-learn's (X - mean) Q.
            n_components = 2
    theirs = sk_decomposition.PCA(n_components, random_state=4, **kwargs).fit(X)
    ours = PCA(n_components, random_state=4, **kwargs).fit(X)
    _assert_same_pca(ours, theirs)


@pytest.mark.parametrize(
    ("shape", "n_components", "expected"),
    [
        ((5000, 20), None, "covariance_eigh"),
        ((300, 200), None, "full"),
        ((2000, 600), 10, "randomized"),
        ((2000, 600), 550, "full"),
        # Neither tall nor small, and 'mle' picks 1 component here: only the 'mle' rule
        # gives "full" (the count rule would give "randomized").
        ((600, 100), "mle", "full"),
    ],
    ids=["tall", "small", "truncated", "most components", "mle"],
)
def test_auto_resolves_the_solver_as_scikit_learn(shape, n_components, expected):
    X = np.random.default_rng(1).normal(size=shape)
    ours = PCA(n_components, random_state=0).fit(X)
    theirs = sk_decomposition.PCA(n_components, random_state=0).fit(X)
    assert ours._fit_svd_solver == theirs._fit_svd_solver == expected
    np.testing.assert_allclose(ours.explained_variance_, theirs.explained_variance_, rtol=1e-8)


@pytest.mark.parametrize("whiten", [False, True], ids=["plain", "whiten"])
@pytest.mark.parametrize("name", ["iris", "wine", "wide"])
def test_transforms_and_likelihoods_match_scikit_learn(name, whiten):
    X = _bundled(name)
    theirs = sk_decomposition.PCA(3, whiten=whiten, svd_solver="full").fit(X)
    ours = PCA(3, whiten=whiten, svd_solver="full").fit(X)
    new = X[::2] * 1.1
    Z = theirs.transform(new)
    scale = np.max(np.abs(Z))
    np.testing.assert_allclose(ours.transform(new), Z, rtol=RTOL, atol=RTOL * scale)
    np.testing.assert_allclose(ours.fit_transform(X), theirs.transform(X), atol=1e-9 * scale)
    back = theirs.inverse_transform(Z)
    np.testing.assert_allclose(
        ours.inverse_transform(Z), back, rtol=RTOL, atol=RTOL * np.max(np.abs(back))
    )
    np.testing.assert_allclose(ours.get_covariance(), theirs.get_covariance(), rtol=1e-8)
    np.testing.assert_allclose(ours.get_precision(), theirs.get_precision(), rtol=1e-6)
    # The precision matrix of wine is conditioned at about 1e7.
    np.testing.assert_allclose(ours.score_samples(new), theirs.score_samples(new), rtol=1e-6)
    np.testing.assert_allclose(ours.score(new), theirs.score(new), rtol=1e-6)


def test_minka_dimension_matches_scikit_learn_on_a_low_rank_problem():
    rng = np.random.default_rng(2)
    X = rng.normal(size=(500, 4)) @ rng.normal(size=(4, 12)) + 0.05 * rng.normal(size=(500, 12))
    ours = PCA("mle").fit(X)
    theirs = sk_decomposition.PCA("mle").fit(X)
    assert ours.n_components_ == theirs.n_components_ == 4


def test_thread_count_and_layout_do_not_change_a_bit(layout):
    X = np.random.default_rng(3).normal(size=(30_000, 12)) @ np.diag(np.arange(1.0, 13.0))
    for solver in ("covariance_eigh", "full", "randomized"):
        reference = PCA(4, svd_solver=solver, random_state=0).fit(X)
        with threadpoolctl.threadpool_limits(1):
            single = PCA(4, svd_solver=solver, random_state=0).fit(layout(X))
        assert single.components_.tobytes() == reference.components_.tobytes(), solver
        assert single.explained_variance_.tobytes() == reference.explained_variance_.tobytes()


@pytest.mark.parametrize(
    ("params", "error", "message"),
    [
        ({"svd_solver": "arpack"}, UnsupportedParameterError, r"\(svd_solver='arpack'\) is not"),
        ({"n_components": 5}, ValueError, "must be between 0 and min"),
        ({"n_components": 0.5, "svd_solver": "randomized"}, ValueError, "between 1 and min"),
        ({"n_components": "mle", "svd_solver": "randomized"}, ValueError, "cannot be a string"),
        ({"n_components": -1}, InvalidParameterError, "'n_components' parameter"),
        ({"svd_solver": "lobpcg"}, InvalidParameterError, "'svd_solver' parameter"),
    ],
    ids=["arpack", "too many", "fraction randomized", "mle randomized", "negative", "solver"],
)
def test_unsupported_and_invalid_parameters_are_refused_in_fit(params, error, message):
    with pytest.raises(error, match=message):
        PCA(**params).fit(_bundled("iris"))


def test_one_sample_is_refused():
    with pytest.raises(ValueError, match="n_samples = 1"):
        PCA().fit(np.ones((1, 3)))


def test_feature_names_are_recorded_and_checked():
    pd = pytest.importorskip("pandas")
    X = _bundled("iris")
    frame = pd.DataFrame(X, columns=[f"f{i}" for i in range(4)])
    model = PCA(2).fit(frame)
    np.testing.assert_array_equal(model.get_feature_names_out(), ["pca0", "pca1"])
    with pytest.raises(ValueError, match="feature names"):
        model.transform(frame.rename(columns={"f0": "other"}))


@pytest.mark.parametrize("solver", ["auto", "full", "covariance_eigh", "randomized"])
@pytest.mark.parametrize(
    ("shape", "scale"),
    [((3, 3), 1e306), ((20, 3), 1e200), ((5, 8), 1e306), ((40, 6), 1e155)],
    ids=["square 1e306", "tall 1e200", "wide 1e306", "tall 1e155"],
)
def test_finite_x_too_large_to_decompose_raises_scikit_learns_error(
    same_outcome_as_scikit_learn, solver, shape, scale
):
    X = np.random.default_rng(4).normal(size=shape) * scale
    X[:, 0] = np.abs(X[:, 0]) + 1.5e308  # a column whose sum overflows
    ours, theirs = same_outcome_as_scikit_learn(
        lambda: PCA(n_components=2, svd_solver=solver, random_state=0).fit(X),
        lambda: sk_decomposition.PCA(n_components=2, svd_solver=solver, random_state=0).fit(X),
    )
    for name in ("components_", "explained_variance_", "singular_values_"):
        if theirs is not None and np.isfinite(getattr(theirs, name)).all():
            assert np.isfinite(getattr(ours, name)).all(), name


# Equal rows far from the origin: the fitted variances are rounding noise near 1e223, whose
# square overflows; the precision holds infinities then, as scikit-learn's does, and score
# must not raise where scikit-learn's returns.
@pytest.mark.parametrize(
    "row",
    [[1e159, 2e159, -1e159, 0.7], [3e160, -1e160, 5e159, 1.0]],
    ids=["1e159", "1e160"],
)
def test_score_of_equal_huge_rows_has_scikit_learns_outcome(row, same_outcome_as_scikit_learn):
    X = np.tile(row, (7, 1))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        same_outcome_as_scikit_learn(
            lambda: PCA(n_components=2, random_state=0).fit(X).score(X),
            lambda: sk_decomposition.PCA(n_components=2, random_state=0).fit(X).score(X),
        )
