"""dorquin in fresh processes, as the workers of a parallel search start it: what importing the
package and unpickling an estimator import, and the engine's threads following the share of
the cores that a process pool gives each worker in OMP_NUM_THREADS.

Every case runs in a child interpreter under a time limit: the engine reads the variable once,
when it loads, and a process's modules are only seen fresh in a new one.
"""

import json
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from sklearn import linear_model as sk_linear_model

import dorquin

SUBPROCESS_TIMEOUT = 120

# Our own optional integrations and the heavy libraries of the test and dask extras.
OPTIONAL_MODULES = (
    "dask",
    "distributed",
    "dask_ml",
    "onnx",
    "onnxruntime",
    "skl2onnx",
    "matplotlib",
    "pandas",
    "pyarrow",
    "skops",
    "sklearnex",
    "cloudpickle",
)


def _run(code, stdin=None, **environment):
    """Runs code in a child interpreter with this import path, OMP_NUM_THREADS unset unless
    given; returns the JSON of its last line."""
    env = {name: value for name, value in os.environ.items() if name != "OMP_NUM_THREADS"}
    env.update(environment)
    try:
        done = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            input=stdin,
            capture_output=True,
            env=env,
            timeout=SUBPROCESS_TIMEOUT,
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child did not end within {SUBPROCESS_TIMEOUT} s:\n{code}")
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    return json.loads(done.stdout.decode().splitlines()[-1])


# -- import ------------------------------------------------------------------------------------

IMPORTED_BY = """
import json
import sys

{imports}
print(json.dumps(sorted(sys.modules)))
"""


def test_import_loads_no_optional_library_that_scikit_learn_does_not():
    ours = set(
        _run(
            IMPORTED_BY.format(
                imports="import dorquin\nfor name in dorquin.__all__:\n    getattr(dorquin, name)"
            )
        )
    )
    # The scikit-learn modules of every estimator's namesake: what scikit-learn imports there
    # (pandas, on some versions), a user pays for already.
    theirs = set(
        _run(
            IMPORTED_BY.format(
                imports="import sklearn.cluster, sklearn.decomposition, sklearn.ensemble, "
                "sklearn.linear_model, sklearn.svm, sklearn.tree"
            )
        )
    )
    assert {"dorquin.dask", "dorquin.onnx"}.isdisjoint(ours)
    for name in OPTIONAL_MODULES:
        assert name not in ours or name in theirs, name


@pytest.mark.parametrize(
    ("ours", "theirs", "classes"),
    [
        (dorquin.LinearRegression(), sk_linear_model.LinearRegression(), False),
        (dorquin.Ridge(alpha=2.0), sk_linear_model.Ridge(alpha=2.0), False),
        (dorquin.LogisticRegression(), sk_linear_model.LogisticRegression(), True),
    ],
    ids=["LinearRegression", "Ridge", "LogisticRegression"],
)
def test_unpickling_a_linear_model_imports_only_dorquin_beyond_scikit_learns(ours, theirs, classes):
    # What a worker of a parallel search imports to run one fit: nothing of scikit-learn's
    # that unpickling scikit-learn's own estimator would not import too, and none of our other
    # families (the tree and the forest pull in all of sklearn.ensemble).
    rng = np.random.default_rng(3)
    X = rng.normal(size=(60, 4))
    y = X @ [1.0, -2.0, 0.5, 3.0]
    y = (y > 0).astype(int) if classes else y
    code = """
    import json
    import pickle
    import sys

    before = set(sys.modules)
    model, X = pickle.loads(sys.stdin.buffer.read())
    predictions = model.predict(X).tolist()
    print(json.dumps([sorted(set(sys.modules) - before), predictions]))
    """
    loaded = {}
    for side, estimator in (("ours", ours), ("theirs", theirs)):
        fitted = estimator.fit(X, y)
        modules, predictions = _run(code, stdin=pickle.dumps((fitted, X)))
        np.testing.assert_array_equal(predictions, fitted.predict(X))
        loaded[side] = set(modules)
    extra = loaded["ours"] - loaded["theirs"]
    assert extra, "unpickling our estimator imported nothing: the comparison shows nothing"
    assert all(name == "dorquin" or name.startswith("dorquin.") for name in extra), sorted(extra)
    others = ("dorquin.tree", "dorquin.ensemble", "dorquin.svm", "dorquin.cluster")
    assert not extra & set(others), sorted(extra)


