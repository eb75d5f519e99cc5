"""dorquin.svm against scikit-learn's SVC and LinearSVC."""

import contextlib
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
import sklearn
import threadpoolctl
from sklearn import datasets
from sklearn import svm as sk_svm
from sklearn.exceptions import ConvergenceWarning
from sklearn.preprocessing import StandardScaler
from sklearn.utils._param_validation import InvalidParameterError

from dorquin import SVC, LinearSVC
from dorquin.exceptions import UnsupportedParameterError

SKLEARN_VERSION = tuple(int(part) for part in sklearn.__version__.split(".")[:2])


def _bundled(name, scaled):
    loader = {
        "breast_cancer": datasets.load_breast_cancer,
        "digits": datasets.load_digits,
        "wine": datasets.load_wine,
        "iris": datasets.load_iris,
        # Five of the ten digits, every other image, constant pixels kept: the dual solvers on
        # all of digits take minutes to converge to a tight tol without intercept.
        "five_digits": lambda return_X_y: datasets.load_digits(n_class=5, return_X_y=return_X_y),
    }[name]
    X, y = loader(return_X_y=True)
    if name == "five_digits":
        X, y = X[::2], y[::2]
    return (StandardScaler().fit_transform(X) if scaled else X), y


def _blobs(n=400, seed=0):
    """Two overlapping Gaussian classes in 5 dimensions."""
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 2, n)
    X = rng.normal(size=(n, 5)) + 0.8 * y[:, None]
    return X, y


# -- SVC: equivalence -------------------------------------------------------------------------

SVC_CASES = [
    pytest.param(name, scaled, C, "rbf", id=f"{name}-{'scaled' if scaled else 'raw'}-C{C}")
    for name in ("breast_cancer", "digits", "wine", "iris")
    for scaled in (False, True)
    for C in (0.1, 100.0)
] + [
    pytest.param(name, True, C, kernel, id=f"{name}-scaled-C{C}-{kernel}")
    for name in ("wine", "iris")
    for C in (0.1, 100.0)
    for kernel in ("linear", "poly", "sigmoid")
]


def _assert_same_svc(ours, theirs, X, rtol=1e-3, sample_weight=None):
    """Decision values within rtol of the largest one in both shapes, the same predictions, and
    the same support set up to rows whose coefficient is at the tolerance."""
    theirs_support = theirs.support_
    if sample_weight is not None:
        # libsvm drops the rows of weight 0 first, and scikit-learn's support_ indexes what is
        # left; ours indexes X as given.
        theirs_support = np.flatnonzero(sample_weight > 0)[theirs.support_]
    for shape in ("ovo", "ovr"):
        ours.decision_function_shape = theirs.decision_function_shape = shape
        expected = theirs.decision_function(X)
        actual = ours.decision_function(X)
        assert actual.shape == expected.shape
        np.testing.assert_allclose(actual, expected, rtol=0, atol=rtol * np.abs(expected).max())
    np.testing.assert_array_equal(ours.predict(X), theirs.predict(X))
    np.testing.assert_array_equal(ours.classes_, theirs.classes_)
    # A row may be a support vector on one side only if its coefficient is tiny there: at the
    # optimum it lies on the margin, where alpha = 0 and alpha > 0 are both within tol.
    only_ours = np.setdiff1d(ours.support_, theirs_support)
    only_theirs = np.setdiff1d(theirs_support, ours.support_)
    for model, support, rows in (
        (ours, ours.support_, only_ours),
        (theirs, theirs_support, only_theirs),
    ):
        columns = np.searchsorted(support, rows)
        assert np.all(np.abs(model.dual_coef_[:, columns]) <= rtol * model.C), rows
    if only_ours.size == 0 and only_theirs.size == 0:
        np.testing.assert_array_equal(ours.n_support_, theirs.n_support_)
        scale = max(np.abs(theirs.dual_coef_).max(), 1.0)
        np.testing.assert_allclose(ours.dual_coef_, theirs.dual_coef_, rtol=0, atol=rtol * scale)
        np.testing.assert_allclose(ours.intercept_, theirs.intercept_, rtol=0, atol=rtol * scale)


