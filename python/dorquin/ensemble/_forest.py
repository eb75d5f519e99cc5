"""Random forests of histogram trees, scikit-learn's ``sklearn.ensemble`` counterparts."""

import time
import warnings
from numbers import Integral

import numpy as np
from scipy import sparse
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.metrics import accuracy_score
from sklearn.utils import check_random_state
from sklearn.utils.validation import check_is_fitted

from .. import _engine
from .._base import DorquinMixin, LogProbaMixin, encode_classes
from .._compat import FOREST_PARAMETER_CONSTRAINTS, _fit_context
from ..tree._classes import (
    MAX_BINS_CONSTRAINT,
    MAX_INT,
    DecisionTreeClassifier,
    NodeArraysState,
    check_classifier_counts,
    growth_arguments,
    refuse_unsupported,
    with_class_weight,
)
from ..tree._tree import ForestNodes, decision_paths, impurity_importances

# Parameters a forest hands to each of its trees.
_TREE_PARAMETERS = (
    "criterion",
    "max_depth",
    "min_samples_split",
    "min_samples_leaf",
    "min_weight_fraction_leaf",
    "max_features",
    "max_leaf_nodes",
    "min_impurity_decrease",
    "ccp_alpha",
    "monotonic_cst",
    "max_bins",
)


# scikit-learn draws a bootstrap as one array of int64 indices, which NumPy refuses when its
# size in bytes passes the largest intp; the same sizes are refused here, before any draw.
_MAX_DRAWS = np.iinfo(np.intp).max // np.dtype(np.int64).itemsize


def _n_samples_bootstrap(n_samples, max_samples, sample_weight):
    """scikit-learn's bootstrap size: n_samples, an int, or a fraction of n_samples (of the
    total weight when weighted); ValueError for a size no bootstrap array can hold."""
    if max_samples is None:
        return n_samples
    if isinstance(max_samples, bool):
        # Passes scikit-learn's int constraint; its bootstrap draw then refuses the bool.
        raise TypeError(f"expected a sequence of integers or a single integer, got '{max_samples}'")
    if isinstance(max_samples, Integral):
        return _checked_draws(int(max_samples), max_samples)
    total = n_samples if sample_weight is None else float(np.sum(sample_weight))
    n_draws = max(int(max_samples * total), 1)
    if n_draws < max(10, n_samples ** (1 / 3)):
        warnings.warn(
            f"Using the fractional value {max_samples=} when the "
            f"{'number of samples' if sample_weight is None else 'total sum of sample weights'}"
            f" is {total} results in a low number ({n_draws}) of bootstrap samples. We "
            "recommend passing `max_samples` as an integer instead.",
            stacklevel=2,
        )
    return _checked_draws(n_draws, max_samples)


def _checked_draws(n_draws, max_samples):
    if n_draws > _MAX_DRAWS:
        raise ValueError(
            f"max_samples={max_samples!r} asks for {n_draws} draws per bootstrap, more than "
            f"the {_MAX_DRAWS} that an array of sample indices can hold"
        )
    return n_draws


