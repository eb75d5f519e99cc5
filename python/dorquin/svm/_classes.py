"""Support vector classifiers on the native working-set and coordinate-descent solvers: the
estimators and their parameters (what they do is in ``_libsvm`` and ``_liblinear``)."""

from numbers import Integral, Real

from sklearn.base import BaseEstimator, ClassifierMixin

from .._base import DorquinMixin
from .._compat import Hidden, Interval, SparseCoefMixin, StrOptions
from ..linear_model._base import LinearModelMixin
from ._liblinear import BaseLinearSVC
from ._libsvm import BaseSVC


class SVC(DorquinMixin, BaseSVC, ClassifierMixin, BaseEstimator):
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


class LinearSVC(
    DorquinMixin, BaseLinearSVC, LinearModelMixin, SparseCoefMixin, ClassifierMixin, BaseEstimator
):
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
