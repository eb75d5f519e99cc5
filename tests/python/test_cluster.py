"""KMeans: k-means++ seeding, Lloyd iterations, the KD-tree search and the unsupervised adapters.

Seeding draws fresh entropy at every fit, so the tests use data whose answer does not depend on
the seeding (well-separated blobs, one cluster, duplicated points) or check properties every
fit must have (centres are the means of their members, labels are nearest centres).
"""

import functools
import pickle

import numpy as np
import pytest

import c_dorquin_core as dq

PATHS = pytest.mark.parametrize("use_kdtree", [False, True], ids=["scan", "kdtree"])


def centres_of(model, n_features):
    """get_centroids() is feature-major (all feature-0 coordinates first); rows = centres."""
    flat = np.array(model.get_centroids())
    return flat.reshape(n_features, -1).T


def squared_distances(X, C):
    with np.errstate(over="ignore", invalid="ignore"):
        return ((X[:, None, :] - C[None, :, :]) ** 2).sum(axis=2)


def assert_lloyd_fixed_point(X, labels, C):
    """Every labelled sample sits at a nearest centre and every non-empty centre is the mean of
    its members: what a fit ending on unchanged labels must leave."""
    D = squared_distances(X, C)
    finite = np.isfinite(D).any(axis=1)
    labelled = labels >= 0
    np.testing.assert_array_equal(labelled, finite)
    idx = labels[labelled].astype(int)
    np.testing.assert_array_equal(D[labelled, idx], np.nanmin(D[labelled], axis=1))
    for c in np.unique(idx):
        np.testing.assert_allclose(C[c], X[labelled][idx == c].mean(axis=0), rtol=1e-12, atol=1e-12)


@pytest.fixture
def blobs(rng):
    """Three tight blobs far apart in 4-D: every seeding ends in the same partition."""
    means = np.array([[0.0, 0, 0, 0], [200.0, 0, 0, 0], [0.0, 200, 50, 0]])
    truth = np.repeat(np.arange(3), 30)
    X = means[truth] + rng.normal(size=(90, 4))
    return X, truth, means


def same_partition(a, b):
    pairs = set(zip(a.astype(int).tolist(), b.astype(int).tolist(), strict=False))
    return len(pairs) == len(set(a.tolist())) == len(set(b.tolist()))


def assert_blob_centres(model, X, truth, labels):
    """The partition is the true one and each fitted centre is the mean of its blob."""
    assert same_partition(labels, truth)
    C = centres_of(model, X.shape[1])
    for blob in range(truth.max() + 1):
        centre = C[int(labels[truth == blob][0])]
        np.testing.assert_allclose(centre, X[truth == blob].mean(axis=0), rtol=1e-12, atol=1e-12)


# --- Python surface ----------------------------------------------------------------------------


def test_class_surface():
    model = dq.KMeans(3, 10, 1e-4)
    assert isinstance(model, dq.UnsupervisedEstimatorBase)
    assert isinstance(model, dq.EstimatorBase)
    assert dq.KMeans.__init__.__doc__.startswith(
        "__init__(self: c_dorquin_core.KMeans, n_clusters: int, max_iter: int, tol: float, "
        "algorithm: c_dorquin_core.KMeansAlgorithm = <KMeansAlgorithm.STANDARD: 0>, "
        "use_kdtree: bool = False) -> None"
    )
    assert dq.KMeans.fit.__doc__.startswith(
        "fit(self: c_dorquin_core.UnsupervisedEstimatorBase, arg0: numpy.ndarray[numpy.float64]) "
        "-> None"
    )
    for method in ("predict", "transform", "fit_predict", "fit_transform"):
        doc = getattr(dq.KMeans, method).__doc__
        assert doc.startswith(f"{method}(self: c_dorquin_core."), doc
        assert doc.split("\n")[0].endswith(
            "arg0: numpy.ndarray[numpy.float64]) -> numpy.ndarray[numpy.float64]"
        )
    assert dq.KMeans.get_centroids.__doc__.startswith(
        "get_centroids(self: c_dorquin_core.KMeans) -> list[float]"
    )
    assert dq.KMeans.check_initialize.__doc__.startswith(
        "check_initialize(self: c_dorquin_core.KMeans) -> bool"
    )


