"""dorquin.linear_model against scikit-learn's estimators of the same name."""

import numpy as np
import pytest
import sklearn
from sklearn import datasets
from sklearn import linear_model as sk_linear_model
from sklearn.base import clone
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils._param_validation import InvalidParameterError

from dorquin import ElasticNet, Lasso, LinearRegression, Ridge, _engine
from dorquin.exceptions import UnsupportedParameterError

RTOL = 1e-8
SKLEARN_VERSION = tuple(int(part) for part in sklearn.__version__.split(".")[:2])
# scikit-learn 1.7 gave LinearRegression its tol (lstsq's cond); before, every singular value
# above rounding counts, so a model that tol cuts is not the reference's.
needs_linear_regression_tol = pytest.mark.skipif(
    SKLEARN_VERSION < (1, 7), reason="scikit-learn's LinearRegression has tol from 1.7 on"
)


def _bundled(name):
    """Regression problems from the data sets that ship with scikit-learn."""
    if name == "diabetes":
        return datasets.load_diabetes(return_X_y=True)
    if name == "linnerud":  # three targets
        return datasets.load_linnerud(return_X_y=True)
    if name == "digits":  # constant pixels: rank-deficient centred X
        X, y = datasets.load_digits(return_X_y=True)
        return X, y.astype(np.float64)
    if name == "wine":  # features on very different scales
        return datasets.load_wine(return_X_y=True)
    raise KeyError(name)


def _synthetic(name):
    rng = np.random.default_rng(3)
    if name == "duplicated columns":
        X = rng.normal(size=(80, 6))
        X = np.c_[X, X[:, 0] + X[:, 1], 2.0 * X[:, 2], X[:, :2]]
        return X, X @ rng.normal(size=X.shape[1]) + rng.normal(size=80)
    if name == "wide":
        X = rng.normal(size=(15, 40)) + 3.0
        return X, rng.normal(size=(15, 2))
    if name == "ill-conditioned":  # polynomial features, cond(Xc) ~ 1e5
        x = np.linspace(1.0, 3.0, 200)
        X = np.vander(x, 7, increasing=True)[:, 1:]
        return X, np.sin(3 * x) + 0.01 * rng.normal(size=200)
    if name == "one sample":
        return rng.normal(size=(1, 3)), np.array([2.0])
    if name == "one feature":
        X = rng.normal(size=(30, 1))
        return X, 3.0 * X[:, 0] - 1.0 + rng.normal(size=30)
    raise KeyError(name)


PROBLEMS = [
    *(pytest.param(_bundled, n, id=n) for n in ("diabetes", "linnerud", "digits", "wine")),
    *(
        pytest.param(_synthetic, n, id=n)
        for n in ("duplicated columns", "wide", "ill-conditioned", "one sample", "one feature")
    ),
]


def _assert_same_model(ours, theirs):
    scale = max(np.max(np.abs(theirs.coef_)), 1.0)
    np.testing.assert_allclose(ours.coef_, theirs.coef_, rtol=RTOL, atol=RTOL * scale)
    intercept_scale = max(np.max(np.abs(theirs.intercept_)), scale)
    np.testing.assert_allclose(
        ours.intercept_, theirs.intercept_, rtol=RTOL, atol=RTOL * intercept_scale
    )
    assert np.shape(ours.coef_) == np.shape(theirs.coef_)
    assert np.shape(ours.intercept_) == np.shape(theirs.intercept_)
    assert ours.rank_ == theirs.rank_
    np.testing.assert_allclose(
        ours.singular_, theirs.singular_, rtol=RTOL, atol=RTOL * theirs.singular_[0]
    )


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("fit_intercept", [True, False], ids=["intercept", "no intercept"])
@pytest.mark.parametrize(("make", "name"), PROBLEMS)
def test_linear_regression_matches_scikit_learn(make, name, fit_intercept, weighted):
    if name == "ill-conditioned" and SKLEARN_VERSION < (1, 7):
        pytest.skip("tol=1e-6 cuts this X's small singular values; scikit-learn < 1.7 has no tol")
    X, y = make(name)
    weights = np.random.default_rng(0).uniform(0.2, 3.0, len(X)) if weighted else None
    theirs = sk_linear_model.LinearRegression(fit_intercept=fit_intercept)
    theirs.fit(X, y, sample_weight=weights)
    for order in ("C", "F"):
        ours = LinearRegression(fit_intercept=fit_intercept)
        ours.fit(np.asarray(X, order=order), y, sample_weight=weights)
        _assert_same_model(ours, theirs)
        scale = max(np.max(np.abs(theirs.predict(X))), 1.0)
        np.testing.assert_allclose(ours.predict(X), theirs.predict(X), rtol=RTOL, atol=RTOL * scale)


