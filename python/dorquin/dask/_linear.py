"""Linear models fitted from per-partition moments: the centred weighted Gram matrix of
[X, y], formed partition by partition and merged exactly, is all the fit needs."""

import numbers
from types import SimpleNamespace

import numpy as np
from scipy import linalg

from .. import linear_model as _in_memory
from .._compat import _fit_context
from ..exceptions import UnsupportedParameterError
from ._base import DaskMixin, aligned, is_dask, lazy_method, moments


class _LinearDaskMixin(DaskMixin):
    """Fit statistics and prediction shared by the linear models."""

    def _statistics(self, X, y, sample_weight):
        """(moments of [X, y], n_features, y is 1-D) with the features recorded."""
        X, names, y = self._rows_and_target(X, y)
        sample_weight = aligned(sample_weight, X, "sample_weight")
        stats = moments(X, y, sample_weight, centre=self.fit_intercept)
        if sample_weight is not None and stats.weight <= 0:
            raise ValueError("Sample weights must contain at least one positive value.")
        self._set_features(X.shape[1], names)
        return stats, X.shape[1], y.ndim == 1

    def _finish(self, stats, p, one_target, coef, **extra):
        """Sets coef_ and intercept_ (the in-memory shapes) from coef (n_targets, p)."""
        intercept = stats.mean[p:] - coef @ stats.mean[:p]
        shape = SimpleNamespace(y=np.empty((0,) if one_target else (0, coef.shape[0])))
        self.__dict__.update(self._linear_attributes(shape, coef, intercept), **extra)
        return self

    predict = lazy_method(
        _in_memory.LinearRegression.predict,
        "Predictions; a lazy dask array for a dask collection (see the in-memory method).",
    )


class LinearRegression(_LinearDaskMixin, _in_memory.LinearRegression):
    """Ordinary least squares on a dask collection; the model of
    :class:`dorquin.LinearRegression` (same parameters and attributes).

    One pass over X: every partition gives its weighted mean and centred scatter of [X, y],
    merged exactly in a fixed order; the minimum-norm solution then comes from the
    eigendecomposition of the p x p centred Gram matrix, singular values of the centred X
    at or below ``tol`` times the largest treated as zero. The Gram matrix squares the
    condition number: for a centred X with condition number near 1/sqrt(eps) prefer the
    in-memory estimator, which factors X itself.
    """

    _in_memory_class = _in_memory.LinearRegression

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None):
        """Fit on X (dask array or DataFrame, n_samples x n_features, partitioned by rows) and y
        (n_samples,) or (n_samples, n_targets), with optional non-negative sample weights."""
        self._check_supported()
        if not is_dask(X):
            return super().fit(X, y, sample_weight)
        stats, p, one_target = self._statistics(X, y, sample_weight)
        gram, cross = stats.scatter[:p, :p], stats.scatter[:p, p:]
        eigenvalues, vectors = linalg.eigh(gram, check_finite=False)
        eigenvalues, vectors = eigenvalues[::-1], vectors[:, ::-1]
        singular = np.sqrt(np.maximum(eigenvalues, 0.0))[: min(stats.count, p)]
        rank = int(np.sum(singular > self.tol * singular[0])) if p and singular[0] > 0 else 0
        kept = vectors[:, :rank]
        coef = (kept @ ((kept.T @ cross) / eigenvalues[:rank, None])).T
        return self._finish(stats, p, one_target, coef, rank_=rank, singular_=singular)


class Ridge(_LinearDaskMixin, _in_memory.Ridge):
    """Ridge regression on a dask collection; the model of :class:`dorquin.Ridge` (same
    parameters and attributes).

    One pass over X gives the centred weighted Gram matrix of [X, y] (see
    :class:`LinearRegression`); each target then solves (X^T X + alpha I) b = X^T y in memory,
    by Cholesky ('auto', 'cholesky') or by the eigendecomposition ('svd').
    """

    _in_memory_class = _in_memory.Ridge

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None):
        """Fit on X (dask array or DataFrame, partitioned by rows) and y, with optional
        non-negative sample weights."""
        self._check_supported()
        if not is_dask(X):
            return super().fit(X, y, sample_weight)
        # A number weighs every sample the same, which scales the data term against alpha.
        factor = 1.0
        if isinstance(sample_weight, numbers.Number):
            factor, sample_weight = float(sample_weight), None
        stats, p, one_target = self._statistics(X, y, sample_weight)
        gram, cross = factor * stats.scatter[:p, :p], factor * stats.scatter[:p, p:]
        alpha = np.asarray(self.alpha, dtype=np.float64).ravel()
        if alpha.shape[0] not in (1, cross.shape[1]):
            raise ValueError(
                "Number of targets and number of penalties do not correspond: "
                f"{alpha.shape[0]} != {cross.shape[1]}"
            )
        alpha = np.broadcast_to(alpha, (cross.shape[1],))
        solver = "svd" if self.solver == "svd" else "cholesky"
        coef = np.empty((cross.shape[1], p))
        if solver == "cholesky":
            try:
                for t in range(cross.shape[1]):
                    factor = linalg.cho_factor(gram + alpha[t] * np.eye(p), check_finite=False)
                    coef[t] = linalg.cho_solve(factor, cross[:, t], check_finite=False)
            except linalg.LinAlgError:
                solver = "svd"
        if solver == "svd":
            eigenvalues, vectors = linalg.eigh(gram, check_finite=False)
            eigenvalues = np.maximum(eigenvalues, 0.0)
            for t in range(cross.shape[1]):
                coef[t] = vectors @ ((vectors.T @ cross[:, t]) / (eigenvalues + alpha[t]))
        return self._finish(stats, p, one_target, coef, n_iter_=None, solver_=solver)


