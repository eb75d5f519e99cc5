"""DecisionTreeClassification, RandomForestClassification and their enumerations."""

import pickle

import numpy as np
import pytest

import c_dorquin_core as dq

BIG = 2**31 - 1  # a leaf budget that never binds


def flat(X):
    """The forest's list-based predict_proba takes X flattened feature by feature."""
    return np.asarray(X, dtype=np.float64).ravel(order="F").tolist()


def forest_proba(forest, X):
    X = np.asarray(X, dtype=np.float64)
    out = np.array(forest.predict_proba(flat(X), X.shape[0], X.shape[1]))
    return out.reshape(X.shape[0], -1) if X.shape[0] else out


def make_tree(max_depth=8, **kw):
    kw.setdefault("max_leaf_nodes", BIG)
    kw.setdefault("max_features", 0)
    return dq.DecisionTreeClassification(max_depth, 2, kw.pop("max_bins", 64), **kw)


def make_forest(n_trees=25, max_depth=8, max_features=0, random_seed=7, **kw):
    return dq.RandomForestClassification(
        n_trees,
        max_depth,
        kw.get("min_samples_leaf", 1),
        2,
        0.0,
        BIG,
        kw.get("max_bins", 64),
        kw.get("tree_mode", dq.Gini),
        dq.Standard,
        max_features,
        1,
        random_seed,
    )


@pytest.fixture(scope="module", params=["wine", "digits", "breast_cancer"])
def split_data(request):
    from sklearn import datasets
    from sklearn.model_selection import train_test_split

    X, y = getattr(datasets, f"load_{request.param}")(return_X_y=True)
    parts = train_test_split(
        X.astype(np.float64), y.astype(np.float64), test_size=0.3, random_state=0, stratify=y
    )
    return request.param, parts


# --- enumerations and Python surface -------------------------------------------------------


class TestEnumerations:
    @pytest.mark.parametrize(
        ("enum", "members"),
        [
            (dq.Criterion, {"Entropy": 0, "Gini": 1, "Logloss": 2}),
            (dq.SplitAlgorithm, {"Standard": 0, "Histogram": 1}),
        ],
        ids=["Criterion", "SplitAlgorithm"],
    )
    def test_members_values_and_exports(self, enum, members):
        assert {name: int(m) for name, m in enum.__members__.items()} == members
        for name in members:
            assert getattr(dq, name) is getattr(enum, name)

    def test_conventions(self):
        assert repr(dq.Criterion.Logloss) == "<Criterion.Logloss: 2>"
        assert str(dq.SplitAlgorithm(1)) == "SplitAlgorithm.Histogram"
        assert dq.Criterion(9).name == "???"
        assert dq.Criterion.Gini != 1
        assert dq.Criterion.Entropy != dq.SplitAlgorithm.Standard
        assert pickle.loads(pickle.dumps(dq.Criterion.Entropy)) == dq.Criterion.Entropy
        with pytest.raises(TypeError):
            _ = dq.Criterion.Gini < dq.Criterion.Logloss


def test_signatures():
    assert dq.DecisionTreeClassification.__init__.__doc__.startswith(
        "__init__(self: c_dorquin_core.DecisionTreeClassification, max_depth: int, "
        "min_samples_split: int, max_bins: int, criterion: c_dorquin_core.Criterion = "
        "<Criterion.Gini: 1>, split_algorithm: c_dorquin_core.SplitAlgorithm = "
        "<SplitAlgorithm.Standard: 0>, min_samples_leaf: int = 1, max_leaf_nodes: int = 10, "
        "min_impurity_decrease: float = 0.0, max_features: int = 5) -> None"
    )
    assert dq.RandomForestClassification.__init__.__doc__.startswith(
        "__init__(self: c_dorquin_core.RandomForestClassification, n_trees: int, max_depth: int, "
        "min_samples_leaf: int, min_samples_split: int, min_impurity_decrease: float, "
        "max_leaf_nodes_: int, max_bins: int, tree_mode: c_dorquin_core.Criterion, "
        "tree_split_mode: c_dorquin_core.SplitAlgorithm, max_features: int, n_jobs: int = 1, "
        "random_seed: int = -1) -> None"
    )
    forest = dq.RandomForestClassification
    assert forest.predict_proba.__doc__.startswith(
        "predict_proba(self: c_dorquin_core.RandomForestClassification, arg0: list[float], "
        "arg1: int, arg2: int) -> list[float]"
    )
    for cls in (dq.DecisionTreeClassification, forest):
        assert cls.feature_importances.__doc__.split(") -> ")[1].startswith("list[float]")
        assert cls.fit.__doc__.startswith(
            "fit(self: c_dorquin_core.EstimatorBase, arg0: numpy.ndarray[numpy.float64], "
            "arg1: numpy.ndarray[numpy.float64]) -> None"
        )
        assert cls.__mro__[1] is dq.ClassificationBase
    assert forest.get_tree_mode.__doc__.endswith("-> c_dorquin_core.Criterion\n")
    assert forest.check_initialize.__doc__.endswith("-> int\n")
    # The tree's probabilities are only for the forest.
    assert not hasattr(dq.DecisionTreeClassification, "predict_proba")


