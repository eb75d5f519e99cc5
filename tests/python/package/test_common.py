"""What every dorquin estimator must do: scikit-learn's signature, estimator checks and
docstring examples, X read in place, persistence in a fresh process, model selection, threads,
threadpoolctl and Ctrl-C.

Adding an estimator to the package means adding one ``Case`` to ``CASES``.
"""

import doctest
import importlib.metadata
import inspect
import json
import os
import pickle
import subprocess
import sys
import textwrap
import threading
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

import cloudpickle
import joblib
import numpy as np
import pytest
import sklearn
import threadpoolctl
from sklearn import cluster as sk_cluster
from sklearn import decomposition as sk_decomposition
from sklearn import ensemble as sk_ensemble
from sklearn import linear_model as sk_linear_model
from sklearn import svm as sk_svm
from sklearn import tree as sk_tree
from sklearn.base import clone, is_classifier
from sklearn.datasets import load_diabetes, load_iris
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import parametrize_with_checks

import dorquin
from dorquin import _engine
from dorquin._base import resolve_n_threads
from dorquin.exceptions import InconsistentVersionWarning, UnreadableStateError

SUBPROCESS_TIMEOUT = 120


def _regression(rng):
    return rng.normal(size=(40_000, 50)), rng.normal(size=40_000)


def _three_classes(rng):
    return rng.normal(size=(40_000, 100)), rng.integers(0, 3, 40_000)


def _unlabelled(rng):
    return rng.normal(size=(40_000, 50)), None


def _separated_classes(rng):
    # Few support vectors: nothing the size of X comes from the support set.
    y = np.repeat([0, 1], 10_000)
    return rng.normal(size=(20_000, 100)) + 6.0 * y[:, None], y


def _wide_classes(rng):
    # Wide, so that the per-sample arrays (labels, classes, probabilities) stay well below X.
    X = rng.normal(size=(20_000, 100))
    return X, (X[:, 0] + X[:, 1] > 0).astype(int)


@dataclass
class InPlace:
    """A fit and a prediction on large float64 X that must read X where it is."""

    id: str
    estimator: object
    data: object  # rng -> (X, y or None)
    seed: int = 1
    method: str = "predict"


@dataclass
class LongFit:
    """A fit that runs far longer than the test waits: Ctrl-C must end it within `bound` s of
    the start, and `after`, run next, must print `expected` (the engine is usable)."""

    id: str
    setup: str  # defines X, y and model
    fit: str = "model.fit(X, y)"
    wait: float = 1.0
    bound: float = 10.0
    after: str = ""
    expected: str | None = None


@dataclass
class Case:
    estimator: object
    param_grid: dict = field(default_factory=dict)
    # scikit-learn check name -> why it is expected to fail (only where scikit-learn's own
    # estimator of the same name fails it for the same reason).
    expected_failed_checks: dict = field(default_factory=dict)
    # scikit-learn's estimator of the same name, whose parameters come first, and the
    # keyword-only ones added after them.
    reference: type = None
    extra_parameters: tuple = ()
    in_place: tuple = ()
    long_fits: tuple = ()

    @property
    def id(self):
        return type(self.estimator).__name__


SKLEARN_VERSION = tuple(int(part) for part in sklearn.__version__.split(".")[:2])
_KEYWORD_ONLY = inspect.Parameter.KEYWORD_ONLY

_LASSO_LONG_FIT = """
    # Nearly collinear columns and tol = 0: the fit runs towards max_iter = 10**9.
    rng = np.random.default_rng(0)
    X = rng.normal(size=(3000, 1)) + 1e-3 * rng.normal(size=(3000, 60))
    y = rng.normal(size=3000)
    model = dorquin.Lasso(alpha=1e-6, tol=0.0, max_iter=10**9, solver={solver!r})
"""

_LOGISTIC_LONG_FIT = """
    rng = np.random.default_rng(0)
    scales = np.logspace(-3, 3, {n_features})
    X = rng.normal(size=(100_000, {n_features})) * scales
    y = rng.integers(0, {n_classes}, 100_000)
    model = dorquin.{model}
"""

_TREE_LONG_FIT = """
    rng = np.random.default_rng(0)
    X = rng.normal(size=(400_000, 30))
    y = (X[:, 0] + rng.normal(size=len(X)) > 0).astype(int)
    model = dorquin.{model}
"""


def _tree_long_fit(name, model):
    return LongFit(
        "refits",
        _TREE_LONG_FIT.format(model=model),
        fit="for _ in range(1000):\n    model.fit(X, y)",
        wait=2.0,
        bound=15.0,  # the signal comes 2 s after the start; the rest is for a busy machine
        after=f"stump = dorquin.{name}(max_depth=1).fit(X[:100], y[:100])\n"
        'print("fit", stump.get_params()["max_depth"])',
        expected="fit 1",
    )


