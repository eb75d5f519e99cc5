"""What every dorquin estimator must do: scikit-learn's estimator checks, persistence in a
fresh process, model selection, threads, threadpoolctl and Ctrl-C.

Adding an estimator to the package means adding one ``Case`` to ``CASES``.
"""

import importlib.metadata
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
import threadpoolctl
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


@dataclass
class Case:
    estimator: object
    param_grid: dict = field(default_factory=dict)
    # scikit-learn check name -> why it is expected to fail (only where scikit-learn's own
    # estimator of the same name fails it for the same reason).
    expected_failed_checks: dict = field(default_factory=dict)

    @property
    def id(self):
        return type(self.estimator).__name__


CASES = [
    Case(dorquin.LinearRegression(), {"fit_intercept": [True, False]}),
    Case(dorquin.DecisionTreeClassifier(random_state=0), {"max_depth": [2, None]}),
    Case(
        dorquin.RandomForestClassifier(n_estimators=10, random_state=0),
        {"max_depth": [2, None]},
        {
            "check_sample_weight_equivalence_on_dense_data": "a bootstrap of n_samples draws "
            "differs between weighted and repeated rows (xfail in scikit-learn's forest too)"
        },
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
    ),
    # A tight tol, as scikit-learn runs its own LinearSVC through the sample-weight checks.
    Case(dorquin.LinearSVC(tol=1e-10, random_state=0), {"C": [0.1, 1.0]}),
    Case(
        dorquin.KMeans(n_clusters=3, random_state=0),
        {"algorithm": ["lloyd", "hamerly"]},
        {"check_sample_weight_equivalence_on_dense_data": "xfail in scikit-learn's KMeans too"},
    ),
    Case(dorquin.PCA(), {"whiten": [False, True]}),
    Case(
        dorquin.Ridge(),
        {"alpha": [0.1, 10.0]},
        {"check_non_transformer_estimators_n_iter": "n_iter_ is None for direct solvers"},
    ),
    Case(dorquin.Lasso(alpha=0.1), {"alpha": [0.01, 1.0]}),
    Case(dorquin.ElasticNet(alpha=0.1), {"l1_ratio": [0.2, 0.8]}),
    Case(dorquin.LogisticRegression(), {"C": [0.1, 1.0], "fit_intercept": [True, False]}),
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
    return next(c.expected_failed_checks for c in CASES if type(c.estimator) is type(estimator))


@parametrize_with_checks(
    [case.estimator for case in CASES], expected_failed_checks=_expected_failed_checks
)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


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

SERIALISERS = {
    "pickle": (pickle.dump, "pickle.load"),
    "joblib": (joblib.dump, "joblib.load"),
    "cloudpickle": (cloudpickle.dump, "cloudpickle.load"),
}


@pytest.mark.parametrize("serialiser", SERIALISERS)
@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_fresh_process_predicts_bit_for_bit_the_same(case, serialiser, tmp_path):
    estimator, X = _fitted(case)
    with open(tmp_path / "model", "wb") as file:
        SERIALISERS[serialiser][0](estimator, file)
    np.save(tmp_path / "X.npy", X)
    load = SERIALISERS[serialiser][1]
    _run_python(
        f"""
        import sys, pickle, joblib, cloudpickle, numpy as np
        with open(sys.argv[1] + "/model", "rb") as file:
            model = {load}(file)
        X = np.load(sys.argv[1] + "/X.npy")
        names = ("predict", "predict_proba", "decision_function", "transform")
        np.savez(sys.argv[1] + "/out.npz",
                 **{{n: getattr(model, n)(X) for n in names if hasattr(model, n)}})
        """,
        tmp_path,
    )
    expected = _outputs(estimator, X)
    with np.load(tmp_path / "out.npz") as loaded:
        assert sorted(loaded.files) == sorted(expected)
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
    # No estimator runs long enough yet; the probe is a parallel loop that only polls, so this
    # checks the scope on the calling thread and the cancellation of the workers end to end.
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