@needs_linear_regression_tol
@pytest.mark.parametrize("tol", [0.0, 1e-3, 0.3], ids=["0", "1e-3", "0.3"])
def test_tol_cuts_singular_values_as_scikit_learn_does(tol):
    X, y = _synthetic("ill-conditioned")
    theirs = sk_linear_model.LinearRegression(tol=tol).fit(X, y)
    ours = LinearRegression(tol=tol).fit(X, y)
    assert ours.rank_ == theirs.rank_
    scale = np.max(np.abs(theirs.coef_))
    # With tol = 0 every singular value counts and cond(Xc)^2 ~ 1e10 magnifies rounding in both.
    rtol = 1e-5 if tol == 0.0 else RTOL
    np.testing.assert_allclose(ours.coef_, theirs.coef_, rtol=rtol, atol=rtol * scale)


def test_y_with_one_column_keeps_two_dimensions(regression_data):
    X, Y = regression_data
    ours = LinearRegression().fit(X, Y[:, :1])
    theirs = sk_linear_model.LinearRegression().fit(X, Y[:, :1])
    assert ours.coef_.shape == theirs.coef_.shape == (1, 5)
    assert ours.intercept_.shape == theirs.intercept_.shape == (1,)
    assert ours.predict(X).shape == theirs.predict(X).shape == (120, 1)


@pytest.mark.parametrize(
    "dtype", [np.float32, np.int64, np.float64], ids=["float32", "int64", "float64"]
)
def test_other_dtypes_and_strided_input_give_the_float64_answer(regression_data, dtype):
    X, Y = regression_data
    X = np.round(X * 10).astype(dtype)
    expected = LinearRegression().fit(X.astype(np.float64), Y)
    strided = np.repeat(X, 2, axis=1)[:, ::2]
    for data in (X, strided):
        ours = LinearRegression().fit(data, Y)
        np.testing.assert_array_equal(ours.coef_, expected.coef_)
        assert ours.coef_.dtype == np.float64


def test_feature_names_are_recorded_and_checked(regression_data):
    pd = pytest.importorskip("pandas")
    X, Y = regression_data
    frame = pd.DataFrame(X, columns=[f"f{i}" for i in range(5)])
    model = LinearRegression().fit(frame, Y[:, 0])
    np.testing.assert_array_equal(model.feature_names_in_, frame.columns)
    with pytest.raises(ValueError, match="feature names"):
        model.predict(frame.rename(columns={"f0": "other"}))


@pytest.mark.parametrize(
    ("params", "error", "message"),
    [
        ({"positive": True}, UnsupportedParameterError, r"\(positive=True\) is not supported"),
        ({"tol": -1.0}, InvalidParameterError, "'tol' parameter"),
        ({"fit_intercept": "yes"}, InvalidParameterError, "'fit_intercept' parameter"),
    ],
    ids=["positive", "negative tol", "non-boolean fit_intercept"],
)
def test_unsupported_and_invalid_parameters_are_refused_in_fit(
    regression_data, params, error, message
):
    model = LinearRegression(**params)  # stored unchanged, checked in fit
    ((name, value),) = params.items()
    assert model.get_params()[name] == value
    with pytest.raises(error, match=message):
        model.fit(*regression_data)


def test_negative_sample_weight_is_refused(regression_data):
    X, Y = regression_data
    weights = np.ones(len(X))
    weights[3] = -1.0
    with pytest.raises(ValueError, match="Negative values in data passed to `sample_weight`"):
        LinearRegression().fit(X, Y, sample_weight=weights)


