"""Decision trees on histograms of the features, scikit-learn's ``sklearn.tree`` counterparts."""

from numbers import Integral

import numpy as np
from sklearn import tree as sk_tree
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.utils import check_random_state, compute_sample_weight
from sklearn.utils.validation import check_is_fitted

from .. import _engine
from .._base import INT64_MAX, DorquinMixin, LogProbaMixin, encode_classes, engine_int
from .._compat import TREE_PARAMETER_CONSTRAINTS, Interval, _fit_context
from ..exceptions import UnsupportedParameterError
from ._tree import NODE_ARRAYS, Tree, decision_paths

MAX_INT = np.iinfo(np.int32).max
MAX_BINS_CONSTRAINT = [Interval(Integral, 2, 256, closed="both")]


def refuse_unsupported(estimator):
    """Raises UnsupportedParameterError for the tree parameters the histogram trees lack."""
    name = type(estimator).__name__
    if getattr(estimator, "splitter", "best") != "best":
        raise UnsupportedParameterError(
            f"{name}(splitter={estimator.splitter!r}) is not supported by dorquin: its trees "
            "search every histogram boundary ('best'). Use sklearn.tree.ExtraTreeClassifier "
            "or scikit-learn's splitter='random' for random thresholds."
        )
    if estimator.ccp_alpha != 0.0:
        raise UnsupportedParameterError(
            f"{name}(ccp_alpha={estimator.ccp_alpha!r}) is not supported by dorquin: "
            "cost-complexity pruning is not implemented; limit growth with max_depth, "
            "min_samples_leaf, max_leaf_nodes or min_impurity_decrease instead."
        )
    if estimator.monotonic_cst is not None:
        raise UnsupportedParameterError(
            f"{name}(monotonic_cst=...) is not supported by dorquin; use scikit-learn's "
            "trees or HistGradientBoostingClassifier for monotonic constraints."
        )


def check_classifier_counts(state, n_features, *, at_least):
    """The counts a tree and a forest share in their fitted state; returns the class count."""
    n_classes = state.classes(at_least=at_least)
    state.agree("n_classes_", state.integer("n_classes_"), n_classes, "the size of classes_")
    state.agree("n_outputs_", state.integer("n_outputs_"), 1, "the outputs of a classifier")
    state.integer("max_features_", high=n_features)
    return n_classes


def with_class_weight(sample_weight, class_weight, y):
    """sample_weight (or ones) times scikit-learn's per-sample class weights; unchanged when
    class_weight is None."""
    if class_weight is None:
        return sample_weight
    expanded = compute_sample_weight(class_weight, y)
    return expanded if sample_weight is None else sample_weight * expanded


def resolve_max_features(max_features, n_features):
    """scikit-learn's max_features_ for a parameter value."""
    if max_features == "sqrt":
        return max(1, int(np.sqrt(n_features)))
    if max_features == "log2":
        return max(1, int(np.log2(n_features)))
    if max_features is None:
        return n_features
    if isinstance(max_features, Integral):
        return int(max_features)
    return max(1, int(max_features * n_features)) if max_features > 0.0 else 0


def growth_arguments(estimator, n_samples, n_features):
    """The engine's growth keywords for the estimator's parameters, with scikit-learn's
    conversions of fractions to counts; and max_features_."""
    if isinstance(estimator.min_samples_leaf, Integral):
        min_samples_leaf = engine_int(
            estimator.min_samples_leaf, "min_samples_leaf", upper=INT64_MAX
        )
    else:
        min_samples_leaf = int(np.ceil(estimator.min_samples_leaf * n_samples))
    if isinstance(estimator.min_samples_split, Integral):
        min_samples_split = engine_int(
            estimator.min_samples_split, "min_samples_split", upper=INT64_MAX
        )
    else:
        min_samples_split = max(2, int(np.ceil(estimator.min_samples_split * n_samples)))
    max_features = resolve_max_features(estimator.max_features, n_features)
    if max_features > n_features:
        raise ValueError(
            f"max_features must be <= n_features = {n_features}, got {estimator.max_features}"
        )
    arguments = {
        "criterion": estimator.criterion,
        "max_depth": -1
        if estimator.max_depth is None
        else engine_int(estimator.max_depth, "max_depth", upper=INT64_MAX),
        # A leaf or split bound past the engine's range forbids every split, as the bound does.
        "min_samples_split": min(max(min_samples_split, 2 * min_samples_leaf), INT64_MAX),
        "min_samples_leaf": min_samples_leaf,
        "min_weight_fraction_leaf": float(estimator.min_weight_fraction_leaf),
        # 0 features would leave every node a leaf; the engine reads 0 as "all", so ask for
        # the smallest real draw instead, as scikit-learn's splitter effectively does.
        "max_features": max(max_features, 1),
        "max_leaf_nodes": 0
        if estimator.max_leaf_nodes is None
        else engine_int(estimator.max_leaf_nodes, "max_leaf_nodes", upper=INT64_MAX),
        "min_impurity_decrease": float(estimator.min_impurity_decrease),
        "max_bins": int(estimator.max_bins),
    }
    return arguments, max_features


