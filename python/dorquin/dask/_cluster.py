"""k-means on a dask collection: Lloyd steps as per-partition sums and counts."""

import dask
import dask.array as da
import numpy as np
from sklearn.utils import check_random_state

from .. import _engine
from .. import cluster as _in_memory
from .._base import as_engine_array
from .._compat import _fit_context
from ._base import (
    DaskMixin,
    aligned_weights,
    as_rows,
    checked_block,
    is_dask,
    lazy_method,
    moments,
    reduce_blocks,
)

# The k-means++ / random initialisation runs in memory on a sample of at most this many bytes
# of X (all of X when it is smaller: then the initial centres are those of the in-memory fit).
_INIT_SAMPLE_BYTES = 256 * 2**20


def _arg(array):
    """An array for the engine: arrays sent between worker processes can start at any byte
    offset, which the engine refuses."""
    return None if array is None else as_engine_array(array)


def _cluster_totals(X, w, centres):
    """Weighted sums (k x p) and weights (k,) of the block's samples per nearest centre."""
    k = centres.shape[0]
    labels = _engine.kmeans_predict(checked_block(X), _arg(centres), n_threads=1)
    weights = np.ones(len(X)) if w is None else w
    members = np.zeros((k, len(X)))
    members[labels, np.arange(len(X))] = weights
    return members @ X, members.sum(axis=1)


def _add_totals(a, b):
    return a[0] + b[0], a[1] + b[1]


def _farthest(X, w, index, centres, count):
    """The `count` samples of the block farthest from their nearest centre: rows of
    (squared distance, global index, label, weight) and the rows of X."""
    labels = _engine.kmeans_predict(_arg(X), _arg(centres), n_threads=1)
    distances = np.sum((X - centres[labels]) ** 2, axis=1)
    weights = np.ones(len(X)) if w is None else w
    table = np.column_stack([distances, index, labels, weights])
    return _keep_farthest((table, X), count)


def _keep_farthest(candidates, count):
    table, rows = candidates
    order = np.lexsort((table[:, 1], -table[:, 0]))[:count]
    return table[order], rows[order]


def _merge_farthest(a, b):
    count = max(len(a[0]), len(b[0]))
    return _keep_farthest((np.vstack([a[0], b[0]]), np.vstack([a[1], b[1]])), count)


def _sampled(X, w, index, fraction, seed):
    """The block's rows (and weights) kept by independent draws of probability `fraction`."""
    if fraction >= 1.0:
        keep = slice(None)
    else:
        first = int(index[0]) if len(index) else 0
        keep = np.random.default_rng([seed, first]).random(len(X)) < fraction
    return X[keep], (np.ones(len(X)) if w is None else w)[keep]


def _stack(a, b):
    return np.vstack([a[0], b[0]]), np.concatenate([a[1], b[1]])


def _labels(X, centres):
    return _engine.kmeans_predict(_arg(X), _arg(centres), n_threads=1)


def _inertia(X, w, centres):
    return _engine.kmeans_predict(
        _arg(X), _arg(centres), _arg(w), return_inertia=True, n_threads=1
    )[1]


