"""dorquin.KMeans against scikit-learn's KMeans, exact arithmetic and itself."""

import warnings
from fractions import Fraction

import numpy as np
import pytest
import threadpoolctl
from sklearn import cluster as sk_cluster
from sklearn import datasets
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils._param_validation import InvalidParameterError

import dorquin.cluster._kmeans
from dorquin import KMeans

ALGORITHMS = ["lloyd", "elkan", "hamerly"]


def _bundled(name):
    if name == "iris":
        return datasets.load_iris().data
    if name == "wine":  # features on very different scales
        return datasets.load_wine().data
    if name == "digits":  # integer pixels
        return datasets.load_digits().data
    if name == "blobs":
        return datasets.make_blobs(2000, 5, centers=6, random_state=1)[0]
    raise KeyError(name)


def _random_rows(X, k, seed):
    return X[np.random.RandomState(seed).choice(len(X), k, replace=False)]


def _assert_same_fit(ours, theirs):
    np.testing.assert_array_equal(ours.labels_, theirs.labels_)
    assert ours.labels_.dtype == theirs.labels_.dtype == np.int32
    assert ours.n_iter_ == theirs.n_iter_
    np.testing.assert_allclose(ours.inertia_, theirs.inertia_, rtol=1e-10)
    scale = np.max(np.abs(theirs.cluster_centers_))
    np.testing.assert_allclose(
        ours.cluster_centers_, theirs.cluster_centers_, rtol=1e-10, atol=1e-12 * scale
    )


# -- equivalence with scikit-learn ---------------------------------------------------------------

# Exact ties (a sample at exactly the same distance from two centres) are decided by rounding
# in scikit-learn and by the lower index here; these starts meet none along the way.
SAME_START = [
    pytest.param(name, k, seed, id=f"{name}-k{k}-start{seed}")
    for name in ("iris", "wine", "digits", "blobs")
    for k in (3, 8)
    for seed in (0, 1)
]


@pytest.mark.parametrize("algorithm", ALGORITHMS)
@pytest.mark.parametrize(("name", "k", "seed"), SAME_START)
def test_same_initial_centres_give_scikit_learns_labels_and_inertia(name, k, seed, algorithm):
    X = _bundled(name)
    init = _random_rows(X, k, seed)
    theirs = sk_cluster.KMeans(k, init=init, n_init=1).fit(X)
    for order in ("C", "F"):
        ours = KMeans(k, init=init, n_init=1, algorithm=algorithm)
        _assert_same_fit(ours.fit(np.asarray(X, order=order)), theirs)


@pytest.mark.parametrize("init", ["k-means++", "random"])
@pytest.mark.parametrize("name", ["iris", "wine", "blobs"])
def test_same_random_state_draws_scikit_learns_initial_centres(name, init):
    X = _bundled(name)
    ours = KMeans(4, init=init, n_init=3, random_state=7).fit(X)
    theirs = sk_cluster.KMeans(4, init=init, n_init=3, random_state=7).fit(X)
    _assert_same_fit(ours, theirs)


@pytest.mark.parametrize("seed", range(3))
def test_k_means_plus_plus_picks_scikit_learns_samples(seed):
    X = np.ascontiguousarray(_bundled("digits"))
    k, trials = 10, 2 + int(np.log(10))
    weights = np.random.default_rng(seed).uniform(0.5, 2.0, len(X))
    for sample_weight in (None, weights):
        _, expected = sk_cluster.kmeans_plusplus(
            X, k, sample_weight=sample_weight, random_state=seed
        )
        uniforms = np.random.RandomState(seed).random_sample((1, 1 + (k - 1) * trials))
        centres, indices = dorquin._engine.kmeans_plusplus(
            X, sample_weight, uniforms=uniforms, n_clusters=k, n_local_trials=trials
        )
        np.testing.assert_array_equal(indices, expected)
        np.testing.assert_array_equal(centres, X[expected])


def test_k_means_plus_plus_quality_matches_scikit_learn_on_average():
    X = datasets.make_blobs(5000, 8, centers=25, cluster_std=3.0, random_state=2)[0]
    ratios = [
        KMeans(25, random_state=s).fit(X).inertia_
        / sk_cluster.KMeans(25, random_state=s).fit(X).inertia_
        for s in range(6)
    ]
    assert abs(np.mean(ratios) - 1.0) < 0.01, ratios


