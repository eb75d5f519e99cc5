"""dorquin.DecisionTreeClassifier and dorquin.RandomForestClassifier against scikit-learn's
estimators of the same name and against brute-force traversals of the fitted node arrays."""

import re

import numpy as np
import pytest
from sklearn import datasets
from sklearn import ensemble as sk_ensemble
from sklearn import tree as sk_tree
from sklearn.exceptions import NotFittedError
from sklearn.model_selection import StratifiedKFold, cross_val_score
from sklearn.utils import compute_sample_weight
from sklearn.utils._param_validation import InvalidParameterError

from dorquin import DecisionTreeClassifier, RandomForestClassifier
from dorquin import tree as tree_tools
from dorquin.exceptions import UnsupportedParameterError
from dorquin.tree._tree import NODE_ARRAYS

# Mean 5-fold accuracy may differ from scikit-learn's by this much: a single tree splits on
# histogram boundaries and breaks ties between features by index rather than at random, so
# on these small sets one different split moves a fold by a few samples; averaging 50 trees
# narrows the gap.
TREE_ACCURACY_GAP = 0.03
FOREST_ACCURACY_GAP = 0.02


def _integer_problem(seed, n_samples=2000):
    """Integer features (exact bins, thresholds at scikit-learn's midpoints), three classes
    and continuous weights, so no two candidate splits of a large node tie."""
    rng = np.random.default_rng(seed)
    X = rng.integers(0, 12, size=(n_samples, 5)).astype(np.float64)
    rule = (X[:, 0] + 0.7 * X[:, 1] - X[:, 2] > 5) ^ (rng.random(n_samples) < 0.15)
    y = rule.astype(int) + (X[:, 3] > 8)
    return X, y, rng.uniform(0.5, 2.0, n_samples)


def _assert_same_tree(ours, theirs):
    assert ours.node_count == theirs.node_count
    for name in NODE_ARRAYS:
        np.testing.assert_allclose(
            getattr(ours, name), getattr(theirs, name), rtol=1e-9, atol=1e-12, err_msg=name
        )
        assert getattr(ours, name).dtype == getattr(theirs, name).dtype, name
    assert ours.max_depth == theirs.max_depth
    assert ours.n_leaves == theirs.n_leaves


def _leaf_by_walking(tree, x):
    node = 0
    while tree.children_left[node] != -1:
        go_left = x[tree.feature[node]] <= tree.threshold[node]
        node = tree.children_left[node] if go_left else tree.children_right[node]
    return node


# -- the same tree as scikit-learn where its exact search and ours must agree ------------------


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize(
    "params",
    [
        {"max_depth": 5},
        {"criterion": "entropy", "max_depth": 5},
        {"criterion": "log_loss", "class_weight": "balanced", "max_depth": 5},
        {"max_leaf_nodes": 15},
        {"min_samples_leaf": 30},
        {"min_samples_split": 0.05, "max_depth": 6},
        {"min_weight_fraction_leaf": 0.02},
        {"min_impurity_decrease": 0.002},
    ],
    ids=lambda p: ",".join(f"{k}={v}" for k, v in p.items()),
)
def test_tree_on_exact_bins_matches_scikit_learn_node_for_node(params, seed):
    # With at most max_bins distinct values per feature every boundary scikit-learn scores is
    # one of ours, and the stopping rules are the same, so the node arrays must agree.
    X, y, weights = _integer_problem(seed)
    ours = DecisionTreeClassifier(**params).fit(X, y, sample_weight=weights)
    theirs = sk_tree.DecisionTreeClassifier(**params, random_state=0)
    theirs.fit(X, y, sample_weight=weights)
    _assert_same_tree(ours.tree_, theirs.tree_)
    np.testing.assert_allclose(ours.feature_importances_, theirs.feature_importances_, atol=1e-12)
    np.testing.assert_array_equal(ours.predict(X), theirs.predict(X))
    np.testing.assert_allclose(ours.predict_proba(X), theirs.predict_proba(X), atol=1e-12)
    np.testing.assert_array_equal(ours.apply(X), theirs.apply(X))
    assert (ours.decision_path(X) != theirs.decision_path(X)).nnz == 0


def test_forest_without_bootstrap_on_all_features_repeats_scikit_learn_trees():
    X, y, _ = _integer_problem(3)
    params = {"n_estimators": 3, "max_depth": 4, "max_features": None, "bootstrap": False}
    ours = RandomForestClassifier(**params).fit(X, y)
    theirs = sk_ensemble.RandomForestClassifier(**params, random_state=0).fit(X, y)
    for our_tree, their_tree in zip(ours.estimators_, theirs.estimators_, strict=True):
        _assert_same_tree(our_tree.tree_, their_tree.tree_)
    np.testing.assert_allclose(ours.predict_proba(X), theirs.predict_proba(X), atol=1e-12)
    np.testing.assert_allclose(ours.feature_importances_, theirs.feature_importances_, atol=1e-12)