class KMeans(DaskMixin, _in_memory.KMeans):
    """k-means on a dask collection; the model of :class:`dorquin.KMeans` (same parameters and
    attributes).

    Every Lloyd step is one pass: each partition labels its samples with the nearest centre
    (exact distances, the lowest index on ties, as in memory) and returns its per-cluster
    weighted sums and weights, summed in a fixed order. Empty clusters are moved to the
    farthest samples, the stopping rules and the final labelling are those of the in-memory
    fit, so from the same ``init`` array the labels are the same. 'k-means++' and 'random'
    run on a sample of X of at most 256 MiB (all of X when smaller, giving the in-memory
    initial centres for the same ``random_state``). Every ``algorithm`` runs Lloyd passes
    (Elkan's and Hamerly's bounds would need per-sample state kept between passes).
    ``labels_`` is a lazy dask array.
    """

    _in_memory_class = _in_memory.KMeans

    def _sample(self, X, sample_weight, index, random_state):
        n, p = X.shape
        rows = max(_INIT_SAMPLE_BYTES // (8 * max(p, 1)), 20 * self.n_clusters)
        fraction = min(1.0, rows / n)
        seed = int(random_state.randint(2**31)) if fraction < 1.0 else 0
        return reduce_blocks(_sampled, _stack, [X, sample_weight, index], fraction, seed)

    def _initial_centres(self, X, sample_weight, index, n_init, random_state):
        """One (n_clusters, p) array per run."""
        k = self.n_clusters
        if not isinstance(self.init, str) and not callable(self.init):
            return [self._checked_centres(self.init, X.shape[1])]
        sample, weights = self._sample(X, sample_weight, index, random_state)
        if len(sample) < k:
            raise ValueError(f"n_samples={len(sample)} should be >= n_clusters={k}.")
        sample_weight = None if sample_weight is None else weights
        starts = self._starts(sample, sample_weight, n_init, random_state)
        if "init_centres" in starts:
            return np.split(starts["init_centres"], n_init)
        return [
            _engine.kmeans_plusplus(
                _arg(sample),
                _arg(sample_weight),
                uniforms=draws[None, :],
                n_clusters=k,
                n_local_trials=starts["n_local_trials"],
            )[0]
            for draws in starts["uniforms"]
        ]

    def _relocate_empty(self, X, sample_weight, index, centres, sums, weights):
        """Moves empty clusters to the farthest samples, as the in-memory step does."""
        empty = np.flatnonzero(weights == 0)
        if len(empty) == 0:
            return
        table, rows = reduce_blocks(
            _farthest, _merge_farthest, [X, sample_weight, index], centres, len(empty)
        )
        if table[0, 0] == 0.0:
            return
        for (_, _, source, w), row, target in zip(table, rows, empty, strict=False):
            source = int(source)
            sums[source] -= row * w
            sums[target] = row * w
            weights[target] = w
            weights[source] -= w

    def _run(self, X, sample_weight, index, centres, tol):
        n_iter = 0
        for iteration in range(self.max_iter):
            sums, weights = reduce_blocks(_cluster_totals, _add_totals, [X, sample_weight], centres)
            self._relocate_empty(X, sample_weight, index, centres, sums, weights)
            updated = np.empty_like(centres)
            filled = weights > 0
            updated[filled] = sums[filled] / weights[filled, None]
            updated[~filled] = updated[np.argmax(weights)]
            # Unchanged labels give bit-identical sums, so a zero shift also stops the runs
            # whose labels stopped changing, at the same iteration.
            shift = float(np.sum((centres - updated) ** 2))
            centres, n_iter = updated, iteration + 1
            if shift <= tol:
                break
        inertia = reduce_blocks(_inertia, lambda a, b: a + b, [X, sample_weight], centres)
        return centres, float(inertia), n_iter

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y=None, sample_weight=None):
        """Compute k-means on X (dask array or DataFrame, partitioned by rows) with optional
        non-negative sample weights."""
        if not is_dask(X):
            return super().fit(X, sample_weight=sample_weight)
        X, names = as_rows(X)
        if X.shape[0] < self.n_clusters:
            raise ValueError(f"n_samples={X.shape[0]} should be >= n_clusters={self.n_clusters}.")
        sample_weight = aligned_weights(sample_weight, X)
        index = da.arange(X.shape[0], chunks=X.chunks[0])
        random_state = check_random_state(self.random_state)
        n_init = self._resolved_n_init()
        self._set_features(X.shape[1], names)
        tol = 0.0
        if self.tol != 0:
            stats = moments(X, diagonal=True)
            tol = float(np.mean(stats.scatter / stats.count)) * self.tol
        best = None
        for run, centres in enumerate(
            self._initial_centres(X, sample_weight, index, n_init, random_state)
        ):
            result = self._run(X, sample_weight, index, centres, tol)
            if self.verbose:
                print(f"Initialization {run} complete; run ended with inertia {result[1]}")
            if best is None or result[1] < best[1]:
                best = result
        centres, inertia, n_iter = best
        labels = X.map_blocks(
            _labels,
            dask.delayed(centres, pure=True),
            dtype=np.int32,
            drop_axis=1,
            meta=np.empty((0,), dtype=np.int32),
        )
        self.__dict__.update(
            cluster_centers_=centres,
            labels_=labels,
            inertia_=inertia,
            n_iter_=n_iter,
            n_distances_=n_iter * X.shape[0] * self.n_clusters,
            n_centre_distances_=0,
        )
        self._warn_fewer_clusters(np.unique(centres, axis=0).shape[0])
        return self

    predict = lazy_method(
        _in_memory_class.predict, "Nearest centres; a lazy dask array for a dask collection."
    )
    transform = lazy_method(
        _in_memory_class.transform,
        "Distances to the centres; a lazy dask array for a dask collection.",
    )
