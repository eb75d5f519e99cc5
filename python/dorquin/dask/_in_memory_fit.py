"""Estimators that fit in memory only, and predict on dask collections partition by partition.

A decision tree searches every split over all rows, and a kernel SVM's dual problem couples all
samples: neither reduces to a few passes of per-partition results, so fitting on a dask
collection is refused with the alternatives named, rather than gathering X on one process.
"""

from .. import svm as _svm
from .. import tree as _tree
from ._base import DaskMixin, is_dask, lazy_method


class InMemoryFitMixin(DaskMixin):
    """fit on in-memory data only (``_alternatives`` says what to do instead); the prediction
    methods, made with :func:`~dorquin.dask._base.lazy_method`, go lazy on a dask collection."""

    _alternatives = ""

    def fit(self, X, y, sample_weight=None, **kwargs):
        """Fit on in-memory X (n_samples x n_features) and y (n_samples,); a dask collection
        raises ValueError naming the alternatives."""
        if any(is_dask(v) for v in (X, y, sample_weight)):
            name = type(self).__name__
            raise ValueError(
                f"dorquin.dask.{name} does not fit on a dask collection: {self._alternatives} "
                f"A {name} fitted in memory predicts on dask collections partition by partition."
            )
        return super().fit(X, y, sample_weight=sample_weight, **kwargs)


class DecisionTreeClassifier(InMemoryFitMixin, _tree.DecisionTreeClassifier):
    """:class:`dorquin.DecisionTreeClassifier` whose prediction methods are lazy on dask
    collections; ``fit`` takes in-memory data only (a sample of the dask data, say)."""

    _in_memory_class = _tree.DecisionTreeClassifier
    _alternatives = (
        "fit dorquin.DecisionTreeClassifier on an in-memory sample (for example "
        "X.sample(frac=...) of a DataFrame, computed), or grow trees on every partition "
        "with dorquin.dask.RandomForestClassifier."
    )

    predict = lazy_method(
        _in_memory_class.predict, "Class labels; a lazy dask array for a dask collection."
    )
    predict_proba = lazy_method(
        _in_memory_class.predict_proba,
        "Leaf class fractions; a lazy dask array for a dask collection.",
    )
    predict_log_proba = lazy_method(
        _in_memory_class.predict_log_proba,
        "Log-probabilities; a lazy dask array for a dask collection.",
    )
    apply = lazy_method(
        _in_memory_class.apply,
        "Leaf index of each sample; a lazy dask array for a dask collection.",
    )


class SVC(InMemoryFitMixin, _svm.SVC):
    """:class:`dorquin.SVC` whose prediction methods are lazy on dask collections; ``fit``
    takes in-memory data only (a sample of the dask data, say)."""

    _in_memory_class = _svm.SVC
    _alternatives = (
        "fit dorquin.SVC on an in-memory sample, or use a linear model that fits on "
        "every partition: dorquin.dask.LogisticRegression (or dorquin.LinearSVC on a "
        "sample), or dorquin.dask.RandomForestClassifier."
    )

    decision_function = lazy_method(
        _in_memory_class.decision_function,
        "Decision values; a lazy dask array for a dask collection.",
    )
    predict = lazy_method(
        _in_memory_class.predict, "Class labels; a lazy dask array for a dask collection."
    )
    predict_proba = lazy_method(
        _in_memory_class.predict_proba,
        "Platt-scaled probabilities (probability=True); lazy for a dask collection.",
    )
    predict_log_proba = lazy_method(
        _in_memory_class.predict_log_proba,
        "Log-probabilities (probability=True); lazy for a dask collection.",
    )