class RandomForestClassifier(
    NodeArraysState, DorquinMixin, LogProbaMixin, ClassifierMixin, BaseEstimator
):
    """A random forest classifier, a drop-in for scikit-learn's, of histogram trees.

    Same parameters, bootstrap semantics (scikit-learn 1.9: each tree weighs a sample by how
    often it was drawn; with ``sample_weight`` the draws are proportional to it) and fitted
    attributes as :class:`sklearn.ensemble.RandomForestClassifier`, plus ``max_bins``.

    How it differs from scikit-learn's: the features are binned once for the whole forest
    (see :class:`~dorquin.DecisionTreeClassifier`), and the bootstraps are per-sample draw
    counts, never copies of X; so the extra memory of a fit is one byte per value of X plus
    about 5 bytes per sample for each tree being grown at the same time. The trees are grown
    in parallel on the engine's threads (``n_jobs``), each from its own seed, so the forest is
    the same whatever the thread count; its random draws are the engine's own, not NumPy's.
    Prediction averages the trees' leaf class fractions, in parallel over rows.
    ``estimators_`` are :class:`~dorquin.DecisionTreeClassifier` objects whose ``tree_``
    arrays are views into the forest's. ``estimators_samples_`` is not available.

    Parameters
    ----------
    n_estimators : int, default=100
        Number of trees.
    criterion, max_depth, min_samples_split, min_samples_leaf, min_weight_fraction_leaf, \
max_leaf_nodes, min_impurity_decrease, ccp_alpha, monotonic_cst
        As in :class:`~dorquin.DecisionTreeClassifier` (``ccp_alpha`` 0 and
        ``monotonic_cst`` None only).
    max_features : {"sqrt", "log2"}, int, float or None, default="sqrt"
        Features drawn per split.
    bootstrap : bool, default=True
        Draw a bootstrap sample per tree; otherwise every tree sees every sample.
    oob_score : bool or callable, default=False
        Score the out-of-bag predictions (accuracy, or ``oob_score(y, y_pred)`` on class
        indices, as scikit-learn).
    n_jobs : int, default=None
        Threads of the engine for fit and predict (None: all that ``threadpoolctl`` allows).
    random_state : int, RandomState instance or None, default=None
        Seeds the trees (one seed drawn per tree, as scikit-learn does).
    verbose : int, default=0
        > 0 prints one line per fit.
    warm_start : bool, default=False
        Keep the fitted trees and add ``n_estimators - len(estimators_)`` new ones.
    class_weight : dict, list of dict, "balanced" or "balanced_subsample", default=None
        Class weights; "balanced_subsample" is computed on each tree's draws.
    max_samples : int or float, default=None
        Draws per bootstrap (None: n_samples).
    max_bins : int, default=255
        Extension: bins per feature, 2 to 256.

    Attributes
    ----------
    estimators_ : list of DecisionTreeClassifier
    estimator_ : DecisionTreeClassifier
        The unfitted template of the trees.
    classes_ : ndarray of shape (n_classes,)
    n_classes_ : int
    n_outputs_ : int
        Always 1: multi-output targets are refused.
    n_features_in_ : int
    feature_names_in_ : ndarray of shape (n_features_in_,)
    feature_importances_ : ndarray of shape (n_features_in_,)
    oob_score_ : float
        With ``oob_score``.
    oob_decision_function_ : ndarray of shape (n_samples, n_classes)
        With ``oob_score``.

    Examples
    --------
    >>> from sklearn.datasets import load_iris
    >>> from dorquin import RandomForestClassifier
    >>> X, y = load_iris(return_X_y=True)
    >>> forest = RandomForestClassifier(n_estimators=20, random_state=0).fit(X, y)
    >>> len(forest.estimators_), forest.predict(X[[0, 50, 100]])
    (20, array([0, 1, 2]))
    """

    _dorquin_state_format = 1
    _array_holders = {"_forest_": ForestNodes}

    _parameter_constraints: dict = {
        **FOREST_PARAMETER_CONSTRAINTS,
        "max_bins": MAX_BINS_CONSTRAINT,
    }

    def __init__(
        self,
        n_estimators=100,
        *,
        criterion="gini",
        max_depth=None,
        min_samples_split=2,
        min_samples_leaf=1,
        min_weight_fraction_leaf=0.0,
        max_features="sqrt",
        max_leaf_nodes=None,
        min_impurity_decrease=0.0,
        bootstrap=True,
        oob_score=False,
        n_jobs=None,
        random_state=None,
        verbose=0,
        warm_start=False,
        class_weight=None,
        ccp_alpha=0.0,
        max_samples=None,
        monotonic_cst=None,
        max_bins=255,
    ):
        self.n_estimators = n_estimators
        self.criterion = criterion
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.min_weight_fraction_leaf = min_weight_fraction_leaf
        self.max_features = max_features
        self.max_leaf_nodes = max_leaf_nodes
        self.min_impurity_decrease = min_impurity_decrease
        self.bootstrap = bootstrap
        self.oob_score = oob_score
        self.n_jobs = n_jobs
        self.random_state = random_state
        self.verbose = verbose
        self.warm_start = warm_start
        self.class_weight = class_weight
        self.ccp_alpha = ccp_alpha
        self.max_samples = max_samples
        self.monotonic_cst = monotonic_cst
        self.max_bins = max_bins

    # -- fit ------------------------------------------------------------------------------------

    def _tree_weights(self, y, sample_weight):
        """Sample weights with the class weights folded in, and whether the engine balances
        each tree's draws itself ("balanced_subsample" with bootstrap)."""
        class_weight = self.class_weight
        if class_weight in ("balanced", "balanced_subsample") and self.warm_start:
            warnings.warn(
                'class_weight presets "balanced" or "balanced_subsample" are not recommended '
                "for warm_start if the fitted data differs from the full dataset. In order to "
                'use "balanced" weights, use compute_class_weight ("balanced", classes, y). '
                "In place of y you can use a large enough sample of the full training set "
                "target to properly estimate the class frequency distributions. Pass the "
                "resulting weights as the class_weight parameter.",
                stacklevel=2,
            )
        if class_weight == "balanced_subsample":
            if self.bootstrap:
                return sample_weight, True
            class_weight = "balanced"
        return with_class_weight(sample_weight, class_weight, y), False

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None):
        """Build a forest of trees from the training set (X, y).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training data; float64 C- or F-ordered arrays are read in place.
        y : array-like of shape (n_samples,)
            Class labels.
        sample_weight : array-like of shape (n_samples,), default=None
            Non-negative sample weights: the trees' weights without bootstrap, the draw
            probabilities with it (as scikit-learn 1.9).

        Returns
        -------
        self : RandomForestClassifier
        """
        refuse_unsupported(self)
        self._check_bootstrap()
        started = time.perf_counter()
        data = self._validate_fit_data(X, y, y_dtype=None)
        classes, encoded = encode_classes(data.y, as_column=True)
        sample_weight = self._validate_sample_weight(sample_weight, data.X)
        sample_weight, balanced_subsample = self._tree_weights(data.y, sample_weight)
        n_samples, n_features = data.X.shape
        n_draws = (
            _n_samples_bootstrap(n_samples, self.max_samples, sample_weight)
            if self.bootstrap
            else 0
        )
        arguments, max_features = growth_arguments(self, n_samples, n_features)
        forest, n_previous, n_more = self._warm_start_trees(n_features, classes)
        if n_more > 0:
            grown = self._grow(
                data.X,
                encoded,
                len(classes),
                sample_weight,
                seeds=self._tree_seeds(n_previous, n_more),
                n_draws=n_draws,
                balanced_subsample=balanced_subsample,
                arguments=arguments,
            )
            forest = grown if forest is None else forest.extended(grown)
        fitted = {"_n_samples_bootstrap": n_draws if self.bootstrap else None}
        if self.oob_score and (n_more > 0 or not hasattr(self, "oob_score_")):
            fitted.update(self._out_of_bag(data.X, encoded, forest, n_draws, sample_weight))
        if self.verbose > 0:
            print(
                f"RandomForestClassifier: {n_more} trees fitted on {n_samples} x {n_features} "
                f"in {time.perf_counter() - started:.2f} s"
            )
        return self._set_forest(data.features, forest, classes, max_features, **fitted)

    def _check_bootstrap(self):
        """scikit-learn's errors for the options that need bootstrap=True."""
        if not self.bootstrap and self.max_samples is not None:
            raise ValueError(
                "`max_sample` cannot be set if `bootstrap=False`. Either switch to "
                "`bootstrap=True` or set `max_sample=None`."
            )
        if not self.bootstrap and self.oob_score:
            raise ValueError("Out of bag estimation only available if bootstrap=True")

    def _warm_start_trees(self, n_features, classes):
        """The fitted forest that warm_start keeps (None without one), its tree count and
        how many trees to add; refuses what cannot extend it."""
        previous = self.__dict__.get("_forest_") if self.warm_start else None
        if previous is not None and (
            previous.n_features != n_features or not np.array_equal(self.classes_, classes)
        ):
            raise ValueError(
                "warm_start adds trees to the fitted ones, which need the same features and "
                f"classes: fitted with {previous.n_features} features and classes "
                f"{self.classes_.tolist()}, got {n_features} features and classes "
                f"{classes.tolist()}. Set warm_start=False to fit a new forest."
            )
        n_previous = previous.n_trees if previous is not None else 0
        n_more = self.n_estimators - n_previous
        if n_more < 0:
            raise ValueError(
                f"n_estimators={self.n_estimators} must be larger or equal to "
                f"len(estimators_)={n_previous} when warm_start==True"
            )
        if n_more == 0:
            warnings.warn(
                "Warm-start fitting without increasing n_estimators does not fit new trees.",
                stacklevel=3,
            )
        return previous, n_previous, n_more

    def _tree_seeds(self, n_previous, n_more):
        """Seeds of n_more new trees: those that follow the seeds the n_previous kept trees
        took from random_state, as in one fit of all the trees."""
        random_state = check_random_state(self.random_state)
        if n_previous:
            random_state.randint(MAX_INT, size=n_previous)
        return random_state.randint(MAX_INT, size=n_more).astype(np.uint64)

    def _grow(
        self, X, encoded, n_classes, sample_weight, *, seeds, n_draws, balanced_subsample, arguments
    ):
        """The trees of ``seeds`` grown by the engine, in parallel."""
        nodes = self._call_engine(
            _engine.fit_forest,
            X,
            encoded,
            n_classes,
            sample_weight,
            seeds=seeds,
            bootstrap=bool(self.bootstrap),
            n_draws=n_draws,
            balanced_subsample=balanced_subsample,
            **arguments,
        )
        return ForestNodes(X.shape[1], n_classes, nodes, seeds)

    def _check_fitted_state(self, state):
        n_features = state.features()
        n_classes = check_classifier_counts(state, n_features, at_least=1)
        holder = "_forest_"
        state.agree(
            f"{holder}.n_features",
            state.integer(f"{holder}.n_features"),
            n_features,
            "n_features_in_",
        )
        state.agree(
            f"{holder}.n_classes",
            state.integer(f"{holder}.n_classes"),
            n_classes,
            "the number of classes",
        )
        offsets = state.array(f"{holder}.offsets", "int64", 1)
        n_trees = len(offsets) - 1
        if n_trees < 1 or offsets[0] != 0 or (np.diff(offsets) < 1).any():
            state.fail(f"{holder}.offsets", "must rise from 0 by at least one node per tree")
        n_nodes = len(state.array(f"{holder}.children_left", "int64", 1))
        state.agree(f"{holder}.offsets", int(offsets[-1]), n_nodes, "the number of nodes")
        # n_estimators may differ from the trees held: set_params before a warm-started fit.
        state.tree_nodes(holder, n_features, n_classes, offsets)
        depths = state.array(f"{holder}.max_depths", "int", 1, shape=(n_trees,))
        if (depths < 0).any() or (depths >= np.diff(offsets)).any():
            state.fail(f"{holder}.max_depths", "holds a depth no tree of its size can have")
        state.array(f"{holder}.seeds", "uint64", 1, shape=(n_trees,))
        state.integer("_n_samples_bootstrap", low=1, none=True)
        if state.has("oob_decision_function_") or state.has("oob_score_"):
            state.array("oob_decision_function_", "float", 2, shape=(None, n_classes), finite=True)
            state.real("oob_score_")

    def _set_forest(self, features, forest, classes, max_features, **attributes):
        """Sets the fitted forest, what derives from it and ``attributes``; the trees of
        ``estimators_`` are built anew from it. Returns self."""
        self.__dict__.pop("_estimators_cache", None)
        return self._set_fitted(
            features,
            _forest_=forest,
            classes_=classes,
            n_classes_=len(classes),
            n_outputs_=1,
            max_features_=max_features,
            **attributes,
        )

    def _out_of_bag(self, X, encoded, forest, n_draws, sample_weight):
        sums, counts = self._call_engine(
            _engine.out_of_bag,
            X,
            *forest.engine_arrays(with_value=True),
            seeds=forest.seeds,
            n_draws=n_draws,
            sample_weight=sample_weight,
        )
        if (counts == 0).any():
            warnings.warn(
                "Some inputs do not have OOB scores. This probably means too few trees were "
                "used to compute any reliable OOB estimates.",
                UserWarning,
                stacklevel=2,
            )
        decision = sums / np.maximum(counts, 1)[:, None]
        scoring = self.oob_score if callable(self.oob_score) else accuracy_score
        return {
            "oob_decision_function_": decision,
            "oob_score_": scoring(encoded, np.argmax(decision, axis=1)),
        }

    # -- prediction --------------------------------------------------------------------------

    def predict_proba(self, X):
        """Mean class probabilities of the trees (their leaves' weighted class fractions).

        Returns
        -------
        proba : ndarray of shape (n_samples, n_classes), columns in ``classes_`` order.
        """
        return self._forest_pass(_engine.predict_forest_proba, X)

    def predict(self, X):
        """The class of largest mean probability for each sample (the first on ties)."""
        columns = self._forest_pass(_engine.predict_forest_classes, X)
        return self.classes_.take(columns, axis=0)

    def _forest_pass(self, function, X):
        """An engine pass of the trees over X; NaN and infinity are looked for during it."""
        X = self._validate_predict_data(X, ensure_all_finite=False)
        return self._checked_pass(function, X, *self._forest_.engine_arrays(with_value=True))

    def apply(self, X):
        """Leaf index reached in every tree: ndarray of shape (n_samples, n_estimators)."""
        X = self._validate_predict_data(X)
        return self._call_engine(_engine.apply_forest, X, *self._forest_.engine_arrays())

    def decision_path(self, X):
        """Sparse indicator (n_samples, total nodes) of the nodes passed in every tree, and the
        column offsets of the trees (n_estimators + 1,)."""
        leaves = self.apply(X)
        trees = [self._forest_.tree(t) for t in range(self._forest_.n_trees)]
        indicator = sparse.hstack(decision_paths(trees, leaves)).tocsr()
        return indicator, np.asarray(self._forest_.offsets, dtype=np.intp)

    # -- the trees ---------------------------------------------------------------------------

    def _tree_parameters(self):
        return {name: getattr(self, name) for name in _TREE_PARAMETERS}

    @property
    def estimator_(self):
        """The unfitted tree that the forest's trees are fitted copies of."""
        return DecisionTreeClassifier(**self._tree_parameters())

    @property
    def estimators_(self):
        """The fitted trees, as DecisionTreeClassifier objects sharing the forest's arrays."""
        check_is_fitted(self)
        cached = self.__dict__.get("_estimators_cache")
        if cached is not None and cached[0] is self._forest_:
            return cached[1]
        forest = self._forest_
        features = self._feature_attributes()
        trees = [
            DecisionTreeClassifier(
                **self._tree_parameters(), random_state=int(forest.seeds[t])
            )._set_tree(features, forest.tree(t), self.classes_, self.max_features_)
            for t in range(forest.n_trees)
        ]
        self.__dict__["_estimators_cache"] = (forest, trees)
        return trees

    def __len__(self):
        return len(self.estimators_)

    def __getitem__(self, index):
        return self.estimators_[index]

    def __iter__(self):
        return iter(self.estimators_)

    @property
    def feature_importances_(self):
        """Mean over the trees (those with a split) of their normalised impurity-based
        importances, normalised again."""
        check_is_fitted(self)
        forest = self._forest_
        per_tree = impurity_importances(
            forest.children_left,
            forest.children_right,
            forest.feature,
            forest.impurity,
            forest.weighted_n_node_samples,
            forest.offsets,
            forest.n_features,
        )
        split = np.diff(forest.offsets) > 1
        if not split.any():
            return np.zeros(forest.n_features, dtype=np.float64)
        mean = per_tree[split].mean(axis=0)
        total = mean.sum()
        # Splits that all decrease nothing leave nothing to share out, as a forest without splits.
        return mean / total if total > 0 else np.zeros(forest.n_features, dtype=np.float64)

    def __getstate__(self):
        state = super().__getstate__()
        state.pop("_estimators_cache", None)
        return state


__all__ = ["RandomForestClassifier"]