def test_forest_getters_report_constructor_values():
    forest = dq.RandomForestClassification(
        4, 6, 3, 5, 0.25, 99, 32, dq.Entropy, dq.Histogram, 2, n_jobs=7, random_seed=11
    )
    assert (
        forest.get_n_trees(),
        forest.get_max_depth(),
        forest.get_min_samples_leaf(),
        forest.get_min_samples_split(),
        forest.get_min_impurity_decrease(),
        forest.get_max_bins(),
        forest.get_max_features(),
        forest.get_n_jobs(),
    ) == (4, 6, 3, 5, 0.25, 32, 2, 7)
    assert forest.get_tree_mode() == dq.Entropy
    assert forest.get_tree_split_mode() == dq.Histogram
    assert not hasattr(forest, "get_max_leaf_nodes")
    assert not hasattr(forest, "get_random_seed")


def test_models_cannot_be_pickled():
    for model in (make_tree(), make_forest()):
        with pytest.raises(TypeError):
            pickle.dumps(model)


# --- agreement with scikit-learn --------------------------------------------------------------


@pytest.mark.parametrize(
    ("criterion", "sk_criterion"),
    [(dq.Gini, "gini"), (dq.Entropy, "entropy")],
    ids=["gini", "entropy"],
)
def test_tree_accuracy_close_to_scikit_learn(split_data, criterion, sk_criterion):
    from sklearn.tree import DecisionTreeClassifier

    name, (X_train, X_test, y_train, y_test) = split_data
    tree = make_tree(max_depth=8, criterion=criterion, max_bins=64)
    tree.fit(X_train, y_train)
    ours = np.mean(tree.predict(X_test) == y_test)
    theirs = (
        DecisionTreeClassifier(criterion=sk_criterion, max_depth=8, random_state=0)
        .fit(X_train, y_train)
        .score(X_test, y_test)
    )
    assert ours >= theirs - 0.06, (name, ours, theirs)


def test_forest_accuracy_and_probabilities(split_data):
    from sklearn.ensemble import RandomForestClassifier

    name, (X_train, X_test, y_train, y_test) = split_data
    max_features = int(np.sqrt(X_train.shape[1]))
    forest = make_forest(n_trees=40, max_depth=10, max_features=max_features)
    forest.fit(X_train, y_train)
    ours = np.mean(forest.predict(X_test) == y_test)
    theirs = (
        RandomForestClassifier(
            40, max_depth=10, max_features=max_features, random_state=0, n_jobs=2
        )
        .fit(X_train, y_train)
        .score(X_test, y_test)
    )
    assert ours >= theirs - 0.04, (name, ours, theirs)

    proba = forest_proba(forest, X_test)
    assert proba.shape == (len(X_test), int(y_train.max()) + 1)
    assert np.all(proba >= 0)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, atol=1e-12)
    assert np.mean(proba.argmax(axis=1) == y_test) >= theirs - 0.05

    importances = np.array(forest.feature_importances())
    assert importances.shape == (X_train.shape[1],)
    assert np.all(importances >= 0)
    assert importances.sum() == pytest.approx(1.0)


