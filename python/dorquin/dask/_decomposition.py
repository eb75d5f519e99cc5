"""PCA from per-partition moments (covariance) or a tree of QR factorisations (SVD)."""

import numpy as np
from scipy import linalg
from sklearn.utils.extmath import svd_flip

from .. import decomposition as _in_memory
from .._compat import _fit_context
from ..exceptions import UnsupportedParameterError
from ._base import DaskMixin, as_rows, centred_r, is_dask, lazy_method, moments


class PCA(DaskMixin, _in_memory.PCA):
    """Principal component analysis of a dask collection; the model of :class:`dorquin.PCA`
    (same parameters and attributes) for the exact solvers.

    'covariance_eigh': one pass over X gives the column means and the centred scatter
    (partitions merged exactly, in a fixed order), then the eigendecomposition of the
    p x p covariance. 'full': a pass for the means, then a tree of QR factorisations of the
    centred partitions gives R (p x p) with the singular values and right singular vectors
    of the centred X; more accurate for small variances, needs at least as many samples as
    features. 'auto' resolves as in memory between these two; 'randomized' and 'arpack' are
    refused (the exact solvers need only one or two passes).
    """

    _in_memory_class = _in_memory.PCA

    def _resolved_solver(self, shape, n_components):
        if self.svd_solver in ("randomized", "arpack"):
            raise UnsupportedParameterError(
                f"dorquin.dask.PCA(svd_solver={self.svd_solver!r}) is not supported; use "
                "'covariance_eigh' (one pass over X) or 'full' (two passes, QR accuracy)."
            )
        if self.svd_solver != "auto":
            return self.svd_solver
        n_samples, n_features = shape
        if n_features <= 1_000 and n_samples >= 10 * n_features:
            return "covariance_eigh"
        return "full"

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y=None):
        """Fit on X (dask array or DataFrame, n_samples x n_features, partitioned by rows)."""
        if not is_dask(X):
            return super().fit(X)
        X, names = as_rows(X)
        n_samples, n_features = X.shape
        n_components = min(X.shape) if self.n_components is None else self.n_components
        solver = self._resolved_solver(X.shape, n_components)
        if n_samples < 2:
            raise ValueError(f"PCA needs at least 2 samples, got {n_samples}")
        self._set_features(n_features, names)
        self._fit_svd_solver = solver
        self._partition_fit = (X, solver)
        try:
            fitted = self._fit_exact(X, n_components, solver)
        finally:
            del self._partition_fit
        fitted["n_samples_"] = n_samples
        self.__dict__.update(fitted)
        return self

    def _call_engine(self, function, *args, **kwargs):
        # The in-memory model selection (_fit_exact) asks the engine for the decomposition;
        # here it comes from the partitions instead.
        if getattr(function, "__name__", "") != "pca_fit" or not hasattr(self, "_partition_fit"):
            return super()._call_engine(function, *args, **kwargs)
        X, solver = self._partition_fit
        if solver == "covariance_eigh":
            stats = moments(X)
            covariance = stats.scatter / (stats.count - 1)
            eigenvalues, vectors = linalg.eigh(covariance, check_finite=False)
            variance = np.maximum(eigenvalues[::-1], 0.0)
            components = vectors[:, ::-1].T
            singular = np.sqrt(variance * (stats.count - 1))
            mean = stats.mean
        else:
            n_samples, n_features = X.shape
            if n_samples < n_features:
                raise ValueError(
                    "dorquin.dask.PCA(svd_solver='full') needs at least as many samples as "
                    f"features, got {n_samples} x {n_features}; use 'covariance_eigh'."
                )
            mean = moments(X, diagonal=True).mean
            _, singular, components = linalg.svd(
                centred_r(X, mean), full_matrices=False, check_finite=False
            )
            variance = singular**2 / (n_samples - 1)
        return {
            "mean": mean,
            "explained_variance": variance,
            "singular_values": singular,
            # scikit-learn's signs: each component's entry of largest magnitude positive.
            "components": svd_flip(None, components, u_based_decision=False)[1],
            "total_variance": float(np.sum(variance)),
        }

    transform = lazy_method(
        _in_memory_class.transform,
        "Projections; a lazy dask array for a dask collection (see the in-memory method).",
    )
    score_samples = lazy_method(
        _in_memory_class.score_samples,
        "Log-likelihood of each sample; lazy for a dask collection.",
    )
