"""The kernel SVC's fit and prediction: libsvm's one-vs-one model, its layout of the fitted
arrays and its conventions, over the native working-set solver."""

import warnings
from numbers import Integral

import numpy as np
from sklearn.exceptions import ConvergenceWarning, NotFittedError
from sklearn.utils import check_random_state, deprecated
from sklearn.utils.metaestimators import available_if
from sklearn.utils.validation import check_is_fitted

from .. import _engine
from .._base import INT32_MAX, INT64_MAX, LogProbaMixin, as_engine_array, encode_classes, engine_int
from .._compat import _fit_context, _ovr_decision_function, compute_class_weight
from .._state import MAX_COUNT
from ..exceptions import UnsupportedParameterError

_PROBABILITY_DEPRECATION = (
    "The `probability` parameter was deprecated in 1.9 and will be removed in version 1.11. "
    "Use `CalibratedClassifierCV(SVC(), ensemble=False)` instead of `SVC(probability=True)`"
)


def class_pairs(n_classes):
    """The one-vs-one pairs (a, b), a < b, in libsvm's order."""
    return [(a, b) for a in range(n_classes) for b in range(a + 1, n_classes)]


def _check_weighted_classes(sample_weight, encoded, classes):
    """Refuses weights that leave a class without a sample of positive weight (libsvm would
    train fewer classes than there are)."""
    if sample_weight is None:
        return
    positive = sample_weight > 0
    if not positive.any():
        raise ValueError("Invalid input - all samples have zero or negative weights.")
    present = np.unique(encoded[positive])
    if len(present) == 1:
        raise ValueError(
            "Invalid input - all samples with positive weights belong to the same class."
        )
    if len(present) < len(classes):
        missing = classes[np.setdiff1d(np.arange(len(classes)), present)]
        raise ValueError(
            f"Every class needs a sample of positive weight; classes {missing.tolist()} have none."
        )


def _fitted_model(result, X, classes, class_weight, gamma, precomputed):
    """The fitted attributes from the engine's result, in scikit-learn's layout."""
    support = result["support"]
    intercept, dual_coef = result["intercept"], result["dual_coef"]
    binary = len(classes) == 2
    return {
        "classes_": classes,
        "class_weight_": class_weight,
        "support_": support,
        "support_vectors_": np.empty((0, 0)) if precomputed else X[support],
        "_n_support": result["n_support"],
        # libsvm's orientation (positive for the first class of each pair) kept for
        # prediction; scikit-learn flips the public binary arrays.
        "_dual_coef_": dual_coef,
        "_intercept_": intercept,
        "dual_coef_": -dual_coef if binary else dual_coef,
        "intercept_": -intercept if binary else intercept.copy(),
        "_probA": result["prob_a"],
        "_probB": result["prob_b"],
        "fit_status_": int(result["reached_max_iter"]),
        "n_iter_": result["n_iter"].astype(np.int32),
        "_shape_fit": np.asarray(X.shape, dtype=np.intp),
        "_gamma": gamma,
        "_sparse": False,
    }


def _print_summary(result, classes):
    for p, (a, b) in enumerate(class_pairs(len(classes))):
        print(
            f"[dorquin SVC] classes {classes[a]!r} vs {classes[b]!r}: "
            f"{result['n_iter'][p]} updates, dual objective {result['objective'][p]:.6g}, "
            f"rho {-result['intercept'][p]:.6g}"
        )