def test_weighted_fit_matches_scikit_learn():
    X = _bundled("wine")
    weights = np.random.default_rng(4).uniform(0.2, 3.0, len(X))
    init = _random_rows(X, 4, 0)
    theirs = sk_cluster.KMeans(4, init=init, n_init=1).fit(X, sample_weight=weights)
    ours = KMeans(4, init=init, n_init=1).fit(X, sample_weight=weights)
    _assert_same_fit(ours, theirs)
    np.testing.assert_allclose(
        ours.score(X, sample_weight=weights), theirs.score(X, sample_weight=weights), rtol=1e-10
    )


def test_empty_cluster_moves_to_the_farthest_sample_as_in_scikit_learn():
    X = _bundled("blobs")
    init = np.vstack([_random_rows(X, 3, 0), [[1e3] * X.shape[1]]])  # the far centre gets none
    theirs = sk_cluster.KMeans(4, init=init, n_init=1).fit(X)
    ours = KMeans(4, init=init, n_init=1).fit(X)
    _assert_same_fit(ours, theirs)


@pytest.mark.parametrize("tol", [0.0, 1e-4, 1e-2, 0.5], ids=["0", "1e-4", "1e-2", "0.5"])
def test_tol_is_relative_to_the_mean_feature_variance(tol):
    X = _bundled("blobs") * [1.0, 10.0, 100.0, 1.0, 0.1]
    init = _random_rows(X, 6, 3)
    theirs = sk_cluster.KMeans(6, init=init, n_init=1, tol=tol).fit(X)
    ours = KMeans(6, init=init, n_init=1, tol=tol).fit(X)
    _assert_same_fit(ours, theirs)


def test_predict_transform_and_score_match_scikit_learn_on_the_same_centres():
    X = _bundled("wine")
    theirs = sk_cluster.KMeans(5, random_state=0, n_init=1).fit(X)
    ours = KMeans(5, random_state=0, n_init=1).fit(X)
    _assert_same_fit(ours, theirs)
    new = X[::3] + 0.5
    np.testing.assert_array_equal(ours.predict(new), theirs.predict(new))
    np.testing.assert_allclose(ours.transform(new), theirs.transform(new), rtol=1e-10)
    np.testing.assert_allclose(ours.score(new), theirs.score(new), rtol=1e-10)
    np.testing.assert_array_equal(ours.fit_predict(X), theirs.labels_)
    np.testing.assert_allclose(ours.fit_transform(X), theirs.transform(X), rtol=1e-10)


# -- exact arithmetic ---------------------------------------------------------------------------


def _exact_nearest(X, centres):
    """Nearest centre of each sample, exact, lowest index among equal ones: every float is an
    integer times 2^-k for one k (their denominators are powers of two), so in those units
    the squared distances are Python integers."""
    values = [Fraction(v) for v in np.concatenate([X.ravel(), centres.ravel()])]
    scale = max(v.denominator for v in values)
    units = np.array([int(v * scale) for v in values], dtype=object)
    X_units = units[: X.size].reshape(X.shape)
    centre_units = units[X.size :].reshape(centres.shape)
    distances = ((X_units[:, None, :] - centre_units[None, :, :]) ** 2).sum(axis=2)
    return np.array([list(row).index(min(row)) for row in distances])


@pytest.mark.parametrize("name", ["iris", "digits"])
def test_labels_are_the_exactly_nearest_centre_lowest_index_on_ties(name):
    # Data on a grid and duplicated centres: many samples sit at exactly equal distances.
    X = _bundled(name)[:300]
    rng = np.random.RandomState(5)
    centres = np.array([X[rng.choice(len(X), 5)].mean(axis=0) for _ in range(12)])
    centres[7] = centres[2]
    centres[9] = X[4]
    expected = _exact_nearest(X, centres)
    model = KMeans(12, init=centres, n_init=1).fit(X)  # fitted only to be predict-ready
    model.cluster_centers_ = centres
    np.testing.assert_array_equal(model.predict(X), expected)
    for algorithm in ALGORITHMS:
        fitted = KMeans(12, init=centres, n_init=1, max_iter=1, algorithm=algorithm).fit(X)
        np.testing.assert_array_equal(fitted.labels_, _exact_nearest(X, fitted.cluster_centers_))


