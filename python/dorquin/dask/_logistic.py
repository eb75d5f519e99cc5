"""Logistic regression by L-BFGS whose objective and gradient are sums over the partitions."""

import warnings

import numpy as np
from scipy import optimize
from scipy.special import expit, log_expit, logsumexp
from sklearn.exceptions import ConvergenceWarning

from .. import linear_model as _in_memory
from .._compat import _fit_context
from ..exceptions import UnsupportedParameterError
from ._base import (
    DaskMixin,
    checked_block,
    encode_block,
    feature_attributes,
    gather_two_classes,
    is_dask,
    lazy_method,
    reduce_blocks,
)


def _block_loss(X, y, w, params, classes, class_weight, shape, fit_intercept):
    """Weighted log-loss summed over one partition, and its gradient (same layout as params:
    coef (k x p) row-major, then k intercepts when fitted)."""
    checked_block(X)
    k, p = shape
    coef = params[: k * p].reshape(k, p)
    encoded = encode_block(classes, y)
    s = class_weight[encoded]
    if w is not None:
        s = s * checked_block(w, "sample_weight")
    scores = X @ coef.T
    if fit_intercept:
        scores += params[k * p :]
    if k == 1:
        z, positive = scores[:, 0], encoded == 1
        # -log p(y | x) = log(1 + exp(z)) - y z, written without overflow.
        loss = -np.where(positive, log_expit(z), log_expit(-z))
        residual = (expit(z) - positive)[:, None] * s[:, None]
    else:
        norm = logsumexp(scores, axis=1)
        loss = norm - scores[np.arange(len(encoded)), encoded]
        residual = np.exp(scores - norm[:, None])
        residual[np.arange(len(encoded)), encoded] -= 1.0
        residual *= s[:, None]
    gradient = [(residual.T @ X).ravel()]
    if fit_intercept:
        gradient.append(residual.sum(axis=0))
    return float(s @ loss), np.concatenate(gradient)


def _add(a, b):
    return a[0] + b[0], a[1] + b[1]


class LogisticRegression(DaskMixin, _in_memory.LogisticRegression):
    """Logistic regression on a dask collection; the model of
    :class:`dorquin.LogisticRegression` with ``solver='lbfgs'`` (same parameters, attributes
    and objective, two classes or multinomial).

    One pass over y (and the weights) gathers the classes and their weights; then SciPy's
    L-BFGS-B runs with scikit-learn's settings, and every evaluation of the objective and its
    gradient is one pass over the partitions, each returning its weighted loss sum and
    gradient, added in a fixed order. Nothing is persisted: a user who wants X kept in the
    workers' memory between passes persists it.
    """

    _in_memory_class = _in_memory.LogisticRegression

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None):
        """Fit on X (dask array or DataFrame, n_samples x n_features, partitioned by rows) and
        the class labels y (n_samples,), with optional non-negative sample weights."""
        if not is_dask(X):
            return super().fit(X, y, sample_weight)
        C = self._check_supported()
        if self.solver != "lbfgs":
            raise UnsupportedParameterError(
                f"dorquin.dask.LogisticRegression(solver={self.solver!r}) is not supported; "
                "solver='lbfgs' evaluates the objective as one pass over the partitions."
            )
        X, names, y, sample_weight = self._labelled_rows(X, y, sample_weight)
        classes, per_class, weight_sum = gather_two_classes(y, sample_weight, self.class_weight)
        n_classes, p = len(classes), X.shape[1]
        k = 1 if n_classes == 2 else n_classes
        penalty = 0.0 if np.isinf(C) else 1.0 / (C * weight_sum)

        def objective(params):
            loss, gradient = reduce_blocks(
                _block_loss,
                _add,
                [X, y, sample_weight],
                params,
                classes,
                per_class,
                (k, p),
                self.fit_intercept,
            )
            coef = params[: k * p]
            value = loss / weight_sum + 0.5 * penalty * (coef @ coef)
            gradient = gradient / weight_sum
            gradient[: k * p] += penalty * coef
            return value, gradient

        start = self._warm_start_coef(n_classes, p)
        if start is None:
            start = np.zeros(k * p + (k if self.fit_intercept else 0))
        result = self._minimise(objective, start)
        params = result.x
        return self._set_fitted(
            feature_attributes(p, names),
            classes_=classes,
            coef_=params[: k * p].reshape(k, p).copy(),
            intercept_=params[k * p :].copy() if self.fit_intercept else np.zeros(k),
            n_iter_=np.array([result.nit], dtype=np.int32),
        )

    def _minimise(self, objective, start):
        """SciPy's L-BFGS-B as scikit-learn runs it, warning as scikit-learn does."""
        result = optimize.minimize(
            objective,
            start,
            method="L-BFGS-B",
            jac=True,
            options={
                "maxiter": self.max_iter,
                "maxls": 50,
                "gtol": self.tol,
                "ftol": 64 * np.finfo(float).eps,
            },
        )
        if result.status == 1:
            warnings.warn(
                f"lbfgs failed to converge after {result.nit} iteration(s). Increase the number "
                f"of iterations to improve the convergence (max_iter={self.max_iter}), or scale "
                "the data.",
                ConvergenceWarning,
                stacklevel=3,
            )
        elif result.status != 0:
            warnings.warn(f"lbfgs stopped: {result.message}", ConvergenceWarning, stacklevel=3)
        return result

    decision_function = lazy_method(
        _in_memory_class.decision_function,
        "Scores; a lazy dask array for a dask collection (see the in-memory method).",
    )
    predict = lazy_method(
        _in_memory_class.predict,
        "Class labels; a lazy dask array for a dask collection (see the in-memory method).",
    )
    predict_proba = lazy_method(
        _in_memory_class.predict_proba,
        "Class probabilities; a lazy dask array for a dask collection.",
    )
    predict_log_proba = lazy_method(
        _in_memory_class.predict_log_proba,
        "Log-probabilities; a lazy dask array for a dask collection.",
    )