def test_estimators_and_submodules_load_on_first_use():
    found = _run(
        """
        import json
        import dorquin

        names = dir(dorquin)
        namespace = {}
        exec("from dorquin import *", namespace)
        print(json.dumps({
            "dir": names,
            "star": sorted(name for name in namespace if not name.startswith("__builtins")),
            "kmeans": dorquin.cluster.KMeans is dorquin.KMeans,
            "exceptions": dorquin.exceptions.UnreadableStateError.__module__,
        }))
        """
    )
    assert set(dorquin.__all__) <= set(found["dir"])
    assert {"cluster", "linear_model", "tree", "exceptions"} <= set(found["dir"])
    assert set(found["star"]) == set(dorquin.__all__)
    assert found["kmeans"] is True
    assert found["exceptions"] == "dorquin.exceptions"
    with pytest.raises(AttributeError, match="no attribute 'NoSuchEstimator'"):
        dorquin.NoSuchEstimator  # noqa: B018


# -- threads in worker processes ---------------------------------------------------------------

ENGINE_THREADS = """
import json

import threadpoolctl

from dorquin import _engine

report = {"cap": _engine.get_num_threads(), "arena": _engine.effective_num_threads()}
with threadpoolctl.threadpool_limits(limits=1, user_api="dorquin"):
    report["limited"] = _engine.effective_num_threads()
report["after_limit"] = _engine.get_num_threads()
_engine.set_num_threads(1)
_engine.set_num_threads(0)
report["restored"] = _engine.get_num_threads()
print(json.dumps(report))
"""


@pytest.fixture(scope="module")
def machine_threads():
    """The engine's default cap in a process started without OMP_NUM_THREADS."""
    report = _run(ENGINE_THREADS)
    assert report["cap"] == report["arena"] == report["restored"] >= 1
    return report["cap"]


@pytest.mark.parametrize(
    ("value", "limit"),
    [
        ("1", 1),
        ("2", 2),
        ("3,1", 3),  # nested levels: the outer one
        ("100000", None),  # more than the machine has: the machine's
        ("0", None),
        ("-2", None),
        ("two", None),
        ("2 threads", None),
        ("", None),
    ],
    ids=["1", "2", "nested", "huge", "0", "negative", "word", "trailing-text", "empty"],
)
def test_engine_default_follows_omp_num_threads(value, limit, machine_threads):
    expected = machine_threads if limit is None else min(limit, machine_threads)
    report = _run(ENGINE_THREADS, OMP_NUM_THREADS=value)
    assert report == {
        "cap": expected,
        "arena": expected,
        "limited": 1,
        "after_limit": expected,
        "restored": expected,
    }


def test_loky_workers_engine_uses_the_share_loky_gives_them(machine_threads):
    # joblib's process backend sets OMP_NUM_THREADS = cpu_count // n_jobs in its workers.
    workers = _run(
        """
        import json
        import os

        from joblib import Parallel, delayed

        import dorquin


        def report():
            from dorquin import _engine

            return [
                os.getpid(),
                os.environ.get("OMP_NUM_THREADS"),
                _engine.get_num_threads(),
                _engine.effective_num_threads(),
            ]


        workers = Parallel(n_jobs=2, backend="loky")(delayed(report)() for _ in range(4))
        print(json.dumps([os.getpid(), workers]))
        """
    )
    parent, workers = workers
    assert parent not in {pid for pid, *_ in workers}
    for _, value, cap, arena in workers:
        assert value is not None, "loky did not set OMP_NUM_THREADS"
        assert cap == arena == min(int(value), machine_threads)
