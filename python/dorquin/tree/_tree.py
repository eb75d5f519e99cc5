"""Fitted node arrays of histogram trees: one tree's, exposed as scikit-learn's ``Tree``
exposes them, and a forest's, laid end to end."""

import numpy as np
from scipy import sparse

from .. import _engine
from .._base import engine_ready

# Node arrays in scikit-learn's Tree layout (dtypes as there: int64 links and counts, float64
# thresholds, impurities, weights and class fractions).
NODE_ARRAYS = (
    "children_left",
    "children_right",
    "feature",
    "threshold",
    "value",
    "impurity",
    "n_node_samples",
    "weighted_n_node_samples",
)
TREE_LEAF = -1


def _read_only(array):
    array = np.asarray(array)
    view = array.view()
    view.flags.writeable = False
    return view


class Tree:
    """The fitted structure of one decision tree: read-only NumPy node arrays.

    Mirrors the attributes of scikit-learn's ``sklearn.tree._tree.Tree`` that users read:
    ``node_count``, ``max_depth``, ``n_leaves``, ``children_left``, ``children_right``,
    ``feature``, ``threshold``, ``value`` (node_count, 1, n_classes) with weighted class
    fractions, ``impurity``, ``n_node_samples``, ``weighted_n_node_samples``; leaves have
    children ``-1``, feature ``-2`` and threshold ``-2.0``. A sample goes left when its
    feature value is ``<= threshold``.

    Trees of a forest share the forest's arrays (these are views into them).
    """

    def __init__(self, n_features, n_classes, max_depth, arrays):
        self.n_features = int(n_features)
        self.n_outputs = 1
        self.n_classes = np.array([n_classes], dtype=np.intp)
        self.max_n_classes = int(n_classes)
        self.max_depth = int(max_depth)
        for name in NODE_ARRAYS:
            setattr(self, name, _read_only(arrays[name]))

    @property
    def node_count(self):
        return len(self.children_left)

    @property
    def capacity(self):
        return self.node_count

    @property
    def n_leaves(self):
        return int(np.count_nonzero(self.children_left == TREE_LEAF))

    @property
    def missing_go_to_left(self):
        # Missing values are refused at fit and predict; kept for scikit-learn's layout.
        return np.zeros(self.node_count, dtype=np.uint8)

    def _engine_arrays(self, with_value=False):
        offsets = np.array([0, self.node_count], dtype=np.int64)
        arrays = (self.children_left, self.children_right, self.feature, self.threshold)
        if with_value:
            arrays += (self.value,)
        return (offsets, *(engine_ready(np.ascontiguousarray(array)) for array in arrays))

    def apply(self, X, n_threads=0):
        """Index of the leaf each row of X (float64, validated) reaches: int64 (n_samples,)."""
        return _engine.apply_forest(X, *self._engine_arrays(), n_threads=n_threads)[:, 0]

    def predict(self, X, n_threads=0):
        """Class fractions of the leaf each row reaches: (n_samples, n_classes)."""
        proba, _ = _engine.predict_forest_proba(
            X, *self._engine_arrays(with_value=True), n_threads=n_threads
        )
        return proba

    def decision_path(self, X, n_threads=0):
        """CSR indicator (n_samples, node_count) of the nodes each row passes through."""
        return decision_paths([self], self.apply(X, n_threads)[:, None])[0]

    def compute_node_depths(self):
        """Depth of every node (the root has depth 1, as in scikit-learn)."""
        depth = np.zeros(self.node_count, dtype=np.int64)
        depth[0] = 1
        # Children have larger ids than their parent, so one pass in id order suffices.
        for node in range(self.node_count):
            left = self.children_left[node]
            if left != TREE_LEAF:
                depth[left] = depth[self.children_right[node]] = depth[node] + 1
        return depth

    def compute_feature_importances(self, normalize=True):
        """Impurity decrease per feature, weighted by the nodes' sample weight."""
        return impurity_importances(
            self.children_left,
            self.children_right,
            self.feature,
            self.impurity,
            self.weighted_n_node_samples,
            np.array([0, self.node_count]),
            self.n_features,
            normalize=normalize,
        )[0]

    def __getstate__(self):
        return dict(self.__dict__)

    def __setstate__(self, state):
        self.__dict__.update(state)
        for name in NODE_ARRAYS:
            setattr(self, name, _read_only(state[name]))