@pytest.mark.parametrize(
    ("criterion", "sk_criterion"),
    [(dq.Gini, "gini"), (dq.Entropy, "entropy")],
    ids=["gini", "entropy"],
)
def test_stump_matches_scikit_learn_on_bin_aligned_integers(rng, criterion, sk_criterion):
    # Integers 0..10 in 10 bins of width 1: bin centres b + 0.5 are exactly scikit-learn's
    # mid-points, so both search the same thresholds (ours lacks only the one between 9 and 10).
    from sklearn.tree import DecisionTreeClassifier

    X = rng.integers(0, 11, size=(300, 3)).astype(np.float64)
    assert (X.min(axis=0) == 0).all()
    assert (X.max(axis=0) == 10).all()
    noise = rng.random(300) < 0.15
    y = ((X[:, 1] >= 4) ^ noise).astype(np.float64) + (X[:, 2] >= 8)
    tree = make_tree(max_depth=1, criterion=criterion, max_bins=10)
    tree.fit(X, y)
    reference = DecisionTreeClassifier(criterion=sk_criterion, max_depth=1).fit(X, y)
    assert reference.tree_.threshold[0] != 9.5
    grid = np.array(np.meshgrid(*[np.arange(-1, 12, 0.5)] * 3)).reshape(3, -1).T
    np.testing.assert_array_equal(tree.predict(grid), reference.predict(grid))
    np.testing.assert_array_equal(tree.feature_importances(), np.eye(3)[reference.tree_.feature[0]])


# --- tree behaviour ---------------------------------------------------------------------------


def test_label_truncation_and_class_slots():
    # Classes are integer parts: 1.9 -> 1, -0.5 -> 0; labels {0, 2} leave a slot for 1.
    X = np.array([[0.0], [1.0], [2.0], [3.0]])
    tree = make_tree(max_depth=3, max_bins=4)
    tree.fit(X, np.array([1.9, -0.5, 2.2, 2.0]))
    np.testing.assert_array_equal(tree.predict(X), [1, 0, 2, 2])

    forest = make_forest(n_trees=5, max_depth=0, max_bins=4)
    forest.fit(X, np.array([0, 2, 2, 0.5]))
    proba = forest_proba(forest, X)
    assert proba.shape == (4, 3)
    np.testing.assert_array_equal(proba[:, 1], 0.0)


def test_negative_labels_count_in_no_class():
    X = np.zeros((4, 1))
    forest = make_forest(n_trees=1, max_depth=0)
    forest.fit(X, np.array([-1.0, -1.0, -1.0, -1.0]))
    np.testing.assert_array_equal(forest_proba(forest, X), 0.0)  # one column, no class
    np.testing.assert_array_equal(forest.predict(X), 0.0)


@pytest.mark.parametrize(
    "criterion", [dq.Entropy, dq.Gini, dq.Logloss], ids=["entropy", "gini", "logloss"]
)
def test_every_criterion_finds_a_clean_boundary(criterion):
    X = np.arange(10, dtype=np.float64).reshape(-1, 1)
    y = (X[:, 0] >= 6).astype(np.float64)
    tree = make_tree(max_depth=1, criterion=criterion, max_bins=9)
    tree.fit(X, y)
    np.testing.assert_array_equal(tree.predict(X), y)
    assert tree.feature_importances() == [1.0]


def test_threshold_equality_goes_left_and_nan_right():
    tree = make_tree(max_depth=1, max_bins=2)
    tree.fit(np.array([[0.0], [4.0]]), np.array([0.0, 1.0]))  # threshold 1.0, centre of bin 0
    np.testing.assert_array_equal(
        tree.predict(np.array([[1.0], [np.nextafter(1.0, 2.0)], [np.nan], [-np.inf]])), [0, 1, 1, 0]
    )


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(max_depth=0),
        dict(max_depth=-5),
        dict(max_leaf_nodes=0),
        dict(min_samples_leaf=-1),
        dict(max_bins=1),
    ],
    ids=["depth-0", "negative-depth", "no-budget", "negative-min-leaf", "one-bin"],
)
def test_settings_that_leave_a_single_leaf_predict_the_majority(kwargs):
    X = np.arange(7, dtype=np.float64).reshape(-1, 1)
    y = np.array([2, 0, 2, 1, 0, 1, 0], dtype=np.float64)  # 0 wins three votes
    tree = make_tree(**{"max_depth": 5, **kwargs})
    tree.fit(X, y)
    np.testing.assert_array_equal(tree.predict(X), 0.0)
    np.testing.assert_array_equal(tree.feature_importances(), [0.0])


