"""dorquin.dask: fits on row-partitioned dask collections give the in-memory model."""

import os
import pickle
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

import dorquin  # noqa: E402
import dorquin.dask as dqd  # noqa: E402

RTOL = 1e-8
# Uneven row partitions, one smaller than the feature count, the last taking the rest; and
# split columns (rechunked by the estimators).
ROW_CHUNKS = (61, 3, 100)


def _within(seconds, function, *args, **kwargs):
    """function(*args, **kwargs), failing the test instead of hanging past `seconds`."""
    outcome = {}

    def target():
        try:
            outcome["value"] = function(*args, **kwargs)
        except BaseException as error:  # handed to the test thread
            outcome["error"] = error

    worker = threading.Thread(target=target, daemon=True)
    worker.start()
    worker.join(seconds)
    if worker.is_alive():
        pytest.fail(f"{getattr(function, '__name__', function)} did not finish in {seconds} s")
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    )
    with distributed.Client(cluster) as client:
        yield client
    cluster.close()


@pytest.fixture(params=["synchronous", "distributed"])
def scheduler(request):
    """Runs the test on Dask's synchronous scheduler or on the two-process cluster."""
    if request.param == "distributed":
        client = request.getfixturevalue("client")
        with dask.config.set(scheduler=client):
            yield request.param
    else:
        with dask.config.set(scheduler="synchronous"):
            yield request.param


@pytest.fixture(scope="module")
def data():
    """237 x 5 shifted features, two targets and positive weights."""
    rng = np.random.default_rng(3)
    X = rng.normal(size=(237, 5)) * [1.0, 2.0, 0.5, 3.0, 1.0] + [10.0, -4.0, 0.0, 2.0, 7.0]
    Y = X @ rng.normal(size=(5, 2)) + 0.1 * rng.normal(size=(237, 2)) + [1.0, -2.0]
    weights = rng.uniform(0.5, 2.0, size=237)
    return X, Y, weights


def _partitioned(array):
    rows = ROW_CHUNKS + (len(array) - sum(ROW_CHUNKS),)
    if array.ndim == 1:
        return da.from_array(array, chunks=(rows,))
    columns = (2, array.shape[1] - 2) if array.shape[1] > 2 else -1
    return da.from_array(array, chunks=(rows, columns))


def _blobs(n=300, seed=5):
    rng = np.random.default_rng(seed)
    centres = np.array([[0.0, 0.0, 0.0], [6.0, 6.0, 0.0], [0.0, 7.0, 7.0], [8.0, 0.0, 8.0]])
    return centres[rng.integers(0, 4, size=n)] + rng.normal(size=(n, 3)), centres


def _assert_same_attributes(ours, reference, names, rtol=RTOL):
    for name in names:
        np.testing.assert_allclose(
            getattr(ours, name), getattr(reference, name), rtol=rtol, atol=1e-10, err_msg=name
        )


# -- exact estimators against the in-memory fit --------------------------------------------------


@pytest.mark.parametrize("fit_intercept", [True, False], ids=["intercept", "no-intercept"])
@pytest.mark.parametrize("targets", [1, 2], ids=["1-target", "2-targets"])
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_linear_regression_matches_in_memory(scheduler, data, fit_intercept, targets, weighted):
    X, Y, weights = data
    y = Y[:, 0] if targets == 1 else Y
    w = weights if weighted else None
    reference = dorquin.LinearRegression(fit_intercept=fit_intercept).fit(X, y, sample_weight=w)
    ours = dqd.LinearRegression(fit_intercept=fit_intercept).fit(
        _partitioned(X), _partitioned(y), sample_weight=None if w is None else _partitioned(w)
    )
    _assert_same_attributes(ours, reference, ["coef_", "intercept_", "singular_"])
    assert ours.rank_ == reference.rank_
    assert np.shape(ours.coef_) == np.shape(reference.coef_)
    assert ours.n_features_in_ == 5


def test_partitions_shared_by_x_and_y_are_computed_once():
    made = []

    def partition(block_info=None):
        (first, last), _ = block_info[None]["array-location"]
        made.append(first)
        return np.random.default_rng(first).normal(size=(last - first, 3))

    X = da.map_blocks(partition, chunks=((40, 25, 35), (3,)), dtype=float, meta=np.empty((0, 0)))
    y = X.map_blocks(lambda block: block @ [1.0, 2.0, 3.0], drop_axis=1, meta=np.empty((0,)))
    with dask.config.set(scheduler="synchronous"):
        model = dqd.LinearRegression().fit(X, y)
    assert sorted(made) == [0, 40, 65]
    np.testing.assert_allclose(model.coef_, [1.0, 2.0, 3.0], rtol=1e-10)


