"""dorquin.LogisticRegression against scikit-learn's LogisticRegression."""

import functools
import warnings

import numpy as np
import pytest
import sklearn
from sklearn import datasets
from sklearn import linear_model as sk_linear_model
from sklearn.exceptions import ConvergenceWarning
from sklearn.metrics import log_loss
from sklearn.preprocessing import StandardScaler
from sklearn.utils import compute_class_weight

from dorquin import LogisticRegression
from dorquin.exceptions import UnsupportedParameterError

OBJECTIVE_RTOL = 1e-6
TIGHT = {"tol": 1e-10, "max_iter": 10_000}
SKLEARN_VERSION = tuple(int(part) for part in sklearn.__version__.split(".")[:2])


def _bundled(name, scaled):
    loader = {
        "breast_cancer": datasets.load_breast_cancer,
        "iris": datasets.load_iris,
        "wine": datasets.load_wine,
        # Five of the ten digits, every other image: scikit-learn's multinomial Newton-Cholesky
        # reference (Python loops over class pairs) stays quick.
        "digits": lambda return_X_y: datasets.load_digits(n_class=5, return_X_y=return_X_y),
    }[name]
    X, y = loader(return_X_y=True)
    if name == "digits":
        X, y = X[::2], y[::2]
    return (StandardScaler().fit_transform(X) if scaled else X), y


def _weights(model, y, sample_weight=None):
    """Each row's weight in scikit-learn's objective: its sample weight times its class's."""
    weights = np.ones(len(y)) if sample_weight is None else np.asarray(sample_weight, float)
    if model.class_weight is not None:
        # Given weights enter "balanced" (scikit-learn >= 1.7); none is the same as ones.
        given = {} if sample_weight is None else {"sample_weight": weights}
        per_class = compute_class_weight(model.class_weight, classes=model.classes_, y=y, **given)
        weights = weights * per_class[np.searchsorted(model.classes_, y)]
    return weights


def _objective(model, X, y, sample_weight=None):
    """scikit-learn's objective at a fitted model, computed independently of both."""
    weights = _weights(model, y, sample_weight)
    loss = log_loss(y, model.predict_proba(X), sample_weight=weights, labels=model.classes_)
    return loss + 0.5 * np.sum(model.coef_**2) / (model.C * weights.sum())


def _gradient(model, X, y):
    """The gradient of scikit-learn's objective at a fitted model (coefficients, then
    intercepts), computed independently of both, and a bound of its rounding per entry: a sum
    of n terms is off by at most n eps times the sum of their magnitudes, and a probability
    near 1 by eps."""
    total = _weights(model, y).sum()
    weights = _weights(model, y) / total
    residual = model.predict_proba(X) - (y[:, None] == model.classes_)
    if len(model.classes_) == 2:
        residual = residual[:, 1:]
    residual = residual * weights[:, None]
    penalty = model.coef_.T / (model.C * total)
    eps = np.finfo(float).eps
    parts = [X.T @ residual + penalty]
    sizes = [np.abs(X).T @ (np.abs(residual) + eps * weights[:, None]) + np.abs(penalty)]
    if model.fit_intercept:
        parts.append(residual.sum(axis=0))
        sizes.append(np.abs(residual).sum(axis=0) + eps)
    gradient = np.concatenate([part.T.ravel() for part in parts])
    return gradient, len(X) * eps * np.concatenate([size.T.ravel() for size in sizes])


def _condition_number(model, X, y):
    """Condition number of the Hessian of scikit-learn's objective at a fitted model, over
    the directions that change the objective (all intercepts moved together change no
    multinomial probability)."""
    total = _weights(model, y).sum()
    weights = _weights(model, y) / total
    Z = np.hstack([X, np.ones((len(X), 1))]) if model.fit_intercept else X
    multinomial = len(model.classes_) > 2
    P = model.predict_proba(X) if multinomial else model.predict_proba(X)[:, 1:]
    k, q = P.shape[1], Z.shape[1]
    hessian = np.zeros((k * q, k * q))
    for a in range(k):
        for b in range(k):
            curvature = weights * P[:, a] * ((a == b) - P[:, b])
            hessian[a * q : (a + 1) * q, b * q : (b + 1) * q] = Z.T @ (Z * curvature[:, None])
    penalty = np.zeros(q)
    penalty[: X.shape[1]] = 1.0 / (model.C * total)
    hessian += np.diag(np.tile(penalty, k))
    eigenvalues = np.linalg.eigvalsh(hessian)[1 if multinomial and model.fit_intercept else 0 :]
    return eigenvalues[-1] / eigenvalues[0]