def test_leaf_budget_is_soft():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(200, 4))
    y = (X[:, 0] + X[:, 1] ** 2 > 0.5).astype(np.float64)
    budgeted = dq.DecisionTreeClassification(20, 2, 32, max_leaf_nodes=1, max_features=0)
    budgeted.fit(X, y)
    # The root still splits, so predictions are not constant, yet far below the full tree.
    assert len(np.unique(budgeted.predict(X))) == 2
    full = make_tree(max_depth=20, max_bins=32)
    full.fit(X, y)
    assert np.mean(full.predict(X) == y) > np.mean(budgeted.predict(X) == y)


def test_random_feature_subsets_make_fits_differ():
    # Five equally good copies of one column: with one feature per node the chosen copy, and
    # so the importances, change from fit to fit; with all features they do not.
    X = np.repeat(np.arange(20, dtype=np.float64).reshape(-1, 1), 5, axis=1)
    y = (np.arange(20) >= 10).astype(np.float64)
    chosen = set()
    for _ in range(25):
        tree = dq.DecisionTreeClassification(1, 2, 8, max_features=1)
        tree.fit(X, y)
        chosen.add(int(np.argmax(tree.feature_importances())))
    assert len(chosen) > 1
    tree = dq.DecisionTreeClassification(1, 2, 8)  # default max_features 5 = all here
    tree.fit(X, y)
    assert tree.feature_importances() == [1.0, 0.0, 0.0, 0.0, 0.0]


def test_very_deep_tree_grows_without_exhausting_the_stack():
    # Identical samples with min_samples_leaf 0: every level sends all samples left until
    # max_depth, 200,001 nodes in all.
    X = np.ones((2, 1))
    tree = dq.DecisionTreeClassification(100_000, 2, 8, min_samples_leaf=0, max_features=0)
    tree.fit(X, np.array([0.0, 1.0]))
    np.testing.assert_array_equal(tree.predict(np.array([[1.0], [5.0]])), [0.0, 0.0])
    assert tree.feature_importances() == [0.0]  # empty children add nothing, not NaN


def test_feature_importances_by_hand():
    # Feature 1 separates class 0 from {1, 2} (decrease 3); feature 0 then splits 1 from 2
    # (decrease 2): normalised 0.4 and 0.6.
    X = np.array([[0, 0]] * 4 + [[0, 10]] * 2 + [[10, 10]] * 2, dtype=np.float64)
    y = np.array([0, 0, 0, 0, 1, 1, 2, 2], dtype=np.float64)
    tree = make_tree(max_depth=5, max_bins=4)
    assert tree.feature_importances() == []
    tree.fit(X, y)
    np.testing.assert_allclose(tree.feature_importances(), [0.4, 0.6], rtol=1e-12)


def test_prediction_needs_the_tested_features_only():
    X = np.array([[0, 7, 1], [1, 7, 1], [2, 7, 1], [3, 7, 1]], dtype=np.float64)
    tree = make_tree(max_depth=2, max_bins=4)
    tree.fit(X, np.array([0, 0, 1, 1.0]))
    np.testing.assert_array_equal(tree.predict(np.array([[0.5], [2.5]])), [0, 1])
    with pytest.raises(
        ValueError, match="^predict: the tree tests feature 0 but X has 0 features$"
    ):
        tree.predict(np.zeros((2, 0)))


# --- forest behaviour -------------------------------------------------------------------------


def stump_table(seed, n_trees=3, n=40):
    """Depth-0 trees on labels 0..n-1 hold the multiplicities of their bootstrap rows, so the
    averaged probabilities are the bootstrap table summed over trees (scaled by 1/(n·trees))."""
    forest = make_forest(n_trees=n_trees, max_depth=0, random_seed=seed)
    forest.fit(np.zeros((n, 1)), np.arange(n, dtype=np.float64))
    return forest, forest_proba(forest, np.zeros((1, 1)))[0]