@pytest.mark.parametrize("scale", [1e-300, 1e-170, 1e300])
@pytest.mark.parametrize("shape", [(1, 2), (6, 3), (40, 3)], ids=["one row", "wide", "tall"])
def test_weights_of_any_scale_give_scikit_learns_least_squares(shape, scale):
    # The solution is the same for any common scale of the weights; products of weights this
    # small or large under- or overflow unless they are rescaled first.
    rng = np.random.default_rng(21)
    X, y = rng.normal(size=shape), rng.normal(size=shape[0])
    weights = scale * rng.uniform(0.5, 2.0, shape[0])
    ours = LinearRegression().fit(X, y, sample_weight=weights)
    theirs = sk_linear_model.LinearRegression().fit(X, y, sample_weight=weights)
    np.testing.assert_allclose(ours.coef_, theirs.coef_, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(ours.intercept_, theirs.intercept_, rtol=1e-9, atol=1e-12)
    unit = LinearRegression().fit(X, y, sample_weight=weights / scale)
    np.testing.assert_allclose(ours.singular_, unit.singular_ * np.sqrt(scale), rtol=1e-9)


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize(("value", "message"), [(np.nan, "contains NaN"), (np.inf, "infinity")])
@pytest.mark.parametrize(
    "shape", [(300, 4), (5, 12)], ids=["tall, through the Gram pass", "wide, scanned first"]
)
@pytest.mark.parametrize(
    "estimator",
    [LinearRegression(), Ridge(solver="cholesky"), Ridge(solver="svd")],
    ids=["LinearRegression", "Ridge cholesky", "Ridge svd"],
)
def test_non_finite_x_is_refused_with_scikit_learns_message(
    estimator, shape, value, message, order
):
    # The engine finds NaN and infinity during its own pass over X, including in a row of zero
    # weight (which adds nothing to the model) and in a block of such rows only.
    rng = np.random.default_rng(5)
    X = rng.normal(size=shape)
    X[-1, 2] = value
    X = np.asarray(X, order=order)
    y = rng.normal(size=shape[0])
    weights = np.ones(shape[0])
    weights[-1] = 0.0
    for sample_weight in (None, weights):
        with pytest.raises(ValueError, match=message):
            clone(estimator).fit(X, y, sample_weight=sample_weight)


@pytest.mark.parametrize("order", ["C", "F"])
def test_non_finite_x_in_a_block_of_zero_weight_rows_is_refused(order):
    # Enough rows for several sample blocks; the last ones weigh nothing and are skipped.
    rng = np.random.default_rng(6)
    X = np.asarray(rng.normal(size=(120_000, 4)), order=order)
    X[-1, 0] = np.nan
    weights = np.ones(len(X))
    weights[60_000:] = 0.0
    with pytest.raises(ValueError, match="Input X contains NaN"):
        LinearRegression().fit(X, X[:, 1], sample_weight=weights)


# Entries whose squares overflow, tall (the Gram path) and wide (the SVD path), in X or y:
# scikit-learn's lstsq fits them, and so must the scaled fit.
HUGE_LEAST_SQUARES = [
    pytest.param((120, 5), 1e200, 1.0, id="tall X"),
    pytest.param((5, 10), 1e160, 1.0, id="wide X"),
    pytest.param((120, 5), 1.0, 1e300, id="tall y"),
    pytest.param((5, 10), 1.0, 1e300, id="wide y"),
    pytest.param((40, 3), 1e200, 1e300, id="huge X and y"),
    pytest.param((3, 40), 1e200, 1e300, id="wide huge X and y"),
]


@pytest.mark.parametrize(("shape", "x_scale", "y_scale"), HUGE_LEAST_SQUARES)
@pytest.mark.parametrize("fit_intercept", [True, False])
def test_values_whose_squares_overflow_fit_as_scikit_learn(shape, x_scale, y_scale, fit_intercept):
    rng = np.random.default_rng(8)
    X = rng.normal(size=shape) * x_scale
    y = (X @ rng.normal(size=shape[1]) / x_scale + 0.1 * rng.normal(size=shape[0])) * y_scale
    ours = LinearRegression(fit_intercept=fit_intercept).fit(X, y)
    theirs = sk_linear_model.LinearRegression(fit_intercept=fit_intercept).fit(X, y)
    assert np.isfinite(ours.coef_).all()
    np.testing.assert_allclose(
        ours.coef_, theirs.coef_, rtol=1e-8, atol=1e-12 * np.abs(theirs.coef_).max()
    )
    np.testing.assert_allclose(ours.intercept_, theirs.intercept_, rtol=1e-8, atol=1e-10 * y_scale)
    np.testing.assert_allclose(ours.predict(X), theirs.predict(X), rtol=1e-8, atol=1e-8 * y_scale)


def test_values_whose_squares_overflow_are_refused_clearly_by_ridge():
    # scikit-learn's Ridge refuses this X with a ValueError as well.
    X = np.random.default_rng(9).normal(size=(5, 10)) * 1e160
    y = np.arange(5.0)
    with pytest.raises(ValueError, match="infs or NaNs"):
        sk_linear_model.Ridge().fit(X, y)
    with pytest.raises(ValueError, match="too large to square"):
        Ridge().fit(X, y)
    with pytest.raises(ValueError, match="too large to square"):
        Ridge().fit(np.vstack([X] * 4), np.tile(y, 4))


# -- Ridge ----------------------------------------------------------------------------------------

RIDGE_PROBLEMS = [
    *(pytest.param(_bundled, n, id=n) for n in ("diabetes", "linnerud", "digits", "wine")),
    *(pytest.param(_synthetic, n, id=n) for n in ("duplicated columns", "wide", "one feature")),
]


def _assert_close(ours, theirs, rtol):
    scale = max(np.max(np.abs(theirs)), 1.0)
    np.testing.assert_allclose(ours, theirs, rtol=rtol, atol=rtol * scale)
    assert np.shape(ours) == np.shape(theirs)


@pytest.mark.parametrize("solver", ["auto", "cholesky", "svd"])
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("fit_intercept", [True, False], ids=["intercept", "no intercept"])
@pytest.mark.parametrize(("make", "name"), RIDGE_PROBLEMS)
def test_ridge_matches_scikit_learn(make, name, fit_intercept, weighted, solver):
    X, y = make(name)
    weights = np.random.default_rng(0).uniform(0.2, 3.0, len(X)) if weighted else None
    for alpha in (1e-2, 10.0):
        theirs = sk_linear_model.Ridge(alpha=alpha, fit_intercept=fit_intercept, solver=solver)
        theirs.fit(X, y, sample_weight=weights)
        for order in ("C", "F"):
            ours = Ridge(alpha=alpha, fit_intercept=fit_intercept, solver=solver)
            ours.fit(np.asarray(X, order=order), y, sample_weight=weights)
            _assert_close(ours.coef_, theirs.coef_, RTOL)
            _assert_close(ours.intercept_, theirs.intercept_, RTOL)
            _assert_close(ours.predict(X), theirs.predict(X), RTOL)
            assert ours.solver_ == theirs.solver_
            assert ours.n_iter_ is None


def test_ridge_takes_one_penalty_per_target(regression_data):
    X, Y = regression_data
    alpha = np.array([0.1, 50.0])
    for solver in ("cholesky", "svd"):
        theirs = sk_linear_model.Ridge(alpha=alpha, solver=solver).fit(X, Y)
        ours = Ridge(alpha=alpha, solver=solver).fit(X, Y)
        _assert_close(ours.coef_, theirs.coef_, RTOL)
        wide = Ridge(alpha=alpha, solver=solver).fit(X[:4], Y[:4])
        _assert_close(wide.coef_, sk_linear_model.Ridge(alpha=alpha).fit(X[:4], Y[:4]).coef_, RTOL)
    with pytest.raises(ValueError, match="Number of targets and number of penalties"):
        Ridge(alpha=[1.0, 2.0, 3.0]).fit(X, Y)


@pytest.mark.parametrize(
    ("params", "message"),
    [
        ({"solver": "lsqr"}, r"Ridge\(solver='lsqr'\) is not supported"),
        ({"solver": "sag"}, r"Ridge\(solver='sag'\) is not supported"),
        ({"positive": True}, r"Ridge\(positive=True\) is not supported"),
    ],
    ids=["lsqr", "sag", "positive"],
)
def test_ridge_refuses_what_it_does_not_implement(regression_data, params, message):
    with pytest.raises(UnsupportedParameterError, match=message):
        Ridge(**params).fit(*regression_data)


# -- Lasso and ElasticNet ------------------------------------------------------------------------


def _sparse_synthetic(n_samples, n_features, seed=0):
    """Standardised features, y from 5 of them plus noise: a sparse model to recover."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_samples, n_features)) * rng.uniform(0.5, 2.0, n_features) + 3.0
    support = np.sort(rng.choice(n_features, size=5, replace=False))
    coef = np.zeros(n_features)
    coef[support] = rng.choice([-1.0, 1.0], 5) * rng.uniform(2.0, 4.0, 5)
    return X, X @ coef + 1.0 + 0.5 * rng.normal(size=n_samples), support


def _enet_problem(name):
    if name in ("diabetes", "linnerud", "wine"):
        return _bundled(name)
    if name == "sparse tall":
        return _sparse_synthetic(400, 30)[:2]
    if name == "sparse wide":
        return _sparse_synthetic(40, 120, seed=1)[:2]
    raise KeyError(name)


def _enet_objective(model, X, y, alpha, l1_ratio, weights=None):
    """scikit-learn's objective per target, at the fitted coefficients."""
    coef = np.atleast_2d(model.coef_)
    residual = np.reshape(y, (len(y), -1)) - model.predict(X).reshape(len(y), -1)
    w = np.ones(len(y)) if weights is None else weights / weights.mean()
    loss = 0.5 * (w[:, None] * residual**2).sum(axis=0) / len(y)
    penalty = alpha * (
        l1_ratio * np.abs(coef).sum(axis=1) + 0.5 * (1 - l1_ratio) * (coef**2).sum(1)
    )
    return loss + penalty


ENET_PROBLEMS = ["diabetes", "linnerud", "wine", "sparse tall", "sparse wide"]
ENET_SETTINGS = {
    "lasso": {"l1_ratio": 1.0},
    "elastic net": {"l1_ratio": 0.4},
    "weighted": {"l1_ratio": 0.7, "weighted": True},
    "no intercept": {"l1_ratio": 0.7, "fit_intercept": False},
    "positive": {"l1_ratio": 1.0, "positive": True},
    "random selection": {"l1_ratio": 0.5, "selection": "random", "random_state": 3},
    "precompute": {"l1_ratio": 0.5, "precompute": True},
}


def _paired_fit(name, setting, alpha_scale, tol, **extra):
    X, y = _enet_problem(name)
    params = dict(ENET_SETTINGS[setting])
    weighted = params.pop("weighted", False)
    weights = np.random.default_rng(0).uniform(0.2, 3.0, len(X)) if weighted else None
    # alpha relative to the smallest alpha giving an all-zero model, so every problem gets a
    # sparse but nontrivial fit.
    yc = np.reshape(y, (len(y), -1)) - np.mean(y, axis=0)
    alpha_max = np.max(np.abs((X - X.mean(axis=0)).T @ yc)) / len(X)
    alpha = alpha_scale * alpha_max / params["l1_ratio"]
    theirs = sk_linear_model.ElasticNet(alpha=alpha, tol=tol, max_iter=100_000, **params)
    theirs.fit(X, y, sample_weight=weights)
    ours = ElasticNet(alpha=alpha, tol=tol, max_iter=100_000, **params, **extra)
    ours.fit(np.asarray(X, order="C"), y, sample_weight=weights)
    return ours, theirs, X, y, alpha, params["l1_ratio"], weights


@pytest.mark.parametrize("setting", ENET_SETTINGS)
@pytest.mark.parametrize("name", ENET_PROBLEMS)
def test_elastic_net_reaches_scikit_learns_objective(name, setting):
    for alpha_scale in (0.05, 0.3):
        ours, theirs, X, y, alpha, l1_ratio, w = _paired_fit(name, setting, alpha_scale, 1e-10)
        f_ours = _enet_objective(ours, X, y, alpha, l1_ratio, w)
        f_theirs = _enet_objective(theirs, X, y, alpha, l1_ratio, w)
        np.testing.assert_allclose(f_ours, f_theirs, rtol=1e-6)
        assert np.shape(ours.coef_) == np.shape(theirs.coef_)
        assert np.shape(ours.dual_gap_) == np.shape(theirs.dual_gap_)
        if setting == "positive":
            assert np.all(ours.coef_ >= 0.0)


@pytest.mark.parametrize("name", ["diabetes", "sparse tall", "sparse wide"])
def test_default_tolerance_gives_scikit_learns_iterates(name):
    # Same updates, same stopping rule: at the default tol the iteration counts agree and the
    # models agree far below the tolerance.
    ours, theirs, X, y, *_ = _paired_fit(name, "lasso", 0.1, 1e-4)
    assert ours.n_iter_ == theirs.n_iter_
    _assert_close(ours.coef_, theirs.coef_, 1e-6)
    np.testing.assert_allclose(ours.dual_gap_, theirs.dual_gap_, rtol=1e-4, atol=1e-12)


def test_sparse_support_is_recovered():
    X, y, support = _sparse_synthetic(2000, 40, seed=5)
    ours = Lasso(alpha=0.1).fit(X, y)
    np.testing.assert_array_equal(np.flatnonzero(ours.coef_), support)
    np.testing.assert_array_equal(ours.sparse_coef_.toarray(), np.atleast_2d(ours.coef_))


@pytest.mark.parametrize("solver", ["fista", "admm"])
@pytest.mark.parametrize("name", ["diabetes", "sparse tall", "sparse wide"])
def test_proximal_solvers_reach_the_same_objective(name, solver):
    ours, theirs, X, y, alpha, l1_ratio, _ = _paired_fit(
        name, "elastic net", 0.1, 1e-10, solver=solver
    )
    np.testing.assert_allclose(
        _enet_objective(ours, X, y, alpha, l1_ratio),
        _enet_objective(theirs, X, y, alpha, l1_ratio),
        rtol=1e-6,
    )
    assert ours.dual_gap_ <= 1e-10 * np.var(y)


def test_the_engine_residual_variant_matches_the_gram_variant():
    # precompute=False still picks the Gram variant when n_samples > n_features; the residual
    # one, which wide problems take, is forced here through the engine on tall data.
    X, y = _enet_problem("sparse tall")
    common = dict(l1=0.5 * len(X), l2=0.0, positive=False, fit_intercept=True, max_iter=1000)
    gram = _engine.fit_elastic_net(X, y, tol=1e-4, method="gram", **common)
    residual = _engine.fit_elastic_net(
        np.asfortranarray(X), y, tol=1e-4, method="residual", **common
    )
    assert (gram["method"], residual["method"]) == ("gram", "residual")
    np.testing.assert_array_equal(gram["n_iter"], residual["n_iter"])
    np.testing.assert_allclose(gram["coef"], residual["coef"], rtol=1e-9, atol=1e-12)


def test_warm_start_continues_from_the_previous_coefficients():
    X, y = _enet_problem("diabetes")
    kwargs = dict(alpha=0.05, warm_start=True, tol=1e-6)
    ours, theirs = Lasso(**kwargs).fit(X, y), sk_linear_model.Lasso(**kwargs).fit(X, y)
    for model in (ours, theirs):
        model.set_params(alpha=0.04).fit(X, y)
    assert ours.n_iter_ == theirs.n_iter_
    assert ours.n_iter_ < Lasso(alpha=0.04, tol=1e-6).fit(X, y).n_iter_
    _assert_close(ours.coef_, theirs.coef_, 1e-8)


def test_multi_output_fits_each_target_and_shapes_as_scikit_learn():
    X, Y = _bundled("linnerud")
    ours, theirs = Lasso(alpha=1.0).fit(X, Y), sk_linear_model.Lasso(alpha=1.0).fit(X, Y)
    _assert_close(ours.coef_, theirs.coef_, 1e-6)
    assert isinstance(ours.n_iter_, np.ndarray)  # scikit-learn: a list
    np.testing.assert_array_equal(ours.n_iter_, theirs.n_iter_)
    assert ours.dual_gap_.shape == theirs.dual_gap_.shape == (3,)
    one = Lasso(alpha=1.0).fit(X, Y[:, :1])
    reference = sk_linear_model.Lasso(alpha=1.0).fit(X, Y[:, :1])
    assert one.coef_.shape == reference.coef_.shape
    assert np.shape(one.intercept_) == np.shape(reference.intercept_)
    assert one.predict(X).shape == reference.predict(X).shape
    assert isinstance(one.n_iter_, int)


def test_user_gram_matrix_is_checked_and_used():
    X, y = _enet_problem("diabetes")  # columns already centred
    gram = X.T @ X
    ours = Lasso(alpha=0.1, precompute=gram).fit(X, y)
    _assert_close(
        ours.coef_, sk_linear_model.Lasso(alpha=0.1, precompute=gram).fit(X, y).coef_, 1e-8
    )
    with pytest.raises(ValueError, match="did not pass validation"):
        Lasso(alpha=0.1, precompute=2.0 * gram).fit(X, y)
    shifted = X + 1.0
    with pytest.warns(UserWarning, match="recomputing Gram matrix"):
        recomputed = Lasso(alpha=0.1, precompute=shifted.T @ shifted).fit(shifted, y)
    _assert_close(recomputed.coef_, ours.coef_, 1e-8)


def test_warnings_as_scikit_learn_gives_them():
    X, y = _enet_problem("diabetes")
    with pytest.warns(ConvergenceWarning, match="Objective did not converge"):
        Lasso(alpha=0.01, max_iter=1).fit(X, y)
    with pytest.warns(UserWarning, match="With alpha=0"):
        ElasticNet(alpha=0.0).fit(X, y)


@pytest.mark.parametrize(
    ("estimator", "message"),
    [
        (Lasso(solver="fista", positive=True), "does not support positive"),
        (Lasso(solver="admm", selection="random"), "does not support selection"),
        (ElasticNet(solver="fista", precompute=True), "does not support precompute"),
        (Lasso(max_iter=None), r"max_iter=None\) is not supported"),
    ],
    ids=["fista positive", "admm random", "fista precompute", "max_iter None"],
)
def test_elastic_net_refuses_what_it_does_not_implement(regression_data, estimator, message):
    X, Y = regression_data
    with pytest.raises(UnsupportedParameterError, match=message):
        estimator.fit(X, Y[:, 0])


@pytest.mark.parametrize("name", ["Lasso", "ElasticNet"])
@pytest.mark.parametrize(
    "precompute",
    [[1, 2], {}, [[1.0, 0.0], [0.0, 1.0]], (True,)],
    ids=["flat list", "dict", "nested list", "tuple"],
)
def test_precompute_that_is_no_array_is_refused_as_scikit_learn_does(
    regression_data, same_outcome_as_scikit_learn, name, precompute
):
    X, Y = regression_data
    ours, theirs = globals()[name], getattr(sk_linear_model, name)
    # scikit-learn 1.10 lets these through and fits as without a Gram matrix; dorquin keeps
    # the refusal of 1.9, whose behaviour it follows.
    if SKLEARN_VERSION < (1, 10):
        same_outcome_as_scikit_learn(
            lambda: ours(precompute=precompute).fit(X[:, :2], Y[:, 0]),
            lambda: theirs(precompute=precompute).fit(X[:, :2], Y[:, 0]),
        )
    with pytest.raises(ValueError, match="Precompute should be one of True, False"):
        ours(precompute=precompute).fit(X[:, :2], Y[:, 0])


@pytest.mark.parametrize(
    ("name", "params"),
    [
        ("Lasso", {"alpha": 1e308}),
        ("ElasticNet", {"alpha": 1e308}),
        ("ElasticNet", {"alpha": 1e308, "l1_ratio": 0.0}),
        ("ElasticNet", {"alpha": 1e306, "l1_ratio": 0.3, "fit_intercept": False}),
        ("Lasso", {"alpha": np.finfo(np.float64).max, "precompute": True}),
    ],
    ids=["lasso", "elastic net", "ridge-like", "no intercept", "largest alpha, Gram"],
)
def test_huge_alpha_gives_scikit_learns_zero_coefficients(
    regression_data, same_outcome_as_scikit_learn, name, params
):
    X, Y = regression_data
    ours, theirs = same_outcome_as_scikit_learn(
        lambda: globals()[name](**params).fit(X, Y[:, 0]),
        lambda: getattr(sk_linear_model, name)(**params).fit(X, Y[:, 0]),
    )
    np.testing.assert_array_equal(ours.coef_, theirs.coef_)
    np.testing.assert_allclose(ours.intercept_, theirs.intercept_, rtol=1e-12)
    np.testing.assert_allclose(ours.predict(X), theirs.predict(X), rtol=1e-12)