class NodeArraysState:
    """Pickles the node-array holders named in ``_array_holders`` as plain arrays.

    A holder (a :class:`Tree`, a forest's nodes) is replaced in the state by its own
    ``__getstate__`` entries under ``"<attribute>.<name>"`` keys, so the estimator's state
    holds only numbers, strings and arrays; loading rebuilds the holder.
    """

    _array_holders: dict = {}

    def __getstate__(self):
        state = super().__getstate__()
        for name in self._array_holders:
            holder = state.pop(name, None)
            if holder is not None:
                for key, value in holder.__getstate__().items():
                    state[f"{name}.{key}"] = value
        return state

    def __setstate__(self, state):
        super().__setstate__(state)
        for name, holder_class in self._array_holders.items():
            prefix = f"{name}."
            parts = {
                key[len(prefix) :]: self.__dict__.pop(key)
                for key in list(self.__dict__)
                if key.startswith(prefix)
            }
            if parts:
                holder = holder_class.__new__(holder_class)
                holder.__setstate__(parts)
                self.__dict__[name] = holder


class DecisionTreeClassifier(
    NodeArraysState, DorquinMixin, LogProbaMixin, ClassifierMixin, BaseEstimator
):
    """A decision tree classifier, a drop-in for scikit-learn's, grown on feature histograms.

    Same parameters, stopping rules and fitted attributes as
    :class:`sklearn.tree.DecisionTreeClassifier`, with one extension, ``max_bins``.

    How it differs from scikit-learn's: the features are binned once per fit into at most
    ``max_bins`` bins (a feature with at most ``max_bins`` distinct values keeps one bin per
    value; otherwise the bin edges are quantiles of a subsample of 200,000 rows, as histogram
    boosting libraries do). Each node scans the boundaries between bins instead of between
    every pair of sorted values, so on features with many distinct values the chosen split can
    differ slightly from scikit-learn's exact one. Thresholds are real values halfway between
    the training values on either side (scikit-learn's midpoint rule), so ``predict`` on raw X
    agrees with the training partition. Histograms of a node's children come from one pass
    over the smaller child and a subtraction. With ``max_features=None`` every feature is
    examined in index order, so a tie between features goes to the lowest index (scikit-learn
    draws a random order). X is read in place (float64, C or F order); the extra memory is
    one byte per value for the bins plus the tree's histograms.

    scikit-learn's ``plot_tree``, ``export_text`` and ``export_graphviz`` draw or print it: the
    class is registered as a virtual subclass of scikit-learn's ``DecisionTreeClassifier`` (the
    only check those functions make) and its ``tree_`` holds scikit-learn's node arrays. It does
    not inherit scikit-learn's tree, whose fit and predict would come with it.
    :func:`dorquin.tree.plot_tree` and its siblings are the same functions.

    Parameters
    ----------
    criterion : {"gini", "entropy", "log_loss"}, default="gini"
        Impurity measure; "entropy" and "log_loss" are both the Shannon entropy in bits.
    splitter : {"best"}, default="best"
        Only "best" is supported; "random" raises
        :class:`~dorquin.exceptions.UnsupportedParameterError`.
    max_depth : int, default=None
        Maximum depth; None grows until the other rules stop.
    min_samples_split : int or float, default=2
        Minimum samples (a count, or a fraction of n_samples) to split a node.
    min_samples_leaf : int or float, default=1
        Minimum samples in each leaf.
    min_weight_fraction_leaf : float, default=0.0
        Minimum fraction of the total sample weight in each leaf.
    max_features : int, float, {"sqrt", "log2"} or None, default=None
        Features examined per split, drawn at random when fewer than all.
    random_state : int, RandomState instance or None, default=None
        Seeds the feature draws (when ``max_features`` is below the feature count).
    max_leaf_nodes : int, default=None
        Grow best-first up to this many leaves.
    min_impurity_decrease : float, default=0.0
        Split only when the weighted impurity decrease is at least this.
    class_weight : dict, list of dict or "balanced", default=None
        Class weights, multiplied into the sample weights.
    ccp_alpha : float, default=0.0
        Only 0.0 is supported (no pruning).
    monotonic_cst : None
        Only None is supported.
    max_bins : int, default=255
        Extension: bins per feature, 2 to 256.

    Attributes
    ----------
    tree_ : Tree
        The node arrays (``children_left``, ``children_right``, ``feature``, ``threshold``,
        ``value``, ``impurity``, ``n_node_samples``, ``weighted_n_node_samples``).
    classes_ : ndarray of shape (n_classes,)
    n_classes_ : int
    max_features_ : int
    n_outputs_ : int
        Always 1: multi-output targets are refused.
    n_features_in_ : int
    feature_names_in_ : ndarray of shape (n_features_in_,)
    feature_importances_ : ndarray of shape (n_features_in_,)
        Normalised impurity-based importances.

    Examples
    --------
    >>> from sklearn.datasets import load_iris
    >>> from dorquin import DecisionTreeClassifier
    >>> X, y = load_iris(return_X_y=True)
    >>> tree = DecisionTreeClassifier(max_depth=2).fit(X, y)
    >>> tree.get_depth(), tree.get_n_leaves()
    (2, 3)
    >>> tree.predict(X[[0, 50, 100]])
    array([0, 1, 2])
    """

    _dorquin_state_format = 1
    _array_holders = {"tree_": Tree}

    _parameter_constraints: dict = {
        **TREE_PARAMETER_CONSTRAINTS,
        "max_bins": MAX_BINS_CONSTRAINT,
    }

    def __init__(
        self,
        *,
        criterion="gini",
        splitter="best",
        max_depth=None,
        min_samples_split=2,
        min_samples_leaf=1,
        min_weight_fraction_leaf=0.0,
        max_features=None,
        random_state=None,
        max_leaf_nodes=None,
        min_impurity_decrease=0.0,
        class_weight=None,
        ccp_alpha=0.0,
        monotonic_cst=None,
        max_bins=255,
    ):
        self.criterion = criterion
        self.splitter = splitter
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.min_weight_fraction_leaf = min_weight_fraction_leaf
        self.max_features = max_features
        self.random_state = random_state
        self.max_leaf_nodes = max_leaf_nodes
        self.min_impurity_decrease = min_impurity_decrease
        self.class_weight = class_weight
        self.ccp_alpha = ccp_alpha
        self.monotonic_cst = monotonic_cst
        self.max_bins = max_bins

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None, check_input=True):
        """Build the tree from the training set (X, y).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training data; float64 C- or F-ordered arrays are read in place.
        y : array-like of shape (n_samples,)
            Class labels (any type that :func:`numpy.unique` orders).
        sample_weight : array-like of shape (n_samples,), default=None
            Non-negative sample weights; samples of weight 0 are left out.
        check_input : bool, default=True
            Accepted for compatibility; the input is always validated.

        Returns
        -------
        self : DecisionTreeClassifier
        """
        refuse_unsupported(self)
        data = self._validate_fit_data(X, y, y_dtype=None)
        classes, encoded = encode_classes(data.y, as_column=True)
        sample_weight = self._validate_sample_weight(sample_weight, data.X)
        sample_weight = with_class_weight(sample_weight, self.class_weight, data.y)
        n_samples, n_features = data.X.shape
        arguments, max_features = growth_arguments(self, n_samples, n_features)
        seed = check_random_state(self.random_state).randint(MAX_INT)
        nodes = self._call_engine(
            _engine.fit_forest,
            data.X,
            encoded,
            len(classes),
            sample_weight,
            seeds=np.array([seed], dtype=np.uint64),
            bootstrap=False,
            n_draws=0,
            balanced_subsample=False,
            **arguments,
        )
        tree = Tree(n_features, len(classes), nodes["max_depths"][0], nodes)
        return self._set_tree(data.features, tree, classes, max_features)

    def _check_fitted_state(self, state):
        n_features = state.features()
        n_classes = check_classifier_counts(state, n_features, at_least=1)
        holder = "tree_"
        state.agree(
            f"{holder}.n_features",
            state.integer(f"{holder}.n_features"),
            n_features,
            "n_features_in_",
        )
        state.agree(f"{holder}.n_outputs", state.integer(f"{holder}.n_outputs"), 1, "n_outputs_")
        classes = state.array(f"{holder}.n_classes", "int", 1, shape=(1,))
        state.agree(f"{holder}.n_classes", int(classes[0]), n_classes, "the number of classes")
        state.agree(
            f"{holder}.max_n_classes",
            state.integer(f"{holder}.max_n_classes"),
            n_classes,
            "the number of classes",
        )
        n_nodes = len(state.array(f"{holder}.children_left", "int64", 1))
        if n_nodes < 1:
            state.fail(f"{holder}.children_left", "holds no node")
        state.tree_nodes(holder, n_features, n_classes, np.array([0, n_nodes]))
        state.integer(f"{holder}.max_depth", high=n_nodes)

    def _set_tree(self, features, tree, classes, max_features):
        """Sets the fitted tree and what derives from it; returns self."""
        return self._set_fitted(
            features,
            tree_=tree,
            classes_=classes,
            n_classes_=len(classes),
            n_outputs_=1,
            max_features_=max_features,
        )

    def _tree_pass(self, function, X):
        """An engine pass of the tree over X; NaN and infinity are looked for during it."""
        X = self._validate_predict_data(X, ensure_all_finite=False)
        return self._checked_pass(function, X, *self.tree_._engine_arrays(with_value=True))

    def predict_proba(self, X, check_input=True):
        """Class probabilities: the weighted class fractions of the leaf each sample reaches.

        Returns
        -------
        proba : ndarray of shape (n_samples, n_classes), columns in ``classes_`` order.
        """
        return self._tree_pass(_engine.predict_forest_proba, X)

    def predict(self, X, check_input=True):
        """The class of largest probability for each sample (the first on ties)."""
        columns = self._tree_pass(_engine.predict_forest_classes, X)
        return self.classes_.take(columns, axis=0)

    def apply(self, X, check_input=True):
        """Index of the leaf each sample reaches: ndarray of shape (n_samples,)."""
        X = self._validate_predict_data(X)
        return self.tree_.apply(X, self._n_threads())

    def decision_path(self, X, check_input=True):
        """Sparse CSR indicator (n_samples, node_count) of the nodes each sample passes."""
        X = self._validate_predict_data(X)
        return decision_paths([self.tree_], self.tree_.apply(X, self._n_threads())[:, None])[0]

    def get_depth(self):
        """Depth of the tree: the longest path from the root to a leaf."""
        check_is_fitted(self)
        return self.tree_.max_depth

    def get_n_leaves(self):
        """Number of leaves."""
        check_is_fitted(self)
        return self.tree_.n_leaves

    @property
    def feature_importances_(self):
        """Normalised total impurity decrease brought by each feature."""
        check_is_fitted(self)
        return self.tree_.compute_feature_importances()


# scikit-learn's plot_tree and export_text accept only instances of its tree classes; nothing in
# scikit-learn that asks that question fits or predicts with the tree, it reads tree_ and classes_.
sk_tree.DecisionTreeClassifier.register(DecisionTreeClassifier)

__all__ = ["DecisionTreeClassifier", "Tree", "NODE_ARRAYS"]