# -- accuracy on the data sets bundled with scikit-learn ----------------------------------------


@pytest.mark.parametrize("criterion", ["gini", "entropy"])
@pytest.mark.parametrize("name", ["iris", "wine", "breast_cancer", "digits"])
@pytest.mark.parametrize(
    ("ours_class", "theirs_class", "params", "gap"),
    [
        (DecisionTreeClassifier, sk_tree.DecisionTreeClassifier, {}, TREE_ACCURACY_GAP),
        (
            RandomForestClassifier,
            sk_ensemble.RandomForestClassifier,
            {"n_estimators": 50},
            FOREST_ACCURACY_GAP,
        ),
    ],
    ids=["tree", "forest"],
)
def test_held_out_accuracy_is_close_to_scikit_learn(
    ours_class, theirs_class, params, gap, name, criterion
):
    X, y = getattr(datasets, f"load_{name}")(return_X_y=True)
    folds = StratifiedKFold(5, shuffle=True, random_state=0)

    def accuracy(cls):
        model = cls(**params, criterion=criterion, random_state=0)
        return cross_val_score(model, X, y, cv=folds).mean()

    assert abs(accuracy(ours_class) - accuracy(theirs_class)) <= gap


# -- the fitted arrays against brute force -----------------------------------------------------


def _continuous_problem(n_samples=600, n_features=6, n_classes=3, seed=0):
    X, y = datasets.make_classification(
        n_samples,
        n_features,
        n_informative=4,
        n_classes=n_classes,
        random_state=seed,
    )
    return X, y


@pytest.mark.parametrize("max_bins", [4, 32, 255], ids=["4 bins", "32 bins", "255 bins"])
def test_predictions_follow_the_node_arrays_and_the_training_partition(max_bins):
    X, y = _continuous_problem()
    model = DecisionTreeClassifier(max_bins=max_bins, random_state=0).fit(X, y)
    tree = model.tree_
    leaves = np.array([_leaf_by_walking(tree, x) for x in X])
    np.testing.assert_array_equal(model.apply(X), leaves)
    np.testing.assert_array_equal(model.predict_proba(X), tree.value[leaves, 0])
    np.testing.assert_array_equal(model.predict(X), model.classes_[tree.value[leaves, 0].argmax(1)])
    # Thresholds sit between the bins' training values, so raw X lands in the leaves that
    # counted it during the fit.
    reached = np.bincount(leaves, minlength=tree.node_count)
    is_leaf = tree.children_left == -1
    np.testing.assert_array_equal(reached[is_leaf], tree.n_node_samples[is_leaf])
    # The root splits the whole set at one of its max_bins - 1 boundaries.
    root_values = np.unique(X[:, tree.feature[0]])
    assert np.count_nonzero(root_values <= tree.threshold[0]) in _quantile_ranks(
        X[:, tree.feature[0]], max_bins
    )


def _quantile_ranks(column, max_bins):
    """Numbers of distinct values left of each possible root boundary: numpy's midpoint
    percentiles of the column at q / max_bins are the bin edges (all rows are the subsample)."""
    edges = np.unique(
        np.percentile(column, 100 * np.arange(1, max_bins) / max_bins, method="midpoint")
    )
    values = np.unique(column)
    return {int(np.count_nonzero(values <= edge)) for edge in edges}


def test_forest_predictions_average_its_trees():
    X, y = _continuous_problem(n_classes=4, seed=1)
    forest = RandomForestClassifier(n_estimators=7, max_depth=6, random_state=0).fit(X, y)
    trees = [estimator.tree_ for estimator in forest.estimators_]
    leaves = np.array([[_leaf_by_walking(tree, x) for tree in trees] for x in X])
    np.testing.assert_array_equal(forest.apply(X), leaves)
    expected = np.mean([tree.value[leaves[:, t], 0] for t, tree in enumerate(trees)], axis=0)
    np.testing.assert_allclose(forest.predict_proba(X), expected, rtol=1e-14)
    for t, estimator in enumerate(forest.estimators_):
        np.testing.assert_array_equal(estimator.apply(X), leaves[:, t])
    indicator, offsets = forest.decision_path(X)
    assert offsets.tolist() == np.cumsum([0] + [tree.node_count for tree in trees]).tolist()
    for t, tree in enumerate(trees):
        block = indicator[:, offsets[t] : offsets[t + 1]].toarray()
        for i in (0, 17, 301):
            path, node = {0}, 0
            while tree.children_left[node] != -1:
                go_left = X[i, tree.feature[node]] <= tree.threshold[node]
                node = tree.children_left[node] if go_left else tree.children_right[node]
                path.add(node)
            assert set(np.flatnonzero(block[i])) == path


