"""What every dorquin estimator shares: persistence stamps, thread resolution, validation and
the calls into the native engine.

An estimator is a thin Python class over one engine function per operation::

    class Estimator(DorquinMixin, RegressorMixin, BaseEstimator):
        _dorquin_state_format = 1
        _parameter_constraints = {...}           # scikit-learn's, for the same names

        def __init__(self, *, param=default):   # stores parameters unchanged
            self.param = param

        @_fit_context(prefer_skip_nested_validation=True)
        def fit(self, X, y, sample_weight=None):
            data = self._validate_fit_data(X, y)
            result = self._call_engine(_engine.some_fit, data.X, data.y, ...)
            return self._set_fitted(data.features, coef_=result["coef"], ...)

        def predict(self, X):
            X = self._validate_predict_data(X)
            return self._call_engine(_engine.some_predict, X, self.coef_, ...)

Fitted state is plain NumPy arrays and numbers on the estimator, so pickle, joblib and
cloudpickle need no extra code, and one estimator can serve several threads.
"""

import os
import warnings
from typing import NamedTuple

import numpy as np
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_array, check_is_fitted, validate_data

from . import _engine
from ._compat import _check_sample_weight
from ._state import check_loaded_state
from ._version import __version__
from .exceptions import InconsistentVersionWarning, UnreadableStateError

# What validate_data() records about the features of the fit data.
_FEATURE_ATTRIBUTES = ("n_features_in_", "feature_names_in_")

# Where an estimator's documentation link points: the "?" of scikit-learn's notebook HTML repr
# opens DOCS_URL#<the estimator's section of README.md>. A relative address, so it works in a
# notebook opened in the source folder; a published build sets the README's web address here.
DOCS_URL = "README.md"

# The anchor of each estimator's section in README.md (GitHub's anchor of the heading);
# tests/python/package/test_doc_link.py checks that every one is a heading there.
DOC_ANCHORS = {
    "LinearRegression": "linearregression-ridge-lasso-elasticnet",
    "Ridge": "linearregression-ridge-lasso-elasticnet",
    "Lasso": "linearregression-ridge-lasso-elasticnet",
    "ElasticNet": "linearregression-ridge-lasso-elasticnet",
    "LogisticRegression": "logisticregression",
    "SVC": "svc-and-linearsvc",
    "LinearSVC": "svc-and-linearsvc",
    "DecisionTreeClassifier": "decisiontreeclassifier-and-randomforestclassifier",
    "RandomForestClassifier": "decisiontreeclassifier-and-randomforestclassifier",
    "KMeans": "kmeans",
    "PCA": "pca",
}
# The dorquin.dask classes share one section.
DASK_DOC_ANCHOR = "dask-dorquindask"


class FitData(NamedTuple):
    """Validated fit input: arrays for the engine and the feature attributes to set."""

    X: np.ndarray
    y: np.ndarray | None
    features: dict


# The engine's integer types: C ``int`` and the 64-bit counts (``int64_t``, ``size_t``, kept to
# the signed range so that a sum of two never wraps).
INT32_MAX = np.iinfo(np.int32).max
INT64_MAX = np.iinfo(np.int64).max


def engine_int(value, name, *, upper=INT32_MAX, clamp=True):
    """``value`` (an integer that passed the parameter constraints) in the engine's range.

    With ``clamp``, a value past ``upper`` becomes ``upper``: for parameters where anything
    that large only means "no limit" (iterations, depth, leaves, threads), which the same fit
    reaches with ``upper``. Without it such a value raises OverflowError, as scikit-learn's
    compiled code does for it.
    """
    value = int(value)
    if value <= upper:
        return value
    if clamp:
        return upper
    raise OverflowError(f"{name}={value} is too large: at most {upper} is supported")


def resolve_n_threads(n_jobs):
    """Engine ``n_threads`` for scikit-learn's ``n_jobs``.

    None and -1 give 0 (all threads the process cap allows, see ``threadpoolctl``), k > 0 gives
    k, and k < -1 gives cpu_count + 1 + k as in joblib. 0 is refused.
    """
    if n_jobs is None or n_jobs == -1:
        return 0
    if n_jobs == 0:
        raise ValueError("n_jobs == 0 has no meaning; use None, -1 or a positive count")
    if n_jobs > 0:
        return engine_int(n_jobs, "n_jobs")
    return max(1, (os.cpu_count() or 1) + 1 + int(n_jobs))


def as_engine_array(array, dtype=np.float64):
    """``array`` as ``dtype``, aligned and C- or F-contiguous, without copying when it already
    is. Arrays received from another process (pickle buffers, Dask workers) can start at any
    byte offset, which the engine refuses; those are copied."""
    array = np.asarray(array, dtype=dtype)
    if array.flags.aligned and (array.flags.c_contiguous or array.flags.f_contiguous):
        return array
    return np.require(array, requirements=("A", "C"))


