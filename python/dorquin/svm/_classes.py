"""Support vector classifiers on the native working-set and coordinate-descent solvers."""

import warnings
from numbers import Integral, Real

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, _fit_context
from sklearn.exceptions import ConvergenceWarning, NotFittedError
from sklearn.linear_model._base import SparseCoefMixin
from sklearn.utils import check_random_state, compute_class_weight, deprecated
from sklearn.utils._param_validation import Hidden, Interval, StrOptions
from sklearn.utils.metaestimators import available_if
from sklearn.utils.multiclass import _ovr_decision_function, check_classification_targets
from sklearn.utils.validation import _check_sample_weight, check_is_fitted

from .. import _engine
from .._base import DorquinMixin, as_engine_array
from ..exceptions import UnsupportedParameterError
from ..linear_model._base import LinearModelMixin

_PROBABILITY_DEPRECATION = (
    "The `probability` parameter was deprecated in 1.9 and will be removed in version 1.11. "
    "Use `CalibratedClassifierCV(SVC(), ensemble=False)` instead of `SVC(probability=True)`"
)


def _class_indices(y):
    """Classes (sorted, as ``np.unique`` gives them) and each label's class as int32."""
    classes, encoded = np.unique(y, return_inverse=True)
    return classes, encoded.astype(np.int32)


def _class_pairs(n_classes):
    """The one-vs-one pairs (a, b), a < b, in libsvm's order."""
    return [(a, b) for a in range(n_classes) for b in range(a + 1, n_classes)]