@pytest.mark.parametrize(("name", "scaled", "C", "kernel"), SVC_CASES)
def test_svc_matches_scikit_learn(name, scaled, C, kernel):
    X, y = _bundled(name, scaled)
    theirs = sk_svm.SVC(C=C, kernel=kernel, tol=1e-6).fit(X, y)
    ours = SVC(C=C, kernel=kernel, tol=1e-6).fit(X, y)
    _assert_same_svc(ours, theirs, X)
    assert ours._gamma == pytest.approx(theirs._gamma, rel=1e-12)
    for attribute in ("support_", "n_support_", "n_iter_"):
        assert getattr(ours, attribute).dtype == getattr(theirs, attribute).dtype
        assert getattr(ours, attribute).shape == getattr(theirs, attribute).shape
    assert ours.shape_fit_ == theirs.shape_fit_
    assert ours.fit_status_ == theirs.fit_status_ == 0


@pytest.mark.parametrize(
    ("params", "weighted"),
    [
        ({"class_weight": "balanced"}, False),
        ({"class_weight": {0: 3.0, 2: 0.5}}, False),
        ({}, True),
        ({"class_weight": "balanced", "gamma": "auto"}, True),
        ({"gamma": 0.3, "kernel": "poly", "degree": 2, "coef0": 1.0}, False),
    ],
    ids=["balanced", "dict", "sample weights", "both, gamma auto", "poly degree 2"],
)
def test_svc_weights_and_kernel_parameters_match_scikit_learn(params, weighted):
    X, y = _bundled("wine", True)
    weights = np.random.default_rng(2).uniform(0.0, 3.0, len(y)) if weighted else None
    if weighted:
        weights[::7] = 0.0  # left out, as libsvm leaves them out
    theirs = sk_svm.SVC(tol=1e-6, **params).fit(X, y, sample_weight=weights)
    ours = SVC(tol=1e-6, **params).fit(X, y, sample_weight=weights)
    _assert_same_svc(ours, theirs, X, sample_weight=weights)
    np.testing.assert_array_equal(ours.support_vectors_, X[ours.support_])
    np.testing.assert_allclose(ours.class_weight_, theirs.class_weight_)


def test_sample_weights_are_repeated_and_removed_rows():
    # With a fixed gamma (gamma='scale' depends on the rows themselves), weight 2 is a row
    # given twice and weight 0 a row left out, to the solver's tolerance.
    X, y = _blobs(120)
    weights = np.ones(len(y))
    weights[:10] = 2.0
    weights[10:20] = 0.0
    X_repeated = np.vstack([X[:10], X[:10], X[20:]])
    y_repeated = np.concatenate([y[:10], y[:10], y[20:]])
    params = {"gamma": 0.2, "C": 3.0, "tol": 1e-10}
    weighted = SVC(**params).fit(X, y, sample_weight=weights)
    repeated = SVC(**params).fit(X_repeated, y_repeated)
    np.testing.assert_allclose(
        weighted.decision_function(X), repeated.decision_function(X), atol=1e-6
    )


def test_tiny_cache_gives_the_same_model():
    # Two columns of cache instead of all of them: many more kernel evaluations, the same bits.
    X, y = _bundled("digits", True)
    default = SVC(C=10.0).fit(X, y)
    tiny = SVC(C=10.0, cache_size=0.001).fit(X, y)
    for attribute in ("support_", "dual_coef_", "intercept_", "n_iter_"):
        np.testing.assert_array_equal(getattr(tiny, attribute), getattr(default, attribute))


@pytest.mark.parametrize(
    "convert",
    [
        lambda X: np.asfortranarray(X),
        lambda X: X.astype(np.float32),
        lambda X: np.repeat(X, 2, axis=1)[:, ::2],
    ],
    ids=["F order", "float32", "strided"],
)
def test_layouts_and_dtypes_give_the_float64_model(convert):
    X, y = _bundled("iris", False)
    X = np.round(4 * X) / 4  # exact in float32 too
    reference = SVC(kernel="poly", degree=2).fit(X, y)
    other = SVC(kernel="poly", degree=2).fit(convert(X), y)
    np.testing.assert_array_equal(other.dual_coef_, reference.dual_coef_)
    np.testing.assert_array_equal(
        other.decision_function(convert(X)), reference.decision_function(X)
    )