def test_fixed_seed_draws_the_same_bootstrap_table():
    _, first = stump_table(2024)
    _, second = stump_table(2024)
    np.testing.assert_array_equal(first, second)
    # Entries are counts of draws: n draws per tree.
    counts = first * 40 * 3
    np.testing.assert_allclose(counts, np.round(counts), atol=1e-9)
    assert round(counts.sum()) == 120
    assert not np.array_equal(first, stump_table(2025)[1])


def test_device_seed_and_refit_draw_new_tables():
    forest, first = stump_table(-1)
    assert not np.array_equal(first, stump_table(-1)[1])
    forest.fit(np.zeros((40, 1)), np.arange(40, dtype=np.float64))
    assert not np.array_equal(first, forest_proba(forest, np.zeros((1, 1)))[0])


def test_forest_with_all_features_and_fixed_seed_is_reproducible(rng):
    # Tie-free continuous data, few bins per node: every fit makes the same trees.
    X = rng.normal(size=(150, 3))
    y = (X[:, 0] > 0).astype(np.float64) + (X[:, 2] > 1)
    results = []
    for _ in range(2):
        forest = make_forest(n_trees=8, max_depth=2, max_bins=2, random_seed=5)
        forest.fit(X, y)
        results.append((forest_proba(forest, X), forest.feature_importances()))
    np.testing.assert_array_equal(results[0][0], results[1][0])
    assert results[0][1] == results[1][1]


def test_probability_columns_keep_their_class_when_a_bootstrap_misses_the_top_class():
    # One sample of class 4 among 12: most of 30 bootstraps of 12 draws miss it (each with
    # probability (11/12)^12 ~ 0.35). Rows must still have 5 columns summing to 1.
    y = np.array([0, 1, 1, 2, 0, 3, 1, 0, 2, 1, 4, 0], dtype=np.float64)
    X = np.arange(12, dtype=np.float64).reshape(-1, 1)
    for max_depth in (0, 3):
        forest = make_forest(n_trees=30, max_depth=max_depth, max_bins=12, random_seed=1)
        forest.fit(X, y)
        proba = forest_proba(forest, X)
        assert proba.shape == (12, 5)
        np.testing.assert_allclose(proba.sum(axis=1), 1.0, atol=1e-12)
        assert 0 < proba[10, 4] < 1  # some trees saw sample 10, some did not


def test_forest_importances_average_the_trees():
    # Only feature 1 varies, so every depth-1 tree puts all its importance there; feature 0
    # splits nothing in the second forest's trees, which use feature 0 or 1 alike.
    X = np.c_[np.full(30, 2.0), np.arange(30.0), np.full(30, -1.0)]
    y = (np.arange(30) >= 15).astype(np.float64)
    forest = make_forest(n_trees=6, max_depth=1, max_bins=8)
    forest.fit(X, y)
    assert forest.feature_importances() == [0.0, 1.0, 0.0]
    copies = np.c_[np.arange(30.0), np.arange(30.0)]
    forest = make_forest(n_trees=40, max_depth=1, max_bins=8, max_features=1, random_seed=3)
    forest.fit(copies, y)
    share = forest.feature_importances()
    assert sum(share) == pytest.approx(1.0)
    assert 0 < share[0] < 1
    assert share[0] * 40 == pytest.approx(round(share[0] * 40))  # whole trees, averaged


def test_forest_without_trees():
    forest = make_forest(n_trees=0)
    X = np.array([[1.0], [2.0], [3.0]])
    forest.fit(X, np.array([0.0, 1.0, 1.0]))
    np.testing.assert_array_equal(forest.predict(X), [0.0, 0.0, 0.0])
    proba = forest.predict_proba(flat(X), 3, 1)
    assert len(proba) == 3
    assert np.all(np.isnan(proba))
    assert np.isnan(forest.feature_importances()).all()


