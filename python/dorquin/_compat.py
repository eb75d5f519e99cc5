"""scikit-learn's private names that the package builds on, and what keeps it working from the
oldest supported scikit-learn on.

Every other module of the package takes these from here (ruff refuses them anywhere else), so a
scikit-learn release that moves, renames or changes one of them needs a change here only.
"""

import inspect

import numpy as np
from sklearn.base import _fit_context
from sklearn.linear_model._base import SparseCoefMixin
from sklearn.utils import compute_class_weight as _sk_compute_class_weight
from sklearn.utils._param_validation import (
    Hidden,
    Interval,
    RealNotInt,
    StrOptions,
    validate_parameter_constraints,
)
from sklearn.utils.multiclass import _ovr_decision_function
from sklearn.utils.validation import _check_sample_weight, _is_arraylike_not_scalar

__all__ = [
    "FOREST_PARAMETER_CONSTRAINTS",  # noqa: F822 (from __getattr__)
    "TREE_PARAMETER_CONSTRAINTS",  # noqa: F822 (from __getattr__)
    "Hidden",
    "Interval",
    "RealNotInt",
    "SparseCoefMixin",
    "StrOptions",
    "_check_sample_weight",
    "_fit_context",
    "_is_arraylike_not_scalar",
    "_ovr_decision_function",
    "balanced_class_weight",
    "compute_class_weight",
    "validate_parameter_constraints",
]


def __getattr__(name):
    """The constraints of scikit-learn's own tree and forest, whose parameters ours take
    unchanged (TREE_PARAMETER_CONSTRAINTS, FOREST_PARAMETER_CONSTRAINTS). Read when our tree or
    forest module asks: sklearn.ensemble takes a good part of the package's import time, which
    every worker process of a parallel search would pay for a linear model as well."""
    if name == "TREE_PARAMETER_CONSTRAINTS":
        from sklearn.tree import DecisionTreeClassifier

        return dict(DecisionTreeClassifier._parameter_constraints)
    if name == "FOREST_PARAMETER_CONSTRAINTS":
        from sklearn.ensemble import RandomForestClassifier

        return dict(RandomForestClassifier._parameter_constraints)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


# scikit-learn 1.7 gave compute_class_weight its sample_weight.
_WEIGHTED_CLASS_WEIGHT = "sample_weight" in inspect.signature(_sk_compute_class_weight).parameters


def balanced_class_weight(classes, y, sample_weight):
    """scikit-learn 1.7's weighted ``class_weight="balanced"``: the total weight over the
    number of labels times each class's total weight, for ``classes`` (labels of y)."""
    labels, encoded = np.unique(y, return_inverse=True)
    sample_weight = _check_sample_weight(sample_weight, y)
    totals = np.bincount(encoded.reshape(-1), weights=sample_weight, minlength=len(labels))
    return (totals.sum() / (len(labels) * totals))[np.searchsorted(labels, classes)]


def compute_class_weight(class_weight, *, classes, y, sample_weight=None):
    """scikit-learn's ``compute_class_weight`` with its ``sample_weight`` on every supported
    version: before 1.7 it had none and "balanced" counted the samples. The weights only
    enter "balanced"; the fits then weigh the classes as scikit-learn 1.7 and later do."""
    if sample_weight is None:
        return _sk_compute_class_weight(class_weight, classes=classes, y=y)
    if _WEIGHTED_CLASS_WEIGHT:
        return _sk_compute_class_weight(
            class_weight, classes=classes, y=y, sample_weight=sample_weight
        )
    # The unweighted call still checks classes and class_weight as scikit-learn does.
    weight = _sk_compute_class_weight(class_weight, classes=classes, y=y)
    if isinstance(class_weight, str) and class_weight == "balanced":
        return balanced_class_weight(classes, y, sample_weight)
    return weight