def test_keywords_and_unfitted_state():
    model = dq.KMeans(tol=0.5, max_iter=3, n_clusters=2, use_kdtree=True, algorithm=dq.ELKAN)
    assert model.check_initialize() is False
    assert model.get_centroids() == []
    with pytest.raises(TypeError):
        dq.KMeans(2, 10)  # tol has no default


def test_models_cannot_be_pickled():
    with pytest.raises(TypeError):
        pickle.dumps(dq.KMeans(2, 10, 1e-4))


def test_fit_takes_one_array_only(blobs):
    X, _, _ = blobs
    with pytest.raises(TypeError, match="incompatible function arguments"):
        dq.KMeans(3, 10, 1e-4).fit(X, np.zeros(len(X)))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        dq.KMeans(3, 10, 1e-4).fit(X=X)


# --- Lloyd iterations --------------------------------------------------------------------------


@PATHS
@pytest.mark.parametrize("tol", [0.0, -1.0], ids=["tol-0", "tol-negative"])
def test_fit_ends_at_a_fixed_point_on_the_true_blobs(blobs, use_kdtree, tol):
    X, truth, _ = blobs
    model = dq.KMeans(3, 100, tol, use_kdtree=use_kdtree)
    labels = model.fit_predict(X)
    assert_lloyd_fixed_point(X, labels, centres_of(model, 4))
    assert_blob_centres(model, X, truth, labels)


@PATHS
def test_fit_predict_and_fit_transform_equal_a_following_call(blobs, use_kdtree):
    X, _, _ = blobs
    model = dq.KMeans(3, 50, 1e-6, use_kdtree=use_kdtree)
    labels = model.fit_predict(X)
    np.testing.assert_array_equal(model.predict(X), labels)
    distances = model.fit_transform(X)
    np.testing.assert_array_equal(model.transform(X), distances)
    assert labels.shape == (90,)
    assert distances.shape == (90, 3)


@PATHS
def test_labels_are_nearest_centres_for_many_clusters(rng, use_kdtree):
    # Enough centres for a deep tree; continuous data makes ties improbable.
    X = rng.normal(size=(600, 3))
    model = dq.KMeans(40, 5, 0.0, use_kdtree=use_kdtree)
    model.fit(X)
    C = centres_of(model, 3)
    queries = rng.normal(scale=1.5, size=(400, 3))
    np.testing.assert_array_equal(
        model.predict(queries), squared_distances(queries, C).argmin(axis=1)
    )


@pytest.mark.parametrize(
    ("max_iter", "tol"),
    [(1, 0.0), (100, 0.0), (100, 1e-4), (100, 1e9)],
    ids=["one-update", "tol-0", "tol-small", "tol-huge"],
)
@PATHS
def test_one_cluster_is_the_mean(rng, use_kdtree, max_iter, tol):
    X = rng.normal(loc=3.0, size=(50, 3))
    model = dq.KMeans(1, max_iter, tol, use_kdtree=use_kdtree)
    np.testing.assert_array_equal(model.fit_predict(X), np.zeros(50))
    np.testing.assert_allclose(centres_of(model, 3)[0], X.mean(axis=0), rtol=1e-13)


@pytest.mark.parametrize("max_iter", [0, -5])
def test_no_iterations_keep_the_seeded_samples(rng, max_iter):
    X = rng.normal(size=(30, 2))
    model = dq.KMeans(4, max_iter, 1e-4)
    model.fit(X)
    assert model.check_initialize() is True
    C = centres_of(model, 2)
    rows = {tuple(row) for row in X.tolist()}
    assert all(tuple(c) in rows for c in C.tolist())
    # k-means++ never draws a sample twice while others are at a positive distance.
    assert len({tuple(c) for c in C.tolist()}) == 4


def test_centroids_are_feature_major():
    # Three clusters on two features: six floats, the three x coordinates first.
    X = np.array([[0.0, 10.0], [0.2, 10.0], [50.0, -3.0], [50.0, -3.4], [-70.0, 1.0], [-70.4, 1.0]])
    model = dq.KMeans(3, 20, 0.0)
    labels = model.fit_predict(X).astype(int)
    flat = model.get_centroids()
    assert isinstance(flat, list)
    assert len(flat) == 6
    for c in range(3):
        assert flat[c] == pytest.approx(X[labels == c, 0].mean())
        assert flat[c + 3] == pytest.approx(X[labels == c, 1].mean())
    assert sorted(flat[:3]) == pytest.approx([-70.2, 0.1, 50.0])


