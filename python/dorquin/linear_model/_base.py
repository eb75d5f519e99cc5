"""Ordinary least squares and ridge regression on the native Gram/QR solvers, and what every
linear model of the package shares: prediction and the shapes of the fitted coefficients."""

from numbers import Integral, Real

import numpy as np
from sklearn.base import BaseEstimator, MultiOutputMixin, RegressorMixin

from .. import _engine
from .._base import DorquinMixin, require_finite_model, rescaled_weights
from .._compat import Interval, StrOptions, _fit_context
from ..exceptions import UnsupportedParameterError


class LinearModelMixin:
    """What every linear model of the package shares, after :class:`~dorquin._base.DorquinMixin`
    among the bases: ``predict`` through the engine and scikit-learn's shapes of the fitted
    coefficients."""

    # Whether a y of one column gives a 1-D coef_ (and 1-D predictions), as in scikit-learn's
    # Ridge and ElasticNet but not its LinearRegression.
    _one_target_is_1d = False

    def _linear_attributes(self, data, coef, intercept):
        """``coef_`` and ``intercept_`` as scikit-learn shapes them from the engine's
        (n_targets, n_features) and (n_targets,) arrays: 1-D coef and a scalar intercept for
        1-D y; an intercept of 0.0 without ``fit_intercept``."""
        if data.y.ndim == 1:
            coef, intercept = coef[0], intercept[0]
        elif self._one_target_is_1d and coef.shape[0] == 1:
            coef = coef[0]
        return {"coef_": coef, "intercept_": intercept if self.fit_intercept else 0.0}

    def _least_squares_data(self, X, y, sample_weight):
        """The fit data and sample weights of a least-squares fit. NaN and infinity in X are
        found by the engine's pass over X; y is checked here."""
        data = self._validate_fit_data(
            X, y, y_numeric=True, multi_output=True, ensure_all_finite=False
        )
        return data, self._validate_sample_weight(sample_weight, data.X)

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
        y_pred = self._linear_scores(X)
        return y_pred[:, 0] if np.ndim(self.coef_) == 1 else y_pred

    def _linear_scores(self, X):
        """``X @ coef_.T + intercept_`` through the engine, shape (n_samples, n_targets);
        ``coef_`` may be dense or (after ``sparsify``) a SciPy sparse matrix. NaN and infinity
        in X are found through the scores (see ``_checked_pass``)."""
        X = self._validate_predict_data(X, ensure_all_finite=False)
        coef = self.coef_.toarray() if hasattr(self.coef_, "toarray") else self.coef_
        coef = np.atleast_2d(coef)
        intercept = np.broadcast_to(np.asarray(self.intercept_, dtype=np.float64), coef.shape[:1])
        return self._checked_pass(
            _engine.predict_linear,
            X,
            np.ascontiguousarray(coef, dtype=np.float64),
            np.ascontiguousarray(intercept),
        )


