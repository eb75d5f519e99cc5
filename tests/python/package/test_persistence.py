"""Saved models: round trips through pickle and skops, and the checks of a state as it loads
(a damaged or altered model file is refused with an error naming the field, before any native
call reads it)."""

import functools
import json
import pickle
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest
import skops.io
from sklearn.base import clone

import dorquin
from dorquin.exceptions import UnreadableStateError

RNG = np.random.default_rng(0)
X = RNG.normal(size=(60, 5))
Y2 = (X[:, 0] + 0.5 * RNG.normal(size=60) > 0).astype(np.int64)
Y3 = np.digitize(X[:, 1] + 0.5 * RNG.normal(size=60), [-0.4, 0.4])
Y_REG = X @ np.array([1.0, -2.0, 0.5, 0.0, 3.0]) + RNG.normal(size=60)
GRAM = X @ X.T
PROBE = X[:9] + 0.25

# name -> (estimator, fit arguments, the methods whose results must survive a round trip)
FITTED = {
    "LinearRegression": (dorquin.LinearRegression(), (X, Y_REG), ("predict",)),
    "Ridge-2d": (dorquin.Ridge(), (X, np.c_[Y_REG, -Y_REG]), ("predict",)),
    "Lasso": (dorquin.Lasso(alpha=0.1), (X, Y_REG), ("predict",)),
    "ElasticNet": (dorquin.ElasticNet(alpha=0.1), (X, Y_REG), ("predict",)),
    "LogisticRegression": (
        dorquin.LogisticRegression(),
        (X, Y3),
        ("predict", "predict_proba", "decision_function"),
    ),
    "LinearSVC": (dorquin.LinearSVC(), (X, Y2), ("predict", "decision_function")),
    "LinearSVC-multiclass-no-intercept": (
        dorquin.LinearSVC(fit_intercept=False),
        (X, Y3),
        ("predict", "decision_function"),
    ),
    "SVC": (dorquin.SVC(), (X, Y3), ("predict", "decision_function")),
    "SVC-probability": (
        dorquin.SVC(probability=True, random_state=0),
        (X, Y3),
        ("predict", "predict_proba"),
    ),
    "SVC-precomputed": (
        dorquin.SVC(kernel="precomputed"),
        (GRAM, Y3),
        ("predict", "decision_function"),
    ),
    "DecisionTreeClassifier": (
        dorquin.DecisionTreeClassifier(random_state=0),
        (X, Y3),
        ("predict", "predict_proba", "apply"),
    ),
    "RandomForestClassifier": (
        dorquin.RandomForestClassifier(n_estimators=5, oob_score=True, random_state=0),
        (X, Y3),
        ("predict", "predict_proba", "apply"),
    ),
    "KMeans": (dorquin.KMeans(n_clusters=3, n_init=1, random_state=0), (X,), ("predict",)),
    "PCA": (dorquin.PCA(n_components=3), (X,), ("transform",)),
    "PCA-randomized-whiten": (
        dorquin.PCA(n_components=2, svd_solver="randomized", whiten=True, random_state=0),
        (X,),
        ("transform", "inverse_transform"),
    ),
}


@functools.cache
def fitted(name):
    """The fitted model ``name`` of FITTED (fitted once; callers do not change it)."""
    estimator, arguments, _ = FITTED[name]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        return clone(estimator).fit(*arguments)


def probe_for(name):
    return PROBE @ X.T if "precomputed" in name else PROBE


def round_trip(model, channel):
    if channel == "pickle":
        return pickle.loads(pickle.dumps(model))
    data = skops.io.dumps(model)
    return skops.io.loads(data, trusted=skops.io.get_untrusted_types(data=data))


CHANNELS = ("pickle", "skops")