def test_ties_go_to_the_lower_centre_index_on_the_scan_path():
    X = np.array([[0.0], [0.0], [10.0], [10.0]])
    for _ in range(5):  # either centre order may come out of the seeding
        model = dq.KMeans(2, 10, 1e-4)
        model.fit(X)
        assert sorted(model.get_centroids()) == [0.0, 10.0]
        assert model.predict([[5.0]]).tolist() == [0.0]


def test_ties_on_the_tree_path_go_to_a_nearest_centre():
    X = np.array([[0.0], [0.0], [10.0], [10.0]])
    model = dq.KMeans(2, 10, 1e-4, use_kdtree=True)
    model.fit(X)
    assert model.predict([[5.0]])[0] in (0.0, 1.0)
    np.testing.assert_array_equal(model.transform([[5.0]]), [[5.0, 5.0]])


@PATHS
def test_more_clusters_than_distinct_samples(use_kdtree):
    # All rows equal: the surplus centres are copies of sample 0 and stay so through repairs.
    X = np.tile([[1.5, -2.0]], (4, 1))
    model = dq.KMeans(3, 10, 1e-4, use_kdtree=use_kdtree)
    labels = model.fit_predict(X)
    np.testing.assert_array_equal(centres_of(model, 2), np.tile([[1.5, -2.0]], (3, 1)))
    assert len(set(labels.tolist())) == 1
    if not use_kdtree:
        np.testing.assert_array_equal(labels, np.zeros(4))


@PATHS
def test_empty_clusters_are_refilled_from_samples(use_kdtree):
    # Two distinct values and four clusters: two centres end empty at every update and are
    # restarted from random samples, so every centre is one of the two values.
    X = np.array([[0.0], [0.0], [0.0], [1.0], [1.0], [1.0]])
    model = dq.KMeans(4, 10, 0.0, use_kdtree=use_kdtree)
    labels = model.fit_predict(X).astype(int)
    C = np.array(model.get_centroids())
    assert set(C.tolist()) <= {0.0, 1.0}
    assert set(C.tolist()) == {0.0, 1.0}
    np.testing.assert_array_equal(C[labels], X[:, 0])


@pytest.mark.parametrize("algorithm", list(dq.KMeansAlgorithm.__members__.values()), ids=str)
def test_algorithm_selects_nothing(blobs, algorithm):
    X, truth, _ = blobs
    model = dq.KMeans(3, 100, 0.0, algorithm)
    assert_blob_centres(model, X, truth, model.fit_predict(X))


# --- Transform ---------------------------------------------------------------------------------


@PATHS
def test_transform_is_the_euclidean_distance_to_every_centre(rng, use_kdtree):
    X = rng.normal(size=(40, 5))
    model = dq.KMeans(3, 20, 1e-6, use_kdtree=use_kdtree)
    model.fit(X)
    C = centres_of(model, 5)
    queries = rng.normal(size=(4, 5))
    distances = model.transform(queries)
    assert distances.shape == (4, 3)
    assert distances.flags["C_CONTIGUOUS"]
    np.testing.assert_allclose(distances, np.sqrt(squared_distances(queries, C)), rtol=1e-14)
    np.testing.assert_array_equal(model.predict(queries), distances.argmin(axis=1))


def test_transform_without_features_is_zero():
    model = dq.KMeans(2, 5, 1e-4)
    model.fit(np.ones((3, 0)))
    assert model.get_centroids() == []
    np.testing.assert_array_equal(model.transform(np.ones((4, 0))), np.zeros((4, 2)))
    np.testing.assert_array_equal(model.predict(np.ones((4, 0))), np.zeros(4))


@PATHS
def test_empty_queries(blobs, use_kdtree):
    X, _, _ = blobs
    model = dq.KMeans(3, 10, 1e-4, use_kdtree=use_kdtree)
    model.fit(X)
    assert model.predict(np.ones((0, 4))).shape == (0,)
    assert model.transform(np.ones((0, 4))).shape == (0, 0)


# --- Reference: scikit-learn on real data ------------------------------------------------------