@pytest.mark.parametrize("kernel", ["rbf", "poly", "precomputed"])
def test_decision_values_do_not_depend_on_threads_or_row_grouping(kernel):
    # Thousands of rows against many support vectors: the prediction pass splits them into
    # many blocks. The values must be the same bits on one thread or all, and each row's the
    # same up to rounding whether it comes alone or with the others.
    X, y = _blobs(n=600, seed=3)
    X_new = np.random.default_rng(4).normal(size=(3000, 5))
    if kernel == "precomputed":
        model = SVC(kernel=kernel, C=0.3).fit(X @ X.T, y)
        X_new = X_new @ X.T
    else:
        model = SVC(kernel=kernel, C=0.3).fit(X, y)
    assert len(model.support_) > 100
    everywhere = model.decision_function(X_new)
    with threadpoolctl.threadpool_limits(1, user_api="dorquin"):
        one_thread = model.decision_function(X_new)
    np.testing.assert_array_equal(one_thread, everywhere)
    alone = np.concatenate([model.decision_function(X_new[i : i + 7]) for i in range(0, 3000, 7)])
    np.testing.assert_allclose(alone, everywhere, rtol=1e-12, atol=1e-12)
    reference = sk_svm.SVC(kernel=kernel, C=0.3).fit(X @ X.T if kernel == "precomputed" else X, y)
    np.testing.assert_allclose(everywhere, reference.decision_function(X_new), atol=1e-6)


def test_precomputed_kernel_matches_scikit_learn():
    X, y = _bundled("breast_cancer", True)
    train, test = slice(0, 400), slice(400, None)
    K = X[train] @ X[train].T
    theirs = sk_svm.SVC(kernel="precomputed", tol=1e-6).fit(K, y[train])
    ours = SVC(kernel="precomputed", tol=1e-6).fit(K, y[train])
    K_test = X[test] @ X[train].T
    _assert_same_svc(ours, theirs, K_test)
    assert ours.support_vectors_.shape == theirs.support_vectors_.shape == (0, 0)
    assert ours.__sklearn_tags__().input_tags.pairwise
    with pytest.raises(ValueError, match="Precomputed matrix must be a square matrix"):
        SVC(kernel="precomputed").fit(X[:50, :20], y[:50])
    with pytest.raises(ValueError, match="X has 20 features, but SVC is expecting 400"):
        ours.predict(K_test[:, :20])


def _voting_ties():
    """Three classes at the corners of a triangle and test points where the votes tie."""
    X = np.array([[0.0, 0.0], [1.0, 0.0], [0.5, np.sqrt(0.75)]])
    X = np.repeat(X, 5, axis=0) + np.random.default_rng(3).normal(scale=0.05, size=(15, 2))
    y = np.repeat([0, 1, 2], 5)
    grid = np.stack(np.meshgrid(np.linspace(-0.5, 1.5, 21), np.linspace(-0.5, 1.5, 21)), -1)
    return X, y, grid.reshape(-1, 2)


@pytest.mark.parametrize("break_ties", [False, True], ids=["vote", "break ties"])
def test_votes_and_break_ties_as_scikit_learn(break_ties):
    X, y, grid = _voting_ties()
    theirs = sk_svm.SVC(break_ties=break_ties, tol=1e-8).fit(X, y)
    ours = SVC(break_ties=break_ties, tol=1e-8).fit(X, y)
    np.testing.assert_array_equal(ours.predict(grid), theirs.predict(grid))
    with pytest.raises(ValueError, match="break_ties must be False"):
        SVC(break_ties=True, decision_function_shape="ovo").fit(X, y).predict(X)


