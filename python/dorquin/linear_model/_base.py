"""Ordinary least squares (and, next to it, ridge regression) on the native Gram/QR solver."""

from numbers import Integral, Real

import numpy as np
from sklearn.base import BaseEstimator, MultiOutputMixin, RegressorMixin, _fit_context
from sklearn.utils._param_validation import Interval

from .. import _engine
from .._base import DorquinMixin
from ..exceptions import UnsupportedParameterError


class LinearRegression(DorquinMixin, MultiOutputMixin, RegressorMixin, BaseEstimator):
    """Ordinary least squares linear regression, a drop-in for scikit-learn's.

    Minimises ``sum_i w_i * ||y_i - X_i @ coef_.T - intercept_||^2`` and returns the same
    minimum-norm answer as :class:`sklearn.linear_model.LinearRegression` (SciPy's ``lstsq``
    on centred data, singular values at or below ``tol`` times the largest treated as zero).

    How it differs from scikit-learn's: X is never copied. The fit accumulates the centred Gram
    matrix block by block (BLAS DSYRK) and solves it by Cholesky when it is well conditioned;
    otherwise, and for wide X, it factors the centred data block by block (QR, then the SVD of
    the small triangular factor). Extra memory is a few MiB of blocks plus
    O(n_features^2 + n_samples), not a copy of X. ``coef_`` is float64 whatever the input dtype.

    Parameters
    ----------
    fit_intercept : bool, default=True
        Whether to fit an intercept. The intercept is handled analytically (centring), so no
        column of ones is appended.
    copy_X : bool, default=True
        Accepted for compatibility; X is never modified whatever its value.
    tol : float, default=1e-6
        Singular values of the centred X at or below ``tol`` times the largest are treated as
        zero (``cond`` of :func:`scipy.linalg.lstsq`). Must be >= 0.
    n_jobs : int, default=None
        Threads of the engine's own thread pool for this estimator (None: all that
        ``threadpoolctl`` allows, -1: all, k: at most k). The least-squares work itself is BLAS
        calls, whose threads follow the BLAS library's limit (``threadpoolctl``'s "blas"
        entry), as the dense solver of scikit-learn's LinearRegression does.
    positive : bool, default=False
        Only False is supported; True raises
        :class:`~dorquin.exceptions.UnsupportedParameterError`.

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,) or (n_targets, n_features)
        Coefficients; 1-D when y is 1-D.
    intercept_ : float or ndarray of shape (n_targets,)
        Intercept; 0.0 when ``fit_intercept=False``.
    rank_ : int
        Rank of the centred (and weighted) X: singular values above ``tol`` times the largest.
    singular_ : ndarray of shape (min(n_samples, n_features),)
        Singular values of the centred (and weighted) X, descending.
    n_features_in_ : int
        Number of features seen during fit.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Feature names, when X had string column names.

    Examples
    --------
    >>> import numpy as np
    >>> from dorquin import LinearRegression
    >>> X = np.array([[1.0, 1.0], [1.0, 2.0], [2.0, 2.0], [2.0, 3.0]])
    >>> y = X @ np.array([1.0, 2.0]) + 3.0
    >>> reg = LinearRegression().fit(X, y)
    >>> reg.coef_.round(6), float(reg.intercept_.round(6))
    (array([1., 2.]), 3.0)
    >>> reg.predict(np.array([[3.0, 5.0]])).round(6)
    array([16.])
    """

    _dorquin_state_format = 1

    _parameter_constraints: dict = {
        "fit_intercept": ["boolean"],
        "copy_X": ["boolean"],
        "tol": [Interval(Real, 0, None, closed="left")],
        "n_jobs": [None, Integral],
        "positive": ["boolean"],
    }

    def __init__(self, *, fit_intercept=True, copy_X=True, tol=1e-6, n_jobs=None, positive=False):
        self.fit_intercept = fit_intercept
        self.copy_X = copy_X
        self.tol = tol
        self.n_jobs = n_jobs
        self.positive = positive

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None):
        """Fit the linear model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training data; float64 C- or F-ordered arrays are read in place.
        y : array-like of shape (n_samples,) or (n_samples, n_targets)
            Target values.
        sample_weight : array-like of shape (n_samples,), default=None
            Non-negative weight of each sample.

        Returns
        -------
        self : object
            The fitted estimator.
        """
        if self.positive:
            raise UnsupportedParameterError(
                "LinearRegression(positive=True) is not supported by dorquin; use "
                "sklearn.linear_model.LinearRegression(positive=True) for non-negative "
                "least squares."
            )
        data = self._validate_fit_data(X, y, y_numeric=True, multi_output=True)
        sample_weight = self._validate_sample_weight(sample_weight, data.X)
        result = self._call_engine(
            _engine.fit_least_squares,
            data.X,
            data.y,
            sample_weight,
            fit_intercept=self.fit_intercept,
            tol=self.tol,
        )
        coef, intercept = result["coef"], result["intercept"]
        if data.y.ndim == 1:
            coef, intercept = coef[0], intercept[0]
        return self._set_fitted(
            data.features,
            coef_=coef,
            intercept_=intercept if self.fit_intercept else 0.0,
            rank_=result["rank"],
            singular_=result["singular"],
        )

    def predict(self, X):
        """Predict with the linear model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples; float64 C- or F-ordered arrays are read in place.

        Returns
        -------
        y_pred : ndarray of shape (n_samples,) or (n_samples, n_targets)
            Predicted values, 1-D when the model was fitted on 1-D y.
        """
        X = self._validate_predict_data(X)
        coef = np.atleast_2d(self.coef_)
        intercept = np.broadcast_to(np.asarray(self.intercept_, dtype=np.float64), coef.shape[:1])
        y_pred = self._call_engine(
            _engine.predict_linear,
            X,
            np.ascontiguousarray(coef, dtype=np.float64),
            np.ascontiguousarray(intercept),
        )
        return y_pred[:, 0] if np.ndim(self.coef_) == 1 else y_pred