@pytest.mark.parametrize("channel", CHANNELS)
@pytest.mark.parametrize("name", sorted(FITTED))
@pytest.mark.filterwarnings("ignore:Some inputs do not have OOB scores")
def test_a_fitted_model_round_trips_with_identical_results(name, channel):
    model = fitted(name)
    loaded = round_trip(model, channel)
    assert type(loaded) is type(model)
    Xp = probe_for(name)
    for method in FITTED[name][2]:
        ours = getattr(model, method)
        if method == "inverse_transform":
            expected, got = ours(model.transform(Xp)), loaded.inverse_transform(model.transform(Xp))
        else:
            expected, got = ours(Xp), getattr(loaded, method)(Xp)
        np.testing.assert_array_equal(got, expected, err_msg=method)


CONSTANT = np.ones((12, 4))
DUPLICATED = np.repeat(X[:3], 4, axis=0)
RANK_DEFICIENT = np.c_[X[:6], X[:6, :1]]

# Fits at the edges of what the data allows, whose states hold what an ordinary fit's do not:
# NaN variance ratios, zero noise, repeated centres, single leaves, zero coefficients. Every one
# must load and refit.
EDGE_FITS = {
    "PCA-full-constant": (dorquin.PCA(svd_solver="full"), (CONSTANT,), "transform"),
    "PCA-covariance-constant": (
        dorquin.PCA(2, svd_solver="covariance_eigh"),
        (CONSTANT,),
        "transform",
    ),
    "PCA-randomized-constant": (
        dorquin.PCA(2, svd_solver="randomized", random_state=0),
        (CONSTANT,),
        "transform",
    ),
    "PCA-all-components": (dorquin.PCA(5), (X[:8],), "transform"),
    "KMeans-repeated-points": (
        dorquin.KMeans(5, n_init=1, random_state=0),
        (DUPLICATED,),
        "transform",
    ),
    "LinearRegression-wide-rank-deficient": (
        dorquin.LinearRegression(),
        (RANK_DEFICIENT, Y_REG[:6]),
        "predict",
    ),
    "Ridge-constant": (dorquin.Ridge(), (CONSTANT, Y_REG[:12]), "predict"),
    "Lasso-all-zero": (dorquin.Lasso(alpha=1e6), (X, Y_REG), "predict"),
    "ElasticNet-constant-y": (dorquin.ElasticNet(), (X, np.full(60, 2.0)), "predict"),
    "LogisticRegression-separable": (
        dorquin.LogisticRegression(C=1e8, max_iter=50),
        (X[:, :1], (X[:, 0] > 0).astype(int)),
        "predict_proba",
    ),
    "LinearSVC-constant": (dorquin.LinearSVC(), (CONSTANT, np.arange(12) % 2), "decision_function"),
    "SVC-two-samples": (dorquin.SVC(), (X[:2], [0, 1]), "decision_function"),
    "DecisionTree-one-class": (
        dorquin.DecisionTreeClassifier(),
        (X, np.zeros(60)),
        "predict_proba",
    ),
    "RandomForest-constant": (
        dorquin.RandomForestClassifier(n_estimators=3, random_state=0),
        (CONSTANT, np.arange(12) % 2),
        "predict_proba",
    ),
}


@pytest.mark.parametrize("channel", CHANNELS)
@pytest.mark.parametrize("name", sorted(EDGE_FITS))
def test_a_fit_at_the_edge_of_its_data_loads_and_refits(name, channel):
    estimator, arguments, method = EDGE_FITS[name]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = clone(estimator).fit(*arguments)
        loaded = round_trip(model, channel)
        Xp = arguments[0][:3]
        np.testing.assert_array_equal(getattr(loaded, method)(Xp), getattr(model, method)(Xp))
        refitted = loaded.fit(*arguments)
        np.testing.assert_array_equal(getattr(refitted, method)(Xp), getattr(model, method)(Xp))


# Parameters set after fit, before the next one: the state then differs from a fresh fit's
# (internal copies during fit load it too), and must load and refit.
CHANGED_AFTER_FIT = [
    ("RandomForestClassifier", {"n_estimators": 12, "warm_start": True}, (X, Y3)),
    ("RandomForestClassifier", {"n_jobs": 2, "verbose": 0}, (X, Y3)),
    ("KMeans", {"n_clusters": 5}, (X,)),
    ("SVC-precomputed", {"kernel": "rbf"}, (X, Y3)),
    ("SVC", {"kernel": "precomputed"}, (GRAM, Y3)),
    ("PCA", {"n_components": 2, "whiten": True}, (X,)),
]