@functools.cache
def _real_data(loader):
    from sklearn import datasets

    return getattr(datasets, loader)().data.astype(np.float64)


@functools.cache
def _scikit_learn_inertias(loader, k, runs):
    """Single k-means++ init Lloyd runs; tol = 0 stops on unchanged labels, as ours does."""
    from sklearn.cluster import KMeans as SkKMeans

    X = _real_data(loader)
    return tuple(
        SkKMeans(k, n_init=1, algorithm="lloyd", max_iter=300, tol=0.0, random_state=seed)
        .fit(X)
        .inertia_
        for seed in range(runs)
    )


@pytest.mark.parametrize(
    ("loader", "k", "runs", "margin"),
    [("load_iris", 3, 10, 1e-3), ("load_wine", 3, 20, 1e-3), ("load_digits", 10, 10, 0.03)],
    ids=["iris", "wine", "digits"],
)
@PATHS
def test_inertia_matches_scikit_learn(loader, k, runs, margin, use_kdtree):
    X = _real_data(loader)
    ours = []
    for _ in range(runs):
        model = dq.KMeans(k, 300, 0.0, use_kdtree=use_kdtree)
        labels = model.fit_predict(X)
        assert_lloyd_fixed_point(X, labels, centres_of(model, X.shape[1]))
        ours.append(float((model.transform(X).min(axis=1) ** 2).sum()))
    theirs = _scikit_learn_inertias(loader, k, runs)
    # The best of several single-init runs reaches scikit-learn's best.
    assert min(ours) <= min(theirs) * (1 + margin), (sorted(ours), sorted(theirs))


# --- What a fit must refuse or survive ---------------------------------------------------------


@pytest.mark.parametrize("n_clusters", [0, -3])
@pytest.mark.parametrize("method", ["fit", "fit_predict", "fit_transform"])
def test_fewer_than_one_cluster_is_refused(n_clusters, method):
    model = dq.KMeans(n_clusters, 10, 1e-4)
    message = f"^fit: n_clusters = {n_clusters}, KMeans needs at least 1 cluster$"
    with pytest.raises(ValueError, match=message):
        getattr(model, method)(np.ones((5, 2)))
    assert model.check_initialize() is False


@pytest.mark.parametrize("method", ["fit", "fit_predict", "fit_transform"])
def test_zero_samples_are_refused_and_keep_the_fitted_model(blobs, method):
    X, _, _ = blobs
    model = dq.KMeans(3, 10, 1e-4)
    model.fit(X)
    before = model.get_centroids()
    with pytest.raises(ValueError, match="^fit: X has 0 samples, KMeans needs at least 1$"):
        getattr(model, method)(np.ones((0, 4)))
    assert model.get_centroids() == before
    assert model.predict(X[:3]).shape == (3,)


@pytest.mark.parametrize("method", ["predict", "transform"])
@PATHS
def test_unfitted_model_is_refused(method, use_kdtree):
    model = dq.KMeans(3, 10, 1e-4, use_kdtree=use_kdtree)
    with pytest.raises(
        ValueError, match=f"^{method}: this KMeans is not fitted yet; call fit first$"
    ):
        getattr(model, method)(np.ones((2, 4)))


@pytest.mark.parametrize("method", ["predict", "transform"])
@pytest.mark.parametrize("n_features", [3, 5, 0])
@PATHS
def test_another_feature_count_is_refused(blobs, method, n_features, use_kdtree):
    X, _, _ = blobs
    model = dq.KMeans(3, 10, 1e-4, use_kdtree=use_kdtree)
    model.fit(X)
    message = f"^{method}: X has {n_features} features, but KMeans was fitted with 4$"
    with pytest.raises(ValueError, match=message):
        getattr(model, method)(np.ones((2, n_features)))


