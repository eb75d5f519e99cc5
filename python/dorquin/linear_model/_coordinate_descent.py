"""Lasso and elastic net on the native coordinate descent (and, as extensions, FISTA and ADMM)."""

import numbers
import warnings
from numbers import Integral, Real

import numpy as np
from scipy import sparse
from sklearn.base import BaseEstimator, MultiOutputMixin, RegressorMixin
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils import check_random_state

from .. import _engine
from .._base import DorquinMixin, as_engine_array, engine_int
from .._compat import Interval, StrOptions, _fit_context
from ..exceptions import UnsupportedParameterError
from ._base import LinearModelMixin

# scikit-learn's own wording, so that code matching on it keeps working.
_NOT_CONVERGED = (
    "Objective did not converge. You might want to increase the number of iterations, check "
    "the scale of the features or consider increasing regularisation."
)


def _check_user_gram(gram, X, sample_weight, x_offset):
    """A user-given Gram matrix as the engine takes it, after scikit-learn's sanity check: one
    off-diagonal entry recomputed from X (weighted as the fit weighs it) must match."""
    gram = as_engine_array(gram)
    n_features = X.shape[1]
    if gram.shape != (n_features, n_features):
        raise ValueError(
            f"The precomputed Gram matrix has shape {gram.shape}, but X has {n_features} "
            "features: it must be (n_features, n_features)."
        )
    f1 = n_features // 2
    f2 = min(f1 + 1, n_features - 1)
    scale = 1.0 if sample_weight is None else np.sqrt(sample_weight)
    v1 = (X[:, f1] - x_offset[f1]) * scale
    v2 = (X[:, f2] - x_offset[f2]) * scale
    expected, actual = np.dot(v1, v2), gram[f1, f2]
    if not np.isclose(expected, actual, rtol=1e-7, atol=1e-5):
        raise ValueError(
            "Gram matrix passed in via 'precompute' parameter did not pass validation when a "
            "single element was checked - please check that it was computed properly. For "
            f"element ({f1},{f2}) we computed {expected} but the user-supplied value was "
            f"{actual}."
        )
    return np.ascontiguousarray(gram)