@pytest.mark.parametrize("name", ["iris", "digits"])
def test_first_labels_differ_from_scikit_learn_only_where_it_rounded(name):
    X = _bundled(name)[:400]
    init = _random_rows(X, 20, 0)
    theirs = sk_cluster.KMeans(20, init=init, n_init=1, max_iter=1).fit(X)
    ours = KMeans(20, init=init, n_init=1, max_iter=1).fit(X)
    np.testing.assert_array_equal(ours.labels_, _exact_nearest(X, ours.cluster_centers_))
    # Where scikit-learn's first labels part from the exact ones, its centres differ too.
    assert (theirs.labels_ == _exact_nearest(X, theirs.cluster_centers_)).mean() > 0.95


# -- the three algorithms -----------------------------------------------------------------------


@pytest.mark.filterwarnings("ignore:algorithm='elkan' doesn't make sense")
@pytest.mark.parametrize(
    ("n_samples", "n_features", "k"), [(3000, 4, 20), (2000, 30, 8), (500, 2, 1), (4000, 6, 60)]
)
def test_elkan_and_hamerly_give_lloyds_fit_with_fewer_distances(n_samples, n_features, k):
    X = datasets.make_blobs(n_samples, n_features, centers=max(k, 2), random_state=0)[0]
    fits = {a: KMeans(k, random_state=1, algorithm=a, tol=0.0).fit(X) for a in ALGORITHMS}
    lloyd = fits["lloyd"]
    every = n_samples * k * lloyd.n_iter_
    if k <= 32:
        assert lloyd.n_distances_ >= every
    else:  # Lloyd's passes skip the samples their bounds settle
        assert lloyd.n_distances_ < every / 2, lloyd.n_distances_
    for algorithm in ("elkan", "hamerly"):
        fit = fits[algorithm]
        np.testing.assert_array_equal(fit.labels_, lloyd.labels_)
        assert fit.cluster_centers_.tobytes() == lloyd.cluster_centers_.tobytes()
        assert fit.inertia_ == lloyd.inertia_
        assert fit.n_iter_ == lloyd.n_iter_
        if 1 < k <= 32 and lloyd.n_iter_ > 2:
            assert fit.n_distances_ < lloyd.n_distances_ / 2, (algorithm, fit.n_distances_)


@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_thread_count_and_layout_do_not_change_a_bit(algorithm, layout):
    X = datasets.make_blobs(20000, 6, centers=10, random_state=3)[0]
    weights = np.random.default_rng(0).uniform(0.5, 2.0, len(X))
    reference = KMeans(10, random_state=0, algorithm=algorithm).fit(X, sample_weight=weights)
    with threadpoolctl.threadpool_limits(1, user_api="dorquin"):
        single = KMeans(10, random_state=0, algorithm=algorithm)
        single.fit(layout(X), sample_weight=weights)
    assert single.cluster_centers_.tobytes() == reference.cluster_centers_.tobytes()
    np.testing.assert_array_equal(single.labels_, reference.labels_)
    assert single.inertia_ == reference.inertia_


# -- input handling -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("params", "error", "message"),
    [
        ({"algorithm": "auto"}, InvalidParameterError, "'algorithm' parameter"),
        ({"n_init": 0}, InvalidParameterError, "'n_init' parameter"),
        ({"tol": -1.0}, InvalidParameterError, "'tol' parameter"),
        ({"n_clusters": 200}, ValueError, "n_samples=150 should be >= n_clusters=200"),
        ({"init": np.zeros((2, 4))}, ValueError, "does not match the number of clusters 3"),
        ({"init": np.zeros((3, 2))}, ValueError, "does not match the number of features"),
    ],
    ids=["algorithm", "n_init", "tol", "too many clusters", "init rows", "init columns"],
)
def test_invalid_parameters_are_refused_in_fit(params, error, message):
    model = KMeans(**{"n_clusters": 3, **params})
    with pytest.raises(error, match=message):
        model.fit(_bundled("iris"))