class SVC(DorquinMixin, ClassifierMixin, BaseEstimator):
    """C-support vector classification, a drop-in for scikit-learn's :class:`~sklearn.svm.SVC`.

    Solves the same dual problem as scikit-learn's SVC (libsvm) with the same algorithm:
    decomposition two variables at a time, second-order working-set selection (Fan, Chen and
    Lin, 2005), shrinking, and the largest KKT violation gap as stopping rule, so ``tol``,
    ``C``, ``max_iter`` and ``cache_size`` mean what they mean there and the models agree up to
    ``tol``. Multiclass problems are trained one-vs-one with libsvm's layout of
    ``dual_coef_``, ``support_`` and ``intercept_``.

    How it differs from scikit-learn's:

    - X is read where it lies (float64, C or F order); kernel columns are computed on demand
      into a least-recently-used cache of at most ``cache_size`` MB (float entries, as in
      libsvm), with the loops over the training rows and the kernel columns running on all
      threads of the engine's pool. Results do not depend on the thread count.
    - Prediction computes kernel values against the support vectors by blocks of rows with
      BLAS (DGEMM) rather than one pair of rows at a time.
    - ``probability=True``: like libsvm, each pair's Platt sigmoid is fitted to decision values
      from a five-fold cross-validation of that pair, but the folds come from our own random
      stream, so probabilities match scikit-learn's only approximately.
    - Sparse input is refused (TypeError); a callable ``kernel`` raises
      :class:`~dorquin.exceptions.UnsupportedParameterError` (use ``kernel="precomputed"``).
    - Sample weights that leave a class without any positive weight raise ValueError (libsvm
      would silently train fewer classes than ``classes_`` lists).
    - ``verbose`` prints one summary line per pair instead of libsvm's trace.

    Parameters
    ----------
    C : float, default=1.0
        Regularization parameter, strictly positive; each class's C is ``C * class_weight_``.
    kernel : {'linear', 'poly', 'rbf', 'sigmoid', 'precomputed'}, default='rbf'
        Kernel. With 'precomputed', X is the (n_samples, n_samples) kernel matrix in ``fit``
        and the (n_samples_test, n_samples_train) kernel in prediction.
    degree : int, default=3
        Degree of the 'poly' kernel ``(gamma <x, x'> + coef0) ** degree``.
    gamma : {'scale', 'auto'} or float, default='scale'
        Kernel coefficient for 'rbf', 'poly' and 'sigmoid': 'scale' is
        ``1 / (n_features * X.var())``, 'auto' is ``1 / n_features``.
    coef0 : float, default=0.0
        Independent term of the 'poly' and 'sigmoid' kernels.
    shrinking : bool, default=True
        Whether to set aside bounded variables that cannot move (libsvm's shrinking).
    probability : bool, default='deprecated'
        Deprecated in scikit-learn 1.9, as there; ``True`` fits Platt sigmoids (see above) and
        enables :meth:`predict_proba`.
    tol : float, default=1e-3
        Stop once the largest KKT violation gap ``m(a) - M(a)`` is below ``tol``.
    cache_size : float, default=200
        Memory for cached kernel columns, in MB (at least two columns are always kept).
    class_weight : dict or 'balanced', default=None
        Scales C per class, as in scikit-learn.
    verbose : bool, default=False
        Print a summary line per trained pair.
    max_iter : int, default=-1
        Limit on pair updates per one-vs-one problem, -1 for none.
    decision_function_shape : {'ovo', 'ovr'}, default='ovr'
        Shape of :meth:`decision_function` for more than two classes, as in scikit-learn.
    break_ties : bool, default=False
        With 'ovr' and more than two classes, predict by the largest decision value instead
        of the vote, as in scikit-learn.
    random_state : int, RandomState instance or None, default=None
        Seeds the cross-validation folds of ``probability=True``; unused otherwise.

    Attributes
    ----------
    class_weight_ : ndarray of shape (n_classes,)
        Multipliers of C per class.
    classes_ : ndarray of shape (n_classes,)
        Class labels.
    coef_ : ndarray of shape (n_classes * (n_classes - 1) / 2, n_features)
        Primal weights, ``kernel='linear'`` only (read-only property).
    dual_coef_ : ndarray of shape (n_classes - 1, n_SV)
        ``y_i alpha_i`` of the support vectors in the decision functions, libsvm's layout.
    fit_status_ : int
        0 when every pair converged, 1 when ``max_iter`` stopped one (a ConvergenceWarning
        is issued).
    intercept_ : ndarray of shape (n_classes * (n_classes - 1) / 2,)
        Constants of the decision functions.
    n_features_in_ : int
        Number of features seen during fit.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Feature names, when X had string column names.
    n_iter_ : ndarray of shape (n_classes * (n_classes - 1) / 2,)
        Pair updates per one-vs-one problem.
    support_ : ndarray of shape (n_SV,)
        Indices of the support vectors, by class.
    support_vectors_ : ndarray of shape (n_SV, n_features)
        Support vectors (empty for a precomputed kernel).
    n_support_ : ndarray of shape (n_classes,)
        Support vectors per class.
    shape_fit_ : tuple
        Shape of the training X.

    Examples
    --------
    >>> import numpy as np
    >>> from dorquin import SVC
    >>> X = np.array([[-2.0, -1.0], [-1.0, -1.0], [1.0, 1.0], [2.0, 1.0]])
    >>> y = np.array(["no", "no", "yes", "yes"])
    >>> clf = SVC(kernel="linear").fit(X, y)
    >>> clf.predict([[-0.8, -1.0], [3.0, 2.0]]).tolist()
    ['no', 'yes']
    >>> clf.support_.tolist(), clf.n_support_.tolist()
    ([1, 2], [1, 1])
    """

    _dorquin_state_format = 1

    _parameter_constraints: dict = {
        "C": [Interval(Real, 0.0, None, closed="right")],
        "kernel": [StrOptions({"linear", "poly", "rbf", "sigmoid", "precomputed"}), callable],
        "degree": [Interval(Integral, 0, None, closed="left")],
        "gamma": [StrOptions({"scale", "auto"}), Interval(Real, 0.0, None, closed="left")],
        "coef0": [Interval(Real, None, None, closed="neither")],
        "shrinking": ["boolean"],
        "probability": ["boolean", Hidden(StrOptions({"deprecated"}))],
        "tol": [Interval(Real, 0.0, None, closed="neither")],
        "cache_size": [Interval(Real, 0, None, closed="neither")],
        "class_weight": [StrOptions({"balanced"}), dict, None],
        "verbose": ["verbose"],
        "max_iter": [Interval(Integral, -1, None, closed="left")],
        "decision_function_shape": [StrOptions({"ovr", "ovo"})],
        "break_ties": ["boolean"],
        "random_state": ["random_state"],
    }

    def __init__(
        self,
        *,
        C=1.0,
        kernel="rbf",
        degree=3,
        gamma="scale",
        coef0=0.0,
        shrinking=True,
        probability="deprecated",
        tol=1e-3,
        cache_size=200,
        class_weight=None,
        verbose=False,
        max_iter=-1,
        decision_function_shape="ovr",
        break_ties=False,
        random_state=None,
    ):
        self.C = C
        self.kernel = kernel
        self.degree = degree
        self.gamma = gamma
        self.coef0 = coef0
        self.shrinking = shrinking
        self.probability = probability
        self.tol = tol
        self.cache_size = cache_size
        self.class_weight = class_weight
        self.verbose = verbose
        self.max_iter = max_iter
        self.decision_function_shape = decision_function_shape
        self.break_ties = break_ties
        self.random_state = random_state

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.pairwise = self.kernel == "precomputed"
        tags.input_tags.sparse = False
        return tags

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
        probability = self.probability != "deprecated" and bool(self.probability)
        if self.probability != "deprecated":
            warnings.warn(_PROBABILITY_DEPRECATION, FutureWarning, stacklevel=2)
        data = self._validate_fit_data(X, y, y_dtype=None)
        X, y = data.X, data.y
        check_classification_targets(y)
        classes, encoded = _class_indices(y)
        class_weight = compute_class_weight(self.class_weight, classes=classes, y=y)
        if len(classes) < 2:
            raise ValueError(
                f"The number of classes has to be greater than one; got {len(classes)} class"
            )
        precomputed = self.kernel == "precomputed"
        if precomputed and X.shape[0] != X.shape[1]:
            raise ValueError(
                "Precomputed matrix must be a square matrix. "
                f"Input is a {X.shape[0]}x{X.shape[1]} matrix."
            )
        if sample_weight is not None:
            sample_weight = as_engine_array(_check_sample_weight(sample_weight, X))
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
                    f"Every class needs a sample of positive weight; classes {missing.tolist()} "
                    "have none."
                )
        gamma = self._resolve_gamma(X, precomputed)
        seed = rng.randint(np.iinfo("i").max)  # drawn as scikit-learn draws its libsvm seed
        result = self._call_engine(
            _engine.svc_fit,
            X,
            encoded,
            len(classes),
            sample_weight,
            np.asarray(self.C * class_weight, dtype=np.float64),
            kernel="linear" if precomputed else self.kernel,
            gamma=gamma,
            coef0=float(self.coef0),
            degree=int(self.degree),
            precomputed=precomputed,
            tol=float(self.tol),
            shrinking=bool(self.shrinking),
            max_iter=int(self.max_iter),
            cache_size=float(self.cache_size),
            probability=probability,
            seed=int(seed),
        )
        if not (np.isfinite(result["intercept"]).all() and np.isfinite(result["dual_coef"]).all()):
            raise ValueError(
                "The dual coefficients or intercepts are not finite. The input data may contain "
                "large values and need to be preprocessed."
            )
        if self.verbose:
            self._print_summary(result, classes)
        support = result["support"]
        intercept, dual_coef = result["intercept"], result["dual_coef"]
        binary = len(classes) == 2
        self._set_fitted(
            data.features,
            classes_=classes,
            class_weight_=class_weight,
            support_=support,
            support_vectors_=np.empty((0, 0)) if precomputed else X[support],
            _n_support=result["n_support"],
            # libsvm's orientation (positive for the first class of each pair) kept for
            # prediction; scikit-learn flips the public binary arrays.
            _dual_coef_=dual_coef,
            _intercept_=intercept,
            dual_coef_=-dual_coef if binary else dual_coef,
            intercept_=-intercept if binary else intercept.copy(),
            _probA=result["prob_a"],
            _probB=result["prob_b"],
            fit_status_=int(result["reached_max_iter"]),
            n_iter_=result["n_iter"].astype(np.int32),
            _shape_fit=np.asarray(X.shape, dtype=np.intp),
            _gamma=gamma,
            _sparse=False,
        )
        if self.fit_status_ == 1:
            warnings.warn(
                f"Solver terminated early (max_iter={self.max_iter}).  Consider pre-processing "
                "your data with StandardScaler or MinMaxScaler.",
                ConvergenceWarning,
                stacklevel=2,
            )
        return self

    def _resolve_gamma(self, X, precomputed):
        """scikit-learn's ``_gamma``: the value the kernels use."""
        if precomputed:
            return 0.0
        if self.gamma == "scale":
            variance = self._call_engine(_engine.entry_variance, X)
            return 1.0 / (X.shape[1] * variance) if variance != 0 else 1.0
        if self.gamma == "auto":
            return 1.0 / X.shape[1]
        return float(self.gamma)

    @staticmethod
    def _print_summary(result, classes):
        for p, (a, b) in enumerate(_class_pairs(len(classes))):
            print(
                f"[dorquin SVC] classes {classes[a]!r} vs {classes[b]!r}: "
                f"{result['n_iter'][p]} updates, dual objective {result['objective'][p]:.6g}, "
                f"rho {-result['intercept'][p]:.6g}"
            )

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
            degree=int(self.degree),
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
        for p, (a, b) in enumerate(_class_pairs(n_classes)):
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

    @available_if(_check_proba)
    def predict_log_proba(self, X):
        """Logarithm of :meth:`predict_proba`.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples (for a precomputed kernel: their kernel against the training samples).

        Returns
        -------
        T : ndarray of shape (n_samples, n_classes)
            Log-probability of each class, columns in the order of ``classes_``.
        """
        return np.log(self.predict_proba(X))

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
            for a, b in _class_pairs(len(self.classes_)):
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