def _brute_force_importances(tree, n_features):
    importances = np.zeros(n_features)
    for node in range(tree.node_count):
        left, right = tree.children_left[node], tree.children_right[node]
        if left == -1:
            continue
        w, i = tree.weighted_n_node_samples, tree.impurity
        importances[tree.feature[node]] += (
            w[node] * i[node] - w[left] * i[left] - w[right] * i[right]
        )
    return importances / importances.sum()


def test_feature_importances_are_normalised_impurity_decreases():
    X, y = _continuous_problem()
    forest = RandomForestClassifier(n_estimators=5, max_depth=5, random_state=0).fit(X, y)
    per_tree = [_brute_force_importances(e.tree_, X.shape[1]) for e in forest.estimators_]
    for estimator, expected in zip(forest.estimators_, per_tree, strict=True):
        np.testing.assert_allclose(estimator.feature_importances_, expected, rtol=1e-12)
    expected = np.mean(per_tree, axis=0)
    np.testing.assert_allclose(forest.feature_importances_, expected / expected.sum(), rtol=1e-12)


def test_forest_importances_are_zero_not_nan_when_no_split_decreases_impurity():
    # One impurity for every node: each split's weighted decrease is exactly zero.
    X, y = _continuous_problem()
    forest = RandomForestClassifier(n_estimators=3, max_depth=3, random_state=0).fit(X, y)
    nodes = forest._forest_
    nodes.impurity = np.full_like(nodes.impurity, 0.5)
    assert (nodes.children_left != -1).any()
    np.testing.assert_array_equal(forest.feature_importances_, np.zeros(X.shape[1]))


def test_tree_arrays_have_scikit_learn_shapes_and_are_read_only():
    X, y = datasets.load_iris(return_X_y=True)
    ours = DecisionTreeClassifier(max_depth=3).fit(X, y)
    theirs = sk_tree.DecisionTreeClassifier(max_depth=3).fit(X, y)
    for name in NODE_ARRAYS:
        assert getattr(ours.tree_, name).dtype == getattr(theirs.tree_, name).dtype
        assert getattr(ours.tree_, name).shape[1:] == getattr(theirs.tree_, name).shape[1:]
        with pytest.raises(ValueError, match="read-only"):
            getattr(ours.tree_, name)[0] = 0
    for name in ("n_features", "n_outputs", "max_n_classes"):
        assert getattr(ours.tree_, name) == getattr(theirs.tree_, name)
    np.testing.assert_array_equal(ours.tree_.n_classes, theirs.tree_.n_classes)
    np.testing.assert_array_equal(
        ours.tree_.compute_node_depths(), theirs.tree_.compute_node_depths()
    )
    for name in ("classes_", "n_classes_", "n_outputs_", "max_features_", "n_features_in_"):
        np.testing.assert_array_equal(getattr(ours, name), getattr(theirs, name))
    assert ours.get_depth() == theirs.get_depth()
    assert ours.get_n_leaves() == theirs.get_n_leaves()


# -- the forest's randomness, threads and bootstrap ----------------------------------------------


def _forest_arrays(forest):
    return {name: getattr(forest._forest_, name) for name in (*NODE_ARRAYS, "offsets")}


def _assert_same_forest(a, b):
    for name, values in _forest_arrays(a).items():
        np.testing.assert_array_equal(values, _forest_arrays(b)[name], err_msg=name)


@pytest.mark.parametrize(
    "params",
    [
        {},
        {"max_features": None, "max_samples": 0.5},
        {"class_weight": "balanced_subsample", "criterion": "entropy"},
        {"bootstrap": False, "max_features": 2},
    ],
    ids=["default", "all features, half draws", "balanced subsample", "no bootstrap"],
)
def test_forest_is_the_same_for_a_seed_whatever_the_thread_count(params):
    X, y = _continuous_problem(n_samples=3000, n_features=8)
    forests = [
        RandomForestClassifier(n_estimators=12, random_state=3, n_jobs=n_jobs, **params).fit(X, y)
        for n_jobs in (1, 2, 1)
    ]
    _assert_same_forest(forests[0], forests[1])
    _assert_same_forest(forests[0], forests[2])
    other = RandomForestClassifier(n_estimators=12, random_state=4, **params).fit(X, y)
    assert not np.array_equal(other._forest_.threshold, forests[0]._forest_.threshold) or (
        params.get("bootstrap") is False and params.get("max_features") is None
    )