CASES = [
    Case(
        dorquin.LinearRegression(),
        {"fit_intercept": [True, False]},
        reference=sk_linear_model.LinearRegression,
        in_place=(InPlace("copy_X=False", dorquin.LinearRegression(copy_X=False), _regression),),
    ),
    Case(
        dorquin.DecisionTreeClassifier(random_state=0),
        {"max_depth": [2, None]},
        reference=sk_tree.DecisionTreeClassifier,
        extra_parameters=(("max_bins", 255, _KEYWORD_ONLY),),
        in_place=(
            InPlace(
                "depth 4",
                dorquin.DecisionTreeClassifier(max_depth=4, random_state=0),
                _wide_classes,
            ),
        ),
        long_fits=(_tree_long_fit("DecisionTreeClassifier", "DecisionTreeClassifier()"),),
    ),
    Case(
        dorquin.RandomForestClassifier(n_estimators=10, random_state=0),
        {"max_depth": [2, None]},
        {
            "check_sample_weight_equivalence_on_dense_data": "a bootstrap of n_samples draws "
            "differs between weighted and repeated rows (xfail in scikit-learn's forest too)"
        },
        reference=sk_ensemble.RandomForestClassifier,
        extra_parameters=(("max_bins", 255, _KEYWORD_ONLY),),
        in_place=(
            InPlace(
                "depth 4",
                dorquin.RandomForestClassifier(max_depth=4, random_state=0),
                _wide_classes,
            ),
        ),
        long_fits=(
            _tree_long_fit("RandomForestClassifier", "RandomForestClassifier(n_estimators=2000)"),
            # One tree whose bootstrap alone takes days: the draws themselves must poll.
            *(
                LongFit(
                    f"one bootstrap {kind}",
                    f"""
                    X = np.random.default_rng(0).normal(size=(50, 5))
                    y = (X[:, 0] > 0).astype(int)
                    weight = {weight}
                    model = dorquin.RandomForestClassifier(n_estimators=1, max_samples=2**50)
                    """,
                    fit="model.fit(X, y, sample_weight=weight)",
                    after="small = dorquin.RandomForestClassifier(n_estimators=2).fit(X, y)\n"
                    'print("fit", len(small.estimators_))',
                    expected="fit 2",
                )
                for kind, weight in (("unweighted", "None"), ("weighted", "np.arange(1.0, 51.0)"))
            ),
        ),
    ),
    Case(
        dorquin.SVC(),
        {"C": [0.5, 2.0]},
        {
            "check_sample_weight_equivalence_on_dense_data": (
                "gamma='scale' is 1 / (n_features * X.var()) of the rows as given, unweighted, "
                "as in scikit-learn, so repeating rows changes the kernel; with a fixed gamma "
                "the weights are exact (test_svm.py)"
            )
        },
        reference=sk_svm.SVC,
        in_place=(InPlace("default", dorquin.SVC(), _separated_classes),),
        long_fits=(
            LongFit(
                "C=1000",
                """
                rng = np.random.default_rng(0)
                X = rng.normal(size=(40_000, 22)); y = (X[:, 0] + rng.normal(size=40_000) > 0)
                model = dorquin.SVC(C=1000.0, tol=1e-8, cache_size=1)
                """,
                wait=1.5,
                bound=1.5 + 3.0,  # the poll asks about every 30 ms; the rest is margin
            ),
        ),
    ),
    # A tight tol, as scikit-learn runs its own LinearSVC through the sample-weight checks.
    Case(
        dorquin.LinearSVC(tol=1e-10, random_state=0),
        {"C": [0.1, 1.0]},
        reference=sk_svm.LinearSVC,
        in_place=(InPlace("default", dorquin.LinearSVC(), _separated_classes),),
        long_fits=(
            LongFit(
                "dual hinge",
                """
                rng = np.random.default_rng(0)
                X = rng.normal(size=(300_000, 40)); y = (X[:, 0] + rng.normal(size=300_000) > 0)
                model = dorquin.LinearSVC(dual=True, loss="hinge", C=1000.0, tol=1e-15,
                                          max_iter=10**9)
                """,
                wait=1.5,
                bound=1.5 + 3.0,
            ),
        ),
    ),
    Case(
        dorquin.KMeans(n_clusters=3, random_state=0),
        {"algorithm": ["lloyd", "hamerly"]},
        {"check_sample_weight_equivalence_on_dense_data": "xfail in scikit-learn's KMeans too"},
        reference=sk_cluster.KMeans,
        in_place=(
            InPlace("8 clusters", dorquin.KMeans(8, random_state=0, max_iter=5), _unlabelled),
        ),
        long_fits=(
            LongFit(
                "200 clusters",
                """
                X = np.random.default_rng(0).uniform(size=(400_000, 20))
                y = None
                model = dorquin.KMeans(200, init=X[:200], max_iter=100_000, tol=0.0)
                """,
            ),
        ),
    ),
    Case(
        dorquin.PCA(),
        {"whiten": [False, True]},
        reference=sk_decomposition.PCA,
        in_place=tuple(
            InPlace(
                solver,
                dorquin.PCA(5, svd_solver=solver, random_state=0),
                _unlabelled,
                method="transform",
            )
            for solver in ("covariance_eigh", "full", "randomized")
        ),
        long_fits=(
            # A power iteration count past the native range runs as long as scikit-learn's
            # does (for ever), each iteration polling.
            LongFit(
                "iterated_power 2^64",
                """
                X = np.random.default_rng(0).normal(size=(300, 20))
                model = dorquin.PCA(2, svd_solver="randomized", iterated_power=2**64)
                """,
                fit="model.fit(X)",
                after='print("fit", dorquin.PCA(2).fit(X).components_.shape)',
                expected="fit (2, 20)",
            ),
        ),
    ),
    Case(
        dorquin.Ridge(),
        {"alpha": [0.1, 10.0]},
        {"check_non_transformer_estimators_n_iter": "n_iter_ is None for direct solvers"},
        reference=sk_linear_model.Ridge,
        in_place=(
            InPlace("cholesky", dorquin.Ridge(), _regression),
            InPlace("svd", dorquin.Ridge(solver="svd"), _regression),
        ),
    ),
    Case(
        dorquin.Lasso(alpha=0.1),
        {"alpha": [0.01, 1.0]},
        reference=sk_linear_model.Lasso,
        extra_parameters=(("solver", "cd", _KEYWORD_ONLY),),
        in_place=(InPlace("alpha=0.01", dorquin.Lasso(alpha=0.01), _regression),),
        long_fits=tuple(
            LongFit(
                solver,
                _LASSO_LONG_FIT.format(solver=solver),
                after='print("fit", dorquin.Lasso(alpha=0.1).fit(X[:50], y[:50]).coef_.shape)',
                expected="fit (60,)",
            )
            for solver in ("cd", "fista")
        ),
    ),
    Case(
        dorquin.ElasticNet(alpha=0.1),
        {"l1_ratio": [0.2, 0.8]},
        reference=sk_linear_model.ElasticNet,
        extra_parameters=(("solver", "cd", _KEYWORD_ONLY),),
        in_place=(
            InPlace("precompute", dorquin.ElasticNet(alpha=0.01, precompute=True), _regression),
        ),
    ),
    Case(
        dorquin.LogisticRegression(),
        {"C": [0.1, 1.0], "fit_intercept": [True, False]},
        reference=sk_linear_model.LogisticRegression,
        in_place=(
            InPlace("max_iter=5", dorquin.LogisticRegression(max_iter=5), _three_classes, 4),
        ),
        long_fits=tuple(
            LongFit(
                solver,
                _LOGISTIC_LONG_FIT.format(model=model, n_features=p, n_classes=k),
                after="small = dorquin.LogisticRegression().fit(X[:300], y[:300])\n"
                'print("fit", small.coef_.shape)',
                expected=f"fit ({k}, {p})",
            )
            for solver, model, p, k in (
                # Features on scales 1e-3 .. 1e3: L-BFGS needs thousands of iterations at
                # tol = 0.
                ("lbfgs", "LogisticRegression(tol=0.0, max_iter=1_000_000, C=1e6)", 60, 4),
                # 1510 coefficients: every Newton step builds a Hessian of 55 class pairs.
                (
                    "newton-cholesky",
                    "LogisticRegression(solver='newton-cholesky', tol=0.0, max_iter=1000)",
                    150,
                    10,
                ),
            )
        ),
    ),
]