def _liblinear_solver_error(penalty, loss, dual):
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


class LinearSVC(DorquinMixin, LinearModelMixin, SparseCoefMixin, ClassifierMixin, BaseEstimator):
    """Linear support vector classification, a drop-in for scikit-learn's
    :class:`~sklearn.svm.LinearSVC`.

    Minimises liblinear's objective ``0.5 |w|^2 + C sum_i loss(y_i (w x_i + b))`` with the
    intercept ``b = intercept_scaling * w_b`` of a penalised extra feature, as scikit-learn's
    LinearSVC does, one-vs-rest for more than two classes, with liblinear's per-class C.

    Solvers:

    - ``dual=True``: dual coordinate descent with random permutations and shrinking (Hsieh et
      al. 2008), liblinear's method, for the hinge and squared hinge; ``tol`` bounds the spread
      of the projected gradient, ``max_iter`` the passes over the data, as there. The
      permutations come from our own random stream, so results match scikit-learn's up to
      ``tol`` rather than bit for bit. Several classes train in parallel.
    - ``dual=False`` (squared hinge; what ``dual='auto'`` picks when n_samples >= n_features,
      as in scikit-learn): Newton's method with the generalised Hessian and an exact line
      search (Keerthi and DeCoste 2005) instead of liblinear's trust-region Newton; it stops
      by liblinear's gradient-norm rule for ``tol``, and ``max_iter`` counts Newton steps. The
      Hessian is built with BLAS (DSYRK) over blocks of rows, or for more than 2048 weights
      replaced by conjugate gradients.

    X is read where it lies (float64, C or F order; liblinear works on a sparse copy). Sparse
    input is refused (TypeError). ``penalty='l1'`` and ``multi_class='crammer_singer'`` raise
    :class:`~dorquin.exceptions.UnsupportedParameterError`. ``verbose`` prints one summary line
    per model.

    Parameters
    ----------
    penalty : {'l1', 'l2'}, default='l2'
        Only 'l2' is supported.
    loss : {'hinge', 'squared_hinge'}, default='squared_hinge'
        Loss function.
    dual : 'auto' or bool, default='auto'
        Solve the dual (True) or the primal (False); 'auto' chooses as scikit-learn does.
    tol : float, default=1e-4
        Tolerance of the stopping criterion (see above).
    C : float, default=1.0
        Regularization parameter, strictly positive.
    multi_class : {'ovr', 'crammer_singer'}, default='ovr'
        Only 'ovr' is supported.
    fit_intercept : bool, default=True
        Whether to fit an intercept (a penalised extra feature of value ``intercept_scaling``).
    intercept_scaling : float, default=1.0
        Value of the extra feature; the larger, the less the intercept is penalised.
    class_weight : dict or 'balanced', default=None
        Scales C per class, as in scikit-learn.
    verbose : int, default=0
        Print one summary line per model.
    random_state : int, RandomState instance or None, default=None
        Seeds the coordinate order of the dual solver.
    max_iter : int, default=1000
        Passes over the data (dual) or Newton steps (primal).

    Attributes
    ----------
    coef_ : ndarray of shape (1, n_features) or (n_classes, n_features)
        Weights of the features.
    intercept_ : ndarray of shape (1,) or (n_classes,), or 0.0 without an intercept
        Constants of the decision functions.
    classes_ : ndarray of shape (n_classes,)
        Class labels.
    n_features_in_ : int
        Number of features seen during fit.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Feature names, when X had string column names.
    n_iter_ : int
        Largest iteration count over the models.

    Examples
    --------
    >>> import numpy as np
    >>> from dorquin import LinearSVC
    >>> X = np.array([[0.0, 1.0], [1.0, 1.0], [3.0, 0.0], [4.0, 1.0]])
    >>> y = np.array([0, 0, 1, 1])
    >>> clf = LinearSVC(random_state=0).fit(X, y)
    >>> clf.predict([[0.5, 1.0], [3.5, 0.5]]).tolist()
    [0, 1]
    >>> clf.coef_.shape, clf.intercept_.shape
    ((1, 2), (1,))
    """

    _dorquin_state_format = 1

    _parameter_constraints: dict = {
        "penalty": [StrOptions({"l1", "l2"})],
        "loss": [StrOptions({"hinge", "squared_hinge"})],
        "dual": ["boolean", StrOptions({"auto"})],
        "tol": [Interval(Real, 0.0, None, closed="neither")],
        "C": [Interval(Real, 0.0, None, closed="neither")],
        "multi_class": [StrOptions({"ovr", "crammer_singer"})],
        "fit_intercept": ["boolean"],
        "intercept_scaling": [Interval(Real, 0, None, closed="neither")],
        "class_weight": [None, dict, StrOptions({"balanced"})],
        "verbose": ["verbose"],
        "random_state": ["random_state"],
        "max_iter": [Interval(Integral, 0, None, closed="left")],
    }

    def __init__(
        self,
        penalty="l2",
        loss="squared_hinge",
        *,
        dual="auto",
        tol=1e-4,
        C=1.0,
        multi_class="ovr",
        fit_intercept=True,
        intercept_scaling=1,
        class_weight=None,
        verbose=0,
        random_state=None,
        max_iter=1000,
    ):
        self.penalty = penalty
        self.loss = loss
        self.dual = dual
        self.tol = tol
        self.C = C
        self.multi_class = multi_class
        self.fit_intercept = fit_intercept
        self.intercept_scaling = intercept_scaling
        self.class_weight = class_weight
        self.verbose = verbose
        self.random_state = random_state
        self.max_iter = max_iter

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = False
        return tags

    def _resolve_dual(self, n_samples, n_features):
        """scikit-learn's choice for dual='auto': the dual when there are fewer samples than
        features and a dual solver exists, else the primal when one exists."""
        if self.dual != "auto":
            return bool(self.dual)
        prefer_dual = n_samples < n_features
        if _liblinear_solver_error(self.penalty, self.loss, prefer_dual) is None:
            return prefer_dual
        return not prefer_dual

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
        X, y = data.X, data.y
        check_classification_targets(y)
        dual = self._resolve_dual(*X.shape)
        error = _liblinear_solver_error(self.penalty, self.loss, dual)
        if error is not None:
            raise ValueError(error)
        if self.penalty == "l1":
            raise UnsupportedParameterError(
                "LinearSVC(penalty='l1') is not supported by dorquin; use penalty='l2' or "
                "sklearn.svm.LinearSVC."
            )
        classes, encoded = _class_indices(y)
        if len(classes) < 2:
            raise ValueError(
                "This solver needs samples of at least 2 classes in the data, but the data "
                f"contains only one class: {classes[0]!r}"
            )
        if sample_weight is not None:
            sample_weight = as_engine_array(_check_sample_weight(sample_weight, X))
        class_weight = compute_class_weight(
            self.class_weight, classes=classes, y=y, sample_weight=sample_weight
        )
        seed = check_random_state(self.random_state).randint(np.iinfo("i").max)
        result = self._call_engine(
            _engine.linear_svc_fit,
            X,
            encoded,
            len(classes),
            sample_weight,
            np.asarray(class_weight, dtype=np.float64),
            C=float(self.C),
            bias=float(self.intercept_scaling) if self.fit_intercept else 0.0,
            squared_hinge=self.loss == "squared_hinge",
            dual=dual,
            tol=float(self.tol),
            max_iter=int(self.max_iter),
            seed=int(seed),
        )
        n_iter = int(result["n_iter"].max())
        if self.verbose:
            for model, iterations in enumerate(result["n_iter"]):
                print(f"[dorquin LinearSVC] model {model}: {iterations} iterations")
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
