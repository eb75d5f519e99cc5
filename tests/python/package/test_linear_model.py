"""dorquin.linear_model against scikit-learn's estimators of the same name."""

import doctest

import numpy as np
import pytest
from sklearn import datasets
from sklearn import linear_model as sk_linear_model
from sklearn.utils._param_validation import InvalidParameterError

import dorquin.linear_model._base
from dorquin import LinearRegression
from dorquin.exceptions import UnsupportedParameterError

RTOL = 1e-8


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


@pytest.mark.parametrize("order", ["C", "F"])
def test_float64_input_is_not_copied(order, check_reads_in_place):
    # The Python layer must hand contiguous float64 X to the engine as it is: nothing near X's
    # size may be allocated through NumPy (the engine's own blocks are a few MiB, not traced).
    rng = np.random.default_rng(1)
    X = np.asarray(rng.normal(size=(40_000, 50)), order=order)
    y = rng.normal(size=40_000)
    check_reads_in_place(X, lambda: LinearRegression(copy_X=False).fit(X, y).predict(X))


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


def test_signature_mirrors_scikit_learn():
    import inspect

    ours = inspect.signature(LinearRegression)
    theirs = inspect.signature(sk_linear_model.LinearRegression)
    assert [(p.name, p.default, p.kind) for p in ours.parameters.values()] == [
        (p.name, p.default, p.kind) for p in theirs.parameters.values()
    ]
    with pytest.raises(TypeError):
        LinearRegression(alpha=1.0)


def test_negative_sample_weight_is_refused(regression_data):
    X, Y = regression_data
    weights = np.ones(len(X))
    weights[3] = -1.0
    with pytest.raises(ValueError, match="Negative values in data passed to `sample_weight`"):
        LinearRegression().fit(X, Y, sample_weight=weights)


def test_docstring_example_runs():
    result = doctest.testmod(dorquin.linear_model._base, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0
    assert result.failed == 0