def test_linear_kernel_coef_matches_scikit_learn():
    for name in ("breast_cancer", "iris"):
        X, y = _bundled(name, True)
        theirs = sk_svm.SVC(kernel="linear", tol=1e-8).fit(X, y)
        ours = SVC(kernel="linear", tol=1e-8).fit(X, y)
        assert ours.coef_.shape == theirs.coef_.shape
        np.testing.assert_allclose(ours.coef_, theirs.coef_, atol=1e-5 * np.abs(theirs.coef_).max())
        assert not ours.coef_.flags.writeable
    with pytest.raises(AttributeError, match="only available when using a linear kernel"):
        SVC().fit(X, y).coef_  # noqa: B018


def test_string_labels_map_back_through_classes():
    X, y = _bundled("iris", True)
    names = np.array(["setosa", "versicolor", "virginica"])[y]
    ours = SVC().fit(X, names)
    theirs = sk_svm.SVC().fit(X, names)
    np.testing.assert_array_equal(ours.classes_, theirs.classes_)
    np.testing.assert_array_equal(ours.predict(X), theirs.predict(X))


# -- SVC: probabilities ------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["breast_cancer", "iris"])
def test_probabilities_follow_libsvm_platt_scaling(name):
    X, y = _bundled(name, True)
    with pytest.warns(FutureWarning, match="`probability` parameter was deprecated in 1.9"):
        ours = SVC(probability=True, random_state=0).fit(X, y)
    # scikit-learn deprecated probability=True in 1.9 (ours follows 1.9 whatever is installed).
    expect_deprecation = SKLEARN_VERSION >= (1, 9)
    with pytest.warns(FutureWarning) if expect_deprecation else contextlib.nullcontext():
        theirs = sk_svm.SVC(probability=True, random_state=0).fit(X, y)
    proba = ours.predict_proba(X)
    assert proba.shape == (len(X), len(ours.classes_))
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, atol=1e-12)
    np.testing.assert_allclose(np.log(proba), ours.predict_log_proba(X))
    # Both fit each pair's sigmoid to cross-validated decision values, with other folds: the
    # probabilities agree closely, not exactly.
    expected = theirs.predict_proba(X)
    assert np.abs(proba - expected).mean() < 0.02
    assert (proba.argmax(axis=1) == expected.argmax(axis=1)).mean() > 0.97
    # Same seed, same folds.
    with pytest.warns(FutureWarning):
        again = SVC(probability=True, random_state=0).fit(X, y)
    np.testing.assert_array_equal(again.predict_proba(X), proba)
    with pytest.warns(FutureWarning, match="Attribute `probA_` was deprecated"):
        assert ours.probA_.shape == theirs._probA.shape


def test_probability_deprecation_mirrors_scikit_learn():
    X, y = _blobs()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model = SVC().fit(X, y)  # the default says nothing
    assert not hasattr(model, "predict_proba")
    with pytest.warns(FutureWarning, match="deprecated in 1.9"):
        model = SVC(probability=False).fit(X, y)
    assert not hasattr(model, "predict_proba")
    assert not hasattr(model, "predict_log_proba")


# -- SVC: limits, errors, interface -----------------------------------------------------------


def test_max_iter_stops_early_with_a_warning():
    X, y = _bundled("breast_cancer", False)
    with pytest.warns(ConvergenceWarning, match=r"Solver terminated early \(max_iter=20\)"):
        model = SVC(C=100.0, max_iter=20).fit(X, y)
    assert model.fit_status_ == 1
    assert model.n_iter_.tolist() == [20]