def test_warnings_as_scikit_learn():
    X = _bundled("iris")
    with pytest.warns(RuntimeWarning, match="performing only one init"):
        KMeans(3, init=X[:3], n_init=4).fit(X)
    with pytest.warns(RuntimeWarning, match="Using 'lloyd' instead"):
        KMeans(1, algorithm="elkan").fit(X)
    with pytest.warns(ConvergenceWarning, match=r"Number of distinct clusters \(2\)"):
        KMeans(3, random_state=0).fit(np.repeat([[0.0, 1.0], [5.0, 5.0]], 10, axis=0))


def test_negative_sample_weight_is_refused():
    X = _bundled("iris")
    weights = np.ones(len(X))
    weights[4] = -1.0
    with pytest.raises(ValueError, match="Negative values in data passed to `sample_weight`"):
        KMeans(3).fit(X, sample_weight=weights)


def test_callable_init_gets_the_random_state_and_the_data():
    X = _bundled("wine")
    seen = []

    def first_rows(data, n_clusters, random_state):
        seen.append(random_state.randint(1000))
        return data[:n_clusters]

    ours = KMeans(3, init=first_rows, n_init=2, random_state=0).fit(X)
    theirs = sk_cluster.KMeans(3, init=X[:3], n_init=1).fit(X)
    _assert_same_fit(ours, theirs)
    assert seen == list(np.random.RandomState(0).randint(1000, size=2))


def test_float32_and_int_input_give_the_float64_fit():
    X = np.round(_bundled("wine") * 4)
    init = _random_rows(X, 3, 0)
    expected = KMeans(3, init=init, n_init=1).fit(X)
    for dtype in (np.float32, np.int64):
        ours = KMeans(3, init=init, n_init=1).fit(X.astype(dtype))
        np.testing.assert_array_equal(ours.labels_, expected.labels_)
        assert ours.cluster_centers_.dtype == np.float64


def test_feature_names_are_recorded_and_checked():
    pd = pytest.importorskip("pandas")
    X = _bundled("iris")
    frame = pd.DataFrame(X, columns=[f"f{i}" for i in range(4)])
    model = KMeans(3, random_state=0).fit(frame)
    np.testing.assert_array_equal(model.feature_names_in_, frame.columns)
    np.testing.assert_array_equal(model.get_feature_names_out(), [f"kmeans{i}" for i in range(3)])
    with pytest.raises(ValueError, match="feature names"):
        model.predict(frame.rename(columns={"f0": "other"}))


# -- non-finite results ------------------------------------------------------------------------


@pytest.mark.parametrize("weight", [1e-310, 1e-200, 1e300], ids=["subnormal", "tiny", "huge"])
@pytest.mark.parametrize("init", ["k-means++", "random"])
def test_weights_of_any_scale_give_the_centres_of_unit_weights(weight, init):
    # The centres are weighted means, the same for any common weight; scikit-learn's own fit
    # of unit weights is the reference (its fit of subnormal weights leaves NaN centres).
    X = np.random.default_rng(11).normal(size=(120, 3))
    ours = KMeans(4, init=init, n_init=2, random_state=0).fit(X, sample_weight=np.full(120, weight))
    theirs = sk_cluster.KMeans(4, init=init, n_init=2, random_state=0).fit(X)
    np.testing.assert_allclose(ours.cluster_centers_, theirs.cluster_centers_, rtol=1e-12)
    np.testing.assert_array_equal(ours.predict(X), theirs.predict(X))
    np.testing.assert_allclose(ours.inertia_, theirs.inertia_ * weight, rtol=1e-10)


@pytest.mark.parametrize("value", [np.inf, np.nan], ids=["inf", "nan"])
def test_transform_refuses_non_finite_centres_as_scikit_learn_does(value):
    X = np.random.default_rng(12).normal(size=(60, 3))
    ours = KMeans(2, n_init=1, random_state=0).fit(X)
    theirs = sk_cluster.KMeans(2, n_init=1, random_state=0).fit(X)
    for model in (ours, theirs):
        model.cluster_centers_ = model.cluster_centers_.copy()
        model.cluster_centers_[1, 0] = value
    with pytest.raises(ValueError, match="Input contains"):
        theirs.transform(X)
    with pytest.raises(ValueError, match="Input contains"):
        ours.transform(X)


