"""Logistic regression (binary and multinomial) on the native L-BFGS and Newton solvers."""

import warnings
from numbers import Integral, Real

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.exceptions import ConvergenceWarning

from .. import _engine
from .._base import (
    DorquinMixin,
    LogProbaMixin,
    encode_classes,
    engine_int,
    require_finite_model,
    require_two_classes,
)
from .._compat import Hidden, Interval, StrOptions, _fit_context, compute_class_weight
from ..exceptions import UnsupportedParameterError

_SOLVERS = ("lbfgs", "newton-cholesky", "newton-cg")


def _resolve_penalty(estimator):
    """scikit-learn 1.9's reading of ``penalty``, ``l1_ratio`` and ``C``: the penalty name, or
    None for no penalty. Warns as scikit-learn does for the deprecated forms."""
    if estimator.penalty == "deprecated":
        l1_ratio = estimator.l1_ratio
        if l1_ratio is None:
            warnings.warn(
                "'l1_ratio=None' was deprecated in version 1.8 and will trigger an error in "
                "1.10. Use 0<=l1_ratio<=1 instead.",
                FutureWarning,
                stacklevel=4,
            )
            l1_ratio = 0.0
        penalty = "l2" if l1_ratio == 0 else ("l1" if l1_ratio == 1 else "elasticnet")
        return None if estimator.C == np.inf else penalty
    warnings.warn(
        "'penalty' was deprecated in version 1.8 and will be removed in 1.10. To avoid this "
        "warning, leave 'penalty' set to its default value and use 'l1_ratio' or 'C' instead. "
        "Use l1_ratio=0 instead of penalty='l2', l1_ratio=1 instead of penalty='l1', l1_ratio "
        "set to a float between 0 and 1 instead of penalty='elasticnet', and C=np.inf instead "
        "of penalty=None.",
        FutureWarning,
        stacklevel=4,
    )
    return estimator.penalty