def encode_classes(y, *, as_column=False):
    """``classes_`` (sorted, as :func:`numpy.unique` gives them) and the class index of every
    label as contiguous int32, after scikit-learn's check that y holds class labels.

    ``as_column`` checks y as the column scikit-learn's trees and forests check, which lets
    bytes labels through (its linear models and SVMs refuse them)."""
    check_classification_targets(np.reshape(y, (-1, 1)) if as_column else y)
    classes, encoded = np.unique(y, return_inverse=True)
    return classes, np.ascontiguousarray(encoded.reshape(-1), dtype=np.int32)


def require_finite_model(estimator, **arrays):
    """The fitted arrays, unchanged; ValueError (scikit-learn's type for a fit that came out
    non-finite) when one holds NaN or infinity, which a fit on finite input can only reach
    through overflow. Costs one look at each coefficient, none at X."""
    for name, values in arrays.items():
        if not np.isfinite(values).all():
            raise ValueError(
                f"{type(estimator).__name__}: the fitted {name} is not finite. The input data "
                "may contain large values and need to be preprocessed."
            )
    return arrays


def require_two_classes(classes):
    """scikit-learn's error of the linear solvers for data of a single class."""
    if len(classes) < 2:
        raise ValueError(
            "This solver needs samples of at least 2 classes in the data, but the data "
            f"contains only one class: {classes[0]!r}"
        )


def engine_ready(value):
    """``value`` unchanged, except a NumPy array that is not aligned (fitted state unpickled
    from a stream, an array sent by another process), copied to aligned memory: the engine
    refuses misaligned arrays."""
    if isinstance(value, np.ndarray) and not value.flags.aligned:
        return np.require(value, requirements="A")
    return value


def rescaled_weights(sample_weight):
    """Weights whose largest is in [0.5, 1), and the power of two (an even one) that undoes
    it, when the weights are so small (or large) that their products and sums under- or
    overflow; unchanged otherwise. Weighted means and least-squares solutions are the same
    for any scale of the weights, and a power of two scales them exactly (an even one keeps
    the square roots of the weights exact too)."""
    if sample_weight is None:
        return None, 0
    peak = float(np.max(sample_weight, initial=0.0))
    if peak == 0.0 or 2.0**-400 <= peak <= 2.0**400:
        return sample_weight, 0
    exponent = int(np.frexp(peak)[1])
    exponent += exponent % 2
    return np.ldexp(sample_weight, -exponent), exponent