@pytest.fixture
def engine_reports(monkeypatch):
    """The engine's result of every LogisticRegression fit in the test: converged, warnings,
    the objective and max |gradient| after each iteration."""
    reports = []
    original = LogisticRegression._report

    def report(self, result):
        reports.append(result)
        original(self, result)

    monkeypatch.setattr(LogisticRegression, "_report", report)
    return reports


def _assert_stopping_test_met(report, model, X, y, solver):
    """A fit that says it converged met its solver's stopping test, checked here: max
    |gradient| <= tol (up to rounding), or, where L-BFGS ran, a last iteration that lowered
    the objective by at most ftol = 64 eps relative (L-BFGS-B's test), ending at the objective
    computed here."""
    if not report["converged"]:
        return
    gradient, rounding = _gradient(model, X, y)
    if np.all(np.abs(gradient) - rounding <= model.tol):
        return
    lbfgs_ran = solver == "lbfgs" or any("resorted to lbfgs" in w for w in report["warnings"])
    assert lbfgs_ran, np.abs(gradient).max()
    trace = report["trace_value"]
    before = trace[-2] if len(trace) > 1 else np.log(len(model.classes_))  # from zero
    after = trace[-1]
    assert before - after <= 64 * np.finfo(float).eps * max(abs(before), abs(after), 1.0)
    assert after == pytest.approx(_objective(model, X, y), rel=1e-12)


def _close_objectives(ours, theirs, X, y, sample_weight=None):
    ours_value = _objective(ours, X, y, sample_weight)
    theirs_value = _objective(theirs, X, y, sample_weight)
    assert ours_value <= theirs_value * (1 + OBJECTIVE_RTOL), (ours_value, theirs_value)
    assert ours_value >= theirs_value * (1 - OBJECTIVE_RTOL), (ours_value, theirs_value)


# -- the same objective as scikit-learn ----------------------------------------------------------

DATASETS = [
    pytest.param(name, scaled, id=f"{name}-{'scaled' if scaled else 'raw'}")
    for name in ("breast_cancer", "iris", "wine", "digits")
    for scaled in (True, False)
]


# Raw (unscaled) problems whose Hessian at the optimum has a condition number above 1e7
# (breast cancer and wine: 1e8 to 2e9). L-BFGS, scikit-learn's as well as ours, judges its
# steps by objective values, which resolve the remaining gap only to about eps times the
# condition number, and a few orders more when a step stalls: it stops where an iteration no
# longer lowers the objective by ftol = 64 eps relative, or at max_iter, anywhere from 1e-11
# to 1e-4 above the optimum as rounding has it (scikit-learn's up to 5e-5). There only the
# Newton solvers are held to OBJECTIVE_RTOL.
LBFGS_CONDITION_LIMIT = 1e7


@functools.cache
def _reference(name, scaled, params):
    """scikit-learn's most accurate answer: its Newton-Cholesky solver at a tight tol."""
    X, y = _bundled(name, scaled)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        model = sk_linear_model.LogisticRegression(
            solver="newton-cholesky", **dict(params), **TIGHT
        )
        return model.fit(X, y)


@pytest.mark.parametrize("solver", ["lbfgs", "newton-cholesky", "newton-cg"])
@pytest.mark.parametrize(
    "params",
    [
        {"C": 1.0},
        {"C": 0.01},
        {"C": 100.0, "fit_intercept": False},
        {"C": 1.0, "class_weight": "balanced"},
    ],
    ids=["C=1", "C=0.01", "C=100-no-intercept", "balanced"],
)
@pytest.mark.parametrize(("name", "scaled"), DATASETS)
def test_minimises_scikit_learns_objective(engine_reports, name, scaled, params, solver):
    X, y = _bundled(name, scaled)
    theirs = _reference(name, scaled, tuple(sorted(params.items())))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ConvergenceWarning)
        ours = LogisticRegression(solver=solver, **params, **TIGHT).fit(X, y)
    unconverged = any(issubclass(w.category, ConvergenceWarning) for w in caught)
    [report] = engine_reports
    assert unconverged or report["converged"]
    _assert_stopping_test_met(report, ours, X, y, solver)
    if solver == "lbfgs" and _condition_number(theirs, X, y) > LBFGS_CONDITION_LIMIT:
        relative = (_objective(ours, X, y) - _objective(theirs, X, y)) / _objective(theirs, X, y)
        assert 0 <= relative < 1e-4
        return
    assert not unconverged
    _close_objectives(ours, theirs, X, y)
    np.testing.assert_allclose(ours.predict_proba(X), theirs.predict_proba(X), atol=2e-3)
    assert ours.coef_.shape == theirs.coef_.shape
    assert ours.intercept_.shape == theirs.intercept_.shape