def test_fit_on_zero_rows_gives_empty_leaves():
    # Leaves of no samples predict class 0 with NaN probabilities (0 samples of 0).
    tree = make_tree()
    tree.fit(np.zeros((0, 2)), np.zeros(0))
    np.testing.assert_array_equal(tree.predict(np.ones((2, 2))), [0.0, 0.0])
    assert tree.feature_importances() == [0.0, 0.0]
    forest = make_forest(n_trees=3)
    forest.fit(np.zeros((0, 2)), np.zeros(0))
    np.testing.assert_array_equal(forest.predict(np.ones((2, 2))), [0.0, 0.0])
    assert np.isnan(forest.predict_proba([1.0] * 4, 2, 2)).all()


def test_negative_tree_count_raises_value_error():
    forest = make_forest(n_trees=-1)
    message = "^cannot create std::vector larger than max_size\\(\\)$"
    with pytest.raises(ValueError, match=message):
        forest.fit(np.zeros((3, 1)), np.zeros(3))
    with pytest.raises(ValueError, match=message):
        forest.predict(np.zeros((3, 1)))
    with pytest.raises(ValueError, match=message):
        forest.predict_proba([0.0], 1, 1)
    assert forest.check_initialize() == 0


def test_check_initialize_and_n_jobs():
    forest = make_forest(n_trees=3)
    assert forest.check_initialize() == 0
    assert forest.feature_importances() == []
    forest.fit(np.arange(6.0).reshape(-1, 1), np.array([0, 0, 0, 1, 1, 1.0]))
    assert forest.check_initialize() == 1
    assert forest.get_n_jobs() == 1


def test_predict_proba_list_arguments():
    forest = make_forest(n_trees=3, max_depth=3, max_bins=4)
    X = np.array([[0.0, 1.0], [1.0, 0.0], [2.0, 5.0]])
    forest.fit(X, np.array([0.0, 1.0, 1.0]))
    assert forest.predict_proba([], 0, 2) == []
    # Any sequence of numbers is taken; a longer one is read only up to n_samples * n_features.
    np.testing.assert_array_equal(
        forest.predict_proba(tuple(flat(X)) + (9.0,), 3, 2),
        forest.predict_proba(np.asarray(flat(X)), 3, 2),
    )
    with pytest.raises(
        ValueError,
        match=r"^predict_proba: X holds 5 values, fewer than "
        r"n_samples \* n_features = 3 \* 2$",
    ):
        forest.predict_proba(flat(X)[:5], 3, 2)
    for bad in [("abc", 1, 1), (flat(X), -3, 2), (flat(X), 3), ([["x"]], 1, 1)]:
        with pytest.raises(TypeError):
            forest.predict_proba(*bad)


# --- refused calls ----------------------------------------------------------------------------


@pytest.mark.parametrize("model", [make_tree, make_forest], ids=["tree", "forest"])
def test_unknown_criterion(model):
    estimator = (
        model(criterion=dq.Criterion(7)) if model is make_tree else model(tree_mode=dq.Criterion(7))
    )
    with pytest.raises(RuntimeError, match="^Unknown criterion$"):
        estimator.fit(np.arange(4.0).reshape(-1, 1), np.array([0, 1, 0, 1.0]))
    with pytest.raises(ValueError, match="is not fitted; call fit first$"):
        estimator.predict(np.zeros((1, 1)))


@pytest.mark.parametrize("model", [make_tree, make_forest], ids=["tree", "forest"])
@pytest.mark.parametrize(
    ("y", "bins", "message"),
    [
        (
            [0, 1, np.nan],
            8,
            r"^fit: label nan of sample 2 is not a number whose integer part fits "
            r"a 32-bit int$",
        ),
        ([0, 3e9, 1], 8, "^fit: label 3e\\+09 of sample 1 is not a number"),
        ([0, 1, 1], 0, "^fit: max_bins must be at least 1, got 0$"),
        ([0, 1, 1], -3, "^fit: max_bins must be at least 1, got -3$"),
    ],
    ids=["nan-label", "huge-label", "zero-bins", "negative-bins"],
)
def test_refused_fits_keep_the_previous_model(model, y, bins, message):
    X = np.arange(3.0).reshape(-1, 1)
    estimator = model(max_bins=bins)
    kind = "tree" if model is make_tree else "forest"
    if bins > 0:
        estimator.fit(X, np.array([0, 1, 1.0]))
        before = estimator.predict(X), estimator.feature_importances()
    with pytest.raises(ValueError, match=message):
        estimator.fit(X, np.array(y, dtype=np.float64))
    if bins > 0:
        # The same model as before the refused call.
        np.testing.assert_array_equal(estimator.predict(X), before[0])
        assert estimator.feature_importances() == before[1]
        return
    with pytest.raises(ValueError, match=f"^predict: the {kind} is not fitted; call fit first$"):
        estimator.predict(X)
    assert estimator.feature_importances() == []