class LinearRegression(
    DorquinMixin, LinearModelMixin, MultiOutputMixin, RegressorMixin, BaseEstimator
):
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

    def _check_fitted_state(self, state):
        n_features = state.features()
        state.coefficients(n_features)
        singular = state.array("singular_", "float", 1, finite=True)
        if len(singular) > n_features:
            state.fail(
                "singular_", f"has {len(singular)} values, more than the {n_features} features"
            )
        state.integer("rank_", high=len(singular))

    def _check_supported(self):
        if self.positive:
            raise UnsupportedParameterError(
                "LinearRegression(positive=True) is not supported by dorquin; use "
                "sklearn.linear_model.LinearRegression(positive=True) for non-negative "
                "least squares."
            )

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
        self._check_supported()
        data, sample_weight = self._least_squares_data(X, y, sample_weight)
        # The solution is the same for any scale of the weights; singular_ (of the weighted X)
        # scales back by the square root.
        sample_weight, weight_exponent = rescaled_weights(sample_weight)
        result = self._fit_without_overflow(data.X, data.y, sample_weight)
        require_finite_model(self, coef_=result["coef"], intercept_=result["intercept"])
        return self._set_fitted(
            data.features,
            **self._linear_attributes(data, result["coef"], result["intercept"]),
            rank_=result["rank"],
            singular_=np.ldexp(result["singular"], weight_exponent // 2),
        )

    def _solve(self, X, y, sample_weight):
        return self._checked_fit(
            _engine.fit_least_squares,
            X,
            y,
            sample_weight,
            fit_intercept=self.fit_intercept,
            tol=self.tol,
        )

    def _fit_without_overflow(self, X, y, sample_weight):
        """The engine's fit, on X and y scaled by powers of two when their squares overflow:
        the scaled problem's solution scales back exactly. The tall solver finds the overflow
        in its Gram pass; for wide X, whose solver would not, the peaks are looked at first."""
        if X.shape[0] > X.shape[1]:
            try:
                return self._solve(X, y, sample_weight)
            except _engine.NonFiniteInputError:
                # X and y are finite here (checked by then): only their squares overflow.
                if _overflow_scale(X) == _overflow_scale(y) == 1.0:
                    raise
        x_scale, y_scale = _overflow_scale(X), _overflow_scale(y)
        if x_scale == y_scale == 1.0:
            return self._solve(X, y, sample_weight)
        result = self._solve(X * x_scale, y * y_scale, sample_weight)
        result["coef"] = result["coef"] * x_scale / y_scale
        result["intercept"] = result["intercept"] / y_scale
        return result


# Past this, sums of squares of the entries can overflow (2**1024 is the largest double).
_SQUARE_SAFE = 2.0**400


def _overflow_scale(array):
    """A power of two that brings the largest magnitude in ``array`` below 1, when it is
    finite but too large to square; 1.0 otherwise."""
    peak = max(-float(np.min(array, initial=0.0)), float(np.max(array, initial=0.0)))
    if not (_SQUARE_SAFE < peak < np.inf):
        return 1.0
    return float(np.ldexp(1.0, -int(np.frexp(peak)[1])))


class Ridge(DorquinMixin, LinearModelMixin, MultiOutputMixin, RegressorMixin, BaseEstimator):
    """Linear least squares with L2 regularisation, a drop-in for scikit-learn's.

    Minimises ``sum_i w_i * ||y_i - X_i @ coef_.T - intercept_||^2 + alpha * ||coef_||^2``
    (per target, with one ``alpha`` per target when an array is given), the intercept left
    unpenalised, and returns the same minimiser as :class:`sklearn.linear_model.Ridge`.

    How it differs from scikit-learn's: X is never copied, centred or rescaled. ``"cholesky"``
    (and ``"auto"``) accumulates the centred Gram matrix block by block (BLAS DSYRK) and solves
    it with ``alpha`` on the diagonal; with more features than samples it solves the
    n_samples x n_samples kernel system instead, as scikit-learn does. ``"svd"`` factors the
    centred data block by block (QR, then the SVD of the small triangular factor). Extra memory
    is a few MiB of blocks plus O(n_features^2) (O(n_samples^2) for wide X), not a copy of X.
    The iterative solvers ``"lsqr"``, ``"sparse_cg"``, ``"sag"``, ``"saga"`` and ``"lbfgs"``
    (and so ``positive=True``) are not available; sparse X is refused.

    Parameters
    ----------
    alpha : float or array-like of shape (n_targets,), default=1.0
        Penalty strength, >= 0; an array gives each target its own.
    fit_intercept : bool, default=True
        Whether to fit an (unpenalised) intercept, handled by centring.
    copy_X : bool, default=True
        Accepted for compatibility; X is never modified whatever its value.
    max_iter : int, default=None
        Used by scikit-learn's iterative solvers only, like there; the direct solvers here take
        no iterations.
    tol : float, default=1e-4
        Likewise used by iterative solvers only.
    solver : {"auto", "cholesky", "svd"}, default="auto"
        ``"auto"`` is ``"cholesky"``, as in scikit-learn for dense X. A Cholesky factorisation
        that fails (``alpha = 0`` with a singular Gram matrix) falls back to ``"svd"``, as in
        scikit-learn. Other scikit-learn solvers raise
        :class:`~dorquin.exceptions.UnsupportedParameterError`.
    positive : bool, default=False
        Only False is supported.
    random_state : int, RandomState instance or None, default=None
        Used by scikit-learn's ``"sag"``/``"saga"`` only; accepted for compatibility.

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,) or (n_targets, n_features)
        Coefficients; 1-D when y is 1-D.
    intercept_ : float or ndarray of shape (n_targets,)
        Intercept; 0.0 when ``fit_intercept=False``.
    n_iter_ : None
        None, as scikit-learn reports for its direct solvers.
    solver_ : str
        The solver used: ``"cholesky"`` or ``"svd"``.
    n_features_in_ : int
        Number of features seen during fit.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Feature names, when X had string column names.

    Examples
    --------
    >>> import numpy as np
    >>> from dorquin import Ridge
    >>> X = np.array([[0.0, 1.0], [1.0, 0.0], [2.0, 1.0], [3.0, 0.0]])
    >>> y = np.array([1.0, 2.0, 5.0, 6.0])
    >>> reg = Ridge(alpha=1.0).fit(X, y)
    >>> reg.coef_.round(6), float(reg.intercept_.round(6)), reg.solver_
    (array([1.545455, 0.272727]), 1.045455, 'cholesky')
    """

    _dorquin_state_format = 1

    _parameter_constraints: dict = {
        "alpha": [Interval(Real, 0, None, closed="left"), "array-like"],
        "fit_intercept": ["boolean"],
        "copy_X": ["boolean"],
        "max_iter": [Interval(Integral, 1, None, closed="left"), None],
        "tol": [Interval(Real, 0, None, closed="left")],
        "solver": [
            StrOptions({"auto", "svd", "cholesky", "lsqr", "sparse_cg", "sag", "saga", "lbfgs"})
        ],
        "positive": ["boolean"],
        "random_state": ["random_state"],
    }

    _SOLVERS = ("auto", "cholesky", "svd")
    _one_target_is_1d = True

    def __init__(
        self,
        alpha=1.0,
        *,
        fit_intercept=True,
        copy_X=True,
        max_iter=None,
        tol=1e-4,
        solver="auto",
        positive=False,
        random_state=None,
    ):
        self.alpha = alpha
        self.fit_intercept = fit_intercept
        self.copy_X = copy_X
        self.max_iter = max_iter
        self.tol = tol
        self.solver = solver
        self.positive = positive
        self.random_state = random_state

    def _check_fitted_state(self, state):
        state.coefficients(state.features())
        if state.get("n_iter_") is not None:
            state.fail("n_iter_", "must be None (the direct solvers take no iterations)")
        state.string("solver_", {"cholesky", "svd"})

    def _check_supported(self):
        if self.positive:
            raise UnsupportedParameterError(
                "Ridge(positive=True) is not supported by dorquin (scikit-learn solves it with "
                "lbfgs); use sklearn.linear_model.Ridge(positive=True)."
            )
        if self.solver not in self._SOLVERS:
            raise UnsupportedParameterError(
                f"Ridge(solver={self.solver!r}) is not supported by dorquin; use one of "
                f"{self._SOLVERS} (the same minimiser) or sklearn.linear_model.Ridge."
            )

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None):
        """Fit the ridge model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training data; float64 C- or F-ordered arrays are read in place.
        y : array-like of shape (n_samples,) or (n_samples, n_targets)
            Target values.
        sample_weight : float or array-like of shape (n_samples,), default=None
            Non-negative weight of each sample (a float weighs every sample the same).

        Returns
        -------
        self : object
            The fitted estimator.
        """
        self._check_supported()
        data, sample_weight = self._least_squares_data(X, y, sample_weight)
        n_targets = 1 if data.y.ndim == 1 else data.y.shape[1]
        alpha = np.asarray(self.alpha, dtype=np.float64).ravel()
        if alpha.shape[0] not in (1, n_targets):
            raise ValueError(
                "Number of targets and number of penalties do not correspond: "
                f"{alpha.shape[0]} != {n_targets}"
            )
        if data.X.shape[0] <= data.X.shape[1] and _overflow_scale(data.X) != 1.0:
            # The wide solver's kernel matrix would overflow where no pass would notice.
            raise ValueError("Ridge: X holds values too large to square; scale X first")
        result = self._checked_fit(
            _engine.fit_ridge,
            data.X,
            data.y,
            sample_weight,
            alpha=np.ascontiguousarray(np.broadcast_to(alpha, (n_targets,))),
            fit_intercept=self.fit_intercept,
            solver="svd" if self.solver == "svd" else "cholesky",
        )
        require_finite_model(self, coef_=result["coef"], intercept_=result["intercept"])
        return self._set_fitted(
            data.features,
            **self._linear_attributes(data, result["coef"], result["intercept"]),
            n_iter_=None,
            solver_=result["solver"],
        )
