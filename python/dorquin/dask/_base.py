"""What the dask estimators share: turning input into row-partitioned dask arrays, reductions
over the partitions in a fixed order, and lazy prediction with the fitted model shipped once.

A dask estimator subclasses its :mod:`dorquin` namesake, so it has the same parameters, the
same fitted attributes and the same in-memory methods; it only replaces ``fit`` and routes the
prediction methods through :meth:`DaskMixin._lazy` when given a dask collection.
"""

import inspect
import warnings
from typing import NamedTuple

import dask
import dask.array as da
import numpy as np
from scipy import linalg
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted

from .._base import as_engine_array, require_two_classes
from .._compat import compute_class_weight


def is_dask(obj):
    """Whether obj is a dask collection (array, DataFrame, Series)."""
    return dask.is_dask_collection(obj)


def _feature_names(columns):
    names = np.asarray(list(columns), dtype=object)
    if len(names) and all(isinstance(name, str) for name in names):
        return names
    return None


def _known_chunks(array):
    if any(np.isnan(size) for size in array.chunks[0]):
        array = array.compute_chunk_sizes()
    return array


def as_rows(X):
    """The dask collection X as a 2-D float64 dask array chunked by rows only (all columns in
    one chunk), and its feature names when X is a DataFrame with string column names (else
    None). A dask DataFrame becomes an array with known partition lengths."""
    names = None
    if hasattr(X, "columns"):
        names = _feature_names(X.columns)
        X = X.to_dask_array(lengths=True)
    elif not isinstance(X, da.Array):
        raise TypeError(f"Expected a dask array or DataFrame for X, got {type(X).__name__}")
    X = _known_chunks(X)
    if X.ndim != 2:
        raise ValueError(
            f"Expected a 2-D array for X, got {X.ndim}-D; reshape 1-D data with "
            "X.reshape(-1, 1) for a single feature or X.reshape(1, -1) for a single sample."
        )
    if X.dtype != np.float64:
        X = X.astype(np.float64)
    if X.numblocks[1] != 1:
        X = X.rechunk({1: -1})
    return X, names


def aligned(v, X, name):
    """A target or weight vector (dask or in memory, 1-D or 2-D) chunked like the rows of X."""
    if v is None:
        return None
    if is_dask(v):
        if hasattr(v, "to_dask_array"):
            v = v.to_dask_array(lengths=True)
        v = _known_chunks(v)
    else:
        v = da.from_array(np.asarray(v))
    if v.shape[0] != X.shape[0]:
        raise ValueError(
            f"Found input variables with inconsistent numbers of samples: "
            f"[{X.shape[0]}, {v.shape[0]}] (X and {name})"
        )
    if v.ndim > 2:
        raise ValueError(f"{name} must be 1-D or 2-D, got {v.ndim}-D")
    chunks = {0: X.chunks[0]}
    if v.ndim == 2:
        chunks[1] = -1
    return v.rechunk(chunks)


def aligned_weights(sample_weight, X):
    """Sample weights (or None) as float64, chunked like the rows of X."""
    sample_weight = aligned(sample_weight, X, "sample_weight")
    return None if sample_weight is None else sample_weight.astype(np.float64)


def checked_block(block, name="X"):
    """The block ready for the engine (aligned: blocks sent between workers can start at any
    byte offset), after refusing NaN and infinity as scikit-learn's validation does."""
    if not np.isfinite(block).all():
        raise ValueError(f"Input {name} contains NaN or infinity.")
    return as_engine_array(block)


def _blocks(array, count):
    if array is None:
        return [None] * count
    # Unfused: a partition that X and y both derive from stays one task, computed once.
    blocks = array.to_delayed(optimize_graph=False)
    return list(blocks.ravel()) if blocks.ndim == 1 else list(blocks[:, 0])


def reduce_blocks(function, combine, arrays, *constants, per_block=None):
    """``function(*row_blocks, *per_block[i], *constants)`` on every row partition i, the
    partial results combined by ``combine(left, right)`` pairwise in partition order, computed
    on the current scheduler. The fixed tree makes the result independent of task scheduling.

    arrays: dask arrays (or None) with the same row chunks; constants are shipped once;
    per_block: an optional tuple of small arguments for each partition (None skips it)."""
    count = len(arrays[0].chunks[0])
    shipped = [dask.delayed(c, pure=True) for c in constants]
    task = dask.delayed(function, pure=True)
    if per_block is None:
        per_block = [()] * count
    rows = zip(*(_blocks(a, count) for a in arrays), strict=True)
    parts = [
        task(*blocks, *own, *shipped)
        for blocks, own in zip(rows, per_block, strict=True)
        if own is not None
    ]
    merge = dask.delayed(combine, pure=True)
    while len(parts) > 1:
        parts = [
            merge(parts[i], parts[i + 1]) if i + 1 < len(parts) else parts[i]
            for i in range(0, len(parts), 2)
        ]
    (result,) = dask.compute(parts[0])
    return result