def test_unfitted_forest_predict_proba():
    with pytest.raises(
        ValueError, match="^predict_proba: the forest is not fitted; call fit first$"
    ):
        make_forest().predict_proba([1.0], 1, 1)


@pytest.mark.parametrize("model", [make_tree, make_forest], ids=["tree", "forest"])
def test_bridge_inputs(model, layout):
    estimator = model(max_depth=3, max_bins=4)
    estimator.fit(layout([[0, 1], [1, 1], [2, 0], [3, 0]]), np.array([[0], [0], [1], [1]]))
    np.testing.assert_array_equal(estimator.predict(layout([[0, 1], [3, 0]])), [0, 1])
    assert estimator.predict(np.zeros((0, 2))).shape == (0,)
    with pytest.raises(RuntimeError, match="^predict: X must be a 2-dimensional array$"):
        estimator.predict(np.zeros(2))


# --- labels far above the number of classes ---------------------------------------------------


def _renumbered(values, large, small):
    return np.where(np.asarray(values) == large, small, values)


def test_labels_in_the_millions_give_the_tree_of_the_renumbered_labels():
    """A label of 10**6 makes 10**6 + 1 classes, most of them absent. The tree counts only the
    classes that occur, so it is the tree of the same labels with 10**6 renumbered 6 (the order
    of the classes kept), and its distributions are that tree's with zeros for the absent
    classes. Counting all classes per node and bin took 20 s or more for 70 rows and 38 bins.
    Two bins per node leave one boundary per feature, so no tie between bins can make two
    fits differ."""
    X = np.random.default_rng(0).normal(size=(70, 8))
    y = np.resize([-1.0, 5.0, 1e6], 70)
    small = _renumbered(y, 1e6, 6.0)
    tree, reference = make_tree(max_depth=3, max_bins=2), make_tree(max_depth=3, max_bins=2)
    tree.fit(X, y)
    reference.fit(X, small)
    np.testing.assert_array_equal(tree.predict(X), _renumbered(reference.predict(X), 6.0, 1e6))
    assert tree.feature_importances() == reference.feature_importances()

    forest = make_forest(n_trees=5, max_depth=3, max_bins=2)
    reference = make_forest(n_trees=5, max_depth=3, max_bins=2)
    forest.fit(X, y)
    reference.fit(X, small)
    np.testing.assert_array_equal(forest.predict(X), _renumbered(reference.predict(X), 6.0, 1e6))
    wide, narrow = forest_proba(forest, X[:3]), forest_proba(reference, X[:3])
    assert wide.shape == (3, 10**6 + 1)
    np.testing.assert_array_equal(wide[:, :6], narrow[:, :6])
    np.testing.assert_array_equal(wide[:, 10**6], narrow[:, 6])
    assert not wide[:, 6 : 10**6].any()


# Every leaf holds a probability per class: with a label of 10**9, eight leaves would need
# 64 GB. The fit says so at once instead of allocating gigabytes per node (it used to run out
# of memory after 19 s under a 4 GiB limit, or exhaust the machine). In a child, in case it
# does not end.
_BILLION_CHILD = """
import numpy as np
import c_dorquin_core as dq

X = np.random.default_rng(0).normal(size=(38, 5))
y = np.where(np.arange(38) % 2 == 0, 1e9, 0.0)
for model in [
    dq.DecisionTreeClassification(3, 2, 2),
    dq.RandomForestClassification(4, 3, 1, 2, 0.0, 10, 2, dq.Gini, dq.Standard, 0, 1, 0),
]:
    model.fit(X, np.where(y > 0, 1.0, 0.0))
    before = model.predict(X)
    try:
        model.fit(X, y)
        print("returns")
    except MemoryError as error:
        print(str(error))
    print(bool((model.predict(X) == before).all()))
"""