@pytest.mark.parametrize("channel", CHANNELS)
@pytest.mark.parametrize(
    ("name", "params", "refit"),
    CHANGED_AFTER_FIT,
    ids=[f"{name}-{'-'.join(params)}" for name, params, _ in CHANGED_AFTER_FIT],
)
@pytest.mark.filterwarnings("ignore:Some inputs do not have OOB scores")
def test_parameters_set_after_fit_still_load_and_refit(name, params, refit, channel):
    model = clone(fitted(name)).fit(*FITTED[name][1]).set_params(**params)
    loaded = round_trip(model, channel)
    assert loaded.get_params() == model.get_params()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = clone(model).set_params(warm_start=False) if "warm_start" in params else None
        loaded.fit(*refit)
        model.fit(*refit)
    method = "predict" if hasattr(model, "predict") else "transform"
    Xp = PROBE @ X.T if getattr(model, "kernel", None) == "precomputed" else PROBE
    np.testing.assert_array_equal(getattr(loaded, method)(Xp), getattr(model, method)(Xp))
    if expected is not None:
        np.testing.assert_array_equal(
            model.predict_proba(Xp), expected.fit(*refit).predict_proba(Xp)
        )


@pytest.mark.parametrize("channel", CHANNELS)
def test_a_sparsified_linear_svc_round_trips(channel):
    model = clone(FITTED["LinearSVC"][0]).fit(X, Y3)
    expected = model.decision_function(PROBE)
    loaded = round_trip(model.sparsify(), channel)
    np.testing.assert_array_equal(loaded.decision_function(PROBE), expected)


@pytest.mark.parametrize("name", ["RandomForestClassifier", "SVC", "PCA"])
def test_a_model_loaded_as_memory_maps_by_joblib_keeps_its_results(name, tmp_path):
    joblib = pytest.importorskip("joblib")
    model = fitted(name)
    path = tmp_path / "model.joblib"
    joblib.dump(model, path)
    loaded = joblib.load(path, mmap_mode="r")
    for method in FITTED[name][2]:
        np.testing.assert_array_equal(
            getattr(loaded, method)(PROBE), getattr(model, method)(PROBE), err_msg=method
        )


def test_skops_finds_only_dorquin_classes_to_trust():
    # NumPy scalars and arrays in a state are types skops trusts; only the estimator is not.
    for name in sorted(FITTED):
        data = skops.io.dumps(fitted(name))
        untrusted = skops.io.get_untrusted_types(data=data)
        assert all(t.startswith("dorquin.") for t in untrusted), (name, untrusted)


ESTIMATORS = sorted(
    {type(estimator) for estimator, _, _ in FITTED.values()}, key=lambda cls: cls.__name__
)


@pytest.mark.parametrize("channel", CHANNELS)
@pytest.mark.parametrize("cls", ESTIMATORS, ids=lambda cls: cls.__name__)
def test_an_unfitted_model_loads_even_with_parameters_fit_would_refuse(cls, channel):
    model = cls()
    loaded = round_trip(model, channel)
    assert loaded.get_params() == model.get_params()
    # Only fit checks parameters; a model saved before it keeps what it was given.
    odd = cls().set_params(**{next(iter(cls().get_params())): "not a value"})
    assert round_trip(odd, "pickle").get_params() == odd.get_params()


def test_every_estimator_lists_the_checks_of_its_fitted_state():
    classes = [
        getattr(dorquin, name)
        for name in dorquin.__all__
        if isinstance(getattr(dorquin, name), type)
    ]
    try:
        import dorquin.dask as dask_classes

        classes += [getattr(dask_classes, name) for name in dask_classes.__all__]
    except ImportError:
        pass
    estimators = [cls for cls in classes if issubclass(cls, dorquin._base.DorquinMixin)]
    assert len(estimators) >= 11
    for cls in estimators:
        assert callable(getattr(cls, "_check_fitted_state", None)), cls.__name__


