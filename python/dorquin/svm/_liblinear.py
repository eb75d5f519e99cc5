"""The linear SVC's fit and prediction: liblinear's objective, its solver choices and
messages, over the native dual coordinate descent and primal Newton solvers."""

import warnings

import numpy as np
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils import check_random_state

from .. import _engine
from .._base import (
    INT64_MAX,
    encode_classes,
    engine_int,
    require_finite_model,
    require_two_classes,
)
from .._compat import _fit_context, compute_class_weight
from ..exceptions import UnsupportedParameterError


def _solver_error(penalty, loss, dual):
    """scikit-learn's message for a penalty, loss and dual that liblinear has no solver for,
    or None when the combination exists."""
    if loss == "hinge" and penalty == "l1":
        return (
            "Unsupported set of arguments: The combination of penalty='l1' and loss='hinge' is "
            f"not supported, Parameters: penalty='l1', loss='hinge', dual={dual!r}"
        )
    if (loss == "hinge" and not dual) or (penalty == "l1" and dual):
        return (
            f"Unsupported set of arguments: The combination of penalty={penalty!r} and "
            f"loss={loss!r} are not supported when dual={dual!r}, Parameters: "
            f"penalty={penalty!r}, loss={loss!r}, dual={dual!r}"
        )
    return None


class BaseLinearSVC:
    """What :class:`~dorquin.LinearSVC` does: fit and prediction (the class itself holds its
    parameters)."""

    def _resolve_dual(self, n_samples, n_features):
        """scikit-learn's choice for dual='auto': the dual when there are fewer samples than
        features and a dual solver exists, else the primal when one exists."""
        if self.dual != "auto":
            return bool(self.dual)
        prefer_dual = n_samples < n_features
        if _solver_error(self.penalty, self.loss, prefer_dual) is None:
            return prefer_dual
        return not prefer_dual

    def _checked_dual(self, n_samples, n_features):
        """The solver to use (dual or not), after refusing what liblinear or the engine lack."""
        dual = self._resolve_dual(n_samples, n_features)
        error = _solver_error(self.penalty, self.loss, dual)
        if error is not None:
            raise ValueError(error)
        if self.penalty == "l1":
            raise UnsupportedParameterError(
                "LinearSVC(penalty='l1') is not supported by dorquin; use penalty='l2' or "
                "sklearn.svm.LinearSVC."
            )
        return dual

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None):
        """Fit the model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training vectors; float64 C- or F-ordered arrays are read in place.
        y : array-like of shape (n_samples,)
            Class labels.
        sample_weight : array-like of shape (n_samples,), default=None
            Per-sample weights, scaling C per sample; samples of weight <= 0 are left out,
            as liblinear does.

        Returns
        -------
        self : object
            The fitted estimator.
        """
        if self.multi_class == "crammer_singer":
            raise UnsupportedParameterError(
                "LinearSVC(multi_class='crammer_singer') is not supported by dorquin; use "
                "multi_class='ovr' or sklearn.svm.LinearSVC."
            )
        data = self._validate_fit_data(X, y, y_dtype=None)
        classes, encoded = encode_classes(data.y)
        dual = self._checked_dual(*data.X.shape)
        require_two_classes(classes)
        sample_weight = self._validate_sample_weight(sample_weight, data.X, non_negative=False)
        if sample_weight is not None and not np.any(sample_weight > 0):
            # scikit-learn's liblinear drops these samples and fails on none left: a ValueError.
            raise ValueError("Invalid input - all samples have zero or negative weights.")
        class_weight = compute_class_weight(
            self.class_weight, classes=classes, y=data.y, sample_weight=sample_weight
        )
        result = self._solve(data.X, encoded, len(classes), sample_weight, class_weight, dual)
        n_iter = int(result["n_iter"].max())
        require_finite_model(self, coef_=result["coef"], intercept_=result["intercept"])
        self._set_fitted(
            data.features,
            classes_=classes,
            coef_=result["coef"],
            intercept_=result["intercept"] if self.fit_intercept else 0.0,
            n_iter_=n_iter,
        )
        if n_iter >= self.max_iter:
            warnings.warn(
                "Liblinear failed to converge, increase the number of iterations.",
                ConvergenceWarning,
                stacklevel=2,
            )
        return self

    def _check_fitted_state(self, state):
        n_classes = state.classes()
        rows = 1 if n_classes == 2 else n_classes
        state.coefficients(state.features(), rows=rows, one_d=False, sparse=True)
        state.integer("n_iter_", high=None)

    def _solve(self, X, encoded, n_classes, sample_weight, class_weight, dual):
        """The engine's one-vs-rest training, with liblinear's per-class C."""
        seed = check_random_state(self.random_state).randint(np.iinfo("i").max)
        result = self._call_engine(
            _engine.linear_svc_fit,
            X,
            encoded,
            n_classes,
            sample_weight,
            np.asarray(class_weight, dtype=np.float64),
            C=float(self.C),
            bias=float(self.intercept_scaling) if self.fit_intercept else 0.0,
            squared_hinge=self.loss == "squared_hinge",
            dual=dual,
            tol=float(self.tol),
            max_iter=engine_int(self.max_iter, "max_iter", upper=INT64_MAX),
            seed=int(seed),
        )
        if self.verbose:
            for model, iterations in enumerate(result["n_iter"]):
                print(f"[dorquin LinearSVC] model {model}: {iterations} iterations")
        return result

    def decision_function(self, X):
        """Confidence scores: signed distances to the hyperplanes, times their norms.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples; float64 C- or F-ordered arrays are read in place.

        Returns
        -------
        scores : ndarray of shape (n_samples,) or (n_samples, n_classes)
            ``X @ coef_.T + intercept_``; 1-D for two classes.
        """
        scores = self._linear_scores(X)
        return scores[:, 0] if scores.shape[1] == 1 else scores

    def predict(self, X):
        """Predict class labels for samples in X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples.

        Returns
        -------
        y_pred : ndarray of shape (n_samples,)
            The class of the largest score (two classes: classes_[1] where the score is > 0).
        """
        scores = self.decision_function(X)
        if scores.ndim == 1:
            return self.classes_.take((scores > 0).astype(np.intp))
        return self.classes_.take(scores.argmax(axis=1))