def test_a_label_of_one_billion_is_a_memory_error(run_child):
    child = run_child(_BILLION_CHILD, timeout=60)
    assert child.returncode == 0, child.stderr
    tree_message, tree_kept, forest_message, forest_kept = child.stdout.splitlines()
    assert tree_message.startswith("fit: leaves * n_classes = 8 * 1000000001 values of 8 bytes")
    assert forest_message.startswith(
        "fit: n_trees * leaves * n_classes = 4 * 8 * 1000000001 values of 8 bytes"
    )
    assert tree_kept == forest_kept == "True"


# --- forest arguments --------------------------------------------------------------------------


@pytest.mark.parametrize("n_features", [0, 1, 2, 7])
def test_forest_probabilities_of_no_samples_are_empty(n_features):
    forest = make_forest(n_trees=3, max_depth=3, max_bins=4)
    forest.fit(np.array([[0.0, 1.0], [1.0, 0.0], [2.0, 5.0]]), np.array([0.0, 1.0, 1.0]))
    assert forest.predict_proba([], 0, n_features) == []
    assert forest.predict(np.zeros((0, n_features))).shape == (0,)


# The list-based predict_proba takes any n_samples with an empty list when n_features is 0:
# n_samples * n_classes wrapped around 2**64 to a few values (2**63 * 2 to none at all) and
# every row was written past them. In a child, in case it crashes.
_WRAPPING_PROBA_CHILD = """
import json, sys
import numpy as np
import c_dorquin_core as dq

n_classes, n_samples = json.loads(sys.argv[1])
forest = dq.RandomForestClassification(3, 3, 1, 2, 0.0, 10, 8, dq.Gini, dq.Standard, 0, 1, 0)
forest.fit(np.zeros((2 * n_classes, 0)), np.resize(np.arange(float(n_classes)), 2 * n_classes))
try:
    forest.predict_proba([], n_samples, 0)
    print("returns")
except (ValueError, MemoryError) as error:
    print(type(error).__name__)
"""


@pytest.mark.parametrize(
    ("n_classes", "n_samples"),
    [(2, 2**63), (2, 2**63 + 1), (3, -(-(2**64) // 3)), (17, -(-(2**64) // 17)), (2, 2**64 - 1)],
    ids=["2-classes-to-0", "2-classes-to-2", "3-classes-to-2", "17-classes-to-1", "2^64-1"],
)
def test_forest_probabilities_of_rows_whose_size_wraps_are_refused(run_child, n_classes, n_samples):
    child = run_child(_WRAPPING_PROBA_CHILD, args=[f"[{n_classes}, {n_samples}]"])
    assert child.returncode == 0, child.stderr[-3000:]
    assert child.stdout.strip() in ("ValueError", "MemoryError")


@pytest.mark.parametrize(
    ("seed", "same_as"),
    [(2**31, -(2**31)), (2**32 - 2, -2), (2**31 + 12345, 12345 - 2**31)],
    ids=["2^31", "2^32-2", "2^31+12345"],
)
def test_random_seed_is_an_unsigned_32_bit_value(seed, same_as):
    """0 .. 2**32 - 1 are taken as they are, and negative ints wrap modulo 2**32 as the 32-bit
    int of the constructor always did: the two spellings draw the same bootstrap table."""
    np.testing.assert_array_equal(stump_table(seed)[1], stump_table(same_as)[1])
    assert not np.array_equal(stump_table(seed)[1], stump_table(seed + 1)[1])


@pytest.mark.parametrize("seed", [2**32, -(2**31) - 1, 2**40])
def test_random_seed_outside_32_bits_is_refused(seed):
    with pytest.raises(ValueError, match=f"^random_seed = {seed} is outside -2147483648 .. "):
        make_forest(random_seed=seed)


def test_random_seed_all_ones_asks_the_random_device():
    # 2**32 - 1 is -1: accepted, and the seed comes from the random device.
    assert make_forest(random_seed=2**32 - 1).get_n_trees() == 25
