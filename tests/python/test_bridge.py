"""Module entry, base classes, the shared NumPy adapters and the enumeration conventions."""

import json
import os
import pickle
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from array_layouts import LAYOUTS, misaligned

import c_dorquin_core as dq


def test_module_doc_and_bases():
    assert dq.__doc__ == "Dorquin core module with multiple ML algorithms"
    for base in ("RegressionBase", "ClassificationBase", "UnsupervisedEstimatorBase"):
        assert getattr(dq, base).__mro__[1] is dq.EstimatorBase
    model = dq.LinearRegression()
    assert isinstance(model, dq.RegressionBase)
    assert isinstance(model, dq.EstimatorBase)


@pytest.mark.parametrize(
    "base", ["EstimatorBase", "RegressionBase", "ClassificationBase", "UnsupervisedEstimatorBase"]
)
def test_abstract_bases_cannot_be_instantiated(base):
    with pytest.raises(TypeError, match="No constructor defined!"):
        getattr(dq, base)()


def test_module_has_no_free_functions():
    import types

    functions = [
        name for name, value in vars(dq).items() if isinstance(value, types.BuiltinFunctionType)
    ]
    assert functions == []


def test_adapter_signatures():
    assert dq.LinearRegression.fit.__doc__.startswith(
        "fit(self: c_dorquin_core.EstimatorBase, arg0: numpy.ndarray[numpy.float64], "
        "arg1: numpy.ndarray[numpy.float64]) -> None"
    )
    assert dq.LinearRegression.predict.__doc__.startswith(
        "predict(self: c_dorquin_core.EstimatorBase, arg0: numpy.ndarray[numpy.float64]) "
        "-> numpy.ndarray[numpy.float64]"
    )


def _exact_problem(rng, n=40):
    X = rng.normal(size=(n, 3))
    y = X @ np.array([1.5, -2.0, 0.25]) + 4.0
    return X, y


def _fit_predict(X, y, X_test):
    model = dq.LinearRegression(dq.QR)
    model.fit(X, y)
    return model.get_weights(), model.predict(X_test)


@pytest.mark.parametrize(("n_samples", "n_features"), [(40, 3), (150, 70)], ids=["narrow", "tiled"])
def test_memory_order_and_strides_do_not_change_results(rng, n_samples, n_features, layout):
    X = rng.normal(size=(n_samples, n_features))
    y = X @ rng.normal(size=n_features) + 4.0
    ref_w, ref_p = _fit_predict(X, y, X)
    variant = layout(X)
    w, p = _fit_predict(variant, y, variant)
    assert w == ref_w
    np.testing.assert_array_equal(p, ref_p)


def test_nested_int_lists_are_accepted():
    X = [[0, 1], [1, 0], [1, 1], [2, 3]]
    y = [5, 2, 4, 10]
    model = dq.LinearRegression(dq.SVD)
    model.fit(X, y)
    expected = np.linalg.lstsq(
        np.c_[np.array(X, float), np.ones(4)], np.array(y, float), rcond=None
    )[0]
    np.testing.assert_allclose(model.get_weights() + [model.get_bias()], expected, atol=1e-10)
    out = model.predict([[1, 2]])
    assert out.dtype == np.float64
    assert out.shape == (1,)


def test_y_shapes(rng):
    X, y = _exact_problem(rng)
    ref_w, _ = _fit_predict(X, y, X)
    assert _fit_predict(X, y.reshape(-1, 1), X)[0] == ref_w
    longer = np.concatenate([y, [1e9, -1e9]])
    assert _fit_predict(X, longer, X)[0] == ref_w
    assert _fit_predict(X, y[::-1].copy()[::-1], X)[0] == ref_w  # non-contiguous view


def test_short_y_is_refused_before_the_model_runs(rng):
    X, y = _exact_problem(rng)
    model = dq.LinearRegression()
    model.fit(X, y)
    before = model.get_weights()
    with pytest.raises(ValueError, match=r"fit: y has 39 values but X has 40 rows"):
        model.fit(X, y[:-1])
    assert model.get_weights() == before