# -- classes of a partitioned target -------------------------------------------------------------


def encode_block(classes, y):
    """The index in ``classes`` (all classes of the target) of every label of a partition."""
    return np.searchsorted(classes, np.asarray(y).ravel())


def _block_classes(y, w):
    """{label: total weight} of one partition of y (weight 1 per sample without w)."""
    labels, inverse = np.unique(np.asarray(y).ravel(), return_inverse=True)
    if w is not None and (checked_block(w, "sample_weight") < 0).any():
        raise ValueError("Negative values in data passed to `sample_weight`")
    weights = np.bincount(inverse, weights=w, minlength=len(labels))
    return {label: float(weight) for label, weight in zip(labels, weights, strict=True)}


def _merge_classes(a, b):
    merged = dict(a)
    for label, weight in b.items():
        merged[label] = merged.get(label, 0.0) + weight
    return merged


def gather_classes(y, sample_weight, class_weight):
    """From one pass over y (and the weights): the sorted labels (n_classes,), the factor
    class_weight (None, 'balanced' or a dict) puts on each class's samples and each class's
    total sample weight (both (n_classes,))."""
    tally = reduce_blocks(_block_classes, _merge_classes, [y, sample_weight])
    classes = np.array(sorted(tally))
    check_classification_targets(classes)
    weights = np.array([tally[c] for c in classes])
    per_class = np.ones(len(classes))
    if class_weight is not None:
        # compute_class_weight reads only the weight of each class: a stand-in with one
        # sample per class carrying that class's total weight gives the same result.
        per_class = compute_class_weight(
            class_weight, classes=classes, y=classes, sample_weight=weights
        )
    return classes, per_class, weights


def gather_two_classes(y, sample_weight, class_weight):
    """:func:`gather_classes` for a solver that needs two classes and a positive total weight:
    the classes, the class_weight factor of each and the total weight with those factors."""
    classes, per_class, weights = gather_classes(y, sample_weight, class_weight)
    require_two_classes(classes)
    total = float(per_class @ weights)
    if total <= 0:
        raise ValueError("Sample weights must contain at least one positive value.")
    return classes, per_class, total


# -- weighted moments, merged by Chan, Golub and LeVeque's pairwise update ------------------------


class Moments(NamedTuple):
    """Moments of a set of rows: count, total weight, weighted mean and the weighted scatter
    about that mean (p x p, or its diagonal only)."""

    count: int
    weight: float
    mean: np.ndarray
    scatter: np.ndarray


def block_moments(Z, w, centre, diagonal=False):
    """Moments of the rows of Z (n x p) with weights w (or None). Without ``centre`` the mean
    is held at zero and the scatter is the raw weighted Z^T Z."""
    checked_block(Z)
    n, p = Z.shape
    weight = float(n) if w is None else float(np.sum(w))
    mean = np.zeros(p)
    if centre and weight > 0:
        mean = Z.mean(axis=0) if w is None else (w @ Z) / weight
    D = Z - mean if centre else Z
    WD = D if w is None else D * w[:, None]
    scatter = np.einsum("ij,ij->j", WD, D) if diagonal else WD.T @ D
    return Moments(n, weight, mean, scatter)


def merge_moments(a, b):
    """Moments of the union of two row sets."""
    if b.weight == 0:
        return Moments(a.count + b.count, a.weight, a.mean, a.scatter)
    if a.weight == 0:
        return Moments(a.count + b.count, b.weight, b.mean, b.scatter)
    weight = a.weight + b.weight
    delta = b.mean - a.mean
    mean = a.mean + delta * (b.weight / weight)
    factor = a.weight * b.weight / weight
    outer = delta * delta if a.scatter.ndim == 1 else np.outer(delta, delta)
    return Moments(a.count + b.count, weight, mean, a.scatter + b.scatter + outer * factor)


def _block_moments_task(X, y, w, centre, diagonal):
    Z = X if y is None else np.hstack([X, checked_block(y, "y").reshape(len(y), -1)])
    return block_moments(
        Z, None if w is None else checked_block(w, "sample_weight"), centre, diagonal
    )


def moments(X, y=None, sample_weight=None, *, centre=True, diagonal=False):
    """Moments of the rows of [X, y] over all partitions (see :class:`Moments`)."""
    result = reduce_blocks(
        _block_moments_task, merge_moments, [X, y, sample_weight], centre, diagonal
    )
    if result.count == 0:
        raise ValueError(
            f"Found array with 0 sample(s) (shape=(0, {X.shape[1]})) while a minimum of 1 is "
            "required."
        )
    return result


# -- R factor of a tall matrix by a tree of QR factorisations -------------------------------------