@pytest.mark.parametrize(
    ("estimator", "X", "y", "weights", "error", "message"),
    [
        (
            SVC(kernel=lambda a, b: a @ b.T),
            None,
            None,
            None,
            UnsupportedParameterError,
            "kernel=<callable>",
        ),
        (SVC(), sp.csr_matrix(np.eye(4)), [0, 1, 0, 1], None, TypeError, "dense data is required"),
        (SVC(), np.eye(4), [1, 1, 1, 1], None, ValueError, "has to be greater than one"),
        (SVC(C=-1.0), np.eye(4), [0, 1, 0, 1], None, InvalidParameterError, "'C' parameter"),
        (
            SVC(),
            np.eye(4),
            [0, 1, 0, 1],
            [0, 0, -1, 0],
            ValueError,
            "all samples have zero or negative weights",
        ),
        (
            SVC(),
            np.eye(4),
            [0, 1, 0, 1],
            [1, 0, 1, 0],
            ValueError,
            "all samples with positive weights belong to the same class",
        ),
        (
            SVC(),
            np.eye(6),
            [0, 1, 2, 0, 1, 2],
            [1, 1, 0, 1, 1, 0],
            ValueError,
            r"classes \[2\] have none",
        ),
    ],
    ids=[
        "callable kernel",
        "sparse",
        "one class",
        "negative C",
        "no positive weight",
        "one class weighted",
        "class without weight",
    ],
)
def test_svc_refuses_what_it_cannot_fit(estimator, X, y, weights, error, message):
    if X is None:
        X, y = _blobs(20)
    with pytest.raises(error, match=message):
        estimator.fit(X, y, sample_weight=weights)


# -- LinearSVC ---------------------------------------------------------------------------------


def _liblinear_objective(model, X, y, sample_weight=None):
    """Sum over the one-vs-rest models of liblinear's primal objective at the fitted weights:
    0.5 |w~|^2 + sum_i C_i loss(y_i w~ . x~_i), the intercept a penalised extra feature."""
    classes = model.classes_
    weights = np.ones(len(y)) if sample_weight is None else sample_weight
    from sklearn.utils import compute_class_weight

    # The sample weights enter "balanced" only (scikit-learn >= 1.7).
    given = (
        {}
        if sample_weight is None or model.class_weight != "balanced"
        else {"sample_weight": sample_weight}
    )
    class_weight = compute_class_weight(model.class_weight, classes=classes, y=y, **given)
    s = model.intercept_scaling if model.fit_intercept else 0.0
    total = 0.0
    positives = [1] if len(classes) == 2 else range(len(classes))
    for row, positive in enumerate(positives):
        sign = np.where(y == classes[positive], 1.0, -1.0)
        if len(classes) == 2:
            C = model.C * weights * class_weight[np.searchsorted(classes, y)]
        else:
            C = model.C * weights * np.where(sign > 0, class_weight[positive], 1.0)
        w = model.coef_[row]
        b = np.atleast_1d(model.intercept_)[row] if model.fit_intercept else 0.0
        margin = sign * (X @ w + b)
        loss = np.maximum(0.0, 1.0 - margin)
        if model.loss == "squared_hinge":
            loss = loss**2
        w_bias = b / s if model.fit_intercept else 0.0
        total += 0.5 * (w @ w + w_bias**2) + np.sum(C * loss)
    return total


def _mostly_zero(seed=0):
    """Three classes in 300 x 80 with 90 % zeros (left unscaled, so they stay zeros): both
    solvers read such rows through their nonzeros."""
    X, y = datasets.make_classification(
        n_samples=300, n_features=80, n_informative=10, n_classes=3, random_state=seed
    )
    return X * (np.random.default_rng(seed).random(X.shape) < 0.1), y


LINEAR_CASES = [
    pytest.param(name, loss, dual, fit_intercept, id=f"{name}-{loss}-{dual_id}-{icpt}")
    for name in ("breast_cancer", "iris", "wine", "digits", "five_digits", "mostly_zero")
    for loss, dual, dual_id in (
        ("hinge", True, "dual"),
        ("squared_hinge", True, "dual"),
        ("squared_hinge", False, "primal"),
    )
    for fit_intercept, icpt in ((True, "intercept"), (False, "no intercept"))
    # All of digits in the primal; the dual converges there on the five-digit subset only.
    if name not in ("digits", "five_digits") or dual == (name == "five_digits")
]