# scikit-learn's Newton-Cholesky builds the multinomial Hessian slowly, so digits runs lbfgs only.
ITERATION_CASES = [
    *((name, "lbfgs") for name in ("breast_cancer", "iris", "wine", "digits")),
    *((name, "newton-cg") for name in ("breast_cancer", "iris", "wine", "digits")),
    *((name, "newton-cholesky") for name in ("breast_cancer", "iris", "wine")),
]


@pytest.mark.parametrize("fit_intercept", [True, False], ids=["intercept", "no-intercept"])
@pytest.mark.parametrize(
    ("name", "solver"),
    [pytest.param(name, solver, id=f"{name}-scaled-{solver}") for name, solver in ITERATION_CASES],
)
def test_default_tolerance_takes_scikit_learns_iterations(name, solver, fit_intercept):
    # The solvers mirror scikit-learn's (SciPy's L-BFGS-B, its newton-cg and Newton-Cholesky),
    # so at the default tol the iterates agree up to rounding: same iterations, same objective.
    X, y = _bundled(name, scaled=True)
    theirs = sk_linear_model.LogisticRegression(solver=solver, fit_intercept=fit_intercept)
    ours = LogisticRegression(solver=solver, fit_intercept=fit_intercept)
    theirs.fit(X, y)
    ours.fit(X, y)
    assert ours.n_iter_.tolist() == theirs.n_iter_.tolist()
    assert ours.n_iter_.dtype == theirs.n_iter_.dtype
    _close_objectives(ours, theirs, X, y)
    np.testing.assert_allclose(ours.coef_, theirs.coef_, rtol=1e-6, atol=1e-8)


def test_no_penalty_matches_scikit_learn_and_penalty_none():
    X, y = _bundled("wine", scaled=True)
    X = X[:, :4]  # not separable on four features, so the unpenalised optimum exists
    theirs = sk_linear_model.LogisticRegression(C=np.inf, **TIGHT).fit(X, y)
    ours = LogisticRegression(C=np.inf, **TIGHT).fit(X, y)
    _close_objectives(ours, theirs, X, y)
    with pytest.warns(FutureWarning, match="'penalty' was deprecated"):
        deprecated = LogisticRegression(penalty=None, **TIGHT).fit(X, y)
    np.testing.assert_array_equal(deprecated.coef_, ours.coef_)
    # Multinomial: the free constants are fixed by the symmetric parametrisation.
    np.testing.assert_allclose(ours.intercept_.sum(), 0.0, atol=1e-10)