def _data(case):
    if is_classifier(case.estimator):
        return load_iris(return_X_y=True)
    X, y = load_diabetes(return_X_y=True)
    return X, y


def _outputs(estimator, X):
    """Every prediction-like output of a fitted estimator, by method name."""
    names = ("predict", "predict_proba", "decision_function", "transform")
    return {name: getattr(estimator, name)(X) for name in names if hasattr(estimator, name)}


def _fitted(case):
    X, y = _data(case)
    return clone(case.estimator).fit(X, y), X


def _run_python(code, *args):
    """Runs code in a fresh interpreter with the same import path; returns its stdout."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
        capture_output=True,
        text=True,
        timeout=SUBPROCESS_TIMEOUT,
        env=os.environ.copy(),
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


# -- scikit-learn's estimator checks -----------------------------------------------------------


def _expected_failed_checks(estimator):
    # By the case's own estimator: a class may have several cases (say, one per solver).
    return next(c.expected_failed_checks for c in CASES if c.estimator is estimator)


@parametrize_with_checks(
    [case.estimator for case in CASES], expected_failed_checks=_expected_failed_checks
)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


# -- the surface: scikit-learn's signature, docstring examples ----------------------------------


# The scikit-learn release whose signature the class follows, where it is newer than the floor.
SIGNATURE_SINCE = {
    "LinearRegression": (1, 7),  # tol
    "LogisticRegression": (1, 8),  # penalty deprecated
    "SVC": (1, 9),  # probability deprecated
}


# Releases whose new parameters the class does not take yet: known gaps, listed in the README.
SIGNATURE_BEHIND = {
    "DecisionTreeClassifier": ((1, 10), "categorical_features"),
    "RandomForestClassifier": ((1, 10), "categorical_features"),
    "LogisticRegression": ((1, 10), "alpha in place of C, dual and intercept_scaling deprecated"),
}


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_signature_mirrors_scikit_learn(case, request):
    since = SIGNATURE_SINCE.get(case.id, (0,))
    if SKLEARN_VERSION < since:
        pytest.skip(f"the signature is scikit-learn {'.'.join(map(str, since))}'s")
    behind, missing = SIGNATURE_BEHIND.get(case.id, ((99,), ""))
    if SKLEARN_VERSION >= behind:
        reason = f"scikit-learn {'.'.join(map(str, behind))} adds {missing}"
        request.applymarker(pytest.mark.xfail(strict=True, reason=reason))

    def parameters(cls):
        return [(p.name, p.default, p.kind) for p in inspect.signature(cls).parameters.values()]

    assert parameters(type(case.estimator)) == parameters(case.reference) + list(
        case.extra_parameters
    )
    with pytest.raises(TypeError):
        type(case.estimator)(no_such_parameter=1.0)


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_docstring_examples_run(case):
    cls = type(case.estimator)
    module = sys.modules[cls.__module__]
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    for test in doctest.DocTestFinder().find(cls, module=module, globs=vars(module).copy()):
        runner.run(test)
    failed, attempted = runner.summarize(verbose=False)
    assert attempted > 0
    assert failed == 0


# -- X read in place ----------------------------------------------------------------------------

IN_PLACE = [
    pytest.param(case, run, id=f"{case.id}-{run.id}") for case in CASES for run in case.in_place
]


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize(("case", "run"), IN_PLACE)
def test_float64_input_is_not_copied(case, run, order, traced_peak):
    # The Python layer must hand contiguous float64 X to the engine as it is: nothing near X's
    # size may be allocated through NumPy (the engine's own blocks are native, not traced).
    X, y = run.data(np.random.default_rng(run.seed))
    X = np.asarray(X, order=order)
    before = X.copy()
    result = []
    estimator = clone(run.estimator)
    peak = traced_peak(lambda: result.append(getattr(estimator.fit(X, y), run.method)(X)))
    # A transform's result is as tall as X; a prediction is one number per row.
    allowed = X.nbytes / 10 + (result[0].nbytes if run.method == "transform" else 0)
    assert peak < allowed, f"peak {peak} bytes for X of {X.nbytes}"
    np.testing.assert_array_equal(X, before)


# -- non-finite input ---------------------------------------------------------------------------

# Several fits and predictions find NaN and infinity through passes they make anyway; an
# all-zero Lasso shows that an entry whose coefficient is 0 is still found (0 * inf is NaN).
NON_FINITE_CASES = [*CASES, Case(dorquin.Lasso(alpha=1e6))]
NON_FINITE_IDS = [*(c.id for c in CASES), "Lasso-all-zero"]


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize(
    ("value", "message"),
    [(np.nan, "Input X contains NaN"), (np.inf, "infinity"), (-np.inf, "infinity")],
    ids=["nan", "inf", "-inf"],
)
@pytest.mark.parametrize("case", NON_FINITE_CASES, ids=NON_FINITE_IDS)
def test_non_finite_input_is_refused(case, value, message, order):
    X, y = _data(case)
    estimator = clone(case.estimator).fit(X, y)
    if case is NON_FINITE_CASES[-1]:
        assert not np.any(estimator.coef_)
    bad = np.tile(X, (20, 1))  # thousands of rows: many blocks, the bad one far in
    bad[-7, 1] = value
    bad = np.asarray(bad, order=order)
    for name in ("predict", "predict_proba", "decision_function", "transform"):
        if hasattr(estimator, name):
            with pytest.raises(ValueError, match=message):
                getattr(estimator, name)(bad)
    with pytest.raises(ValueError, match=message):
        clone(case.estimator).fit(bad, np.tile(y, 20))


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_finite_input_with_overflowing_outputs_is_not_refused(case):
    estimator, X = _fitted(case)
    huge = np.full((3, X.shape[1]), 1e307)
    for name, output in _outputs(estimator, huge).items():
        assert len(output) == 3, name


# -- persistence --------------------------------------------------------------------------------

SERIALISERS = {"pickle": pickle.dump, "joblib": joblib.dump, "cloudpickle": cloudpickle.dump}


# One child interpreter loads every case's payloads before any of them predicts, so each load
# happens where no fit or prediction ever ran; a load or prediction that fails is recorded
# under its case's name and reported by that case's test.
_FRESH_PROCESS_CHILD = """
import json, sys, traceback
from pathlib import Path
import pickle, joblib, cloudpickle, numpy as np
root = Path(sys.argv[1])
names = ("predict", "predict_proba", "decision_function", "transform")
loaded, errors = {}, {}
for path in sorted(root.glob("*.model")):
    serialiser = path.stem.rsplit("-", 1)[1]
    try:
        with open(path, "rb") as file:
            loaded[path.stem] = {"pickle": pickle, "joblib": joblib,
                                 "cloudpickle": cloudpickle}[serialiser].load(file)
    except Exception:
        errors[path.stem] = traceback.format_exc()