@pytest.mark.parametrize(("name", "loss", "dual", "fit_intercept"), LINEAR_CASES)
def test_linear_svc_reaches_scikit_learns_objective(name, loss, dual, fit_intercept):
    X, y = _mostly_zero() if name == "mostly_zero" else _bundled(name, True)
    params = {"loss": loss, "dual": dual, "fit_intercept": fit_intercept, "C": 0.5}
    params.update(tol=1e-9, max_iter=200_000, random_state=0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ConvergenceWarning)
        theirs = sk_svm.LinearSVC(**params).fit(X, y)
    ours = LinearSVC(**params).fit(X, y)
    assert ours.coef_.shape == theirs.coef_.shape
    assert np.shape(ours.intercept_) == np.shape(theirs.intercept_)
    expected = _liblinear_objective(theirs, X, y)
    actual = _liblinear_objective(ours, X, y)
    assert actual <= expected * (1 + 1e-7)
    if caught:
        return  # liblinear stopped at max_iter short of the optimum; ours is below it
    assert actual == pytest.approx(expected, rel=1e-7)
    scale = np.abs(theirs.coef_).max()
    np.testing.assert_allclose(ours.coef_, theirs.coef_, rtol=0, atol=1e-3 * scale)
    assert (ours.predict(X) == theirs.predict(X)).mean() > 0.99


@pytest.mark.parametrize(
    ("params", "weighted"),
    [
        ({"class_weight": "balanced"}, False),
        ({"class_weight": {0: 2.0}, "intercept_scaling": 10.0}, False),
        ({}, True),
        pytest.param(
            {"class_weight": "balanced", "dual": True, "loss": "hinge"},
            True,
            marks=pytest.mark.skipif(
                SKLEARN_VERSION < (1, 7),
                reason='scikit-learn weighs the classes of "balanced" by sample_weight from 1.7 on',
            ),
        ),
    ],
    ids=["balanced", "dict, intercept_scaling 10", "sample weights", "both, hinge"],
)
def test_linear_svc_weights_match_scikit_learn(params, weighted):
    X, y = _bundled("wine", True)
    weights = np.random.default_rng(5).uniform(0.0, 2.0, len(y)) if weighted else None
    if weighted:
        weights[::5] = 0.0
    params = {"tol": 1e-10, "max_iter": 200_000, "random_state": 1, **params}
    theirs = sk_svm.LinearSVC(**params).fit(X, y, sample_weight=weights)
    ours = LinearSVC(**params).fit(X, y, sample_weight=weights)
    expected = _liblinear_objective(theirs, X, y, weights)
    assert _liblinear_objective(ours, X, y, weights) == pytest.approx(expected, rel=1e-7)


@pytest.mark.parametrize(("n_samples", "expected_dual"), [(30, True), (300, False)])
def test_dual_auto_chooses_as_scikit_learn(n_samples, expected_dual):
    # Fewer samples than features: the dual; otherwise the primal (squared hinge).
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n_samples, 50))
    y = (X[:, 0] + 0.3 * rng.normal(size=n_samples) > 0).astype(int)
    auto = LinearSVC(random_state=0).fit(X, y)
    explicit = LinearSVC(dual=expected_dual, random_state=0).fit(X, y)
    np.testing.assert_array_equal(auto.coef_, explicit.coef_)
    hinge = LinearSVC(loss="hinge", random_state=0).fit(X, y)  # the dual whatever the shape
    np.testing.assert_array_equal(
        hinge.coef_, LinearSVC(loss="hinge", dual=True, random_state=0).fit(X, y).coef_
    )


def test_linear_svc_is_reproducible_in_any_layout():
    X, y = _bundled("digits", True)
    for dual in (True, False):
        a = LinearSVC(dual=dual, random_state=3).fit(X, y)
        b = LinearSVC(dual=dual, random_state=3).fit(np.asfortranarray(X), y)
        np.testing.assert_array_equal(a.coef_, b.coef_)
        np.testing.assert_array_equal(a.decision_function(X), b.decision_function(X))