@PATHS
def test_non_finite_samples_get_no_cluster(blobs, use_kdtree):
    X, truth, _ = blobs
    bad = np.array([[np.nan, 0, 0, 0], [0, np.inf, 0, 0], [0, 0, -np.inf, np.nan]])
    # Finite but far enough for its squared distances to overflow, unless a centre lands on it
    # (k-means++ gives it an infinite weight): -1 or a cluster of its own, never a crash.
    huge = np.array([[1e200, 0, 0, 0]])
    data = np.vstack([X[:45], bad, huge, X[45:]])
    model = dq.KMeans(3, 100, 0.0, use_kdtree=use_kdtree)
    labels = model.fit_predict(data)
    np.testing.assert_array_equal(labels[45:48], [-1, -1, -1])
    assert (labels[:45] >= 0).all()
    assert (labels[49:] >= 0).all()
    # Centres with members are the means of their finite members only.
    assert_lloyd_fixed_point(data, labels, centres_of(model, 4))
    np.testing.assert_array_equal(model.predict(bad), [-1, -1, -1])


# --- The unsupervised adapters -----------------------------------------------------------------


@pytest.mark.parametrize("shape", [(6,), (2, 3, 1)], ids=["1-D", "3-D"])
@pytest.mark.parametrize("method", ["fit", "predict", "transform", "fit_transform", "fit_predict"])
def test_non_2d_x_raises_runtime_error(blobs, method, shape):
    X, _, _ = blobs
    model = dq.KMeans(2, 10, 1e-4)
    model.fit(X)
    before = model.get_centroids()
    with pytest.raises(RuntimeError, match=f"^{method}: X must be a 2-dimensional array$"):
        getattr(model, method)(np.ones(shape))
    assert model.get_centroids() == before


def test_transform_shape_is_samples_by_clusters(rng):
    X = rng.normal(size=(20, 5))
    model = dq.KMeans(3, 10, 1e-4)
    model.fit(X)
    out = model.transform(X[:7])
    assert out.shape == (7, 3)
    assert out.dtype == np.float64


@PATHS
def test_memory_order_and_strides_do_not_change_results(blobs, use_kdtree, layout):
    X, _, _ = blobs
    model = dq.KMeans(3, 20, 1e-4, use_kdtree=use_kdtree)
    model.fit(layout(X))
    ref_labels, ref_distances = model.predict(X), model.transform(X)
    np.testing.assert_array_equal(model.predict(layout(X)), ref_labels)
    np.testing.assert_array_equal(model.transform(layout(X)), ref_distances)


def test_nested_int_lists_are_accepted():
    model = dq.KMeans(2, 10, 1e-4)
    labels = model.fit_predict([[0, 0], [0, 1], [9, 9], [9, 8]])
    assert labels.dtype == np.float64
    assert labels[0] == labels[1] != labels[2] == labels[3]


# --- KMeansAlgorithm ---------------------------------------------------------------------------


class TestKMeansAlgorithm:
    Algorithm = dq.KMeansAlgorithm

    def test_members_and_module_attributes(self):
        assert list(self.Algorithm.__members__) == ["STANDARD", "ELKAN", "HAMERLY"]
        assert [int(m) for m in self.Algorithm.__members__.values()] == [0, 1, 2]
        assert dq.STANDARD is self.Algorithm.STANDARD
        assert dq.ELKAN is self.Algorithm.ELKAN
        assert dq.HAMERLY is self.Algorithm.HAMERLY

    def test_text_forms(self):
        assert repr(self.Algorithm.STANDARD) == "<KMeansAlgorithm.STANDARD: 0>"
        assert str(self.Algorithm(2)) == "KMeansAlgorithm.HAMERLY"
        assert self.Algorithm(7).name == "???"
        assert int(self.Algorithm(7)) == 7
        assert self.Algorithm.__doc__.startswith("Members:")

    def test_equality_only_with_the_same_type(self):
        assert self.Algorithm.ELKAN != 1
        assert not (self.Algorithm.ELKAN == 1)
        assert self.Algorithm(1) == self.Algorithm.ELKAN
        assert self.Algorithm.STANDARD != dq.LinearDecompositionMode.LU  # both 0
        assert hash(self.Algorithm.HAMERLY) == hash(2)

    @pytest.mark.parametrize("value", [0, 2, 7])
    def test_pickling_by_value(self, value):
        member = self.Algorithm(value)
        restored = pickle.loads(pickle.dumps(member))
        assert restored == member
        assert int(restored) == value

    def test_an_unnamed_value_still_fits(self, blobs):
        X, truth, _ = blobs
        model = dq.KMeans(3, 100, 0.0, self.Algorithm(7))
        assert_blob_centres(model, X, truth, model.fit_predict(X))