@pytest.mark.parametrize(
    ("max_samples", "draws"), [(None, 600), (100, 100), (0.25, 150)], ids=["None", "100", "0.25"]
)
def test_bootstrap_draws_are_counts_over_distinct_samples(max_samples, draws):
    X, y = _continuous_problem()
    forest = RandomForestClassifier(n_estimators=20, max_samples=max_samples, random_state=0)
    forest.fit(X, y)
    roots = forest._forest_.offsets[:-1]
    # A tree weighs each sample by its draw count, so its root weighs the number of draws and
    # counts the distinct samples drawn: about n (1 - exp(-draws / n)) of them.
    np.testing.assert_array_equal(forest._forest_.weighted_n_node_samples[roots], draws)
    distinct = forest._forest_.n_node_samples[roots]
    expected = len(X) * (1 - np.exp(-draws / len(X)))
    assert np.all(distinct <= draws)
    assert abs(distinct.mean() - expected) < 0.05 * expected


def test_weighted_bootstrap_never_draws_a_sample_of_weight_zero():
    X, y = _continuous_problem()
    weights = np.ones(len(X))
    weights[y == 0] = 0.0
    forest = RandomForestClassifier(n_estimators=10, max_depth=3, random_state=0)
    forest.fit(X, y, sample_weight=weights)
    # Class 0 is never drawn: every node holds none of it.
    assert np.all(forest._forest_.value[:, 0, 0] == 0.0)
    assert forest.classes_.tolist() == [0, 1, 2]


def test_out_of_bag_scores_are_close_to_scikit_learn():
    X, y = datasets.load_breast_cancer(return_X_y=True)
    ours = RandomForestClassifier(n_estimators=60, oob_score=True, random_state=0).fit(X, y)
    theirs = sk_ensemble.RandomForestClassifier(n_estimators=60, oob_score=True, random_state=0)
    theirs.fit(X, y)
    assert abs(ours.oob_score_ - theirs.oob_score_) <= FOREST_ACCURACY_GAP
    assert ours.oob_decision_function_.shape == theirs.oob_decision_function_.shape
    np.testing.assert_allclose(ours.oob_decision_function_.sum(axis=1), 1.0)
    assert ours.oob_score_ == np.mean(ours.oob_decision_function_.argmax(axis=1) == y)
    # With very few trees some samples are drawn by all of them.
    with pytest.warns(UserWarning, match="Some inputs do not have OOB scores"):
        RandomForestClassifier(n_estimators=2, oob_score=True, random_state=0).fit(X, y)


def test_callable_oob_score_gets_class_indices():
    X, y = datasets.load_iris(return_X_y=True)
    seen = []

    def score(y_true, y_pred):
        seen.append((y_true, y_pred))
        return 0.5

    forest = RandomForestClassifier(n_estimators=20, oob_score=score, random_state=0)
    forest.fit(X, np.array(["a", "b", "c"])[y])
    assert forest.oob_score_ == 0.5
    np.testing.assert_array_equal(seen[0][0], y)


@pytest.mark.filterwarnings("ignore:Some inputs do not have OOB scores")
def test_warm_start_adds_trees_and_equals_a_single_fit():
    X, y = _continuous_problem()
    warm = RandomForestClassifier(n_estimators=5, warm_start=True, oob_score=True, random_state=7)
    warm.fit(X, y)
    first = [e.tree_.threshold.copy() for e in warm.estimators_]
    warm.set_params(n_estimators=12).fit(X, y)
    cold = RandomForestClassifier(n_estimators=12, oob_score=True, random_state=7).fit(X, y)
    assert len(warm.estimators_) == 12
    for before, after in zip(first, warm.estimators_[:5], strict=False):
        np.testing.assert_array_equal(before, after.tree_.threshold)
    _assert_same_forest(warm, cold)
    np.testing.assert_array_equal(warm.oob_decision_function_, cold.oob_decision_function_)
    with pytest.warns(UserWarning, match="does not fit new trees"):
        warm.fit(X, y)
    with pytest.raises(ValueError, match="must be larger or equal to len"):
        warm.set_params(n_estimators=3).fit(X, y)
    with pytest.raises(ValueError, match="need the same features and classes"):
        warm.set_params(n_estimators=20).fit(X[:, :4], y)
    with pytest.raises(ValueError, match="need the same features and classes"):
        warm.fit(X, np.minimum(y, 1))