class BaseSVC:
    """What :class:`~dorquin.SVC` does: fit, one-vs-one prediction and the fitted
    properties (the class itself holds its parameters)."""

    # -- fit ------------------------------------------------------------------------------------

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None):
        """Fit the SVM model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features) or (n_samples, n_samples)
            Training vectors; with ``kernel='precomputed'`` the kernel matrix. float64 C- or
            F-ordered arrays are read in place.
        y : array-like of shape (n_samples,)
            Class labels.
        sample_weight : array-like of shape (n_samples,), default=None
            Per-sample weights, rescaling C per sample; samples of weight <= 0 are left out,
            as libsvm does.

        Returns
        -------
        self : object
            The fitted estimator.
        """
        if callable(self.kernel):
            raise UnsupportedParameterError(
                "SVC(kernel=<callable>) is not supported by dorquin; compute the Gram matrix "
                "and pass kernel='precomputed', or use sklearn.svm.SVC."
            )
        rng = check_random_state(self.random_state)
        probability = self._resolve_probability()
        data = self._validate_fit_data(X, y, y_dtype=None)
        classes, encoded = encode_classes(data.y)
        class_weight = compute_class_weight(self.class_weight, classes=classes, y=data.y)
        self._check_problem(data.X, classes)
        sample_weight = self._validate_sample_weight(sample_weight, data.X, non_negative=False)
        _check_weighted_classes(sample_weight, encoded, classes)
        precomputed = self.kernel == "precomputed"
        gamma = self._resolve_gamma(data.X, precomputed)
        seed = rng.randint(np.iinfo("i").max)  # drawn as scikit-learn draws its libsvm seed
        result = self._solve(
            data.X,
            encoded,
            len(classes),
            sample_weight,
            self.C * class_weight,
            gamma,
            seed,
            probability=probability,
        )
        if self.verbose:
            _print_summary(result, classes)
        self._set_fitted(
            data.features,
            **_fitted_model(result, data.X, classes, class_weight, gamma, precomputed),
        )
        if self.fit_status_ == 1:
            warnings.warn(
                f"Solver terminated early (max_iter={self.max_iter}).  Consider pre-processing "
                "your data with StandardScaler or MinMaxScaler.",
                ConvergenceWarning,
                stacklevel=2,
            )
        return self

    def _check_fitted_state(self, state):
        n_features = state.features()
        k = state.classes()
        n_pairs = k * (k - 1) // 2
        shape_fit = state.array("_shape_fit", "int", 1, shape=(2,))
        n_samples = int(shape_fit[0])
        if n_samples < 1 or n_samples > MAX_COUNT:
            state.fail("_shape_fit", f"gives {n_samples} training samples")
        state.agree("_shape_fit", int(shape_fit[1]), n_features, "n_features_in_")
        support = state.array("support_", "int", 1)
        n_sv = len(support)
        state.within("support_", support, 0, n_samples)
        n_support = state.array("_n_support", "int", 1, shape=(k,))
        state.within("_n_support", n_support, 0, n_sv + 1)
        state.agree("_n_support", int(n_support.sum()), n_sv, "the number of support vectors")
        # A fit on a precomputed kernel keeps no support vectors. Which kind of fit it was
        # comes from them, not from kernel: set_params may change that before the next fit, and
        # predict refuses a kernel that does not match them.
        vectors = state.array("support_vectors_", "float", 2, finite=True)
        if vectors.shape == (0, 0):
            state.agree(
                "_shape_fit", n_samples, n_features, "a precomputed kernel's n_features_in_"
            )
        elif vectors.shape != (n_sv, n_features):
            state.fail(
                "support_vectors_",
                f"has shape {vectors.shape}, but the state needs ({n_sv}, {n_features}), or "
                "(0, 0) for a precomputed kernel",
            )
        for name in ("_dual_coef_", "dual_coef_"):
            state.array(name, "float", 2, shape=(k - 1, n_sv), finite=True)
        for name in ("_intercept_", "intercept_"):
            state.array(name, "float", 1, shape=(n_pairs,), finite=True)
        state.array("class_weight_", "float", 1, shape=(k,), finite=True)
        state.array("n_iter_", "int", 1, shape=(n_pairs,))
        prob_a = state.array("_probA", "float", 1, finite=True)
        state.array("_probB", "float", 1, shape=prob_a.shape, finite=True)
        if len(prob_a) not in (0, n_pairs):
            state.fail("_probA", f"has {len(prob_a)} values, but there are {n_pairs} class pairs")
        state.integer("fit_status_", high=1)
        state.real("_gamma", low=0.0)
        # The parameter constraints let any degree through; a fit refuses one past int32.
        degree = state.get("degree")
        if isinstance(degree, Integral) and int(degree) > INT32_MAX:
            state.fail("degree", f"is {degree}, more than a fit takes ({INT32_MAX})")
        if state.boolean("_sparse"):
            state.fail("_sparse", "is True, but dorquin fits dense data only")

    def _resolve_probability(self):
        """Whether to fit the Platt sigmoids; a given ``probability`` warns as in
        scikit-learn 1.9."""
        if self.probability == "deprecated":
            return False
        warnings.warn(_PROBABILITY_DEPRECATION, FutureWarning, stacklevel=3)
        return bool(self.probability)

    def _check_problem(self, X, classes):
        if len(classes) < 2:
            raise ValueError(
                f"The number of classes has to be greater than one; got {len(classes)} class"
            )
        if self.kernel == "precomputed" and X.shape[0] != X.shape[1]:
            raise ValueError(
                "Precomputed matrix must be a square matrix. "
                f"Input is a {X.shape[0]}x{X.shape[1]} matrix."
            )

    def _solve(self, X, encoded, n_classes, sample_weight, C, gamma, seed, *, probability):
        """The engine's one-vs-one training with C per class; refuses a non-finite model."""
        precomputed = self.kernel == "precomputed"
        result = self._call_engine(
            _engine.svc_fit,
            X,
            encoded,
            n_classes,
            sample_weight,
            np.asarray(C, dtype=np.float64),
            kernel="linear" if precomputed else self.kernel,
            gamma=gamma,
            coef0=float(self.coef0),
            degree=engine_int(self.degree, "degree", clamp=False),
            precomputed=precomputed,
            tol=float(self.tol),
            shrinking=bool(self.shrinking),
            max_iter=engine_int(self.max_iter, "max_iter", upper=INT64_MAX),
            cache_size=float(self.cache_size),
            probability=probability,
            seed=int(seed),
        )
        # Rows whose squared norm overflows give libsvm's kernels inf or NaN; the engine's
        # kernels would stay finite and fit a meaningless model.
        overflow = not precomputed and not np.isfinite(np.einsum("ij,ij->i", X, X)).all()
        if overflow or not (
            np.isfinite(result["intercept"]).all() and np.isfinite(result["dual_coef"]).all()
        ):
            raise ValueError(
                "The dual coefficients or intercepts are not finite. The input data may contain "
                "large values and need to be preprocessed."
            )
        return result

    def _resolve_gamma(self, X, precomputed):
        """scikit-learn's ``_gamma``: the value the kernels use."""
        if precomputed:
            return 0.0
        if self.gamma == "scale":
            variance = self._call_engine(_engine.entry_variance, X)
            # Equal entries have variance 0 (scikit-learn's X.var() of them), not the rounding
            # noise of their mean, whose inverse as gamma overflows the kernels.
            if variance != 0 and X.size and X.min() == X.max():
                variance = 0.0
            return 1.0 / (X.shape[1] * variance) if variance != 0 else 1.0
        if self.gamma == "auto":
            return 1.0 / X.shape[1]
        return float(self.gamma)

    # -- prediction -----------------------------------------------------------------------------

    def _validate_for_predict(self, X):
        X = self._validate_predict_data(X)
        if self.kernel == "precomputed" and X.shape[1] != self.shape_fit_[0]:
            raise ValueError(
                f"X.shape[1] = {X.shape[1]} should be equal to {self.shape_fit_[0]}, the number "
                "of samples at training time"
            )
        if self.kernel != "precomputed" and self._n_support.sum() != self.support_vectors_.shape[0]:
            raise ValueError(f"The internal representation of {type(self).__name__} was altered")
        return X

    def _pair_decision(self, X):
        """libsvm's decision values (n_samples, n_pairs): positive for each pair's first class."""
        X = self._validate_for_predict(X)
        precomputed = self.kernel == "precomputed"
        return self._call_engine(
            _engine.svc_decision,
            X,
            as_engine_array(self.support_vectors_),
            as_engine_array(self.support_, np.int32),
            as_engine_array(self._n_support, np.int32),
            np.ascontiguousarray(self._dual_coef_, dtype=np.float64),
            as_engine_array(self._intercept_),
            kernel="linear" if precomputed else self.kernel,
            gamma=float(self._gamma),
            coef0=float(self.coef0),
            degree=engine_int(self.degree, "degree", clamp=False),
            precomputed=precomputed,
        )

    def decision_function(self, X):
        """Evaluate the decision function for the samples in X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples (for a precomputed kernel: their kernel against the training samples).

        Returns
        -------
        X : ndarray of shape (n_samples,), (n_samples, n_classes) or \
(n_samples, n_classes * (n_classes - 1) / 2)
            One value per sample for two classes; otherwise per class with
            ``decision_function_shape='ovr'`` and per pair with 'ovo', as in scikit-learn.
        """
        decision = self._pair_decision(X)
        n_classes = len(self.classes_)
        if n_classes == 2:
            return -decision[:, 0]
        if self.decision_function_shape == "ovr":
            return _ovr_decision_function(decision < 0, -decision, n_classes)
        return decision

    def predict(self, X):
        """Perform classification on samples in X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples (for a precomputed kernel: their kernel against the training samples).

        Returns
        -------
        y_pred : ndarray of shape (n_samples,)
            Class labels: libsvm's one-vs-one vote (ties to the first class), or with
            ``break_ties`` the largest 'ovr' decision value.
        """
        check_is_fitted(self)
        n_classes = len(self.classes_)
        if self.break_ties and self.decision_function_shape == "ovo":
            raise ValueError("break_ties must be False when decision_function_shape is 'ovo'")
        if self.break_ties and self.decision_function_shape == "ovr" and n_classes > 2:
            return self.classes_.take(np.argmax(self.decision_function(X), axis=1))
        decision = self._pair_decision(X)
        votes = np.zeros((decision.shape[0], n_classes), dtype=np.intp)
        for p, (a, b) in enumerate(class_pairs(n_classes)):
            first = decision[:, p] > 0
            votes[:, a] += first
            votes[:, b] += ~first
        return self.classes_.take(np.argmax(votes, axis=1))

    def _check_proba(self):
        if self.probability == "deprecated" or not self.probability:
            raise AttributeError("predict_proba is not available when probability=False")
        return True

    @available_if(_check_proba)
    def predict_proba(self, X):
        """Class probabilities from the pairs' Platt sigmoids and pairwise coupling.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples (for a precomputed kernel: their kernel against the training samples).

        Returns
        -------
        T : ndarray of shape (n_samples, n_classes)
            Probability of each class, columns in the order of ``classes_``.
        """
        decision = self._pair_decision(X)
        if self._probA.size == 0 or self._probB.size == 0:
            raise NotFittedError(
                "predict_proba is not available when fitted with probability=False"
            )
        return self._call_engine(
            _engine.svc_probabilities,
            decision,
            as_engine_array(self._probA),
            as_engine_array(self._probB),
            len(self.classes_),
        )

    predict_log_proba = available_if(_check_proba)(LogProbaMixin.predict_log_proba)

    # -- fitted properties ----------------------------------------------------------------------

    @property
    def shape_fit_(self):
        """Shape of the training X (n_samples, n_features)."""
        return tuple(int(extent) for extent in self._shape_fit)

    @property
    def n_support_(self):
        """Number of support vectors for each class."""
        try:
            check_is_fitted(self)
        except NotFittedError as error:
            raise AttributeError("n_support_ is only available after fit") from error
        return self._n_support

    @property
    def coef_(self):
        """Primal weights of each pair, ``kernel='linear'`` only (read-only)."""
        if self.kernel != "linear":
            raise AttributeError("coef_ is only available when using a linear kernel")
        if len(self.classes_) == 2:
            coef = self.dual_coef_ @ self.support_vectors_
        else:
            start = np.concatenate([[0], np.cumsum(self._n_support)])
            rows = []
            for a, b in class_pairs(len(self.classes_)):
                sv_a, sv_b = slice(start[a], start[a + 1]), slice(start[b], start[b + 1])
                rows.append(
                    self.dual_coef_[b - 1, sv_a] @ self.support_vectors_[sv_a]
                    + self.dual_coef_[a, sv_b] @ self.support_vectors_[sv_b]
                )
            coef = np.vstack(rows)
        coef.flags.writeable = False
        return coef

    @deprecated(
        "Attribute `probA_` was deprecated in version 1.9 and will be removed in 1.11 as the "
        "`probability=True` option for SVC and NuSVC was deprecated and will be removed in 1.11."
    )
    @property
    def probA_(self):
        """Platt sigmoid slopes per pair, with ``probability=True``."""
        return self._probA

    @deprecated(
        "Attribute `probB_` was deprecated in version 1.9 and will be removed in 1.11 as the "
        "`probability=True` option for SVC and NuSVC was deprecated and will be removed in 1.11."
    )
    @property
    def probB_(self):
        """Platt sigmoid offsets per pair, with ``probability=True``."""
        return self._probB