# Equal rows far from the origin: a mean formed from their raw sum is an ulp off, and its
# squared distance to them is ~1e288 (inf for larger rows). Around the column means, as
# scikit-learn centres X, the cluster averages to its row exactly.
@pytest.mark.parametrize("algorithm", ["lloyd", "elkan"])
@pytest.mark.parametrize(
    ("row", "n_clusters"),
    [
        ([1e159, -3e158, 2e159, 5e158], 1),
        ([1e159, -3e158, 2e159, 5e158], 8),
        ([3e200, 1.0, -7e199, 2e-300], 3),
        ([1e300, -1e300, 5.0, 0.0], 2),
    ],
    ids=["1e159, one cluster", "1e159, eight clusters", "1e200", "1e300"],
)
def test_equal_huge_rows_have_scikit_learns_zero_inertia(
    row, n_clusters, algorithm, same_outcome_as_scikit_learn
):
    X = np.tile(row, (40, 1))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ours, theirs = same_outcome_as_scikit_learn(
            lambda: KMeans(n_clusters, algorithm=algorithm, random_state=0).fit(X),
            lambda: sk_cluster.KMeans(n_clusters, algorithm=algorithm, random_state=0).fit(X),
        )
    assert ours.inertia_ == theirs.inertia_
    np.testing.assert_array_equal(ours.cluster_centers_, theirs.cluster_centers_)
    np.testing.assert_array_equal(ours.labels_, theirs.labels_)


def test_transform_gives_inf_where_distances_overflow_as_scikit_learn_does():
    X = np.random.default_rng(13).normal(size=(60, 3))
    far = np.array([[1e200, 0.0, 0.0], [0.0, -1e300, 1.0]])
    ours = KMeans(2, n_init=1, random_state=0).fit(X).transform(far)
    theirs = sk_cluster.KMeans(2, n_init=1, random_state=0).fit(X).transform(far)
    np.testing.assert_array_equal(ours, theirs)


# -- integers that scikit-learn's Integral check passes -----------------------------------------


@pytest.mark.parametrize(
    "params",
    [
        {"n_init": True},
        {"n_init": np.int64(2)},
        {"n_init": np.int8(3), "init": "random"},
        {"n_init": True, "max_iter": True},
    ],
    ids=["n_init True", "n_init int64", "n_init int8 random", "max_iter True"],
)
def test_bools_and_numpy_integers_count_as_scikit_learn_counts_them(
    same_outcome_as_scikit_learn, params
):
    X = _bundled("iris")
    ours, theirs = same_outcome_as_scikit_learn(
        lambda: KMeans(n_clusters=3, random_state=0, **params).fit(X),
        lambda: sk_cluster.KMeans(n_clusters=3, random_state=0, **params).fit(X),
    )
    _assert_same_fit(ours, theirs)


# Rows whose squared distances overflow: scikit-learn's fit gives inertia inf. That model
# refits, pickles and loads as scikit-learn's does.
@pytest.mark.parametrize("again", ["fit_predict", "fit_transform", "pickle"])
def test_a_fit_of_infinite_inertia_refits_and_loads_as_scikit_learns(
    again, same_outcome_as_scikit_learn
):
    import pickle

    rows = np.array([[-1.9e127, 1.5e-49], [-1.5e-187, -1.6e158]])
    X = np.repeat(rows, 4, axis=0)

    def run(estimator):
        model = estimator(n_clusters=2, random_state=1).fit(X)
        if again == "pickle":
            return pickle.loads(pickle.dumps(model)).inertia_
        return getattr(model, again)(X)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ours, theirs = same_outcome_as_scikit_learn(
            lambda: run(KMeans), lambda: run(sk_cluster.KMeans)
        )
    if again != "fit_transform":  # scikit-learn's distances overflow to inf or NaN there
        np.testing.assert_array_equal(ours, theirs)