def test_linear_regression_rank_deficient_is_minimum_norm(data):
    # A repeated column: the minimum-norm answer splits its weight evenly.
    X, Y, _ = data
    X = np.column_stack([X, X[:, 1]])
    reference = np.linalg.lstsq(
        np.column_stack([X - X.mean(axis=0)]), Y[:, 0] - Y[:, 0].mean(), rcond=None
    )[0]
    with dask.config.set(scheduler="synchronous"):
        ours = dqd.LinearRegression().fit(da.from_array(X, chunks=(50, 6)), Y[:, 0])
    assert ours.rank_ == 5
    np.testing.assert_allclose(ours.coef_, reference, rtol=1e-7)
    np.testing.assert_allclose(ours.coef_[1], ours.coef_[5], rtol=1e-7)


PENALISED_CASES = {
    "ridge": (dqd.Ridge, dict(alpha=1.0), 1, False),
    "ridge-svd-weighted": (dqd.Ridge, dict(alpha=3.0, solver="svd"), 1, True),
    "ridge-alpha-per-target": (dqd.Ridge, dict(alpha=[0.5, 20.0]), 2, False),
    "ridge-no-intercept": (dqd.Ridge, dict(alpha=1.0, fit_intercept=False), 2, True),
    "lasso": (dqd.Lasso, dict(alpha=0.05), 1, False),
    "lasso-weighted": (dqd.Lasso, dict(alpha=0.2), 1, True),
    "lasso-positive-no-intercept": (
        dqd.Lasso,
        dict(alpha=0.1, positive=True, fit_intercept=False),
        1,
        False,
    ),
    "lasso-random-selection": (
        dqd.Lasso,
        dict(alpha=0.05, selection="random", random_state=0),
        1,
        False,
    ),
    "elastic-net": (dqd.ElasticNet, dict(alpha=0.3, l1_ratio=0.3), 1, False),
    "elastic-net-2-targets": (dqd.ElasticNet, dict(alpha=0.1, l1_ratio=0.7), 2, True),
}


@pytest.mark.parametrize(
    ("make", "params", "targets", "weighted"),
    list(PENALISED_CASES.values()),
    ids=list(PENALISED_CASES),
)
def test_penalised_linear_models_match_in_memory(scheduler, data, make, params, targets, weighted):
    X, Y, weights = data
    y = Y[:, 0] if targets == 1 else Y
    w = weights if weighted else None
    reference = getattr(dorquin, make.__name__)(**params).fit(X, y, sample_weight=w)
    ours = make(**params).fit(
        _partitioned(X), _partitioned(y), sample_weight=None if w is None else _partitioned(w)
    )
    _assert_same_attributes(ours, reference, ["coef_", "intercept_"])
    assert np.shape(ours.coef_) == np.shape(reference.coef_)
    for name in ("n_iter_", "solver_"):
        np.testing.assert_array_equal(
            getattr(ours, name, None), getattr(reference, name, None), err_msg=name
        )
    if hasattr(reference, "dual_gap_"):
        np.testing.assert_allclose(ours.dual_gap_, reference.dual_gap_, rtol=1e-4, atol=1e-12)


def test_ridge_number_weight_scales_the_data_term(data):
    X, Y, _ = data
    reference = dorquin.Ridge(alpha=2.0).fit(X, Y[:, 0], sample_weight=3.0)
    with dask.config.set(scheduler="synchronous"):
        ours = dqd.Ridge(alpha=2.0).fit(_partitioned(X), Y[:, 0], sample_weight=3.0)
    _assert_same_attributes(ours, reference, ["coef_", "intercept_"])


def test_elastic_net_refuses_what_needs_x_itself(data):
    X, Y, _ = data
    with pytest.raises(dorquin.exceptions.UnsupportedParameterError, match="solver='cd'"):
        dqd.Lasso(solver="fista").fit(_partitioned(X), Y[:, 0])
    with pytest.raises(dorquin.exceptions.UnsupportedParameterError, match="precompute"):
        dqd.Lasso(precompute=X.T @ X).fit(_partitioned(X), Y[:, 0])