class ForestNodes:
    """The node arrays of every tree of a forest laid end to end.

    Tree t owns nodes ``offsets[t] .. offsets[t + 1] - 1`` (child ids local to the tree, as in
    scikit-learn's Tree); ``seeds[t]`` drew its bootstrap and features and ``max_depths[t]`` is
    its depth.
    """

    def __init__(self, n_features, n_classes, arrays, seeds):
        self.n_features = int(n_features)
        self.n_classes = int(n_classes)
        for name in (*NODE_ARRAYS, "offsets", "max_depths"):
            setattr(self, name, np.ascontiguousarray(arrays[name]))
        self.seeds = np.asarray(seeds, dtype=np.uint64)

    @property
    def n_trees(self):
        return len(self.offsets) - 1

    def engine_arrays(self, with_value=False):
        arrays = (
            self.offsets,
            self.children_left,
            self.children_right,
            self.feature,
            self.threshold,
        )
        return (*arrays, self.value) if with_value else arrays

    def tree(self, t):
        """Tree t as a :class:`Tree` whose arrays are views into these."""
        nodes = slice(self.offsets[t], self.offsets[t + 1])
        arrays = {name: getattr(self, name)[nodes] for name in NODE_ARRAYS}
        return Tree(self.n_features, self.n_classes, self.max_depths[t], arrays)

    def extended(self, other):
        """These trees followed by other's."""
        arrays = {
            name: np.concatenate([getattr(self, name), getattr(other, name)])
            for name in NODE_ARRAYS
        }
        arrays["offsets"] = np.concatenate([self.offsets, other.offsets[1:] + self.offsets[-1]])
        arrays["max_depths"] = np.concatenate([self.max_depths, other.max_depths])
        return ForestNodes(
            self.n_features, self.n_classes, arrays, np.concatenate([self.seeds, other.seeds])
        )

    def __getstate__(self):
        return dict(self.__dict__)

    def __setstate__(self, state):
        self.__dict__.update(state)


def impurity_importances(
    left, right, feature, impurity, weight, offsets, n_features, normalize=True
):
    """Per tree, scikit-learn's impurity-based importances: (n_trees, n_features).

    Node arrays of several trees laid end to end (tree t owns nodes offsets[t] ..
    offsets[t + 1] - 1, child ids local to the tree). Each internal node adds
    ``w * i - w_left * i_left - w_right * i_right`` to its feature; a tree's totals are divided
    by its root weight and, with ``normalize``, scaled to sum to 1 (left at 0 when they sum
    to 0).
    """
    offsets = np.asarray(offsets, dtype=np.int64)
    n_trees = len(offsets) - 1
    tree_of = np.repeat(np.arange(n_trees), np.diff(offsets))
    internal = np.flatnonzero(left != TREE_LEAF)
    base = offsets[tree_of[internal]]
    l_at, r_at = base + left[internal], base + right[internal]
    decrease = (
        weight[internal] * impurity[internal]
        - weight[l_at] * impurity[l_at]
        - weight[r_at] * impurity[r_at]
    )
    slots = tree_of[internal] * n_features + feature[internal]
    importances = np.bincount(slots, weights=decrease, minlength=n_trees * n_features)
    importances = importances.reshape(n_trees, n_features) / weight[offsets[:-1]][:, None]
    if normalize:
        totals = importances.sum(axis=1, keepdims=True)
        np.divide(importances, totals, out=importances, where=totals > 0)
    return importances


def decision_paths(trees, leaves):
    """CSR indicators (n_samples, node_count) per tree of the nodes each sample passes.

    leaves: (n_samples, n_trees) leaf ids as returned by apply.
    """
    paths = []
    n_samples = leaves.shape[0]
    for t, tree in enumerate(trees):
        # ancestors[node] lists the nodes from the root down to node, padded with -1.
        depth = tree.compute_node_depths()
        ancestors = np.full((tree.node_count, int(depth.max())), -1, dtype=np.int64)
        ancestors[0, 0] = 0
        for node in range(tree.node_count):
            left = tree.children_left[node]
            if left != TREE_LEAF:
                for child in (left, tree.children_right[node]):
                    ancestors[child] = ancestors[node]
                    ancestors[child, depth[child] - 1] = child
        rows = ancestors[leaves[:, t]]
        mask = rows >= 0
        indptr = np.concatenate([[0], np.cumsum(mask.sum(axis=1))])
        data = np.ones(int(indptr[-1]), dtype=np.int64)
        paths.append(
            sparse.csr_matrix((data, rows[mask], indptr), shape=(n_samples, tree.node_count))
        )
    return paths