# -- weights ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "class_weight",
    ["balanced", {0: 1.0, 1: 3.0, 2: 0.5}],
    ids=["balanced", "dict"],
)
def test_class_weight_is_a_sample_weight_per_class(class_weight):
    X, y, weights = _integer_problem(0, n_samples=500)
    expanded = compute_sample_weight(class_weight, y) * weights
    by_class = DecisionTreeClassifier(class_weight=class_weight, max_depth=6)
    by_class.fit(X, y, sample_weight=weights)
    by_sample = DecisionTreeClassifier(max_depth=6).fit(X, y, sample_weight=expanded)
    _assert_same_tree(by_class.tree_, by_sample.tree_)
    forest = RandomForestClassifier(n_estimators=4, class_weight=class_weight, bootstrap=False)
    forest.fit(X, y, sample_weight=weights)
    reference = RandomForestClassifier(n_estimators=4, bootstrap=False)
    reference.fit(X, y, sample_weight=expanded)
    # Same seeds (random_state None draws differ), so compare the root weights only.
    roots = forest._forest_.offsets[:-1]
    np.testing.assert_allclose(
        forest._forest_.weighted_n_node_samples[roots],
        reference._forest_.weighted_n_node_samples[reference._forest_.offsets[:-1]],
    )


def test_balanced_subsample_without_bootstrap_is_balanced():
    X, y, _ = _integer_problem(1, n_samples=400)
    params = {"n_estimators": 3, "bootstrap": False, "random_state": 0}
    subsample = RandomForestClassifier(class_weight="balanced_subsample", **params).fit(X, y)
    balanced = RandomForestClassifier(class_weight="balanced", **params).fit(X, y)
    _assert_same_forest(subsample, balanced)


def test_balanced_subsample_balances_each_bootstrap():
    X, y, _ = _integer_problem(2, n_samples=800)
    forest = RandomForestClassifier(
        n_estimators=6, class_weight="balanced_subsample", max_depth=2, random_state=0
    ).fit(X, y)
    # On each tree's draws every class drawn weighs draws / n_classes at the root.
    roots = forest._forest_.offsets[:-1]
    totals = forest._forest_.value[roots, 0] * forest._forest_.weighted_n_node_samples[roots, None]
    np.testing.assert_allclose(totals, len(X) / 3, rtol=1e-12)


def test_samples_of_weight_zero_are_left_out():
    X, y, weights = _integer_problem(4, n_samples=400)
    weights[::3] = 0.0
    ours = DecisionTreeClassifier(max_depth=4).fit(X, y, sample_weight=weights)
    kept = DecisionTreeClassifier(max_depth=4).fit(
        X[weights > 0], y[weights > 0], sample_weight=weights[weights > 0]
    )
    _assert_same_tree(ours.tree_, kept.tree_)
    assert ours.tree_.n_node_samples[0] == np.count_nonzero(weights)


# -- parameters ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("max_features", "expected"),
    [("sqrt", 3), ("log2", 3), (None, 10), (4, 4), (0.35, 3)],
    ids=["sqrt", "log2", "None", "4", "0.35"],
)
def test_max_features_resolves_as_scikit_learn(max_features, expected):
    X, y = _continuous_problem(n_features=10)
    ours = DecisionTreeClassifier(max_features=max_features, random_state=0).fit(X, y)
    theirs = sk_tree.DecisionTreeClassifier(max_features=max_features).fit(X, y)
    assert ours.max_features_ == theirs.max_features_ == expected


def test_one_feature_per_split_uses_the_drawn_features_only():
    # The informative feature is one of ten; with one feature drawn per node, most splits of
    # a forest must use the others.
    rng = np.random.default_rng(0)
    X = rng.normal(size=(2000, 10))
    y = (X[:, 0] > 0).astype(int)
    forest = RandomForestClassifier(n_estimators=20, max_features=1, max_depth=3, random_state=0)
    forest.fit(X, y)
    used = forest._forest_.feature[forest._forest_.feature >= 0]
    assert 0.3 < np.mean(used != 0) < 0.99


@pytest.mark.parametrize(
    ("estimator", "params", "message"),
    [
        (DecisionTreeClassifier, {"splitter": "random"}, r"splitter='random'\) is not supported"),
        (DecisionTreeClassifier, {"ccp_alpha": 0.1}, r"ccp_alpha=0.1\) is not supported"),
        (DecisionTreeClassifier, {"monotonic_cst": [1, 0, 0, 0]}, "monotonic_cst"),
        (RandomForestClassifier, {"ccp_alpha": 0.01}, r"ccp_alpha=0.01\) is not supported"),
        (RandomForestClassifier, {"monotonic_cst": [0, 0, 0, 1]}, "monotonic_cst"),
    ],
    ids=["splitter", "ccp_alpha", "monotonic_cst", "forest ccp_alpha", "forest monotonic_cst"],
)
def test_unsupported_parameters_are_refused_in_fit(estimator, params, message):
    X, y = datasets.load_iris(return_X_y=True)
    model = estimator(**params)
    with pytest.raises(UnsupportedParameterError, match=message):
        model.fit(X, y)