PCA_CASES = {
    "covariance-all": dict(svd_solver="covariance_eigh"),
    "covariance-2": dict(svd_solver="covariance_eigh", n_components=2),
    "full-all": dict(svd_solver="full"),
    "full-fraction": dict(svd_solver="full", n_components=0.9),
    "auto-mle": dict(n_components="mle"),
    "full-whiten": dict(svd_solver="full", n_components=3, whiten=True),
}


@pytest.mark.parametrize("params", list(PCA_CASES.values()), ids=list(PCA_CASES))
def test_pca_matches_in_memory(scheduler, data, params):
    X = data[0]
    reference = dorquin.PCA(**params).fit(X)
    ours = dqd.PCA(**params).fit(_partitioned(X))
    assert ours.n_components_ == reference.n_components_
    _assert_same_attributes(
        ours,
        reference,
        [
            "components_",
            "explained_variance_",
            "explained_variance_ratio_",
            "singular_values_",
            "mean_",
            "noise_variance_",
        ],
    )
    assert ours.n_samples_ == reference.n_samples_


def test_pca_refuses_randomized(data):
    with pytest.raises(dorquin.exceptions.UnsupportedParameterError, match="covariance_eigh"):
        dqd.PCA(svd_solver="randomized", n_components=2).fit(_partitioned(data[0]))


KMEANS_CASES = {
    "blobs": dict(init="given"),
    "weighted": dict(init="given", weighted=True),
    # The fourth centre is far from every sample: its cluster empties on the first step.
    "empty-cluster": dict(init="far"),
    "tol-0": dict(init="given", tol=0.0),
    "kmeans++": dict(init="k-means++", random_state=4),
}


@pytest.mark.parametrize("case", list(KMEANS_CASES.values()), ids=list(KMEANS_CASES))
def test_kmeans_matches_in_memory(scheduler, case):
    X, centres = _blobs()
    case = dict(case)
    weights = (
        np.random.default_rng(1).uniform(0.5, 2.0, len(X)) if case.pop("weighted", 0) else None
    )
    init = case.pop("init")
    if init == "given":
        init = centres + 1.5
    elif init == "far":
        init = np.vstack([centres[:3] + 1.0, [100.0, 100.0, 100.0]])
    reference = dorquin.KMeans(4, init=init, **case).fit(X, sample_weight=weights)
    ours = dqd.KMeans(4, init=init, **case).fit(
        _partitioned(X), sample_weight=None if weights is None else _partitioned(weights)
    )
    assert isinstance(ours.labels_, da.Array)
    np.testing.assert_array_equal(ours.labels_.compute(), reference.labels_)
    _assert_same_attributes(ours, reference, ["cluster_centers_", "inertia_"])
    assert ours.n_iter_ == reference.n_iter_


def _log_loss_objective(model, X, y, w, C):
    """scikit-learn's logistic objective at the model's coefficients, by NumPy and SciPy."""
    from scipy.special import logsumexp

    encoded = np.searchsorted(model.classes_, y)
    scores = X @ model.coef_.T + model.intercept_
    if scores.shape[1] == 1:  # two classes: the score of classes_[1] against 0
        scores = np.hstack([np.zeros_like(scores), scores])
    losses = logsumexp(scores, axis=1) - scores[np.arange(len(y)), encoded]
    return (w @ losses + np.sum(model.coef_**2) / (2 * C)) / w.sum()


def _labelled(data, n_classes):
    """The data's features, standardised for a few dozen L-BFGS iterations, and labels of
    n_classes classes cut from its first target."""
    X, Y, weights = data
    X = (X - X.mean(axis=0)) / X.std(axis=0)
    edges = np.quantile(Y[:, 0], np.linspace(0, 1, n_classes + 1)[1:-1])
    labels = np.array(["ant", "bee", "cat"])[np.searchsorted(edges, Y[:, 0])]
    return X, labels, weights


LOGISTIC_CASES = {
    "binary": dict(n_classes=2),
    "binary-weighted": dict(n_classes=2, weighted=True),
    "3-classes": dict(n_classes=3),
    "3-classes-balanced": dict(n_classes=3, weighted=True, class_weight="balanced"),
    "3-classes-no-intercept": dict(n_classes=3, fit_intercept=False),
}