def test_linear_svc_without_intercept_and_sparsified_coef():
    X, y = _bundled("iris", True)
    model = LinearSVC(fit_intercept=False).fit(X, y)
    assert model.intercept_ == 0.0
    scores = model.decision_function(X)
    np.testing.assert_allclose(scores, X @ model.coef_.T)
    model.sparsify()
    assert sp.issparse(model.coef_)
    np.testing.assert_array_equal(model.decision_function(X), scores)


def test_linear_svc_max_iter_warns():
    X, y = _bundled("breast_cancer", True)
    with pytest.warns(ConvergenceWarning, match="Liblinear failed to converge"):
        model = LinearSVC(dual=True, loss="hinge", max_iter=2, tol=1e-12).fit(X, y)
    assert model.n_iter_ == 2


@pytest.mark.parametrize(
    ("params", "error"),
    [
        ({"penalty": "l1", "dual": False}, UnsupportedParameterError),
        ({"multi_class": "crammer_singer"}, UnsupportedParameterError),
        ({"loss": "hinge", "dual": False}, ValueError),
        ({"penalty": "l1", "loss": "hinge"}, ValueError),
        ({"penalty": "l1", "dual": True}, ValueError),
        ({"intercept_scaling": 0.0}, InvalidParameterError),
    ],
    ids=["l1", "crammer_singer", "hinge primal", "l1 hinge", "l1 dual", "intercept_scaling 0"],
)
def test_linear_svc_refuses_what_it_cannot_fit(params, error):
    X, y = _blobs(50)
    with pytest.raises(error) as ours:
        LinearSVC(**params).fit(X, y)
    if error is ValueError:  # scikit-learn's own message for combinations liblinear lacks
        with pytest.raises(ValueError, match="Unsupported set of arguments") as theirs:
            sk_svm.LinearSVC(**params).fit(X, y)
        assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize("probability", [False, True])
def test_a_tampered_support_count_is_refused_not_read_past(probability):
    # Counts that still sum to the support vectors but go negative would index past them; in a
    # child process, so a regression crashes it instead of the test run.
    code = textwrap.dedent(
        f"""
        import pickle, warnings
        import numpy as np
        import dorquin
        warnings.simplefilter("ignore", FutureWarning)
        X = np.random.default_rng(0).normal(size=(60, 4)); y = np.arange(60) % 3
        state = dorquin.SVC(probability={probability}).fit(X, y).__getstate__()
        n = int(state["_n_support"].sum())
        state["_n_support"] = np.array([n + 2, -2, 0], np.int32)
        model = dorquin.SVC.__new__(dorquin.SVC)
        # Past the checks of a loaded state (test_persistence.py), to reach the engine's own.
        vars(model).update(pickle.loads(pickle.dumps(state)))
        try:
            model.predict(X[:3])
        except ValueError as error:
            print("refused:", error)
        """
    )
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("refused:"), result.stdout
    assert "n_support[0]" in result.stdout


# -- non-finite models --------------------------------------------------------------------------


@pytest.mark.parametrize("kernel", ["linear", "rbf", "poly", "sigmoid"])
@pytest.mark.parametrize("peak", [1e308, 1e160], ids=["1e308", "1e160"])
def test_rows_whose_squared_norm_overflows_are_refused_as_scikit_learn_does(kernel, peak):
    rng = np.random.default_rng(14)
    X = rng.choice([-peak, peak], size=(20, 3))
    y = np.arange(20) % 2
    with pytest.raises(ValueError, match="not finite"):
        sk_svm.SVC(kernel=kernel).fit(X, y)
    with pytest.raises(ValueError, match="not finite"):
        SVC(kernel=kernel).fit(X, y)


@pytest.mark.parametrize(
    "weights",
    [-np.ones(40), np.r_[-np.ones(20), np.zeros(20)], np.r_[-np.ones(20), np.ones(20)]],
    ids=["all negative", "negative and zero", "half negative"],
)
@pytest.mark.parametrize("name", ["LinearSVC", "SVC"])
def test_non_positive_weights_end_as_in_scikit_learn(same_outcome_as_scikit_learn, name, weights):
    X, y = datasets.make_classification(40, 4, random_state=2)
    ours, theirs = globals()[name], getattr(sk_svm, name)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        fitted, reference = same_outcome_as_scikit_learn(
            lambda: ours().fit(X, y, sample_weight=weights),
            lambda: theirs().fit(X, y, sample_weight=weights),
        )
    if reference is not None:
        np.testing.assert_array_equal(fitted.predict(X), reference.predict(X))