@pytest.mark.parametrize(
    ("estimator", "params", "error", "message"),
    [
        (DecisionTreeClassifier, {"max_bins": 1}, InvalidParameterError, "'max_bins' parameter"),
        (DecisionTreeClassifier, {"max_bins": 257}, InvalidParameterError, "'max_bins'"),
        (DecisionTreeClassifier, {"criterion": "mse"}, InvalidParameterError, "'criterion'"),
        (DecisionTreeClassifier, {"max_features": 9}, ValueError, "max_features must be <="),
        (RandomForestClassifier, {"bootstrap": False, "oob_score": True}, ValueError, "Out of bag"),
        (RandomForestClassifier, {"bootstrap": False, "max_samples": 5}, ValueError, "max_sample"),
        (RandomForestClassifier, {"n_estimators": 0}, InvalidParameterError, "'n_estimators'"),
    ],
    ids=["bins 1", "bins 257", "criterion", "max_features", "oob", "max_samples", "no trees"],
)
def test_invalid_parameters_are_refused(estimator, params, error, message):
    X, y = datasets.load_iris(return_X_y=True)
    with pytest.raises(error, match=message):
        estimator(**params).fit(X, y)


# Bootstrap sizes whose index array NumPy cannot size: scikit-learn's fit raises ValueError
# before drawing, and so must ours, before any draw (it would otherwise run for days).
@pytest.mark.parametrize(
    ("max_samples", "weighted"),
    [(2**62, False), (2**60, False), (2**60, True), (1e30, False), (2.5e16, True)],
    ids=["2^62", "2^60", "2^60 weighted", "1e30 fraction", "weighted fraction"],
)
def test_a_bootstrap_too_large_to_draw_is_refused_as_scikit_learn_does(max_samples, weighted):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(50, 5))
    y = (X[:, 0] > 0).astype(int)
    weight = np.linspace(0.5, 2.0, 50) if weighted else None
    parameters = {"n_estimators": 2, "max_samples": max_samples, "random_state": 0}
    # Older scikit-learn releases refuse these earlier (above n_samples, a fraction above 1),
    # with messages of their own; ValueError all the same.
    refusals = "too big|dimension exceeded|must be <= n_samples|parameter of RandomForestClassifier"
    with pytest.raises(ValueError, match=refusals) as theirs:
        sk_ensemble.RandomForestClassifier(**parameters).fit(X, y, sample_weight=weight)
    # Where the parameter constraints refuse the value, they are scikit-learn's own, shared.
    expected = "draws per bootstrap|" + re.escape(str(theirs.value).split(" Got ")[0])
    with pytest.raises(ValueError, match=expected):
        RandomForestClassifier(**parameters).fit(X, y, sample_weight=weight)


# A bool passes the int constraint of max_samples; scikit-learn's draw then refuses it, and
# np.bool_ is no Integral, so the constraint refuses that one.
@pytest.mark.parametrize(
    ("max_samples", "bootstrap"),
    [(True, True), (False, True), (np.True_, True), (True, False), (1, True)],
    ids=["True", "False", "np.True_", "True, no bootstrap", "1"],
)
def test_bool_max_samples_has_scikit_learns_outcome(
    max_samples, bootstrap, same_outcome_as_scikit_learn
):
    X, y = datasets.load_iris(return_X_y=True)
    parameters = {"n_estimators": 2, "max_samples": max_samples, "bootstrap": bootstrap}
    same_outcome_as_scikit_learn(
        lambda: RandomForestClassifier(**parameters, random_state=0).fit(X, y),
        lambda: sk_ensemble.RandomForestClassifier(**parameters, random_state=0).fit(X, y),
    )


def test_the_largest_bootstrap_numpy_can_size_is_the_limit():
    # One draw less than the refused size passes the check (and is only converted here).
    from dorquin.ensemble._forest import _MAX_DRAWS, _n_samples_bootstrap

    with pytest.raises(ValueError, match="too big"):
        np.empty(_MAX_DRAWS + 1, dtype=np.int64)
    assert _n_samples_bootstrap(50, _MAX_DRAWS, None) == _MAX_DRAWS
    with pytest.raises(ValueError, match="draws per bootstrap"):
        _n_samples_bootstrap(50, _MAX_DRAWS + 1, None)