@pytest.mark.parametrize("case", list(LOGISTIC_CASES.values()), ids=list(LOGISTIC_CASES))
def test_logistic_regression_matches_in_memory(scheduler, data, case):
    case = dict(case)
    X, y, weights = _labelled(data, case.pop("n_classes"))
    w = weights if case.pop("weighted", False) else None
    params = dict(C=0.7, **case)
    reference = dorquin.LogisticRegression(**params).fit(X, y, sample_weight=w)
    ours = dqd.LogisticRegression(**params).fit(
        _partitioned(X), _partitioned(y), sample_weight=None if w is None else _partitioned(w)
    )
    np.testing.assert_array_equal(ours.classes_, reference.classes_)
    assert ours.coef_.shape == reference.coef_.shape
    assert ours.intercept_.shape == reference.intercept_.shape
    # The objective as scikit-learn defines it, with the class weights folded into w.
    s = np.ones(len(y)) if w is None else w
    if case.get("class_weight") == "balanced":
        totals = {c: s[y == c].sum() for c in reference.classes_}
        s = s * np.array([s.sum() / (len(totals) * totals[c]) for c in y])
    ours_value = _log_loss_objective(ours, X, y, s, 0.7)
    reference_value = _log_loss_objective(reference, X, y, s, 0.7)
    assert abs(ours_value - reference_value) <= 1e-6 * reference_value
    np.testing.assert_allclose(ours.coef_, reference.coef_, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(ours.intercept_, reference.intercept_, rtol=1e-4, atol=1e-5)
    assert abs(int(ours.n_iter_[0]) - int(reference.n_iter_[0])) <= 2


def test_logistic_regression_reads_x_once_per_evaluation(data, monkeypatch):
    X, y, _ = _labelled(data, 3)
    reads = np.zeros(len(ROW_CHUNKS) + 1, dtype=int)

    def counted(block, block_info=None):
        reads[block_info[0]["chunk-location"][0]] += 1
        return block

    import dorquin.dask._base as base
    import dorquin.dask._logistic as logistic

    passes = []
    original = base.reduce_blocks

    def counting(*args, **kwargs):
        passes.append(args[0].__name__)
        return original(*args, **kwargs)

    for module in (base, logistic):
        monkeypatch.setattr(module, "reduce_blocks", counting)
    lazy = _partitioned(X).rechunk({1: -1}).map_blocks(counted, dtype=float)
    with dask.config.set(scheduler="synchronous"):
        model = dqd.LogisticRegression().fit(lazy, _partitioned(y))
    evaluations = passes.count("_block_loss")
    assert passes[0] == "_block_classes"
    assert evaluations == len(passes) - 1
    assert evaluations >= model.n_iter_[0]
    np.testing.assert_array_equal(reads, evaluations)


def test_logistic_regression_refuses_other_solvers_and_one_class(data):
    X = _partitioned(data[0])
    with pytest.raises(dorquin.exceptions.UnsupportedParameterError, match="lbfgs"):
        dqd.LogisticRegression(solver="newton-cholesky").fit(X, _partitioned(np.arange(237) % 2))
    with dask.config.set(scheduler="synchronous"), pytest.raises(ValueError, match="one class"):
        dqd.LogisticRegression().fit(X, _partitioned(np.ones(237)))


# -- estimators fitted by construction: the forest, the tree and the SVM -------------------------


@pytest.mark.parametrize(
    ("n_estimators", "rows", "expected"),
    [
        (10, [50, 30, 20], [5, 3, 2]),
        # 4.4, 3.6, 2: the tree left over goes to the largest remainder.
        (10, [44, 36, 20], [4, 4, 2]),
        # 4.5, 3.5, 2: a tie for it goes to the earlier partition.
        (10, [45, 35, 20], [5, 3, 2]),
        # Fewer trees than partitions: one each anyway; an empty partition grows none.
        (2, [10, 10, 0, 10], [1, 1, 0, 1]),
    ],
    ids=["exact", "remainder", "tied-remainders", "more-partitions"],
)
def test_trees_shared_in_proportion_to_rows(n_estimators, rows, expected):
    from dorquin.dask._ensemble import trees_per_partition

    assert trees_per_partition(n_estimators, rows).tolist() == expected


def _classification(n_samples, seed=0):
    from sklearn.datasets import make_classification

    return make_classification(
        n_samples=n_samples,
        n_features=8,
        n_informative=5,
        n_classes=3,
        n_clusters_per_class=1,
        random_state=seed,
    )


def test_forest_accuracy_matches_in_memory(scheduler):
    X, y = _classification(3000)
    train, test = slice(0, 2000), slice(2000, None)
    params = dict(n_estimators=40, random_state=0, max_features=3)
    reference = dorquin.RandomForestClassifier(**params).fit(X[train], y[train])
    dask_X = da.from_array(X[train], chunks=((700, 250, 600, 450), 8))
    ours = dqd.RandomForestClassifier(**params).fit(dask_X, da.from_array(y[train], chunks=250))
    assert len(ours.estimators_) == 40
    reference_accuracy = np.mean(reference.predict(X[test]) == y[test])
    ours_accuracy = np.mean(ours.predict(X[test]) == y[test])
    assert ours_accuracy >= reference_accuracy - 0.02
    assert ours_accuracy > 0.8
    lazy = ours.predict_proba(da.from_array(X[test], chunks=300))
    assert isinstance(lazy, da.Array)
    np.testing.assert_allclose(lazy.compute(), ours.predict_proba(X[test]), rtol=1e-12)


def test_forest_partition_missing_a_class_keeps_every_column():
    from dorquin.dask._ensemble import trees_per_partition

    X, y = _classification(900, seed=1)
    order = np.argsort(y == 2, kind="stable")  # class 2 only in the last partition
    X, y = X[order], y[order]
    labels = np.array(["red", "green", "blue"])[y]
    n_blue = int(np.sum(y == 2))
    chunks = ((len(y) - n_blue, n_blue),)
    with dask.config.set(scheduler="synchronous"):
        model = dqd.RandomForestClassifier(n_estimators=6, random_state=2).fit(
            da.from_array(X, chunks=chunks + ((8,))), da.from_array(labels, chunks=chunks)
        )
    assert model.classes_.tolist() == ["blue", "green", "red"]
    proba = model.predict_proba(X)
    assert proba.shape == (900, 3)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    # The first partition's trees never saw blue; the last partition's saw only blue, so
    # each is a single leaf of blue fraction 1: every sample gets their share of the trees.
    blue_trees = trees_per_partition(6, chunks[0])[1]
    assert 0 < blue_trees < 6
    np.testing.assert_allclose(proba[:, 0], blue_trees / 6)


def test_forest_pickles_and_predicts_in_memory():
    X, y = _classification(600, seed=3)
    with dask.config.set(scheduler="synchronous"):
        model = dqd.RandomForestClassifier(n_estimators=5, random_state=0).fit(
            da.from_array(X, chunks=(200, 8)), da.from_array(y, chunks=200)
        )
        expected = model.predict_proba(da.from_array(X, chunks=150)).compute()
    for loaded in (
        pickle.loads(pickle.dumps(model)),
        pickle.loads(pickle.dumps(model.to_in_memory())),
    ):
        np.testing.assert_array_equal(loaded.predict_proba(X), expected)
    assert type(pickle.loads(pickle.dumps(model.to_in_memory()))) is dorquin.RandomForestClassifier


IN_MEMORY_ONLY = {
    "DecisionTreeClassifier": ("RandomForestClassifier", ["predict", "predict_proba", "apply"]),
    "SVC": ("LogisticRegression", ["predict", "decision_function"]),
}


@pytest.mark.parametrize("name", list(IN_MEMORY_ONLY))
def test_in_memory_only_estimators(scheduler, name):
    alternative, methods = IN_MEMORY_ONLY[name]
    X, y = _classification(300, seed=4)
    dask_X = da.from_array(X, chunks=((61, 3, 236), 8))
    with pytest.raises(ValueError, match=f"dorquin.{name} on an in-memory sample.*{alternative}"):
        getattr(dqd, name)().fit(dask_X, y)
    ours = getattr(dqd, name)().fit(X, y)
    reference = getattr(dorquin, name)().fit(X, y)
    for method in methods:
        lazy = getattr(ours, method)(dask_X)
        assert isinstance(lazy, da.Array), method
        np.testing.assert_allclose(lazy.compute(), getattr(reference, method)(X), err_msg=method)


# -- prediction, persistence, DataFrames ---------------------------------------------------------


def _fitted_pairs(data):
    X, Y, _ = data
    blobs, centres = _blobs()
    labels = np.searchsorted(np.quantile(Y[:, 0], [0.3, 0.6]), Y[:, 0])
    centred = X - X.mean(axis=0)
    return {
        "LinearRegression.predict": (dqd.LinearRegression(), X, Y, "predict"),
        "Lasso.predict": (dqd.Lasso(alpha=0.1), X, Y[:, 0], "predict"),
        "PCA.transform": (dqd.PCA(n_components=3), X, None, "transform"),
        "PCA.score_samples": (dqd.PCA(n_components=3), X, None, "score_samples"),
        "KMeans.predict": (dqd.KMeans(4, init=centres), blobs, None, "predict"),
        "KMeans.transform": (dqd.KMeans(4, init=centres), blobs, None, "transform"),
        "LogisticRegression.predict": (dqd.LogisticRegression(), centred, labels, "predict"),
        "LogisticRegression.predict_proba": (
            dqd.LogisticRegression(),
            centred,
            labels,
            "predict_proba",
        ),
        "LogisticRegression.decision_function": (
            dqd.LogisticRegression(),
            centred,
            labels,
            "decision_function",
        ),
    }


PREDICT_CASES = list(_fitted_pairs((np.zeros((3, 5)), np.zeros((3, 2)), None)))


@pytest.mark.parametrize("case", PREDICT_CASES)
def test_predict_on_dask_is_lazy_and_equals_in_memory(scheduler, data, case):
    model, X, y, method = _fitted_pairs(data)[case]
    model.fit(_partitioned(X), None if y is None else _partitioned(y))
    lazy = getattr(model, method)(_partitioned(X))
    assert isinstance(lazy, da.Array)
    in_memory = getattr(model.to_in_memory(), method)(X)
    np.testing.assert_allclose(lazy.compute(), in_memory, rtol=1e-12, atol=1e-12)
    # In-memory input goes to the in-memory method.
    np.testing.assert_array_equal(getattr(model, method)(X), in_memory)


def test_predict_ships_the_model_once(data):
    X, Y, _ = data
    model = dqd.LinearRegression().fit(X, Y)
    lazy = model.predict(da.from_array(X, chunks=20))
    graph = dict(lazy.__dask_graph__())
    model_keys = [key for key in graph if str(key).startswith("LinearRegression-")]
    predictions = [key for key in graph if str(key).startswith("('_apply_block")]
    assert len(model_keys) == 1
    assert len(predictions) == len(lazy.chunks[0]) == 12
    assert all(model_keys[0] in graph[key].dependencies for key in predictions)


@pytest.mark.parametrize("case", PREDICT_CASES)
def test_pickled_dask_fit_predicts_in_memory(data, case):
    model, X, y, method = _fitted_pairs(data)[case]
    with dask.config.set(scheduler="synchronous"):
        model.fit(_partitioned(X), None if y is None else _partitioned(y))
        expected = getattr(model, method)(_partitioned(X)).compute()
    plain = pickle.loads(pickle.dumps(model.to_in_memory()))
    assert type(plain) is getattr(dorquin, type(model).__name__)
    np.testing.assert_allclose(getattr(plain, method)(X), expected, rtol=1e-12, atol=1e-12)
    again = pickle.loads(pickle.dumps(model))
    np.testing.assert_allclose(getattr(again, method)(X), expected, rtol=1e-12, atol=1e-12)


def test_dataframe_input(scheduler, data):
    pd = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")
    X, Y, _ = data
    frame = pd.DataFrame(X, columns=[f"f{i}" for i in range(5)])
    frame["target"] = Y[:, 0]
    ddf = dd.from_pandas(frame, npartitions=4)
    features = ddf[[f"f{i}" for i in range(5)]]
    reference = dorquin.LinearRegression().fit(frame.drop(columns="target"), Y[:, 0])
    ours = dqd.LinearRegression().fit(features, ddf["target"])
    _assert_same_attributes(ours, reference, ["coef_", "intercept_"])
    np.testing.assert_array_equal(ours.feature_names_in_, reference.feature_names_in_)
    np.testing.assert_allclose(
        ours.predict(features).compute(), reference.predict(frame.drop(columns="target"))
    )
    with pytest.raises(ValueError, match="feature names"):
        ours.predict(features[["f1", "f0", "f2", "f3", "f4"]])


@pytest.mark.parametrize(
    "make",
    [dqd.LinearRegression, dqd.PCA, lambda: dqd.KMeans(2, n_init=1)],
    ids=["LinearRegression", "PCA", "KMeans"],
)
def test_non_finite_input_is_refused(data, make):
    X = data[0].copy()
    X[150, 2] = np.nan
    with dask.config.set(scheduler="synchronous"), pytest.raises(ValueError, match="NaN"):
        make().fit(_partitioned(X), data[1][:, 0])


# -- the distributed scheduler -------------------------------------------------------------------


def _slow_block(block):
    time.sleep(0.15)
    return block


def test_killed_worker_is_recovered():
    """A worker process killed (SIGKILL) while a fit runs: the scheduler recomputes its
    partitions on the other worker (the data come from a fixed seed) and the model is the
    in-memory one. Its own cluster, since the killed worker is not waited for."""
    X = da.random.RandomState(11).normal(size=(4000, 4), chunks=(100, 4))
    y = X[:, 0] * 2.0 - X[:, 3] + 1.0
    X_slow = X.map_blocks(_slow_block, dtype=np.float64)
    X_local, y_local = dask.compute(X, y, scheduler="synchronous")
    reference = dorquin.LinearRegression().fit(X_local, y_local)
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    )
    try:
        with distributed.Client(cluster) as client:
            pids = client.run(os.getpid)
            victim = pids[sorted(pids)[0]]
            killed = threading.Event()

            def kill_later():
                time.sleep(1.2)
                os.kill(victim, signal.SIGKILL)
                killed.set()

            threading.Thread(target=kill_later, daemon=True).start()
            with dask.config.set(scheduler=client):
                ours = _within(120, dqd.LinearRegression().fit, X_slow, y)
            # The kill came before the fit ended.
            assert killed.is_set()
            assert victim not in client.run(os.getpid).values()
    finally:
        _within(60, cluster.close)
    _assert_same_attributes(ours, reference, ["coef_", "intercept_", "singular_"])