# -- weights --------------------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["breast_cancer", "iris"])
def test_integer_sample_weights_equal_repeated_samples(name):
    X, y = _bundled(name, scaled=True)
    counts = np.random.default_rng(0).integers(0, 4, len(X))
    weighted = LogisticRegression(**TIGHT).fit(X, y, sample_weight=counts)
    repeated = LogisticRegression(**TIGHT).fit(np.repeat(X, counts, axis=0), np.repeat(y, counts))
    np.testing.assert_allclose(weighted.coef_, repeated.coef_, rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(weighted.intercept_, repeated.intercept_, rtol=1e-6, atol=1e-8)


@pytest.mark.parametrize(
    "class_weight",
    [
        pytest.param(
            "balanced",
            marks=pytest.mark.skipif(
                SKLEARN_VERSION < (1, 7),
                reason='scikit-learn weighs the classes of "balanced" by sample_weight from 1.7 on',
            ),
        ),
        {0: 1.0, 1: 3.0, 2: 0.5},
    ],
    ids=["balanced", "dict"],
)
def test_class_weights_match_scikit_learn(class_weight):
    X, y = _bundled("wine", scaled=True)
    weights = np.random.default_rng(1).uniform(0.5, 2.0, len(X))
    theirs = sk_linear_model.LogisticRegression(class_weight=class_weight, **TIGHT)
    ours = LogisticRegression(class_weight=class_weight, **TIGHT)
    theirs.fit(X, y, sample_weight=weights)
    ours.fit(X, y, sample_weight=weights)
    np.testing.assert_allclose(ours.coef_, theirs.coef_, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(ours.intercept_, theirs.intercept_, rtol=1e-5, atol=1e-6)


def test_a_class_of_zero_weight_keeps_its_samples_out_under_balanced_weights():
    # "balanced" gives a class of zero total weight an infinite weight; its samples weigh
    # nothing rather than 0 * inf, so any finite weight of that class gives the same fit.
    X, y = _bundled("iris", scaled=True)
    weights = np.where(y == 0, 0.0, 1.0)
    ours = LogisticRegression(class_weight="balanced", **TIGHT).fit(X, y, sample_weight=weights)
    totals = np.bincount(y, weights=weights)
    explicit = {0: 1.0, 1: totals.sum() / (3 * totals[1]), 2: totals.sum() / (3 * totals[2])}
    reference = LogisticRegression(class_weight=explicit, **TIGHT).fit(X, y, sample_weight=weights)
    np.testing.assert_allclose(ours.coef_, reference.coef_, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(ours.intercept_, reference.intercept_, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("C", [5e-324, 1e-310])
@pytest.mark.parametrize("solver", ["lbfgs", "newton-cholesky", "newton-cg"])
def test_a_penalty_past_the_largest_double_keeps_the_coefficients_at_zero(solver, C):
    X, y = _bundled("iris", scaled=True)
    theirs = sk_linear_model.LogisticRegression(C=1e-300, solver=solver).fit(X, y)
    ours = LogisticRegression(C=C, solver=solver).fit(X, y)
    # Zero up to a subnormal step of the solver.
    np.testing.assert_allclose(ours.coef_, np.zeros_like(theirs.coef_), rtol=0, atol=1e-300)
    np.testing.assert_allclose(ours.intercept_, theirs.intercept_, atol=1e-9)


def test_negative_sample_weight_is_refused():
    X, y = _bundled("iris", scaled=True)
    weights = np.ones(len(X))
    weights[5] = -1.0
    with pytest.raises(ValueError, match="Negative values in data passed to `sample_weight`"):
        LogisticRegression().fit(X, y, sample_weight=weights)


# -- labels, shapes, predictions ------------------------------------------------------------------


@pytest.mark.parametrize(
    "labels",
    [
        np.array(["spam", "ham"]),
        np.array([-3, 7]),
        np.array([True, False]),
        np.array(["a", "b", "c"]),
        np.array([10, 20, 30, 40]),
    ],
    ids=["strings", "ints", "bools", "three strings", "four ints"],
)
def test_any_labels_and_scikit_learns_shapes(labels):
    rng = np.random.default_rng(2)
    X = rng.normal(size=(200, 3))
    y = labels[rng.integers(0, len(labels), 200)]
    theirs = sk_linear_model.LogisticRegression().fit(X, y)
    ours = LogisticRegression().fit(X, y)
    np.testing.assert_array_equal(ours.classes_, theirs.classes_)
    for name in ("coef_", "intercept_", "n_iter_"):
        assert getattr(ours, name).shape == getattr(theirs, name).shape, name
    np.testing.assert_array_equal(ours.predict(X), theirs.predict(X))
    np.testing.assert_allclose(ours.predict_proba(X), theirs.predict_proba(X), atol=1e-6)
    np.testing.assert_allclose(
        ours.predict_log_proba(X), theirs.predict_log_proba(X), rtol=1e-5, atol=1e-6
    )
    np.testing.assert_allclose(
        ours.decision_function(X), theirs.decision_function(X), rtol=1e-5, atol=1e-6
    )
    assert ours.score(X, y) == theirs.score(X, y)


def test_no_intercept_gives_zero_intercepts():
    X, y = _bundled("iris", scaled=True)
    ours = LogisticRegression(fit_intercept=False).fit(X, y)
    np.testing.assert_array_equal(ours.intercept_, np.zeros(3))


@pytest.mark.parametrize("n_classes", [2, 4])
def test_layouts_and_thread_counts_give_the_same_model(n_classes):
    # Enough rows for many chunks: the partial sums are added in a fixed order, so the thread
    # count cannot change a bit; the other layout reads X through other BLAS kernels.
    rng = np.random.default_rng(3)
    X = rng.normal(size=(30_000, 12))
    y = rng.integers(0, n_classes, 30_000)
    reference = LogisticRegression(n_jobs=1).fit(X, y)
    for n_jobs in (2, None):
        model = LogisticRegression(n_jobs=n_jobs).fit(X, y)
        np.testing.assert_array_equal(model.coef_, reference.coef_)
        np.testing.assert_array_equal(model.predict_proba(X), reference.predict_proba(X))
    fortran = LogisticRegression().fit(np.asfortranarray(X), y)
    np.testing.assert_allclose(fortran.coef_, reference.coef_, rtol=1e-6, atol=1e-8)


@pytest.mark.parametrize(
    ("value", "message"),
    [(np.nan, "Input X contains NaN"), (np.inf, "Input X contains infinity")],
    ids=["nan", "inf"],
)
def test_non_finite_prediction_input_is_refused(value, message):
    X, y = _bundled("iris", scaled=True)
    model = LogisticRegression().fit(X, y)
    bad = X.copy()
    bad[7, 2] = value
    for method in ("predict", "predict_proba", "decision_function"):
        with pytest.raises(ValueError, match=message):
            getattr(model, method)(bad)


def test_overflowing_scores_of_finite_input_are_not_refused():
    X, y = _bundled("breast_cancer", scaled=True)
    model = LogisticRegression().fit(X, y)
    huge = np.full((2, X.shape[1]), 1e307)
    assert model.predict(huge).shape == (2,)


# -- warm start, warnings, verbose ----------------------------------------------------------------


def test_warm_start_resumes_from_the_previous_solution():
    X, y = _bundled("digits", scaled=True)
    cold = LogisticRegression(**TIGHT).fit(X, y)
    model = LogisticRegression(warm_start=True, max_iter=5)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        model.fit(X, y)
    model.set_params(**TIGHT)
    model.fit(X, y)
    _close_objectives(model, cold, X, y)
    iterations = model.n_iter_[0]
    model.fit(X, y)  # already at the optimum
    assert model.n_iter_[0] < iterations
    with pytest.raises(ValueError, match="Initialization coef is of shape"):
        model.fit(X[:, :10], y)


def test_unconverged_fit_warns():
    X, y = _bundled("breast_cancer", scaled=False)
    with pytest.warns(ConvergenceWarning, match="failed to converge"):
        LogisticRegression(max_iter=3).fit(X, y)


def test_verbose_prints_one_line_per_iteration(capsys):
    X, y = _bundled("iris", scaled=True)
    model = LogisticRegression(verbose=1).fit(X, y)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == model.n_iter_[0]
    assert lines[0].startswith("lbfgs iteration 1: objective")


# -- parameters ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("params", "error", "message"),
    [
        ({"solver": "liblinear"}, UnsupportedParameterError, r"solver='liblinear'"),
        ({"solver": "saga"}, UnsupportedParameterError, r"solver='saga'"),
        ({"l1_ratio": 1.0}, UnsupportedParameterError, "l1 penalty"),
        ({"l1_ratio": 0.5}, UnsupportedParameterError, "elasticnet penalty"),
        ({"dual": True}, ValueError, "supports only dual=False"),
        ({"C": 0.0}, ValueError, "'C' parameter"),
        ({"tol": -1.0}, ValueError, "'tol' parameter"),
        ({"solver": "newton"}, ValueError, "'solver' parameter"),
    ],
    ids=["liblinear", "saga", "l1", "elasticnet", "dual", "C=0", "negative tol", "bad solver"],
)
def test_unsupported_and_invalid_parameters_are_refused_in_fit(params, error, message):
    X, y = _bundled("iris", scaled=True)
    model = LogisticRegression(**params)
    ((name, value),) = params.items()
    assert model.get_params()[name] == value
    with pytest.raises(error, match=message):
        model.fit(X, y)


def test_deprecated_forms_warn_as_scikit_learn_does():
    X, y = _bundled("iris", scaled=True)
    reference = LogisticRegression().fit(X, y)
    with pytest.warns(FutureWarning, match="'penalty' was deprecated"):
        explicit = LogisticRegression(penalty="l2").fit(X, y)
    with pytest.warns(FutureWarning, match="'l1_ratio=None' was deprecated"):
        unset = LogisticRegression(l1_ratio=None).fit(X, y)
    with pytest.warns(FutureWarning), pytest.raises(UnsupportedParameterError):
        LogisticRegression(penalty="l1", solver="lbfgs").fit(X, y)
    np.testing.assert_array_equal(explicit.coef_, reference.coef_)
    np.testing.assert_array_equal(unset.coef_, reference.coef_)


def test_one_class_is_refused():
    X = np.ones((5, 2))
    with pytest.raises(ValueError, match="at least 2 classes"):
        LogisticRegression().fit(X, np.zeros(5))