# C = inf is the hard-margin SVM: libsvm's box has no upper side, and on separable classes
# the solution is the one with the largest margin. The sigmoid kernel's duals diverge on
# these classes, and both libraries refuse the non-finite model.
@pytest.mark.parametrize(
    ("kernel", "weighted", "n_classes"),
    [
        ("rbf", False, 2),
        ("rbf", True, 2),
        ("linear", True, 2),
        ("poly", False, 2),
        ("linear", True, 3),
        ("sigmoid", False, 2),
    ],
    ids=["rbf", "rbf weighted", "linear weighted", "poly", "three classes", "sigmoid"],
)
def test_an_infinite_C_fits_the_hard_margin_as_scikit_learn(
    kernel, weighted, n_classes, same_outcome_as_scikit_learn
):
    rng = np.random.default_rng(3)
    y = np.repeat(np.arange(n_classes), 20)
    X = rng.normal(size=(y.size, 2)) + 6.0 * y[:, None]
    weight = rng.uniform(0.5, 2.0, y.size) if weighted else None
    ours, theirs = same_outcome_as_scikit_learn(
        lambda: SVC(C=float("inf"), kernel=kernel).fit(X, y, sample_weight=weight),
        lambda: sk_svm.SVC(C=float("inf"), kernel=kernel).fit(X, y, sample_weight=weight),
    )
    if theirs is not None:
        np.testing.assert_array_equal(ours.support_, theirs.support_)
        np.testing.assert_allclose(
            ours.decision_function(X), theirs.decision_function(X), rtol=1e-6, atol=1e-6
        )


# A huge gamma makes the rbf kernel 1 on a row itself and 0 elsewhere; the rounding of
# |x|^2 + |s|^2 - 2 x.s must not turn a row's kernel with its own support vector infinite.
@pytest.mark.parametrize(
    "gamma", [1e308, 1e300, 1e200, 1e20], ids=["1e308", "1e300", "1e200", "1e20"]
)
@pytest.mark.parametrize("n_classes", [2, 3])
def test_a_huge_rbf_gamma_gives_scikit_learns_decision_on_the_training_rows(gamma, n_classes):
    rng = np.random.default_rng(8)
    X = rng.normal(size=(20, 4))
    y = np.arange(20) % n_classes
    ours = SVC(gamma=gamma).fit(X, y)
    theirs = sk_svm.SVC(gamma=gamma).fit(X, y)
    decision = ours.decision_function(X)
    assert np.isfinite(decision).all()
    np.testing.assert_allclose(decision, theirs.decision_function(X), rtol=1e-9, atol=1e-12)
    np.testing.assert_array_equal(ours.predict(X), theirs.predict(X))


# Constant X: gamma='scale' is 1, as scikit-learn's X.var() is 0 there; the rounding noise of
# the mean's variance would make gamma about 1e34 and the poly kernel overflow.
@pytest.mark.parametrize("value", [0.06691138, 0.1, 1 / 3, 7.0], ids=["0.0669", "0.1", "1/3", "7"])
@pytest.mark.parametrize("kernel", ["poly", "rbf", "sigmoid"])
def test_gamma_scale_of_constant_X_is_scikit_learns(value, kernel, same_outcome_as_scikit_learn):
    X = np.full((10, 4), value)
    y = np.arange(10) % 2
    ours, theirs = same_outcome_as_scikit_learn(
        lambda: SVC(kernel=kernel).fit(X, y), lambda: sk_svm.SVC(kernel=kernel).fit(X, y)
    )
    if theirs is not None:
        assert ours._gamma == theirs._gamma
        np.testing.assert_allclose(
            ours.decision_function(X), theirs.decision_function(X), atol=1e-9
        )