def test_kmeans_on_cluster_uses_the_workers(client):
    X, centres = _blobs(2000, seed=9)
    reference = dorquin.KMeans(4, init=centres + 1.0).fit(X)
    with dask.config.set(scheduler=client):
        ours = _within(120, dqd.KMeans(4, init=centres + 1.0).fit, da.from_array(X, chunks=300))
        labels = ours.predict(da.from_array(X, chunks=300)).compute()
    np.testing.assert_array_equal(labels, reference.labels_)


def test_grid_search_on_the_joblib_dask_backend(client, data):
    joblib = pytest.importorskip("joblib")
    from sklearn.model_selection import GridSearchCV

    X, Y, _ = data
    grid = {"alpha": [0.01, 1.0, 100.0]}
    reference = GridSearchCV(dorquin.Ridge(), grid, cv=3).fit(X, Y[:, 0])
    search = GridSearchCV(dqd.Ridge(), grid, cv=3, n_jobs=2)
    with joblib.parallel_backend("dask"):
        _within(120, search.fit, X, Y[:, 0])
    assert search.best_params_ == reference.best_params_
    np.testing.assert_allclose(
        search.cv_results_["mean_test_score"], reference.cv_results_["mean_test_score"], rtol=1e-8
    )


def test_parallel_post_fit(scheduler, data):
    dask_ml_wrappers = pytest.importorskip("dask_ml.wrappers")
    X, Y, _ = data
    wrapped = dask_ml_wrappers.ParallelPostFit(estimator=dqd.LinearRegression()).fit(X, Y[:, 0])
    predicted = wrapped.predict(_partitioned(X))
    assert isinstance(predicted, da.Array)
    reference = dorquin.LinearRegression().fit(X, Y[:, 0]).predict(X)
    np.testing.assert_allclose(predicted.compute(), reference, rtol=1e-10)


# -- the optional dependency ---------------------------------------------------------------------


def test_dorquin_imports_without_dask():
    code = (
        "import sys\n"
        "for name in ('dask', 'distributed', 'dask_ml'):\n"
        "    sys.modules[name] = None\n"
        "import dorquin\n"
        "dorquin.LinearRegression().fit([[0.0], [1.0], [2.0]], [1.0, 3.0, 5.0])\n"
        "try:\n"
        "    import dorquin.dask\n"
        "except ImportError as error:\n"
        "    print(error)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=120,
        env=os.environ.copy(),
    )
    assert done.returncode == 0, done.stderr
    # The command that works from a clone comes first; the index name only once published.
    assert 'pip install ".[dask]"' in done.stdout
    assert "source folder" in done.stdout