def tampered(name, field, change):
    """The state of the fitted model ``name`` with ``field`` replaced by ``change(value)``."""
    state = fitted(name).__getstate__()
    state[field] = change(state[field])
    return state


def test_a_refused_state_leaves_the_estimator_as_it_was():
    model = clone(FITTED["SVC"][0]).fit(*FITTED["SVC"][1])
    before = dict(vars(model))
    before_decision = model.decision_function(PROBE)
    state = tampered("SVC", "support_", lambda v: v + 1000)
    with pytest.raises(UnreadableStateError, match="support_"):
        model.__setstate__(state)
    assert vars(model).keys() == before.keys()
    assert all(vars(model)[key] is value for key, value in before.items())
    np.testing.assert_array_equal(model.decision_function(PROBE), before_decision)


@pytest.mark.parametrize("channel", CHANNELS)
@pytest.mark.parametrize("name", ["DecisionTreeClassifier", "RandomForestClassifier"])
def test_node_arrays_without_the_fitted_attributes_are_refused(name, channel):
    # Only the saved parts of tree_ / _forest_ left: they would still make a fitted model.
    state = {
        key: value
        for key, value in fitted(name).__getstate__().items()
        if "." in key or not key.endswith("_")
    }
    children = next(key for key in state if key.endswith(".children_left"))
    state[children] = np.where(state[children] > 0, 0, state[children])
    with pytest.raises(UnreadableStateError, match="is missing from the fitted state"):
        load_bytes(dump_state(type(fitted(name)), state, channel), channel)