class ElasticNet(DorquinMixin, LinearModelMixin, MultiOutputMixin, RegressorMixin, BaseEstimator):
    """Linear regression with combined L1 and L2 penalties, a drop-in for scikit-learn's.

    Minimises scikit-learn's objective, per target::

        1 / (2 * n_samples) * ||y - X @ coef_ - intercept_||^2
            + alpha * l1_ratio * ||coef_||_1 + 0.5 * alpha * (1 - l1_ratio) * ||coef_||^2

    (with sample weights, the squared errors are averaged with the weights). The coordinate
    descent mirrors scikit-learn's: the same updates, the same stopping rule on ``tol`` and
    the duality gap, the same gap-safe screening, so the result is the same minimiser up to
    ``tol``.

    How it differs from scikit-learn's: X is never copied, centred or rescaled. With more
    samples than features (and ``precompute`` False, True or "auto") the descent runs on the
    centred Gram matrix, built in one blocked BLAS pass over X, and then costs O(n_features)
    per coordinate update; otherwise it keeps the residual and reads the columns of X in place
    (centring and weighting them on the fly). Both variants make the same updates in exact
    arithmetic, so ``precompute=False`` does not force the residual variant as it does in
    scikit-learn. Targets of a 2-D y are fitted in parallel. ``n_iter_`` of a 2-D y is an
    array, not a list. Sparse X is refused.

    Extension: ``solver="fista"`` or ``"admm"`` minimise the same objective with the
    package's proximal solvers and the same duality-gap stopping rule (checked every ten
    iterations); they work on a column-major copy of the centred X (n_samples x
    n_features extra doubles) and do not support ``positive``, ``warm_start``,
    ``selection="random"`` or ``precompute``.

    Parameters
    ----------
    alpha : float, default=1.0
        Penalty strength, >= 0. ``alpha = 0`` is least squares (better fitted with
        :class:`~dorquin.LinearRegression`).
    l1_ratio : float, default=0.5
        Mix of the penalties, 0 <= l1_ratio <= 1: 1 is the lasso, 0 ridge.
    fit_intercept : bool, default=True
        Whether to fit an (unpenalised) intercept, handled by centring.
    precompute : bool, "auto" or array-like of shape (n_features, n_features), default=False
        False, "auto": the Gram variant when n_samples > n_features, else the residual one.
        True: the Gram variant always. An array: that Gram matrix (of X weighted by the
        sample weights rescaled to sum to n_samples, as in scikit-learn), checked on one entry;
        with ``fit_intercept`` and X not centred it is recomputed with a warning, as in
        scikit-learn.
    max_iter : int, default=1000
        Maximum number of sweeps (iterations).
    copy_X : bool, default=True
        Accepted for compatibility; X is never modified whatever its value.
    tol : float, default=1e-4
        When the largest coefficient change of a sweep is at most ``tol`` times the largest
        coefficient, the duality gap is checked, and the descent stops once it is at most
        ``tol * ||y - mean(y)||^2 / n_samples`` (weighted as the objective).
    warm_start : bool, default=False
        Start from the previous fit's ``coef_``.
    positive : bool, default=False
        Constrain the coefficients to be >= 0.
    random_state : int, RandomState instance or None, default=None
        Seed of the random coordinate order of ``selection="random"``.
    selection : {"cyclic", "random"}, default="cyclic"
        Coordinates in order, or drawn at random (with replacement) in each sweep.
    solver : {"cd", "fista", "admm"}, default="cd"
        Extension: coordinate descent, or the proximal solvers described above.

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,) or (n_targets, n_features)
        Coefficients.
    sparse_coef_ : scipy.sparse matrix of shape (1, n_features) or (n_targets, n_features)
        ``coef_`` as a sparse matrix.
    intercept_ : float or ndarray of shape (n_targets,)
        Intercept; 0.0 when ``fit_intercept=False``.
    n_iter_ : int or ndarray of shape (n_targets,)
        Sweeps (iterations) run for each target.
    dual_gap_ : float or ndarray of shape (n_targets,)
        Duality gap at the end, in the scaling of the objective above.
    n_features_in_ : int
        Number of features seen during fit.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Feature names, when X had string column names.

    Examples
    --------
    >>> import numpy as np
    >>> from dorquin import ElasticNet
    >>> X = np.array([[0.0, 1.0], [1.0, 0.0], [2.0, 1.0], [3.0, 0.0]])
    >>> y = np.array([1.0, 2.0, 5.0, 6.0])
    >>> reg = ElasticNet(alpha=0.1, l1_ratio=0.5).fit(X, y)
    >>> reg.coef_.round(4), float(reg.intercept_.round(4))
    (array([1.7862, 0.4885]), 0.5764)
    """

    _dorquin_state_format = 1
    _one_target_is_1d = True

    _parameter_constraints: dict = {
        "alpha": [Interval(Real, 0, None, closed="left")],
        "l1_ratio": [Interval(Real, 0, 1, closed="both")],
        "fit_intercept": ["boolean"],
        "precompute": ["boolean", StrOptions({"auto"}), "array-like"],
        "max_iter": [Interval(Integral, 1, None, closed="left"), None],
        "copy_X": ["boolean"],
        "tol": [Interval(Real, 0, None, closed="left")],
        "warm_start": ["boolean"],
        "positive": ["boolean"],
        "random_state": ["random_state"],
        "selection": [StrOptions({"cyclic", "random"})],
        "solver": [StrOptions({"cd", "fista", "admm"})],
    }

    def __init__(
        self,
        alpha=1.0,
        *,
        l1_ratio=0.5,
        fit_intercept=True,
        precompute=False,
        max_iter=1000,
        copy_X=True,
        tol=1e-4,
        warm_start=False,
        positive=False,
        random_state=None,
        selection="cyclic",
        solver="cd",
    ):
        self.alpha = alpha
        self.l1_ratio = l1_ratio
        self.fit_intercept = fit_intercept
        self.precompute = precompute
        self.max_iter = max_iter
        self.copy_X = copy_X
        self.tol = tol
        self.warm_start = warm_start
        self.positive = positive
        self.random_state = random_state
        self.selection = selection
        self.solver = solver

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None, check_input=True):
        """Fit the model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training data; float64 C- or F-ordered arrays are read in place.
        y : array-like of shape (n_samples,) or (n_samples, n_targets)
            Target values.
        sample_weight : float or array-like of shape (n_samples,), default=None
            Non-negative weight of each sample, rescaled internally to sum to n_samples (a
            float weighs every sample the same).
        check_input : bool, default=True
            Accepted for compatibility with scikit-learn's signature; the input is validated
            whatever its value.

        Returns
        -------
        self : object
            The fitted estimator.
        """
        self._check_supported()
        data = self._validate_fit_data(X, y, y_numeric=True, multi_output=True)
        n_samples, n_features = data.X.shape
        n_targets = 1 if data.y.ndim == 1 else data.y.shape[1]
        if isinstance(sample_weight, numbers.Number):
            sample_weight = None
        sample_weight = self._validate_sample_weight(sample_weight, data.X)
        if sample_weight is not None:
            total = sample_weight.sum()
            if not total > 0:
                raise ValueError("The sample weights sum to zero.")
            # The objective averages the squared errors; the engine sums them against penalties
            # scaled by n_samples, hence weights summing to n_samples (as in scikit-learn).
            sample_weight = sample_weight * (n_samples / total)

        method, gram = self._method(data.X, sample_weight)
        result = self._descend(
            data.X,
            data.y,
            sample_weight,
            gram,
            n_samples=n_samples,
            method=method,
            fit_intercept=self.fit_intercept,
        )
        attributes = self._linear_attributes(data, result["coef"], result["intercept"])
        if not all(np.isfinite(v).all() for v in attributes.values()):
            raise ValueError(
                "Coordinate descent iterations resulted in non-finite parameter values. The "
                "input data may contain large values and need to be preprocessed."
            )
        return self._set_fitted(
            data.features,
            **attributes,
            **self._descent_attributes(result, n_samples, one_target=n_targets == 1),
        )

    @staticmethod
    def _descent_attributes(result, n_samples, *, one_target):
        """``n_iter_`` and ``dual_gap_`` (in the objective's scaling) of the engine's result:
        numbers for one target, arrays for several."""
        dual_gap = result["dual_gap"] / n_samples
        n_iter = result["n_iter"].astype(np.int64)
        if one_target:
            return {"n_iter_": int(n_iter[0]), "dual_gap_": dual_gap[0]}
        return {"n_iter_": n_iter, "dual_gap_": dual_gap}

    def _descend(self, X, y, sample_weight, gram, *, n_samples, method, fit_intercept):
        """The engine's descent with this estimator's penalties (alpha scaled by n_samples),
        warm start and selection; warns as scikit-learn when a target stops short of ``tol``.
        Returns the engine's result dict."""
        coef_init = None
        if self.warm_start and hasattr(self, "coef_"):
            coef_init = np.ascontiguousarray(np.atleast_2d(self.coef_), dtype=np.float64)
        random = self.selection == "random"
        seed = 0
        if random:
            seed = int(check_random_state(self.random_state).randint(np.iinfo(np.int64).max))
        # A huge alpha gives scikit-learn's zero coefficients: the penalties stay finite (the
        # engine refuses infinity) and l2 is not inf - inf.
        largest = np.finfo(np.float64).max
        l1 = min(self.alpha * self.l1_ratio * n_samples, largest)
        l2 = min(self.alpha * (1.0 - self.l1_ratio) * n_samples, largest)
        result = self._call_engine(
            _engine.fit_elastic_net,
            X,
            y,
            sample_weight,
            coef_init,
            gram,
            l1=l1,
            l2=l2,
            positive=self.positive,
            fit_intercept=fit_intercept,
            max_iter=engine_int(self.max_iter, "max_iter"),
            tol=self.tol,
            random=random,
            seed=seed,
            method=method,
        )
        for gap, tolerance in zip(result["dual_gap"], result["gap_tolerance"], strict=True):
            if gap > tolerance:
                warnings.warn(
                    f"{_NOT_CONVERGED} Duality gap: {gap:.6e}, tolerance: {tolerance:.3e}",
                    ConvergenceWarning,
                    stacklevel=3,
                )
        return result

    def _check_fitted_state(self, state):
        n_targets = state.coefficients(state.features())
        if np.ndim(state.get("coef_")) == 1:
            state.integer("n_iter_", high=None)
            state.real("dual_gap_")
        else:
            state.array("n_iter_", "int", 1, shape=(n_targets,))
            state.array("dual_gap_", "float", 1, shape=(n_targets,), finite=True)

    @property
    def sparse_coef_(self):
        """Sparse representation of the fitted ``coef_``."""
        return sparse.csr_matrix(np.atleast_2d(self.coef_))

    def _check_supported(self):
        """Refuses unsupported parameter values; warns, as scikit-learn, about alpha=0."""
        if self.alpha == 0:
            warnings.warn(
                "With alpha=0, this algorithm does not converge well. You are advised to use "
                "the LinearRegression estimator",
                stacklevel=3,
            )
        if self.max_iter is None:
            raise UnsupportedParameterError(
                f"{type(self).__name__}(max_iter=None) is not supported; give a number of "
                "iterations (default 1000)."
            )
        if self.solver == "cd":
            return
        given = {
            "positive": self.positive,
            "warm_start": self.warm_start,
            "selection": self.selection != "cyclic",
            "precompute": not (isinstance(self.precompute, bool) and not self.precompute),
        }
        refused = [name for name, value in given.items() if value]
        if refused:
            raise UnsupportedParameterError(
                f"{type(self).__name__}(solver={self.solver!r}) does not support "
                f"{', '.join(refused)}; these need solver='cd'."
            )

    def _method(self, X, sample_weight):
        """The engine's method and the user's Gram matrix (or None) for this fit."""
        if self.solver != "cd":
            return self.solver, None
        precompute = self.precompute
        if isinstance(precompute, str | bool | np.bool_):
            return ("gram" if precompute is True or precompute is np.True_ else "auto"), None
        if not hasattr(precompute, "__array__"):
            # scikit-learn takes a Gram matrix only as an array (a list or a dict is refused).
            raise ValueError(
                f"Precompute should be one of True, False, 'auto' or array-like. Got {precompute!r}"
            )
        x_offset = np.zeros(X.shape[1])
        if self.fit_intercept:
            x_offset = np.average(X, axis=0, weights=sample_weight)
            if not np.allclose(x_offset, 0.0):
                warnings.warn(
                    "Gram matrix was provided but X was centered to fit intercept: "
                    "recomputing Gram matrix.",
                    UserWarning,
                    stacklevel=3,
                )
                return "auto", None
        return "gram", _check_user_gram(precompute, X, sample_weight, x_offset)