X = {path.stem: np.load(path) for path in root.glob("*.npy")}
for key, model in loaded.items():
    try:
        data = X[key.rsplit("-", 1)[0]]
        outputs = {n: getattr(model, n)(data) for n in names if hasattr(model, n)}
        np.savez(root / f"{key}.npz", **outputs)
    except Exception:
        errors[key] = traceback.format_exc()
(root / "errors.json").write_text(json.dumps(errors))
"""


@pytest.fixture(scope="module")
def fresh_process_outputs(tmp_path_factory):
    """(expected outputs, outputs in a fresh process or its traceback) by (case, serialiser)."""
    root = tmp_path_factory.mktemp("fresh-process")
    expected = {}
    for case in CASES:
        estimator, X = _fitted(case)
        np.save(root / f"{case.id}.npy", X)
        expected[case.id] = _outputs(estimator, X)
        for serialiser, dump in SERIALISERS.items():
            with open(root / f"{case.id}-{serialiser}.model", "wb") as file:
                dump(estimator, file)
    _run_python(_FRESH_PROCESS_CHILD, root)
    errors = json.loads((root / "errors.json").read_text())
    results = {}
    for case in CASES:
        for serialiser in SERIALISERS:
            key = f"{case.id}-{serialiser}"
            if key in errors:
                results[case.id, serialiser] = errors[key]
            else:
                with np.load(root / f"{key}.npz") as loaded:
                    results[case.id, serialiser] = {name: loaded[name] for name in loaded.files}
    return expected, results


@pytest.mark.parametrize("serialiser", SERIALISERS)
@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_fresh_process_predicts_bit_for_bit_the_same(case, serialiser, fresh_process_outputs):
    expected_by_case, results = fresh_process_outputs
    loaded = results[case.id, serialiser]
    assert not isinstance(loaded, str), loaded
    expected = expected_by_case[case.id]
    assert sorted(loaded) == sorted(expected)
    for name, values in expected.items():
        assert loaded[name].dtype == values.dtype
        assert loaded[name].tobytes() == values.tobytes(), name


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_other_version_warns_and_still_predicts(case, monkeypatch):
    estimator, X = _fitted(case)
    monkeypatch.setattr(dorquin._base, "__version__", "0.0.1")
    payload = pickle.dumps(estimator)
    monkeypatch.undo()
    with pytest.warns(InconsistentVersionWarning, match=r"from dorquin version 0\.0\.1") as record:
        loaded = pickle.loads(payload)
    assert record[0].message.original_dorquin_version == "0.0.1"
    assert record[0].message.current_dorquin_version == dorquin.__version__
    for name, values in _outputs(estimator, X).items():
        np.testing.assert_array_equal(_outputs(loaded, X)[name], values)


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_unknown_state_format_is_refused(case, monkeypatch):
    estimator, _ = _fitted(case)
    monkeypatch.setattr(type(estimator), "_dorquin_state_format", 99)
    payload = pickle.dumps(estimator)
    monkeypatch.undo()
    with pytest.raises(UnreadableStateError, match="format 99"):
        pickle.loads(payload)
    state = estimator.__getstate__()
    del state["_dorquin_state_format"]
    with pytest.raises(UnreadableStateError, match="format None"):
        type(estimator).__new__(type(estimator)).__setstate__(state)


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_state_holds_only_numbers_strings_and_arrays(case):
    estimator, _ = _fitted(case)
    allowed = (bool, int, float, str, type(None), np.ndarray, np.generic)
    for name, value in estimator.__getstate__().items():
        assert isinstance(value, allowed), (name, type(value))


# -- model selection ----------------------------------------------------------------------------


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_pipeline_grid_search_in_two_processes_matches_one(case):
    X, y = _data(case)
    grid = {f"{case.id.lower()}__{name}": values for name, values in case.param_grid.items()}

    def search(n_jobs):
        pipeline = make_pipeline(StandardScaler(), clone(case.estimator))
        return GridSearchCV(pipeline, grid, cv=3, n_jobs=n_jobs).fit(X, y)

    parallel, sequential = search(2), search(None)
    np.testing.assert_array_equal(
        parallel.cv_results_["mean_test_score"], sequential.cv_results_["mean_test_score"]
    )
    assert parallel.best_params_ == sequential.best_params_
    for name, values in _outputs(sequential, X).items():
        np.testing.assert_array_equal(_outputs(parallel, X)[name], values)


# -- threads ------------------------------------------------------------------------------------


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_two_threads_fitting_two_estimators_match_sequential_fits(case):
    X, y = _data(case)
    halves = [(X[::2], y[::2]), (X[1::2], y[1::2])]
    expected = [_outputs(clone(case.estimator).fit(*half), X) for half in halves]
    with ThreadPoolExecutor(2) as pool:
        for _ in range(10):
            fits = pool.map(lambda half: clone(case.estimator).fit(*half), halves)
            for estimator, reference in zip(fits, expected, strict=False):
                for name, values in _outputs(estimator, X).items():
                    np.testing.assert_array_equal(values, reference[name])


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_one_estimator_shared_by_two_threads_stays_consistent(case):
    X, y = _data(case)
    estimator = clone(case.estimator).fit(X, y)
    expected = _outputs(estimator, X)
    with ThreadPoolExecutor(2) as pool:
        for outputs in pool.map(lambda _: _outputs(estimator, X), range(20)):
            for name, values in outputs.items():
                np.testing.assert_array_equal(values, expected[name])
    # Concurrent fits of one estimator on data with different feature counts: whichever
    # finishes last, the feature count and the fitted arrays must come from the same fit.
    narrow = X[:, :4]
    references = {X.shape[1]: _outputs(clone(case.estimator).fit(X, y), X)}
    references[4] = _outputs(clone(case.estimator).fit(narrow, y), narrow)
    with ThreadPoolExecutor(2) as pool:
        for _ in range(10):
            list(pool.map(lambda data: estimator.fit(data, y), [X, narrow]))
            data = X if estimator.n_features_in_ == X.shape[1] else narrow
            for name, values in _outputs(estimator, data).items():
                np.testing.assert_array_equal(values, references[data.shape[1]][name])


def test_native_calls_release_the_interpreter_lock():
    # While one thread sits in a native call, this thread keeps running Python code: had the
    # call kept the lock, the worker would be finished before this thread ran again.
    worker = threading.Thread(target=_engine._poll_until_interrupted, args=(3.0, 1, 1))
    worker.start()
    try:
        started = threading.Event()
        threading.Timer(0.3, started.set).start()
        started.wait()
        total = sum(range(10_000))
        assert worker.is_alive(), "the native call held the interpreter lock"
        assert total == 49_995_000
    finally:
        worker.join()


@pytest.mark.parametrize(
    ("n_jobs", "expected"),
    [(None, 0), (-1, 0), (1, 1), (3, 3), (-2, max(1, os.cpu_count() - 1)), (-1000, 1)],
    ids=["None", "-1", "1", "3", "-2", "-1000"],
)
def test_n_jobs_maps_to_engine_threads(n_jobs, expected):
    assert resolve_n_threads(n_jobs) == expected


# Integers past the engine's native range that mean "no limit": each must fit exactly as the
# largest bound the data can reach does.
_UNREACHABLE = 10**6
NO_LIMIT_CASES = [
    pytest.param("DecisionTreeClassifier", "max_leaf_nodes", 2**64, _UNREACHABLE, id="tree-leaves"),
    pytest.param("DecisionTreeClassifier", "max_depth", 2**64, None, id="tree-depth"),
    pytest.param("DecisionTreeClassifier", "min_samples_split", 2**64, 1000, id="tree-split"),
    pytest.param("DecisionTreeClassifier", "min_samples_leaf", 2**64, 1000, id="tree-leaf"),
    pytest.param("RandomForestClassifier", "max_depth", 2**63, None, id="forest-depth"),
    pytest.param("RandomForestClassifier", "n_jobs", 10**30, None, id="forest-n_jobs"),
    pytest.param("Lasso", "max_iter", 2**64, _UNREACHABLE, id="lasso-max_iter"),
    pytest.param("ElasticNet", "max_iter", 2**63, _UNREACHABLE, id="enet-max_iter"),
    pytest.param("LinearRegression", "n_jobs", 10**30, None, id="ols-n_jobs"),
    pytest.param("LogisticRegression", "max_iter", 2**64, _UNREACHABLE, id="logistic-max_iter"),
    pytest.param("SVC", "max_iter", 2**63, -1, id="svc-max_iter"),
    pytest.param("LinearSVC", "max_iter", 2**64, _UNREACHABLE, id="linear-svc-max_iter"),
    pytest.param("KMeans", "max_iter", 2**31, _UNREACHABLE, id="kmeans-max_iter"),
]
_FIXED_PARAMETERS = {
    "RandomForestClassifier": {"n_estimators": 3, "random_state": 0},
    "DecisionTreeClassifier": {"random_state": 0},
    "KMeans": {"n_clusters": 3, "n_init": 1, "random_state": 0},
    "Lasso": {"alpha": 0.01},
    "ElasticNet": {"alpha": 0.01},
}


def _small_fit(name, **parameters):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(60, 4))
    y = (X[:, 0] + 0.3 * rng.normal(size=60) > 0).astype(int)
    model = getattr(dorquin, name)(**_FIXED_PARAMETERS.get(name, {}), **parameters)
    return model.fit(X, y if name != "KMeans" else None), X


@pytest.mark.parametrize(("name", "parameter", "huge", "reachable"), NO_LIMIT_CASES)
def test_a_no_limit_integer_past_the_native_range_fits_as_the_reachable_bound(
    name, parameter, huge, reachable
):
    model, X = _small_fit(name, **{parameter: huge})
    expected, _ = _small_fit(name, **{parameter: reachable})
    method = "transform" if name == "KMeans" else "predict"
    np.testing.assert_array_equal(getattr(model, method)(X), getattr(expected, method)(X))
    if parameter != "n_jobs":
        # scikit-learn's own estimator takes the same value without a TypeError: it fits, or
        # its compiled code raises OverflowError.
        reference = {
            "LinearSVC": sk_svm.LinearSVC,
            "SVC": sk_svm.SVC,
            "Lasso": sk_linear_model.Lasso,
            "ElasticNet": sk_linear_model.ElasticNet,
            "LogisticRegression": sk_linear_model.LogisticRegression,
            "KMeans": sk_cluster.KMeans,
            "DecisionTreeClassifier": sk_tree.DecisionTreeClassifier,
            "RandomForestClassifier": sk_ensemble.RandomForestClassifier,
        }[name]
        fixed = _FIXED_PARAMETERS.get(name, {})
        try:
            reference(**fixed, **{parameter: huge}).fit(X, (X[:, 0] > 0).astype(int))
        except OverflowError:
            pass


@pytest.mark.parametrize("degree", [2**31, 2**64], ids=["2^31", "2^64"])
def test_a_kernel_degree_past_the_native_range_is_refused_as_scikit_learn_does(degree):
    X = np.random.default_rng(4).normal(size=(20, 3))
    y = np.arange(20) % 2
    with pytest.raises(OverflowError):
        sk_svm.SVC(kernel="poly", degree=degree).fit(X, y)
    with pytest.raises(OverflowError, match="degree"):
        dorquin.SVC(kernel="poly", degree=degree).fit(X, y)


# An engine result that came out non-finite (through overflow, on finite input) must not
# become a fitted model: each fit looks at what it keeps.
NON_FINITE_RESULTS = [
    pytest.param("LinearRegression", {}, "fit_least_squares", "coef", id="ols-coef"),
    pytest.param("Ridge", {}, "fit_ridge", "intercept", id="ridge-intercept"),
    pytest.param("Lasso", {"alpha": 0.01}, "fit_elastic_net", "coef", id="lasso-coef"),
    pytest.param("LogisticRegression", {}, "fit_logistic", "coef", id="logistic-coef"),
    pytest.param("LinearSVC", {}, "linear_svc_fit", "intercept", id="linear-svc-intercept"),
    pytest.param("SVC", {}, "svc_fit", "dual_coef", id="svc-dual-coef"),
    pytest.param("KMeans", {"n_clusters": 2, "n_init": 1}, "kmeans_fit", "centres", id="centres"),
    pytest.param("PCA", {"n_components": 2}, "pca_fit", "components", id="pca-components"),
]


@pytest.mark.parametrize(("name", "parameters", "function", "key"), NON_FINITE_RESULTS)
@pytest.mark.parametrize("value", [np.nan, np.inf], ids=["nan", "inf"])
def test_a_non_finite_engine_result_is_refused_not_fitted(
    monkeypatch, name, parameters, function, key, value
):
    original = getattr(_engine, function)

    def poisoned(*args, **kwargs):
        result = original(*args, **kwargs)
        result[key] = np.array(result[key], dtype=np.float64)
        result[key].flat[0] = value
        return result

    monkeypatch.setattr(_engine, function, poisoned)
    rng = np.random.default_rng(15)
    X = rng.normal(size=(40, 3))
    y = (X[:, 0] > 0).astype(int)
    model = getattr(dorquin, name)(**parameters)
    with pytest.raises(ValueError, match="not finite|non-finite"):
        model.fit(X) if name in ("KMeans", "PCA") else model.fit(X, y)
    assert not hasattr(model, "n_features_in_")


def test_n_jobs_zero_is_refused(regression_data):
    with pytest.raises(ValueError, match="n_jobs == 0"):
        dorquin.LinearRegression(n_jobs=0).fit(*regression_data)


def test_threadpoolctl_lists_and_limits_the_engine():
    default = _engine.get_num_threads()
    info = [lib for lib in threadpoolctl.threadpool_info() if lib["user_api"] == "dorquin"]
    assert len(info) == 1
    assert Path(info[0]["filepath"]).resolve() == Path(_engine.__file__).resolve()
    assert info[0]["version"] == dorquin.__version__
    assert info[0]["num_threads"] == default == _engine.effective_num_threads()
    with threadpoolctl.threadpool_limits(limits=1):
        assert _engine.get_num_threads() == 1
        assert _engine.effective_num_threads() == 1
        assert _engine.effective_num_threads(4) == 1
    with threadpoolctl.threadpool_limits(limits=1, user_api="dorquin"):
        assert _engine.effective_num_threads() == 1
    assert _engine.effective_num_threads() == default
    assert _engine.effective_num_threads(1) == 1


# -- Ctrl-C -------------------------------------------------------------------------------------


def test_ctrl_c_interrupts_a_native_loop_within_seconds(interrupt_child):
    # The probe is a parallel loop that only polls: the scope on the calling thread and the
    # cancellation of the workers, end to end, apart from any estimator's own polling.
    lines = interrupt_child(
        """
        import time
        import numpy as np
        from dorquin import LinearRegression, _engine
        print("ready", flush=True)
        start = time.monotonic()
        try:
            _engine._poll_until_interrupted(60.0, 8)
            print("not interrupted", flush=True)
        except KeyboardInterrupt:
            print(f"interrupted {time.monotonic() - start:.3f}", flush=True)
        # The engine is usable afterwards.
        X = np.arange(12.0).reshape(6, 2) ** 2
        print("fit", LinearRegression().fit(X, X @ [1.0, 2.0]).coef_.round(6).tolist())
        """,
        timeout=30,
    )
    # Well under the loop's 60 s; the poll asks every 30 ms, so the margin is for a busy machine.
    assert float(lines[0].split()[1]) < 5.0
    assert lines[1] == "fit [1.0, 2.0]"


LONG_FITS = [
    pytest.param(case, fit, id=f"{case.id}-{fit.id}") for case in CASES for fit in case.long_fits
]


@pytest.mark.parametrize(("case", "long_fit"), LONG_FITS)
def test_ctrl_c_interrupts_a_long_fit_within_seconds(case, long_fit, interrupted_child):
    script = "\n".join(
        [
            "import time",
            "import numpy as np",
            "import dorquin",
            textwrap.dedent(long_fit.setup),
            'print("ready", flush=True)',
            "start = time.monotonic()",
            "try:",
            textwrap.indent(long_fit.fit, "    "),
            '    print("not interrupted", flush=True)',
            "except KeyboardInterrupt:",
            '    print(f"interrupted {time.monotonic() - start:.3f}", flush=True)',
            long_fit.after,
        ]
    )
    out, err = interrupted_child(script, wait=long_fit.wait, timeout=SUBPROCESS_TIMEOUT)
    lines = out.splitlines()
    # "not interrupted" means the fit ended before the signal, so nothing was tested.
    assert lines, (out, err)
    assert lines[0].startswith("interrupted"), (out, err)
    assert float(lines[0].split()[1]) < long_fit.bound
    if long_fit.expected is not None:
        assert lines[1:] == [long_fit.expected], (out, err)


# -- engine conventions -------------------------------------------------------------------------


def test_versions_agree():
    # The wheel's metadata takes its version from the package's _version.py at build time.
    assert dorquin.__version__ == _engine.__version__ == importlib.metadata.version("dorquin")


def _misaligned(shape):
    """Ones in a C-ordered float64 view one byte into a uint8 buffer: NumPy marks it unaligned."""
    buffer = np.zeros(np.prod(shape) * 8 + 1, dtype=np.uint8)
    view = buffer[1:].view(np.float64).reshape(shape)
    view[...] = 1.0
    assert not view.flags.aligned
    return view


@pytest.mark.parametrize(
    ("X", "y", "message"),
    [
        (np.ones((4, 2), dtype=np.float32), np.ones(4), "X must be a float64 array"),
        (np.ones((4, 4))[:, ::2], np.ones(4), "X must be C- or F-contiguous"),
        (np.ones((4, 2, 1)), np.ones(4), "X must be 1-D or 2-D"),
        (np.ones((4, 2)), np.ones(3), "y has 3 rows, but X has 4 samples"),
        (_misaligned((4, 2)), np.ones(4), "X is not aligned for float64"),
        (np.ones((4, 2)), _misaligned((4,)), "y is not aligned for float64"),
    ],
    ids=["float32", "strided", "3-D", "short y", "misaligned X", "misaligned y"],
)
def test_engine_refuses_what_the_package_would_convert(X, y, message):
    with pytest.raises(ValueError, match=message):
        _engine.fit_least_squares(X, y, fit_intercept=True, tol=1e-6)


@pytest.mark.parametrize("n_targets", [1, 17], ids=["representable", "too-big"])
def test_engine_result_of_a_huge_zero_width_x_is_refused(n_targets):
    # 2^59 + 1 rows of no features cost nothing; their (n_samples, n_targets) result cannot be
    # allocated (1 target: 4 EiB) or even sized (17 targets: more than NumPy's limit).
    X = np.broadcast_to(np.zeros((1, 0)), (2**59 + 1, 0))
    with pytest.raises((MemoryError, ValueError)):
        _engine.predict_linear(X, np.zeros((n_targets, 0)), np.zeros(n_targets))