@pytest.mark.parametrize("shape", [(6,), (2, 3, 1), ()], ids=["1-D", "3-D", "0-D"])
@pytest.mark.parametrize("method", ["fit", "predict"])
def test_non_2d_x_raises_runtime_error(method, shape):
    model = dq.LinearRegression()
    X = np.ones(shape)
    args = (X, np.ones(6)) if method == "fit" else (X,)
    with pytest.raises(RuntimeError, match=f"^{method}: X must be a 2-dimensional array$"):
        getattr(model, method)(*args)


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.fit("abc", [1.0]),
        lambda m: m.fit(np.ones((2, 2))),
        lambda m: m.predict(X=np.ones((2, 2))),
        lambda m: m.predict(np.ones((2, 2)), np.ones(2)),
    ],
    ids=["string", "too-few", "keyword", "too-many"],
)
def test_wrong_argument_kinds_raise_type_error(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(dq.LinearRegression())


def test_zero_extents_reach_the_model():
    with pytest.raises(ValueError, match="X の次元が不正です"):
        dq.LinearRegression().fit(np.ones((0, 3)), np.ones(0))
    with pytest.raises(ValueError, match="X の次元が不正です"):
        dq.LinearRegression().fit(np.ones((3, 0)), np.ones(3))


def test_results_are_fresh_arrays(rng):
    X, y = _exact_problem(rng)
    model = dq.LinearRegression()
    model.fit(X, y)
    first = model.predict(X)
    assert first.flags["C_CONTIGUOUS"]
    assert first.dtype == np.float64
    first[:] = 0
    np.testing.assert_allclose(model.predict(X), y, atol=1e-9)


# Every enumeration of the module with its members in registration order.
ENUMERATIONS = {
    "LinearDecompositionMode": ["LU", "QR", "SVD"],
    "LassoSolverMode": ["FISTA", "ADMM"],
    "ElasticNetSolverMode": ["FISTA", "ADMM"],
    "LogisticRegressionSolverType": ["LBFGS", "NEWTON", "CD"],
    "Criterion": ["Entropy", "Gini", "Logloss"],
    "SplitAlgorithm": ["Standard", "Histogram"],
    "KMeansAlgorithm": ["STANDARD", "ELKAN", "HAMERLY"],
}


@pytest.mark.parametrize(("type_name", "members"), ENUMERATIONS.items(), ids=list(ENUMERATIONS))
class TestEnumerationConventions:
    def test_members_values_and_docs(self, type_name, members):
        enum = getattr(dq, type_name)
        assert list(enum.__members__) == members
        assert [int(m) for m in enum.__members__.values()] == list(range(len(members)))
        assert enum.__doc__.startswith("Members:")
        assert enum.__init__.__doc__.startswith(
            f"__init__(self: c_dorquin_core.{type_name}, value: int) -> None"
        )

    def test_text_forms(self, type_name, members):
        enum = getattr(dq, type_name)
        last = len(members) - 1
        assert repr(enum(last)) == f"<{type_name}.{members[last]}: {last}>"
        assert str(enum(0)) == f"{type_name}.{members[0]}"
        assert enum(7).name == "???"
        assert int(enum(7)) == 7

    def test_equality_hash_and_no_ordering(self, type_name, members):
        enum = getattr(dq, type_name)
        first = enum(0)
        assert first == getattr(enum, members[0])
        assert hash(first) == hash(0)
        assert first != 0
        assert not (first == 0)
        other = dq.KMeansAlgorithm if type_name != "KMeansAlgorithm" else dq.Criterion
        assert first != other(0)
        assert enum.__index__(enum(1)) == 1
        with pytest.raises(TypeError):
            _ = first < enum(1)
        with pytest.raises(TypeError):
            first + 1

    def test_pickling_by_value(self, type_name, members):
        enum = getattr(dq, type_name)
        for member in (enum(1), enum(9)):
            restored = pickle.loads(pickle.dumps(member))
            assert type(restored) is enum
            assert restored == member
            assert int(restored) == int(member)


def test_members_are_exported_and_the_later_registration_wins():
    for type_name, members in ENUMERATIONS.items():
        if type_name == "LassoSolverMode":
            continue
        enum = getattr(dq, type_name)
        for name in members:
            assert getattr(dq, name) is getattr(enum, name), name
    assert type(dq.FISTA) is dq.ElasticNetSolverMode
    assert type(dq.ADMM) is dq.ElasticNetSolverMode


def test_models_cannot_be_pickled():
    with pytest.raises(TypeError):
        pickle.dumps(dq.LinearRegression())


def test_predict_proba_adapter_shapes(rng):
    X = rng.normal(size=(30, 3))
    y = (X[:, 0] > 0).astype(float)
    model = dq.LogisticRegression()
    model.fit(X, y)
    proba = model.predict_proba(np.asfortranarray(X[:7]))
    assert proba.shape == (7, 2)
    assert proba.flags["C_CONTIGUOUS"]
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    assert model.predict_proba(np.ones((0, 3))).shape == (0, 0)
    with pytest.raises(RuntimeError, match="^predict_proba: X must be a 2-dimensional array$"):
        model.predict_proba(np.ones(3))


# --- memory layouts and sizes the bridge must survive -----------------------------------------


@pytest.mark.parametrize("name", ["misaligned-C", "misaligned-F", "misaligned-strided"])
def test_misaligned_layouts_are_what_they_claim(name):
    X = LAYOUTS[name](np.arange(12.0).reshape(4, 3))
    assert not X.flags.aligned
    np.testing.assert_array_equal(X, np.arange(12.0).reshape(4, 3))


def _targets_in_memory_order(Y):
    """What fit must read of a y: the first n values of its buffer in memory order, where a
    y that is neither C- nor Fortran-contiguous is first copied in C order."""
    if Y.flags.f_contiguous and not Y.flags.c_contiguous:
        return np.ravel(Y, order="F")
    return np.ravel(Y, order="C")


@pytest.mark.parametrize(
    "make_y",
    [
        np.ascontiguousarray,
        np.asfortranarray,
        lambda Y: np.asfortranarray(np.c_[Y, Y])[:, ::2],  # strided: copied in C order
        misaligned,
        lambda Y: misaligned(Y, order="F"),
    ],
    ids=["C", "F", "strided", "misaligned-C", "misaligned-F"],
)
def test_y_is_read_in_memory_order(rng, make_y):
    X, y = _exact_problem(rng)
    Y = make_y(np.c_[y, -y])
    expected = _targets_in_memory_order(Y)[: len(X)]
    model = dq.LinearRegression(dq.QR)
    model.fit(X, Y)
    reference = dq.LinearRegression(dq.QR)
    reference.fit(X, np.ascontiguousarray(expected))
    assert model.get_weights() == reference.get_weights()
    if Y.flags.f_contiguous and not Y.flags.c_contiguous:
        # A Fortran-ordered y gives its first column: the exact problem's own targets.
        np.testing.assert_allclose(model.get_weights(), [1.5, -2.0, 0.25], atol=1e-10)


# Zero-width arrays cost no memory for any row count below 2**60, so n_samples alone proves
# nothing: every size computed from it and a model width must be checked. These counts give
# 2**59 + 1 (times 32 it wraps to 32) and the smallest counts that wrap times 17 and 100.
_HUGE_ROWS = [2**59 + 1, -(-(2**64) // 17), -(-(2**64) // 100)]

# Per estimator: the constructor, the labels of the small zero-width fit made first (None: the
# estimator refuses zero features and is called unfitted), and the entry points.
_SUPERVISED = ["fit", "predict"]
_CLASSIFIER = [*_SUPERVISED, "predict_proba"]
_UNSUPERVISED = ["fit", "predict", "transform", "fit_transform", "fit_predict"]
_HUGE_INPUT_CASES = {
    "LinearRegression": ("dq.LinearRegression(dq.SVD)", None, _SUPERVISED),
    "RidgeRegression": ("dq.RidgeRegression(1.0)", None, _SUPERVISED),
    "LassoRegression": ("dq.LassoRegression(0.1, 100, 1e-6)", None, _SUPERVISED),
    "ElasticnetRegression": ("dq.ElasticnetRegression(0.1, 0.1, 100, 1e-6)", None, _SUPERVISED),
    "LogisticRegression": ("dq.LogisticRegression()", [0.0, 1.0], _CLASSIFIER),
    "DecisionTreeClassification": (
        "dq.DecisionTreeClassification(3, 2, 8)",
        [0.0, 1.0],
        _SUPERVISED,
    ),
    "RandomForestClassification": (
        "dq.RandomForestClassification(3, 3, 1, 2, 0.0, 10, 8, dq.Gini, dq.Standard, 0, 1, 0)",
        [0.0, 1.0],
        [*_SUPERVISED, "predict_proba_list"],
    ),
    "SVMClassification-linear": (
        "dq.SVMClassification(1.0, 1e-3, 10, 'linear')",
        [-1.0, 1.0],
        [*_CLASSIFIER, "predict_score"],
    ),
    "SVMClassification-rbf": (
        "dq.SVMClassification(1.0, 1e-3, 10, 'rbf')",
        [-1.0, 1.0],
        [*_CLASSIFIER, "predict_score"],
    ),
    "SVMClassification-approx-rbf": (
        "dq.SVMClassification(1.0, 1e-3, 10, 'rbf', True, 0.1, 0.0, 3, True)",
        [-1.0, 1.0],
        [*_CLASSIFIER, "predict_score"],
    ),
    "SVMClassification-approx-linear": (
        "dq.SVMClassification(1.0, 1e-3, 10, 'linear', True, 0.1, 0.0, 3, True)",
        [-1.0, 1.0],
        [*_CLASSIFIER, "predict_score"],
    ),
    "KMeans-32": ("dq.KMeans(32, 5, 1e-6)", [], _UNSUPERVISED),
    "KMeans-17-kdtree": ("dq.KMeans(17, 5, 1e-6, dq.STANDARD, True)", [], _UNSUPERVISED),
    "PCA": ("dq.PCA(0)", [], ["fit", "predict", "transform", "fit_transform"]),
}

_HUGE_CHILD = """
import json, sys
import numpy as np
import c_dorquin_core as dq

constructor, labels, methods, rows_list = json.loads(sys.argv[1])
model = eval(constructor)
if labels is not None:
    small = np.zeros((40, 0))
    model.fit(small, np.resize(labels, 40)) if labels else model.fit(small)
outcomes = []
for method in methods:
    for rows in rows_list:
        for width in (0, 1):
            X = np.broadcast_to(np.zeros((1, width)), (rows, width))
            if method == "fit" and labels != []:
                args = (X, np.broadcast_to(np.zeros(1), (rows,)))
            elif method == "predict_proba_list":
                args = ([], rows, 0) if width == 0 else ([0.0], 2**64 - 1, 1)
            else:
                args = (X,)
            name = "predict_proba" if method == "predict_proba_list" else method
            try:
                result = getattr(model, name)(*args)
                outcome = "returns " + str(getattr(result, "shape", None))
            except Exception as error:
                outcome = type(error).__name__ + ": " + str(error)[:200]
            outcomes.append([method, rows, width, outcome])
print(json.dumps(outcomes))
"""


def _zero_width_pca_result(method, rows, width):
    """PCA(0) of zero features needs no memory at all: its results are empty rows."""
    if width != 0:
        return None
    return {
        "fit": "returns None",
        "predict": "returns (0,)",
        "transform": f"returns ({rows}, 0)",
        "fit_transform": f"returns ({rows}, 0)",
    }[method]


@pytest.mark.parametrize("name", list(_HUGE_INPUT_CASES))
def test_huge_inputs_are_refused_before_any_allocation(run_child, name):
    """Every entry point, with zero-width and one-column broadcast arrays of 2**59 + 1 rows
    and more: a clear ValueError (a size that wraps) or MemoryError (more than the machine's
    memory), quickly, instead of writing past a buffer sized by a wrapped product."""
    constructor, labels, methods = _HUGE_INPUT_CASES[name]
    spec = json.dumps([constructor, labels, methods, _HUGE_ROWS])
    child = run_child(_HUGE_CHILD, timeout=120, args=[spec])
    assert child.returncode == 0, child.stderr[-3000:]
    outcomes = json.loads(child.stdout)
    assert len(outcomes) == len(methods) * len(_HUGE_ROWS) * 2
    for method, rows, width, outcome in outcomes:
        expected = _zero_width_pca_result(method, rows, width) if name == "PCA" else None
        if expected is not None:
            assert outcome == expected, (method, rows, width)
        else:
            assert outcome.split(":")[0] in ("ValueError", "MemoryError"), (
                method,
                rows,
                width,
                outcome,
            )


# --- Ctrl-C --------------------------------------------------------------------------------------

# A long fit of each iterative estimator, interrupted by SIGINT about a second after it
# started: KeyboardInterrupt must come within a few seconds, and the model fitted before must
# be intact. Each case: constructor, the kind of training data and its shape (large enough, or
# with iteration limits high enough, that the fit runs far longer than the test waits).
_INTERRUPT_CASES = {
    "lasso-admm": (
        "dq.LassoRegression(1.0, 2**31 - 1, 1e-300, dq.LassoSolverMode.ADMM)",
        "regression",
        (400, 30),
    ),
    "lasso-fista": (
        "dq.LassoRegression(1e-3, 2**31 - 1, 1e-300, dq.LassoSolverMode.FISTA)",
        "regression",
        (200, 2000),
    ),
    "elasticnet-admm": (
        "dq.ElasticnetRegression(1.0, 0.5, 2**31 - 1, 1e-300, dq.ADMM)",
        "regression",
        (400, 30),
    ),
    "elasticnet-fista": (
        "dq.ElasticnetRegression(1e-3, 1e-3, 2**31 - 1, 1e-300, dq.FISTA)",
        "regression",
        (200, 2000),
    ),
    "logistic-lbfgs": (
        "dq.LogisticRegression(dq.LBFGS, 1e-3, 0.0, 2**31 - 1)",
        "binary",
        (4000, 40),
    ),
    "logistic-newton": (
        "dq.LogisticRegression(dq.NEWTON, 1e-3, 0.0, 2**31 - 1)",
        "binary",
        (4000, 40),
    ),
    "svm-linear": ("dq.SVMClassification(1e3, 1e-3, 100, 'linear')", "signs", (4000, 10)),
    "svm-rbf": ("dq.SVMClassification(1e3, 1e-3, 100, 'rbf')", "signs", (4000, 10)),
    "kmeans-lloyd": ("dq.KMeans(64, 2**31 - 1, -1.0)", "none", (1_000_000, 8)),
    "kmeans-seeding": ("dq.KMeans(20000, 1, 0.0)", "none", (400_000, 8)),
    "tree": (
        "dq.DecisionTreeClassification(60, 2, 256, dq.Gini, dq.Standard, 1, 2**31 - 1, 0.0, 0)",
        "classes",
        (400_000, 20),
    ),
    "forest": (
        "dq.RandomForestClassification(64, 60, 1, 2, 0.0, 2**31 - 1, 256, dq.Gini, "
        "dq.Standard, 0, 1, 0)",
        "classes",
        (200_000, 10),
    ),
}

_INTERRUPT_CHILD = """
import json, sys, time
import numpy as np
import c_dorquin_core as dq

constructor, kind, shape = json.loads(sys.argv[1])


def data(n, d, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    X[:, 1:] += 0.9 * X[:, :-1]  # correlated columns: slow convergence
    noise = rng.normal(size=n)
    y = {
        "regression": X @ rng.normal(size=d) + noise,
        "binary": (X[:, 0] + noise > 0).astype(float),
        "signs": np.where(X[:, 0] + noise > 0, 1.0, -1.0),
        "classes": rng.integers(0, 10, n).astype(float),
        "none": None,
    }[kind]
    return X, y


def fit(model, X, y):
    model.fit(X) if y is None else model.fit(X, y)


model = eval(constructor)
X_small, y_small = data(80, shape[1], 1)
# The regressions and the logistic model never stop early on such data: their first fit, the
# model to keep, is on targets whose optimum is 0, where the first iteration stops.
if kind in ("regression", "binary"):
    y_small = np.full(80, 0.0 if kind == "regression" else 0.5)
fit(model, X_small, y_small)
before = model.predict(X_small)
X, y = data(*shape, 2)
print("fitting", flush=True)
try:
    fit(model, X, y)
    print(json.dumps({"interrupted": False}), flush=True)
except KeyboardInterrupt:
    caught = time.monotonic()
    kept = bool(np.array_equal(model.predict(X_small), before, equal_nan=True))
    print(json.dumps({"interrupted": True, "caught": caught, "kept": kept}), flush=True)
"""


def interrupt_long_fit(name, after=1.0, timeout=60):
    """Starts the long fit of case `name` in a child, sends SIGINT `after` seconds into it.
    Returns the child's report and the latency between the signal and KeyboardInterrupt."""
    import c_dorquin_core

    path = [os.path.dirname(c_dorquin_core.__file__), os.environ.get("PYTHONPATH", "")]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    spec = json.dumps(_INTERRUPT_CASES[name])
    child = subprocess.Popen(
        [sys.executable, "-c", _INTERRUPT_CHILD, spec],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        # Ctrl-C's default back, in case this run is a shell's background job (which ignores it).
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    try:
        assert child.stdout.readline() == "fitting\n", child.communicate(timeout=timeout)[1]
        time.sleep(after)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        pytest.fail(f"{name}: no KeyboardInterrupt within {timeout} s of SIGINT")
    assert child.returncode == 0, err[-3000:]
    report = json.loads(out)
    return report, report.get("caught", sent) - sent


@pytest.mark.parametrize("name", list(_INTERRUPT_CASES))
def test_ctrl_c_interrupts_a_long_fit_and_keeps_the_model(name):
    report, latency = interrupt_long_fit(name)
    assert report["interrupted"], f"{name}: the fit ended before SIGINT"
    assert report["kept"], f"{name}: the interrupted fit changed the model"
    # Polls ask the interpreter every 30 ms; a few seconds leave room for a loaded machine.
    assert latency < 5.0, f"{name}: KeyboardInterrupt {latency:.2f} s after SIGINT"