# Tampered states that must be refused: (case id, model, field, change, what the message says).
# The first rows are model files that crashed or hung the process before the checks existed.
TAMPERED = [
    ("svc-negative-count-sum-kept", "SVC", "_n_support", "shift", "_n_support"),
    ("svc-probability-negative-count", "SVC-probability", "_n_support", "shift", "_n_support"),
    ("svc-precomputed-negative-count", "SVC-precomputed", "_n_support", "shift", "_n_support"),
    ("forest-n-estimators-none", "RandomForestClassifier", "n_estimators", "None", "n_estimators"),
    ("svc-degree-past-int32", "SVC", "degree", "2**31", "degree"),
    (
        "forest-huge-n-features",
        "RandomForestClassifier",
        "_forest_.n_features",
        "2**40",
        "_forest_.n_features",
    ),
    (
        "forest-huge-offsets",
        "RandomForestClassifier",
        "_forest_.offsets",
        "v * 2**40",
        "_forest_.offsets",
    ),
    ("pca-huge-n-components", "PCA", "n_components_", "2**40", "n_components_"),
    ("svc-support-index-past-training", "SVC-precomputed", "support_", "v + 60", "support_"),
    ("svc-support-vectors-short", "SVC", "support_vectors_", "v[:-1]", "support_vectors_"),
    ("svc-dual-coef-wide", "SVC", "_dual_coef_", "np.hstack([v, v])", "_dual_coef_"),
    ("svc-intercept-nan", "SVC", "_intercept_", "v * np.nan", "_intercept_"),
    ("svc-probability-one-pair-short", "SVC-probability", "_probA", "v[:-1]", "_probB"),
    ("svc-gamma-string", "SVC", "_gamma", "'scale'", "_gamma"),
    ("svc-shape-fit-huge", "SVC", "_shape_fit", "v * 2**40", "_shape_fit"),
    ("svc-kernel-unknown", "SVC", "kernel", "'laplacian'", "kernel"),
    (
        "tree-child-loops-back",
        "DecisionTreeClassifier",
        "tree_.children_left",
        "np.where(v > 0, 0, v)",
        "tree_.children_left",
    ),
    (
        "tree-child-past-nodes",
        "DecisionTreeClassifier",
        "tree_.children_right",
        "np.where(v > 0, 10**6, v)",
        "tree_.children_right",
    ),
    (
        "tree-feature-past-features",
        "DecisionTreeClassifier",
        "tree_.feature",
        "v + 5",
        "tree_.feature",
    ),
    (
        "tree-threshold-nan",
        "DecisionTreeClassifier",
        "tree_.threshold",
        "v * np.nan",
        "tree_.threshold",
    ),
    ("tree-value-short", "DecisionTreeClassifier", "tree_.value", "v[:, :, :-1]", "tree_.value"),
    (
        "tree-value-not-fractions",
        "DecisionTreeClassifier",
        "tree_.value",
        "np.full_like(v, 2**31 - 1)",
        "tree_.value",
    ),
    (
        "tree-value-float32",
        "DecisionTreeClassifier",
        "tree_.value",
        "v.astype(np.float32)",
        "tree_.value",
    ),
    ("tree-n-classes-disagrees", "DecisionTreeClassifier", "n_classes_", "v + 1", "n_classes_"),
    (
        "forest-offsets-not-rising",
        "RandomForestClassifier",
        "_forest_.offsets",
        "v[::-1].copy()",
        "_forest_.offsets",
    ),
    (
        "forest-child-into-next-tree",
        "RandomForestClassifier",
        "_forest_.children_left",
        "np.where(v > 0, v + 10**4, v)",
        "_forest_.children_left",
    ),
    ("forest-seeds-short", "RandomForestClassifier", "_forest_.seeds", "v[:-1]", "_forest_.seeds"),
    (
        "forest-n-estimators-zero",
        "RandomForestClassifier",
        "n_estimators",
        "0",
        "n_estimators",
    ),
    # Found by the state fuzzer before the checks: IndexError, RecursionError or NaN outputs.
    ("tree-classes-short", "DecisionTreeClassifier", "classes_", "v[:-1]", "n_classes_"),
    ("tree-impurity-short", "DecisionTreeClassifier", "tree_.impurity", "v[:-1]", "tree_.impurity"),
    ("forest-value-short", "RandomForestClassifier", "_forest_.value", "v[:-1]", "_forest_.value"),
    ("forest-classes-short", "RandomForestClassifier", "classes_", "v[:-1]", "n_classes_"),
    ("svc-coef0-inf", "SVC", "coef0", "np.inf", "coef0"),
    (
        "forest-impurity-zero",
        "RandomForestClassifier",
        "_forest_.impurity",
        "v * 0",
        "_forest_.impurity",
    ),
    ("tree-impurity-negative", "DecisionTreeClassifier", "tree_.impurity", "-v", "tree_.impurity"),
    ("svc-classes-short", "SVC", "classes_", "v[:-1]", "_n_support"),
    ("pca-variance-short", "PCA", "explained_variance_", "v[:-1]", "explained_variance_"),
    ("linear-intercept-inf", "LinearRegression", "intercept_", "-np.inf", "intercept_"),
    ("ridge-intercept-nan", "Ridge-2d", "intercept_", "v * np.nan", "intercept_"),
    ("linear-coef-nan", "LinearRegression", "coef_", "v * np.nan", "coef_"),
    ("linear-coef-wrong-width", "LinearRegression", "coef_", "v[:-1]", "coef_"),
    ("linear-intercept-wrong-rows", "Ridge-2d", "intercept_", "v[:1]", "intercept_"),
    ("linear-n-features-string", "Lasso", "n_features_in_", "'5'", "n_features_in_"),
    ("logistic-classes-short", "LogisticRegression", "classes_", "v[:-1]", "coef_"),
    ("logistic-coef-int", "LogisticRegression", "coef_", "v.astype(np.int64)", "coef_"),
    ("linear-svc-classes-one", "LinearSVC", "classes_", "v[:1]", "classes_"),
    ("kmeans-centres-inf", "KMeans", "cluster_centers_", "v * np.inf", "cluster_centers_"),
    ("kmeans-no-centres", "KMeans", "cluster_centers_", "v[:0]", "cluster_centers_"),
    ("kmeans-labels-past-clusters", "KMeans", "labels_", "v + 3", "labels_"),
    ("pca-components-0d", "PCA", "components_", "np.array(v.ravel()[0])", "components_"),
    ("pca-mean-short", "PCA", "mean_", "v[:-1]", "mean_"),
    (
        "pca-variance-negative",
        "PCA-randomized-whiten",
        "explained_variance_",
        "-v",
        "explained_variance_",
    ),
    ("pca-n-samples-none", "PCA", "n_samples_", "None", "n_samples_"),
    ("pca-solver-unknown", "PCA", "_fit_svd_solver", "'arpack'", "_fit_svd_solver"),
]