class DorquinMixin:
    """Shared behaviour of every dorquin estimator; put it first among the bases.

    Persistence: ``__getstate__`` stamps the state with ``_dorquin_version`` and
    ``_dorquin_state_format``; ``__setstate__`` warns
    :class:`~dorquin.exceptions.InconsistentVersionWarning` when the version differs and raises
    :class:`~dorquin.exceptions.UnreadableStateError` when the state format is not this class's
    or a fitted state breaks what the class requires of it. Every estimator lists that in
    ``_check_fitted_state(state)``, given a :class:`~dorquin._state.FittedState`; it is not
    defined here, as the bases that follow this mixin (``BaseSVC``, ``BaseLinearSVC``) hold it.
    """

    # Layout of the fitted state; a class raises it whenever its fitted attributes change in a
    # way an older pickle cannot satisfy.
    _dorquin_state_format = 1

    # scikit-learn's HTML repr links an estimator to _doc_link_template filled in by
    # _doc_link_url_param_generator, for classes whose module is under _doc_link_module.
    _doc_link_module = "dorquin"
    _doc_link_template = "{docs_url}#{anchor}"

    def _doc_link_url_param_generator(self):
        """The README section of this estimator: its own class's, or that of the dorquin class
        it extends (the first in the method resolution order that has one)."""
        if type(self).__module__.startswith("dorquin.dask"):
            return {"docs_url": DOCS_URL, "anchor": DASK_DOC_ANCHOR}
        names = [cls.__name__ for cls in type(self).__mro__]
        anchor = next(
            (DOC_ANCHORS[name] for name in names if name in DOC_ANCHORS), "the-estimators"
        )
        return {"docs_url": DOCS_URL, "anchor": anchor}

    def __getstate__(self):
        # A copy: on Python >= 3.11 the default state is the instance's own __dict__.
        state = dict(super().__getstate__())
        state["_dorquin_version"] = __version__
        state["_dorquin_state_format"] = type(self)._dorquin_state_format
        return state

    def __setstate__(self, state):
        state = dict(state)
        name = type(self).__name__
        version = state.pop("_dorquin_version", None)
        state_format = state.pop("_dorquin_state_format", None)
        if state_format != type(self)._dorquin_state_format:
            raise UnreadableStateError(
                f"Cannot load this {name}: its state has format {state_format!r} (saved by "
                f"dorquin {version}), but dorquin {__version__} reads format "
                f"{type(self)._dorquin_state_format} only. Fit the model again, or load it "
                f"with dorquin {version}."
            )
        if version != __version__:
            warnings.warn(
                InconsistentVersionWarning(
                    estimator_name=name,
                    current_dorquin_version=__version__,
                    original_dorquin_version=version,
                ),
                stacklevel=2,
            )
        # Before the instance takes anything: a refused state leaves nothing half-loaded.
        check_loaded_state(self, state)
        super().__setstate__(state)

    # -- validation: thin wrappers over scikit-learn's own ----------------------------------

    def _validate_fit_data(self, X, y="no_validation", *, y_dtype=np.float64, **check_params):
        """X (and y, when given) through scikit-learn's ``validate_data``: float64, NaN/inf and
        sparse input refused, feature names and count recorded.

        Returns a :class:`FitData`: the arrays ready for the engine (float64 C- or
        F-contiguous input is passed on without a copy) and the feature attributes
        (``n_features_in_``, ``feature_names_in_``) to hand to :meth:`_set_fitted`. Validation
        runs on a shallow copy, so a fit running concurrently on the same estimator cannot mix
        its feature count with this fit's coefficients. Pass ``y=None`` from a supervised fit
        to get scikit-learn's "requires y" error. y is converted to ``y_dtype`` (contiguous);
        ``y_dtype=None`` keeps it as validated, e.g. class labels to encode through
        ``classes_``.
        """
        # A plain copy of the attributes: copy.copy would go through __setstate__ and check
        # the previous fit as a loaded state.
        shadow = type(self).__new__(type(self))
        shadow.__dict__.update(self.__dict__)
        if isinstance(y, str) and y == "no_validation":
            X, y = validate_data(shadow, X, dtype=np.float64, **check_params), None
        else:
            X, y = validate_data(shadow, X, y, dtype=np.float64, **check_params)
            if y_dtype is not None:
                y = as_engine_array(y, y_dtype)
        return FitData(as_engine_array(X), y, shadow._feature_attributes())

    def _feature_attributes(self):
        """The feature attributes (``n_features_in_``, ``feature_names_in_``) this estimator
        holds, as :meth:`_set_fitted` takes them."""
        return {name: self.__dict__[name] for name in _FEATURE_ATTRIBUTES if name in self.__dict__}

    def _validate_predict_data(self, X, **check_params):
        """X for an operation on a fitted estimator: checks it is fitted and that the features
        match those seen in fit. ``check_params`` go to ``validate_data`` (e.g.
        ``ensure_all_finite=False`` for an engine pass that reports non-finite input itself)."""
        check_is_fitted(self)
        X = validate_data(self, X, dtype=np.float64, reset=False, **check_params)
        return as_engine_array(X)

    @staticmethod
    def _validate_sample_weight(sample_weight, X, *, non_negative=True):
        """float64 weights, one per sample, or None when not given; negative ones refused
        unless ``non_negative`` is False (solvers that leave such samples out)."""
        if sample_weight is None:
            return None
        return as_engine_array(
            _check_sample_weight(
                sample_weight, X, dtype=np.float64, ensure_non_negative=non_negative
            )
        )

    # -- the engine ----------------------------------------------------------------------------

    def _n_threads(self):
        return resolve_n_threads(getattr(self, "n_jobs", None))

    def _call_engine(self, function, *args, **kwargs):
        """Calls an engine function with this estimator's thread count.

        The engine releases the interpreter lock for the numeric work, turns Ctrl-C into
        KeyboardInterrupt and runs in a thread arena of ``n_threads`` (from ``n_jobs``).
        """
        args = [engine_ready(arg) for arg in args]
        kwargs = {name: engine_ready(value) for name, value in kwargs.items()}
        return function(*args, n_threads=self._n_threads(), **kwargs)

    def _checked_fit(self, function, X, *args, **kwargs):
        """Calls an engine fit that refuses NaN and infinity in X itself, during a pass over X it
        makes anyway, for X validated with ``ensure_all_finite=False``; when it does, X gets
        scikit-learn's check, so the error reads as scikit-learn's."""
        try:
            return self._call_engine(function, X, *args, **kwargs)
        except _engine.NonFiniteInputError:
            check_array(X, estimator=self, input_name="X")
            raise

    def _checked_pass(self, function, X, *args, **kwargs):
        """Calls an engine pass over X that returns ``(values, all_finite)``, for X validated
        with ``ensure_all_finite=False``: any NaN or infinity in X makes an output non-finite,
        so X gets scikit-learn's check (and message) only then, not a separate pass every time.
        Returns the values."""
        values, finite = self._call_engine(function, X, *args, **kwargs)
        if not finite:
            check_array(X, estimator=self, input_name="X")
        return values

    def _set_fitted(self, features, **attributes):
        """Sets the feature attributes from :meth:`_validate_fit_data` and the fitted ones in one
        step (a single dict update, atomic under the interpreter lock); returns self."""
        if "feature_names_in_" not in features:
            self.__dict__.pop("feature_names_in_", None)
        self.__dict__.update(features, **attributes)
        return self


class LogProbaMixin:
    """``predict_log_proba`` of a classifier from its ``predict_proba``."""

    def predict_log_proba(self, X):
        """Logarithm of :meth:`predict_proba`.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples, as :meth:`predict_proba` takes them.

        Returns
        -------
        log_proba : ndarray of shape (n_samples, n_classes)
            Log-probability of each class, columns in the order of ``classes_``.
        """
        return np.log(self.predict_proba(X))