@pytest.mark.parametrize("estimator", [DecisionTreeClassifier, RandomForestClassifier])
def test_multi_output_targets_are_refused_clearly(estimator):
    X, y = datasets.load_iris(return_X_y=True)
    with pytest.raises(ValueError, match="y should be a 1d array"):
        estimator().fit(X, np.c_[y, y])


def test_estimators_are_trees_sharing_the_forest_arrays():
    X, y = datasets.load_wine(return_X_y=True)
    forest = RandomForestClassifier(n_estimators=4, max_depth=3, random_state=0).fit(X, y)
    assert len(forest) == 4
    assert forest[1] is forest.estimators_[1]
    for t, estimator in enumerate(forest):
        assert isinstance(estimator, DecisionTreeClassifier)
        assert np.shares_memory(estimator.tree_.threshold, forest._forest_.threshold)
        assert estimator.get_params()["max_depth"] == 3
        assert estimator.random_state == int(forest._forest_.seeds[t])
        np.testing.assert_array_equal(estimator.classes_, forest.classes_)
    template = forest.estimator_
    assert isinstance(template, DecisionTreeClassifier)
    assert not hasattr(template, "tree_")
    assert template.get_params()["max_depth"] == 3


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("estimator", [DecisionTreeClassifier, RandomForestClassifier])
def test_either_layout_gives_the_same_model(estimator, order):
    # The problem test_common reads in place; X read as it is gives the model of the other layout.
    rng = np.random.default_rng(1)
    X = np.asarray(rng.normal(size=(20_000, 100)), order=order)
    y = (X[:, 0] + X[:, 1] > 0).astype(int)
    model = estimator(max_depth=4, random_state=0).fit(X, y)
    other = estimator(max_depth=4, random_state=0).fit(
        np.ascontiguousarray(X) if order == "F" else np.asfortranarray(X), y
    )
    np.testing.assert_array_equal(other.predict_proba(X), model.predict_proba(X))


# -- scikit-learn's tree exporters -------------------------------------------------------------

FEATURE_NAMES = ["width", "height", "depth", "weight", "age"]
CLASS_NAMES = ["low", "middle", "high"]


def _same_trees(criterion):
    """Our tree and a forest's first tree, each with scikit-learn's tree of the same structure
    (checked first) on a problem where the searches agree; labels are strings, the single
    trees' weights fractional. The forest's tree is compared with a single scikit-learn tree:
    the trees of scikit-learn's forest hold the encoded labels (0.0, 1.0, ...) as classes_,
    ours the forest's classes_."""
    X, y, weights = _integer_problem(4)
    y = np.array(CLASS_NAMES)[y]
    params = {"criterion": criterion, "max_depth": 4}
    forest_params = {"n_estimators": 2, "max_features": None, "bootstrap": False, **params}
    pairs = [
        (
            DecisionTreeClassifier(**params).fit(X, y, sample_weight=weights),
            sk_tree.DecisionTreeClassifier(**params, random_state=0).fit(X, y, weights),
        ),
        (
            RandomForestClassifier(**forest_params).fit(X, y).estimators_[0],
            sk_tree.DecisionTreeClassifier(**params, random_state=0).fit(X, y),
        ),
    ]
    for ours, theirs in pairs:
        _assert_same_tree(ours.tree_, theirs.tree_)
        np.testing.assert_array_equal(ours.classes_, theirs.classes_)
    return pairs


@pytest.fixture(scope="module", params=["gini", "entropy"])
def same_trees(request):
    return _same_trees(request.param)


@pytest.mark.parametrize(
    "options",
    [
        {},
        {"feature_names": FEATURE_NAMES, "class_names": ["l", "m", "h"]},
        {"show_weights": True},
        {"show_weights": True, "decimals": 4, "feature_names": FEATURE_NAMES},
        {"max_depth": 1, "spacing": 2, "show_weights": True},
    ],
    ids=["default", "names", "weights", "weights decimals", "truncated"],
)
def test_export_text_is_scikit_learn_text_for_the_same_tree(same_trees, options):
    for ours, theirs in same_trees:
        expected = sk_tree.export_text(theirs, **options)
        assert tree_tools.export_text(ours, **options) == expected
        assert tree_tools.export_text(theirs, **options) == expected
        assert sk_tree.export_text(ours, **options) == expected


@pytest.mark.parametrize(
    "options",
    [
        {},
        {"filled": True, "rounded": True, "feature_names": FEATURE_NAMES},
        {"proportion": True, "class_names": CLASS_NAMES, "filled": True},
        {"label": "root", "impurity": False, "node_ids": True, "precision": 2, "max_depth": 2},
        {"class_names": True, "leaves_parallel": True, "rotate": True, "special_characters": True},
    ],
    ids=["default", "filled names", "proportion", "root label", "symbolic classes"],
)
def test_export_graphviz_is_scikit_learn_dot_for_the_same_tree(same_trees, options):
    for ours, theirs in same_trees:
        expected = sk_tree.export_graphviz(theirs, **options)
        assert tree_tools.export_graphviz(ours, **options) == expected
        # scikit-learn's own export_graphviz reads any object with a tree_.
        assert sk_tree.export_graphviz(ours, **options) == expected