_CHILD = """
import json, pickle, sys, warnings
import numpy as np
import skops.io
from sklearn.base import clone
sys.path.insert(0, {here!r})
import test_persistence as t
warnings.simplefilter("ignore")
for ident, name, field, change, _ in t.TAMPERED:
    for channel in t.CHANNELS:
        key = ident + "/" + channel
        print(json.dumps({{"key": key, "started": True}}), flush=True)
        state = t.tampered(name, field, t.change_function(change))
        data = t.dump_state(type(t.fitted(name)), state, channel)
        try:
            model = t.load_bytes(data, channel)
            outcome = ("loaded", "")
            call = model.predict if hasattr(model, "predict") else model.transform
            call(t.probe_for(name))
        except Exception as error:
            outcome = (type(error).__name__, str(error))
        print(json.dumps({{"key": key, "outcome": outcome}}), flush=True)
"""


def change_function(change):
    if change == "shift":
        return _sum_kept_negative
    return lambda v: eval(change, {"np": np, "v": v})


def _sum_kept_negative(v):
    """Support counts that still sum to the support vectors, one of them negative."""
    out = np.array(v, copy=True)
    out[0] += 2 + out[1]
    out[1] = -2
    assert out.sum() == v.sum()
    return out


def dump_state(cls, state, channel):
    """A model file holding exactly ``state`` for ``cls`` (no version stamps added)."""
    # Both save what __getstate__ gives, looked up on the instance first.
    carrier = cls.__new__(cls)
    carrier.__getstate__ = lambda: state
    if channel == "pickle":
        return pickle.dumps(carrier)
    return skops.io.dumps(carrier)


def load_bytes(data, channel):
    if channel == "pickle":
        return pickle.loads(data)
    return skops.io.loads(data, trusted=skops.io.get_untrusted_types(data=data))


@pytest.fixture(scope="module")
def tampered_outcomes():
    """Every row of TAMPERED loaded in one child process (a regression may crash it), with the
    outcome of each; a row the child did not finish says so."""
    from pathlib import Path

    code = _CHILD.format(here=str(Path(__file__).resolve().parent))
    try:
        done = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=600,
        )
        stdout, stderr, code = done.stdout, done.stderr, done.returncode
    except subprocess.TimeoutExpired as expired:
        stdout, stderr, code = expired.stdout or "", expired.stderr or "", "timeout"
        stdout = stdout.decode() if isinstance(stdout, bytes) else stdout
    outcomes, last = {}, None
    for line in stdout.splitlines():
        record = json.loads(line)
        last = record["key"]
        if "outcome" in record:
            outcomes[record["key"]] = tuple(record["outcome"])
    return outcomes, last, code, stderr[-3000:]


@pytest.mark.parametrize("channel", CHANNELS)
@pytest.mark.parametrize(
    ("ident", "name", "field", "change", "named"), TAMPERED, ids=[row[0] for row in TAMPERED]
)
def test_a_tampered_state_is_refused_naming_the_field(
    tampered_outcomes, ident, name, field, change, named, channel
):
    outcomes, last, code, stderr = tampered_outcomes
    key = f"{ident}/{channel}"
    if key not in outcomes:
        pytest.fail(f"the child process ended ({code}) during {last}:\n{stderr}")
    kind, message = outcomes[key]
    assert kind == "UnreadableStateError", (kind, message)
    assert message.startswith(f"Cannot load this {type(FITTED[name][0]).__name__}: {named} "), (
        message
    )