class LogisticRegression(DorquinMixin, LogProbaMixin, ClassifierMixin, BaseEstimator):
    """Logistic regression (aka logit, MaxEnt) classifier, a drop-in for scikit-learn's.

    Minimises scikit-learn's objective

        ``sum_i s_i * loss_i / sum_i s_i + ||coef_||^2 / (2 * C * sum_i s_i)``

    with ``s_i`` the sample weights times the class weights, the log-loss for two classes and
    the multinomial (softmax) loss for three or more, and the intercept not penalised. Labels
    may be any values (``classes_``).

    How it differs from scikit-learn's: the solvers run natively on X as given (no copy of a
    float64 C- or F-ordered X): every evaluation of the objective and its gradient is one
    pass over X in cache-sized row blocks (BLAS for the scores ``X @ coef_.T``, BLAS-3 with
    several classes), in parallel over fixed chunks of rows, so results do not depend on the
    thread count. ``solver="lbfgs"`` is SciPy's L-BFGS-B as scikit-learn calls it (same
    search, same stopping tests: ``max|gradient| <= tol``, a relative decrease of the
    objective below 64 machine epsilons, ``max_iter``), so ``tol`` and ``n_iter_`` mean
    what they mean there and the iterates agree up to rounding. ``"newton-cholesky"`` is
    scikit-learn's Newton-Cholesky solver (also for several classes), with the Hessian built
    by BLAS-3 in row blocks. ``"newton-cg"`` is scikit-learn's inexact Newton method (same
    conjugate-gradient stopping rule, same Moré-Thuente search, same ``max|gradient| <= tol``
    test); where scikit-learn retries a failed line search with SciPy's second search, this
    one stops with a ConvergenceWarning. Only the L2 penalty (or none) is supported, and
    negative sample weights are refused.

    Parameters
    ----------
    penalty : {'l2', None}, default='deprecated'
        Deprecated in scikit-learn 1.8 as there; use ``C=np.inf`` for no penalty. 'l1' and
        'elasticnet' raise :class:`~dorquin.exceptions.UnsupportedParameterError`.
    C : float, default=1.0
        Inverse of the regularisation strength, > 0; ``np.inf`` means no penalty.
    l1_ratio : float, default=0.0
        Only 0 (L2 penalty) is supported; other values raise
        :class:`~dorquin.exceptions.UnsupportedParameterError`. None is deprecated as in
        scikit-learn and read as 0.
    dual : bool, default=False
        Only False; True raises ValueError, as it does in scikit-learn for these solvers.
    tol : float, default=1e-4
        Stopping tolerance on the largest absolute entry of the gradient of the objective
        above (for 'newton-cholesky' also on half the squared Newton decrement).
    fit_intercept : bool, default=True
        Whether to fit an (unpenalised) intercept.
    intercept_scaling : float, default=1
        Used by scikit-learn's 'liblinear' solver only; no effect here either.
    class_weight : dict or 'balanced', default=None
        Weights multiplying the sample weights of each class, as in scikit-learn.
    random_state : int, RandomState instance or None, default=None
        Used by scikit-learn's 'sag', 'saga' and 'liblinear' only; no effect here either.
    solver : {'lbfgs', 'newton-cholesky', 'newton-cg'}, default='lbfgs'
        'liblinear', 'sag' and 'saga' raise
        :class:`~dorquin.exceptions.UnsupportedParameterError`.
    max_iter : int, default=100
        Maximum number of solver iterations.
    verbose : int, default=0
        When positive, prints the objective and the largest gradient entry after each
        iteration once the fit has finished.
    warm_start : bool, default=False
        Start from the ``coef_`` and ``intercept_`` of the previous fit.
    n_jobs : int, default=None
        Threads of the engine for this estimator (None: all that ``threadpoolctl`` allows,
        -1: all, k: at most k). scikit-learn deprecated this parameter as having no effect;
        here it has one.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        Class labels.
    coef_ : ndarray of shape (1, n_features) or (n_classes, n_features)
        Coefficients; one row for two classes (that of ``classes_[1]``).
    intercept_ : ndarray of shape (1,) or (n_classes,)
        Intercepts; zeros when ``fit_intercept=False``.
    n_iter_ : ndarray of shape (1,)
        Iterations the solver ran (at most ``max_iter``).
    n_features_in_ : int
        Number of features seen during fit.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Feature names, when X had string column names.

    Examples
    --------
    >>> import numpy as np
    >>> from dorquin import LogisticRegression
    >>> X = np.array([[0.0, 1.0], [1.0, 1.0], [2.0, 0.0], [3.0, 0.0]])
    >>> clf = LogisticRegression(C=10.0).fit(X, ["no", "no", "yes", "yes"])
    >>> clf.predict(np.array([[0.5, 1.0], [2.5, 0.0]])).tolist()
    ['no', 'yes']
    >>> clf.predict_proba(X).shape
    (4, 2)
    """

    _dorquin_state_format = 1

    _parameter_constraints: dict = {
        "penalty": [
            StrOptions({"l1", "l2", "elasticnet"}),
            None,
            Hidden(StrOptions({"deprecated"})),
        ],
        "C": [Interval(Real, 0, None, closed="right")],
        "l1_ratio": [Interval(Real, 0, 1, closed="both"), None],
        "dual": ["boolean"],
        "tol": [Interval(Real, 0, None, closed="left")],
        "fit_intercept": ["boolean"],
        "intercept_scaling": [Interval(Real, 0, None, closed="neither")],
        "class_weight": [dict, StrOptions({"balanced"}), None],
        "random_state": ["random_state"],
        "solver": [
            StrOptions({"lbfgs", "liblinear", "newton-cg", "newton-cholesky", "sag", "saga"})
        ],
        "max_iter": [Interval(Integral, 0, None, closed="left")],
        "verbose": ["verbose"],
        "warm_start": ["boolean"],
        "n_jobs": [None, Integral],
    }

    def __init__(
        self,
        penalty="deprecated",
        *,
        C=1.0,
        l1_ratio=0.0,
        dual=False,
        tol=1e-4,
        fit_intercept=True,
        intercept_scaling=1,
        class_weight=None,
        random_state=None,
        solver="lbfgs",
        max_iter=100,
        verbose=0,
        warm_start=False,
        n_jobs=None,
    ):
        self.penalty = penalty
        self.C = C
        self.l1_ratio = l1_ratio
        self.dual = dual
        self.tol = tol
        self.fit_intercept = fit_intercept
        self.intercept_scaling = intercept_scaling
        self.class_weight = class_weight
        self.random_state = random_state
        self.solver = solver
        self.max_iter = max_iter
        self.verbose = verbose
        self.warm_start = warm_start
        self.n_jobs = n_jobs

    def _check_supported(self):
        """The inverse penalty strength to use, after refusing what the engine lacks."""
        penalty = _resolve_penalty(self)
        if self.solver not in _SOLVERS:
            raise UnsupportedParameterError(
                f"LogisticRegression(solver={self.solver!r}) is not supported by dorquin; use "
                "one of 'lbfgs', 'newton-cholesky', 'newton-cg', or "
                "sklearn.linear_model.LogisticRegression for this solver."
            )
        if self.dual:
            raise ValueError(f"Solver {self.solver} supports only dual=False, got dual=True")
        if penalty in ("l1", "elasticnet"):
            raise UnsupportedParameterError(
                f"LogisticRegression with an {penalty} penalty (penalty={self.penalty!r}, "
                f"l1_ratio={self.l1_ratio!r}) is not supported by dorquin: only the L2 penalty "
                "(l1_ratio=0) or none (C=np.inf). Use sklearn.linear_model.LogisticRegression"
                "(solver='saga') for L1 or elastic-net penalties."
            )
        if penalty is None:
            if self.penalty is None and self.C != 1.0:
                warnings.warn(
                    "Setting penalty=None will ignore the C and l1_ratio parameters", stacklevel=3
                )
            return np.inf
        return float(self.C)

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None):
        """Fit the model on the training data.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training data; float64 C- or F-ordered arrays are read in place.
        y : array-like of shape (n_samples,)
            Class labels.
        sample_weight : array-like of shape (n_samples,), default=None
            Non-negative weight of each sample.

        Returns
        -------
        self : object
            The fitted estimator.
        """
        C = self._check_supported()
        data = self._validate_fit_data(X, y, y_dtype=None)
        classes, encoded = encode_classes(data.y)
        n_classes = len(classes)
        require_two_classes(classes)
        sample_weight = self._validate_sample_weight(sample_weight, data.X)
        if self.class_weight is not None:
            if sample_weight is None:
                sample_weight = np.ones(data.X.shape[0])
            per_class = compute_class_weight(
                self.class_weight, classes=classes, y=data.y, sample_weight=sample_weight
            )
            # A class of zero total weight gets an infinite "balanced" weight; its samples keep
            # their weight of zero instead of becoming 0 * inf.
            with np.errstate(invalid="ignore"):
                weighted = sample_weight * per_class[encoded]
            sample_weight = np.where(sample_weight == 0, 0.0, weighted)

        coef_init = self._warm_start_coef(n_classes, data.X.shape[1])
        result = self._call_engine(
            _engine.fit_logistic,
            data.X,
            encoded.astype(np.float64),
            sample_weight,
            n_classes=n_classes,
            fit_intercept=self.fit_intercept,
            C=C,
            tol=float(self.tol),
            max_iter=engine_int(self.max_iter, "max_iter"),
            solver=self.solver,
            coef_init=coef_init,
        )
        self._report(result)
        require_finite_model(self, coef_=result["coef"], intercept_=result["intercept"])
        return self._set_fitted(
            data.features,
            classes_=classes,
            coef_=result["coef"],
            intercept_=result["intercept"],
            n_iter_=np.array([result["n_iter"]], dtype=np.int32),
        )

    def _check_fitted_state(self, state):
        n_classes = state.classes()
        state.coefficients(state.features(), rows=1 if n_classes == 2 else n_classes, one_d=False)
        state.array("n_iter_", "int", 1, shape=(1,))

    def _warm_start_coef(self, n_classes, n_features):
        """The previous fit's coefficients in the engine's layout, or None."""
        if not self.warm_start or not hasattr(self, "coef_"):
            return None
        n_scores = 1 if n_classes == 2 else n_classes
        coef = np.asarray(self.coef_, dtype=np.float64)
        expected = (n_scores, n_features)
        if coef.shape != expected:
            raise ValueError(
                f"Initialization coef is of shape {coef.shape}, expected shape {expected}: "
                "warm_start needs the classes and features of the previous fit"
            )
        parts = [coef.ravel()]
        if self.fit_intercept:
            parts.append(np.asarray(self.intercept_, dtype=np.float64).ravel())
        return np.ascontiguousarray(np.concatenate(parts))

    def _report(self, result):
        """Warnings and verbose output of a finished fit."""
        for note in result["warnings"]:
            warnings.warn(note, ConvergenceWarning, stacklevel=3)
        if not result["converged"]:
            warnings.warn(
                f"{self.solver} failed to converge after {result['n_iter']} iteration(s). "
                f"Increase the number of iterations to improve the convergence "
                f"(max_iter={self.max_iter}), or scale the data.",
                ConvergenceWarning,
                stacklevel=3,
            )
        if self.verbose:
            for iteration, (value, gradient) in enumerate(
                zip(result["trace_value"], result["trace_gradient"], strict=True), start=1
            ):
                print(
                    f"{self.solver} iteration {iteration}: objective {value:.10g}, "
                    f"max|gradient| {gradient:.3g}"
                )

    def _predict(self, X, output):
        """One engine pass over X: 'decision', 'proba' or 'class' rows.

        X is checked for NaN and infinity only when a score comes out non-finite (which any
        such entry causes), with scikit-learn's check and message, instead of a separate pass.
        """
        X = self._validate_predict_data(X, ensure_all_finite=False)
        return self._checked_pass(
            _engine.predict_logistic,
            X,
            np.ascontiguousarray(self.coef_, dtype=np.float64),
            np.ascontiguousarray(self.intercept_, dtype=np.float64),
            output=output,
        )

    def decision_function(self, X):
        """Confidence scores ``X @ coef_.T + intercept_``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples; float64 C- or F-ordered arrays are read in place.

        Returns
        -------
        scores : ndarray of shape (n_samples,) or (n_samples, n_classes)
            For two classes, the score of ``classes_[1]`` (positive: that class).
        """
        scores = self._predict(X, "decision")
        return scores[:, 0] if scores.shape[1] == 1 else scores

    def predict(self, X):
        """Class labels of the samples in X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples.

        Returns
        -------
        y_pred : ndarray of shape (n_samples,)
            One of ``classes_`` per sample.
        """
        indices = self._predict(X, "class")[:, 0].astype(np.intp)
        return self.classes_[indices]

    def predict_proba(self, X):
        """Class probabilities, columns in the order of ``classes_``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples.

        Returns
        -------
        proba : ndarray of shape (n_samples, n_classes)
            The logistic function of the score for two classes, its softmax for more.
        """
        return self._predict(X, "proba")