class Lasso(ElasticNet):
    """Linear model trained with an L1 penalty (the lasso), a drop-in for scikit-learn's.

    Minimises scikit-learn's objective, per target::

        1 / (2 * n_samples) * ||y - X @ coef_ - intercept_||^2 + alpha * ||coef_||_1

    It is :class:`ElasticNet` with ``l1_ratio=1``: the same coordinate descent mirroring
    scikit-learn's, the same differences (X read in place, the Gram variant whenever
    n_samples > n_features, ``n_iter_`` an array for 2-D y, sparse X refused) and the same
    ``solver`` extension ("cd", "fista", "admm").

    Parameters
    ----------
    alpha : float, default=1.0
        Penalty strength, >= 0.
    fit_intercept, precompute, copy_X, max_iter, tol, warm_start, positive, random_state, \
selection, solver
        As for :class:`ElasticNet`, with the same defaults (``solver`` is an extension).

    Attributes
    ----------
    coef_, sparse_coef_, intercept_, n_iter_, dual_gap_, n_features_in_, feature_names_in_
        As for :class:`ElasticNet`.

    Examples
    --------
    >>> import numpy as np
    >>> from dorquin import Lasso
    >>> X = np.array([[1.0, 0.0, 2.0], [2.0, 1.0, 0.0], [3.0, 0.0, 1.0], [4.0, 1.0, 1.0]])
    >>> reg = Lasso(alpha=0.5).fit(X, 2.0 * X[:, 0] + 1.0)
    >>> np.flatnonzero(reg.coef_), float(reg.coef_[0].round(4)), float(reg.intercept_.round(4))
    (array([0]), 1.6, 2.0)
    """

    _parameter_constraints: dict = {
        name: constraint
        for name, constraint in ElasticNet._parameter_constraints.items()
        if name != "l1_ratio"
    }

    def __init__(
        self,
        alpha=1.0,
        *,
        fit_intercept=True,
        precompute=False,
        copy_X=True,
        max_iter=1000,
        tol=1e-4,
        warm_start=False,
        positive=False,
        random_state=None,
        selection="cyclic",
        solver="cd",
    ):
        super().__init__(
            alpha=alpha,
            l1_ratio=1.0,
            fit_intercept=fit_intercept,
            precompute=precompute,
            max_iter=max_iter,
            copy_X=copy_X,
            tol=tol,
            warm_start=warm_start,
            positive=positive,
            random_state=random_state,
            selection=selection,
            solver=solver,
        )
