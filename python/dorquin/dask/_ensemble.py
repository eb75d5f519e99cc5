"""Random forests grown on the workers: each partition grows its share of the trees on its own
rows, and the trees are laid end to end into one forest."""

import numpy as np
from sklearn.utils import check_random_state

from .. import ensemble as _in_memory
from .._compat import _fit_context
from ..exceptions import UnsupportedParameterError
from ..tree._classes import MAX_INT
from ..tree._tree import NODE_ARRAYS, ForestNodes
from ._base import (
    DaskMixin,
    encode_block,
    feature_attributes,
    gather_classes,
    is_dask,
    lazy_method,
    reduce_blocks,
)


def trees_per_partition(n_estimators, rows):
    """Trees for each partition: n_estimators shared in proportion to the rows (largest
    remainders first, ties to the earlier partition), at least one for every non-empty
    partition, none for an empty one."""
    rows = np.asarray(rows, dtype=np.int64)
    share = n_estimators * rows / rows.sum()
    counts = np.floor(share).astype(np.int64)
    order = np.argsort(-(share - counts), kind="stable")
    counts[order[: n_estimators - counts.sum()]] += 1
    return np.where(rows > 0, np.maximum(counts, 1), 0)


def _partition_forest(X, y, w, n_trees, seed, parameters, classes, class_weight):
    """The node arrays of n_trees trees grown on one partition by the in-memory forest, their
    class columns those of the global ``classes``; and its max_features_."""
    y = np.asarray(y).ravel()
    weight = class_weight[encode_block(classes, y)]
    if w is not None:
        weight = weight * w
    forest = _in_memory.RandomForestClassifier(
        n_estimators=int(n_trees), random_state=int(seed), **parameters
    ).fit(X, y, sample_weight=weight)
    nodes = forest._forest_
    # Leaf class fractions in the global columns: absent classes get fraction 0.
    columns = np.searchsorted(classes, forest.classes_)
    value = np.zeros((nodes.value.shape[0], 1, len(classes)))
    value[:, :, columns] = nodes.value
    arrays = {name: getattr(nodes, name) for name in ("offsets", "max_depths")}
    arrays.update({name: getattr(nodes, name) for name in NODE_ARRAYS})
    arrays["value"] = value
    return ForestNodes(nodes.n_features, len(classes), arrays, nodes.seeds), forest.max_features_


def _merge_forests(a, b):
    return a[0].extended(b[0]), a[1]


class RandomForestClassifier(DaskMixin, _in_memory.RandomForestClassifier):
    """A random forest grown on a dask collection; a :class:`dorquin.RandomForestClassifier`
    once fitted (same parameters, attributes and prediction).

    Not the in-memory model: every partition grows ``n_estimators * rows / n_samples`` of the
    trees (at least one; the shares add up to ``n_estimators`` when there are fewer
    partitions than trees) with the in-memory forest on its own rows, each tree on a
    bootstrap of that partition (or on the whole partition with ``bootstrap=False``), on the
    worker holding it. One pass over y first gathers the classes, so a partition lacking a
    class still gives probabilities for all of them; then one pass over X grows the trees,
    laid end to end in partition order into one forest whose probabilities are the mean of
    all trees' leaf class fractions. Partitions should be shuffled (rows in no particular
    order) and large enough for a tree each. ``class_weight`` 'balanced' is computed from the
    whole of y; ``max_samples`` applies to each partition. ``oob_score`` and ``warm_start``
    are not supported.
    """

    _in_memory_class = _in_memory.RandomForestClassifier

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None):
        """Grow the forest on X (dask array or DataFrame, n_samples x n_features, partitioned
        by rows) and the class labels y (n_samples,), with optional non-negative weights."""
        if not is_dask(X):
            return super().fit(X, y, sample_weight)
        if self.oob_score or self.warm_start:
            raise UnsupportedParameterError(
                "dorquin.dask.RandomForestClassifier does not support oob_score or warm_start; "
                "fit dorquin.RandomForestClassifier on an in-memory sample for them."
            )
        X, names, y, sample_weight = self._labelled_rows(X, y, sample_weight)
        class_weight = self.class_weight
        if class_weight == "balanced_subsample" and not self.bootstrap:
            class_weight = "balanced"
        # 'balanced' from all of y, folded into the weights; "balanced_subsample" stays
        # with each tree's draw.
        whole = None if class_weight == "balanced_subsample" else class_weight
        classes, per_class, _ = gather_classes(y, sample_weight, whole)
        if whole is not None:
            class_weight = None
        parameters = {
            **self._tree_parameters(),
            "bootstrap": self.bootstrap,
            "max_samples": self.max_samples,
            "class_weight": class_weight,
            "n_jobs": self.n_jobs,
        }
        counts = trees_per_partition(self.n_estimators, X.chunks[0])
        seeds = check_random_state(self.random_state).randint(MAX_INT, size=len(counts))
        plan = [
            (int(n), int(seed)) if n > 0 else None for n, seed in zip(counts, seeds, strict=True)
        ]
        forest, max_features = reduce_blocks(
            _partition_forest,
            _merge_forests,
            [X, y, sample_weight],
            parameters,
            classes,
            per_class,
            per_block=plan,
        )
        return self._set_forest(
            feature_attributes(X.shape[1], names),
            forest,
            classes,
            max_features,
            _n_samples_bootstrap=None,
        )

    predict_proba = lazy_method(
        _in_memory_class.predict_proba,
        "Mean class probabilities of all trees; a lazy dask array for a dask collection.",
    )
    predict_log_proba = lazy_method(
        _in_memory_class.predict_log_proba,
        "Log-probabilities; a lazy dask array for a dask collection.",
    )
    predict = lazy_method(
        _in_memory_class.predict, "Class labels; a lazy dask array for a dask collection."
    )
    apply = lazy_method(
        _in_memory_class.apply, "Leaf index in every tree; a lazy dask array for a dask collection."
    )