def _block_r(X, mean):
    return linalg.qr(checked_block(X) - mean, mode="r", check_finite=False)[0]


def _merge_r(a, b):
    return linalg.qr(np.vstack([a, b]), mode="r", check_finite=False)[0]


def centred_r(X, mean):
    """The triangular factor R of the QR factorisation of X - mean (min(n, p) x p): the same
    singular values and right singular vectors as X - mean, with QR-grade accuracy."""
    return reduce_blocks(_block_r, _merge_r, [X], mean)


# -- the estimators' shared behaviour ------------------------------------------------------------


def _apply_block(block, model, method):
    return getattr(model, method)(block)


def feature_attributes(n_features, names):
    """The feature attributes of a fit on n_features columns named ``names`` (None: no
    names), as :meth:`~dorquin._base.DorquinMixin._set_fitted` takes them."""
    features = {"n_features_in_": n_features}
    if names is not None:
        features["feature_names_in_"] = names
    return features


def lazy_method(in_memory, doc):
    """The prediction method ``in_memory`` of the :mod:`dorquin` estimator that a dask
    estimator extends, for the dask estimator: on a dask collection it is computed lazily
    (:meth:`DaskMixin._lazy`), on anything else by ``in_memory`` itself."""
    name = in_memory.__name__

    def method(self, X, *args, **kwargs):
        if is_dask(X):
            return self._lazy(name, X)
        # Looked up on the instance, so that scikit-learn's available_if still decides.
        return getattr(super(DaskMixin, self), name)(X, *args, **kwargs)

    method.__name__ = method.__qualname__ = name
    method.__doc__ = doc
    method.__signature__ = inspect.signature(in_memory)
    return method


class DaskMixin:
    """Fit on dask collections; predict lazily on them. Put it first among the bases, just
    before the :mod:`dorquin` estimator it extends (``_in_memory_class``)."""

    def _set_features(self, n_features, names):
        self._set_fitted(feature_attributes(n_features, names))

    def _rows_and_target(self, X, y):
        """X as :func:`as_rows` gives it, its feature names and y chunked like its rows."""
        X, names = as_rows(X)
        if y is None:
            raise ValueError(
                f"{type(self).__name__} requires y to be passed, but the target y is None."
            )
        return X, names, aligned(y, X, "y")

    def _labelled_rows(self, X, y, sample_weight):
        """(X as :func:`as_rows` gives it, its feature names, y as 1-D labels and float64
        sample weights or None, both chunked like the rows of X) for a classifier's fit."""
        X, names, y = self._rows_and_target(X, y)
        if y.ndim == 2 and y.shape[1] != 1:
            raise ValueError(f"y should be a 1d array, got an array of shape {y.shape} instead.")
        return X, names, y, aligned_weights(sample_weight, X)

    def to_in_memory(self):
        """The fitted model as the :mod:`dorquin` estimator of the same name (its fitted NumPy
        attributes shared, lazy ones dropped): it pickles and predicts without Dask."""
        check_is_fitted(self)
        base = self._in_memory_class
        model = base.__new__(base)
        model.__dict__.update(
            {key: value for key, value in self.__dict__.items() if not is_dask(value)}
        )
        return model

    def _lazy(self, method, X):
        """``method`` of the in-memory model applied partition by partition to the dask
        collection X; returns a lazy dask array. The model is shipped once."""
        check_is_fitted(self)
        names = getattr(self, "feature_names_in_", None)
        given = list(X.columns) if hasattr(X, "columns") else None
        if names is not None and given is not None and list(names) != given:
            raise ValueError(
                "The feature names should match those that were passed during fit: "
                f"fitted with {list(names)}, got {given}."
            )
        if names is not None and given is None:
            warnings.warn(
                f"X does not have valid feature names, but {type(self).__name__} was fitted "
                "with feature names",
                UserWarning,
                stacklevel=3,
            )
        X, _ = as_rows(X)
        if X.shape[1] != self.n_features_in_:
            raise ValueError(
                f"X has {X.shape[1]} features, but {type(self).__name__} is expecting "
                f"{self.n_features_in_} features as input."
            )
        model = self.to_in_memory()
        model.__dict__.pop("feature_names_in_", None)
        # One sample tells the output's shape and dtype without touching X.
        probe = np.asarray(getattr(model, method)(np.zeros((1, X.shape[1]))))
        shipped = dask.delayed(model, pure=True)
        if probe.ndim == 1:
            return X.map_blocks(
                _apply_block,
                shipped,
                method,
                dtype=probe.dtype,
                drop_axis=1,
                meta=np.empty((0,), dtype=probe.dtype),
            )
        return X.map_blocks(
            _apply_block,
            shipped,
            method,
            dtype=probe.dtype,
            chunks=(X.chunks[0], (probe.shape[1],)),
            meta=np.empty((0, 0), dtype=probe.dtype),
        )
