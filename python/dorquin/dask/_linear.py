"""Linear models fitted from per-partition moments: the centred weighted Gram matrix of
[X, y], formed partition by partition and merged exactly, is all the fit needs."""

import numpy as np
from scipy import linalg
from sklearn.base import _fit_context

from .. import linear_model as _in_memory
from ..exceptions import UnsupportedParameterError
from ._base import DaskMixin, aligned, as_rows, is_dask, moments


class _LinearDaskMixin(DaskMixin):
    """Fit statistics and prediction shared by the linear models."""

    def _statistics(self, X, y, sample_weight):
        """(moments of [X, y], n_features, y is 1-D) with the features recorded."""
        X, names = as_rows(X)
        if y is None:
            raise ValueError(
                f"{type(self).__name__} requires y to be passed, but the target y is None."
            )
        y = aligned(y, X, "y")
        sample_weight = aligned(sample_weight, X, "sample_weight")
        stats = moments(X, y, sample_weight, centre=self.fit_intercept)
        if sample_weight is not None and stats.weight <= 0:
            raise ValueError("Sample weights must contain at least one positive value.")
        self._set_features(X.shape[1], names)
        return stats, X.shape[1], y.ndim == 1

    def _finish(self, stats, p, one_target, coef, **extra):
        """Sets coef_ and intercept_ (scikit-learn's shapes) from coef (n_targets, p)."""
        intercept = stats.mean[p:] - coef @ stats.mean[:p]
        if one_target:
            coef, intercept = coef[0], intercept[0]
        self.__dict__.update(
            coef_=coef, intercept_=intercept if self.fit_intercept else 0.0, **extra
        )
        return self

    def predict(self, X):
        """Predictions; a lazy dask array for a dask collection (see the in-memory method)."""
        return self._lazy("predict", X) if is_dask(X) else super().predict(X)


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
        if self.positive:
            raise UnsupportedParameterError(
                "LinearRegression(positive=True) is not supported by dorquin; use "
                "sklearn.linear_model.LinearRegression(positive=True) for non-negative "
                "least squares."
            )
        stats, p, one_target = self._statistics(X, y, sample_weight)
        gram, cross = stats.scatter[:p, :p], stats.scatter[:p, p:]
        eigenvalues, vectors = linalg.eigh(gram, check_finite=False)
        eigenvalues, vectors = eigenvalues[::-1], vectors[:, ::-1]
        singular = np.sqrt(np.maximum(eigenvalues, 0.0))[: min(stats.count, p)]
        rank = int(np.sum(singular > self.tol * singular[0])) if p and singular[0] > 0 else 0
        kept = vectors[:, :rank]
        coef = (kept @ ((kept.T @ cross) / eigenvalues[:rank, None])).T
        return self._finish(stats, p, one_target, coef, rank_=rank, singular_=singular)