def _plotted(plot_tree, tree, options):
    import matplotlib.pyplot as plt

    figure, ax = plt.subplots(figsize=(12, 6))
    try:
        drawn = []
        for annotation in plot_tree(tree, ax=ax, **options):
            # The True/False labels of the root's edges have no box.
            box = annotation.get_bbox_patch()
            colour = None if box is None else box.get_facecolor()
            position = (annotation.xy, annotation.xyann)
            drawn.append((annotation.get_text(), position, annotation.get_fontsize(), colour))
        return drawn
    finally:
        plt.close(figure)


@pytest.mark.parametrize(
    "options",
    [
        {},
        {"filled": True, "feature_names": FEATURE_NAMES, "class_names": CLASS_NAMES},
        {"proportion": True, "node_ids": True, "rounded": True, "precision": 2},
        {"max_depth": 1, "label": "root", "impurity": False, "fontsize": 9},
    ],
    ids=["default", "filled names", "proportion", "max_depth"],
)
def test_plot_tree_draws_scikit_learn_annotations_for_the_same_tree(same_trees, options):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    for ours, theirs in same_trees:
        expected = _plotted(sk_tree.plot_tree, theirs, options)
        assert _plotted(tree_tools.plot_tree, ours, options) == expected
        assert _plotted(sk_tree.plot_tree, ours, options) == expected


def test_exporting_leaves_the_tree_as_it_was():
    X, y = datasets.load_iris(return_X_y=True)
    tree = DecisionTreeClassifier(max_depth=2).fit(X, y)
    before = dict(vars(tree))
    tree_tools.export_text(tree)
    assert vars(tree).keys() == before.keys()
    assert all(vars(tree)[name] is value for name, value in before.items())


@pytest.mark.parametrize("function", ["export_text", "plot_tree"])
def test_exporters_refuse_what_scikit_learn_refuses(function):
    X, y = datasets.load_iris(return_X_y=True)
    not_trees = [
        RandomForestClassifier(n_estimators=2).fit(X, y),
        sk_ensemble.RandomForestClassifier(n_estimators=2).fit(X, y),
        "a tree",
    ]
    for not_tree in not_trees:
        with pytest.raises(InvalidParameterError) as expected:
            getattr(sk_tree, function)(not_tree)
        with pytest.raises(InvalidParameterError) as refused:
            getattr(tree_tools, function)(not_tree)
        assert str(refused.value) == str(expected.value)
    with pytest.raises(NotFittedError) as expected:
        getattr(sk_tree, function)(sk_tree.DecisionTreeClassifier())
    with pytest.raises(NotFittedError) as refused:
        getattr(tree_tools, function)(DecisionTreeClassifier())
    assert str(refused.value) == str(expected.value)


@pytest.mark.parametrize(
    ("ours", "theirs"),
    [
        (DecisionTreeClassifier, sk_tree.DecisionTreeClassifier),
        (RandomForestClassifier, sk_ensemble.RandomForestClassifier),
    ],
    ids=["tree", "forest"],
)
@pytest.mark.parametrize(
    "names", [(b"no", b"yes"), (b"a", b"bb", b"ccc")], ids=["two bytes", "three bytes"]
)
def test_bytes_labels_are_classes_as_in_scikit_learn(
    same_outcome_as_scikit_learn, ours, theirs, names
):
    X, y = datasets.load_iris(return_X_y=True)
    labels = np.array(names)[y % len(names)]
    params = {"random_state": 0, "max_depth": 3}
    if ours is RandomForestClassifier:
        params.update(n_estimators=5, bootstrap=False, max_features=None)
    fitted, reference = same_outcome_as_scikit_learn(
        lambda: ours(**params).fit(X, labels), lambda: theirs(**params).fit(X, labels)
    )
    np.testing.assert_array_equal(fitted.classes_, reference.classes_)
    assert fitted.predict(X).dtype == reference.predict(X).dtype
    # The same model as on the labels' codes, so the bytes are only names.
    coded = ours(**params).fit(X, y % len(names))
    np.testing.assert_array_equal(fitted.predict(X), np.array(names)[coded.predict(X)])
    np.testing.assert_array_equal(fitted.predict_proba(X), coded.predict_proba(X))