class _ElasticNetDaskMixin(_LinearDaskMixin):
    """Coordinate descent on the Gram statistics gathered in one pass.

    The in-memory engine runs its Gram-matrix descent on a stand-in problem of n_features + 1
    rows with the same Gram matrix, X^T y and ||y||^2 as the centred (weighted) data: the
    descent reads nothing else, so it makes the in-memory updates and stops on the same
    duality-gap rule."""

    def _check_supported(self):
        super()._check_supported()
        if self.solver != "cd":
            raise UnsupportedParameterError(
                f"dorquin.dask.{type(self).__name__}(solver={self.solver!r}) is not supported; "
                "solver='cd' runs on the Gram statistics of one pass over X."
            )
        if not isinstance(self.precompute, str | bool | np.bool_):
            raise UnsupportedParameterError(
                f"dorquin.dask.{type(self).__name__} computes the Gram matrix itself; a "
                "precomputed one is not supported (give precompute=False, True or 'auto')."
            )

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None, check_input=True):
        """Fit on X (dask array or DataFrame, partitioned by rows) and y, with optional
        non-negative sample weights (rescaled to sum to n_samples, as in memory)."""
        if not is_dask(X):
            return super().fit(X, y, sample_weight)
        self._check_supported()
        if isinstance(sample_weight, numbers.Number):
            sample_weight = None
        stats, p, one_target = self._statistics(X, y, sample_weight)
        n_samples = stats.count
        scale = n_samples / stats.weight
        gram = np.ascontiguousarray(stats.scatter[:p, :p] * scale)
        X_stand_in, y_stand_in = _stand_in(
            gram, stats.scatter[:p, p:] * scale, np.diag(stats.scatter)[p:] * scale
        )
        result = self._descend(
            X_stand_in,
            y_stand_in,
            None,
            gram,
            n_samples=n_samples,
            method="gram",
            fit_intercept=False,
        )
        return self._finish(
            stats,
            p,
            one_target,
            result["coef"],
            **self._descent_attributes(result, n_samples, one_target=one_target),
        )


def _stand_in(gram, cross, y_norms):
    """Rows (p + 1) x p and targets (p + 1) x k with X^T X = gram, X^T y = cross and
    ||y_t||^2 = y_norms[t]: the square root of the Gram matrix, the targets' components in
    its range, and one more row holding what lies outside."""
    eigenvalues, vectors = linalg.eigh(gram, check_finite=False)
    positive = eigenvalues > eigenvalues.max(initial=0.0) * gram.shape[0] * np.finfo(float).eps
    roots = np.sqrt(np.where(positive, eigenvalues, 0.0))
    rows = np.vstack([roots[:, None] * vectors.T, np.zeros((1, gram.shape[0]))])
    inside = np.where(
        positive[:, None], (vectors.T @ cross) / np.where(roots > 0, roots, 1.0)[:, None], 0.0
    )
    outside = np.sqrt(np.maximum(y_norms - np.sum(inside**2, axis=0), 0.0))
    return np.ascontiguousarray(rows), np.ascontiguousarray(np.vstack([inside, outside]))


class ElasticNet(_ElasticNetDaskMixin, _in_memory.ElasticNet):
    """Elastic net on a dask collection; the model of :class:`dorquin.ElasticNet` with
    ``solver='cd'`` (same parameters and attributes): one pass over X for the Gram
    statistics, then the in-memory coordinate descent on them."""

    _in_memory_class = _in_memory.ElasticNet


class Lasso(_ElasticNetDaskMixin, _in_memory.Lasso):
    """Lasso on a dask collection; the model of :class:`dorquin.Lasso` with ``solver='cd'``
    (same parameters and attributes): one pass over X for the Gram statistics, then the
    in-memory coordinate descent on them."""

    _in_memory_class = _in_memory.Lasso
