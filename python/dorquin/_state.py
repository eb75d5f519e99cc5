"""Checks of a fitted state as it is loaded (pickle, joblib, skops).

Every estimator lists what its fitted state must satisfy in ``_check_fitted_state(state)``,
written with the checks of :class:`FittedState`; ``DorquinMixin.__setstate__`` runs them before
the state reaches the instance, so a tampered or damaged model file is refused with an
:class:`~dorquin.exceptions.UnreadableStateError` naming the field instead of letting a native
call read past an array or loop for ever.
"""

import math
from numbers import Integral, Real

import numpy as np

from ._compat import validate_parameter_constraints
from .exceptions import UnreadableStateError

# The largest count any fitted state holds (features, classes, nodes, components): larger ones
# come from a tampered file and would only make a method allocate or loop without end.
MAX_COUNT = 2**31 - 1


def _describe(value):
    if isinstance(value, np.ndarray):
        return f"an array of dtype {value.dtype} and shape {value.shape}"
    return f"{type(value).__name__} {value!r}"[:120]


def is_fitted_state(state):
    """Whether ``state`` holds fitted attributes, by scikit-learn's rule (names ending in ``_``
    that do not start with ``__``), the parts of a saved node-array holder (``tree_.value``)
    included: they become a fitted attribute when the state loads."""
    return any(key.split(".", 1)[0].endswith("_") and not key.startswith("__") for key in state)


class FittedState:
    """Read access to one state dict whose every check names the field it refuses."""

    def __init__(self, estimator, state):
        self.name = type(estimator).__name__
        self.estimator = estimator
        self.state = state

    def fail(self, field, problem):
        raise UnreadableStateError(
            f"Cannot load this {self.name}: {field} {problem.rstrip('.')}. The model file is "
            "damaged or was altered; fit the model again."
        )

    def has(self, field):
        return field in self.state

    def get(self, field):
        if field not in self.state:
            self.fail(field, "is missing from the fitted state")
        return self.state[field]

    # -- scalars -----------------------------------------------------------------------------

    def integer(self, field, *, low=0, high=MAX_COUNT, none=False):
        """A plain int (or NumPy integer, read as int) within [low, high]; None if allowed."""
        value = self.get(field)
        if value is None and none:
            return None
        if isinstance(value, bool | np.bool_) or not isinstance(value, Integral):
            self.fail(field, f"must be an int, not {_describe(value)}")
        value = int(value)
        if (low is not None and value < low) or (high is not None and value > high):
            self.fail(field, f"is {value}, outside [{low}, {high}]")
        return value

    def real(self, field, *, finite=True, low=None, none=False):
        """A number (Python's or a NumPy scalar, as fits write them; not a 0-d array), finite
        unless ``finite`` is False; None if allowed."""
        value = self.get(field)
        if value is None and none:
            return None
        if isinstance(value, bool | np.bool_) or not isinstance(value, Real):
            self.fail(field, f"must be a number, not {_describe(value)}")
        try:
            number = float(value)
        except OverflowError:
            self.fail(field, f"is {value}, beyond the float range")
        if finite and not math.isfinite(number):
            self.fail(field, f"is {value}, not a finite number")
        if low is not None and not value >= low:
            self.fail(field, f"is {value}, below {low}")
        return value

    def string(self, field, options):
        value = self.get(field)
        if not isinstance(value, str) or value not in options:
            self.fail(field, f"must be one of {sorted(options)}, not {_describe(value)}")
        return value

    def boolean(self, field):
        value = self.get(field)
        if not isinstance(value, bool | np.bool_):
            self.fail(field, f"must be True or False, not {_describe(value)}")
        return bool(value)

    # -- arrays ------------------------------------------------------------------------------

    def array(self, field, kind, ndim, *, shape=None, finite=False, none=False):
        """An ndarray of ``kind`` ("float": float64; "int": any integer dtype; "int64", "uint64";
        "labels": numbers, strings, or an object array of them) and ``ndim`` dimensions (an int or a
        tuple of them). ``shape`` gives the extents that must match, None for any; ``finite``
        refuses NaN and infinity."""
        value = self.get(field)
        if value is None and none:
            return None
        # Subclasses such as joblib's memory maps are arrays; np.matrix changes what * and
        # indexing mean.
        if not isinstance(value, np.ndarray) or isinstance(value, np.matrix):
            self.fail(field, f"must be a NumPy array, not {_describe(value)}")
        dims = (ndim,) if isinstance(ndim, int) else ndim
        if value.ndim not in dims:
            self.fail(
                field, f"must have {' or '.join(map(str, dims))} dimension(s), not {value.ndim}"
            )
        self._check_kind(field, value, kind)
        if shape is not None:
            for axis, extent in enumerate(shape):
                if extent is not None and value.shape[axis] != extent:
                    self.fail(field, f"has shape {value.shape}, but the state needs {shape}")
        if finite and not np.isfinite(value).all():
            self.fail(field, "holds NaN or infinity")
        return value

    def _check_kind(self, field, value, kind):
        if kind == "float":
            ok = value.dtype == np.float64
        elif kind == "int":
            ok = value.dtype.kind in "iu"
        elif kind == "int64":
            ok = value.dtype == np.int64
        elif kind == "uint64":
            ok = value.dtype == np.uint64
        else:  # labels: what np.unique gives for class labels
            ok = value.dtype.kind in "biufUS" or (
                value.dtype.kind == "O"
                and all(isinstance(item, str | Real) for item in value.ravel())
            )
        if not ok:
            self.fail(field, f"has dtype {value.dtype}, which a fitted {self.name} never holds")

    def within(self, field, values, low, high):
        """Integer ``values`` (of ``field``) all within [low, high)."""
        if values.size and (values.min() < low or values.max() >= high):
            self.fail(field, f"holds {values.min()} .. {values.max()}, outside [{low}, {high})")

    def agree(self, field, value, expected, what):
        if value != expected:
            self.fail(field, f"is {value}, but {what} is {expected}")

    # -- what every fitted estimator shares --------------------------------------------------

    def parameters(self):
        """Each parameter present, of a type and value the estimator's constraints allow (the
        methods read them too)."""
        names = self.estimator._get_param_names()
        missing = [name for name in names if name not in self.state]
        if missing:
            self.fail(missing[0], "(a parameter) is missing from the fitted state")
        constraints = getattr(self.estimator, "_parameter_constraints", {})
        for name in names:
            if name not in constraints:
                continue
            try:
                validate_parameter_constraints(
                    {name: constraints[name]}, {name: self.state[name]}, caller_name=self.name
                )
            except (ValueError, TypeError) as error:
                self.fail(name, f"(a parameter) is refused: {error}")

    def features(self):
        """``n_features_in_`` (and ``feature_names_in_`` when present); returns the count."""
        n_features = self.integer("n_features_in_", low=1)
        if self.has("feature_names_in_"):
            names = self.array("feature_names_in_", "labels", 1, shape=(n_features,))
            if names.dtype.kind != "O" or not all(isinstance(name, str) for name in names):
                self.fail("feature_names_in_", "must be an object array of str")
        return n_features

    def classes(self, *, at_least=2):
        """``classes_``: 1-D, sorted and unique as ``np.unique`` gives them; returns its size."""
        classes = self.array("classes_", "labels", 1)
        if len(classes) < at_least:
            self.fail("classes_", f"holds {len(classes)} class(es), fewer than {at_least}")
        try:
            ordered = len(np.unique(classes)) == len(classes)
        except TypeError:
            ordered = False
        if not ordered:
            self.fail("classes_", "must hold distinct labels of one kind")
        return len(classes)

    # -- shapes several estimators share -----------------------------------------------------

    def coefficients(self, n_features, *, rows=None, one_d=True, sparse=False):
        """``coef_`` (finite float64, (rows, n_features), or (n_features,) when ``one_d``; a
        SciPy sparse matrix too when ``sparse``) and a finite ``intercept_`` that broadcasts to
        its rows (a number, or one per row). Returns the number of rows."""
        coef = self.get("coef_")
        if sparse and hasattr(coef, "toarray") and hasattr(coef, "data"):
            if coef.ndim != 2 or coef.dtype != np.float64 or not np.isfinite(coef.data).all():
                self.fail(
                    "coef_",
                    f"is a sparse matrix of dtype {coef.dtype} and shape "
                    f"{coef.shape}, not finite float64 of 2 dimensions",
                )
            shape = coef.shape
        else:
            shape = self.array("coef_", "float", (1, 2) if one_d else 2, finite=True).shape
        n_rows = 1 if len(shape) == 1 else shape[0]
        if shape[-1] != n_features:
            self.fail("coef_", f"has shape {shape}, but n_features_in_ is {n_features}")
        if rows is not None and (len(shape) == 1 or n_rows != rows):
            self.fail("coef_", f"has shape {shape}, but the state needs ({rows}, {n_features})")
        intercept = self.get("intercept_")
        if isinstance(intercept, np.ndarray) and intercept.ndim == 1:
            self.array("intercept_", "float", 1, shape=(n_rows,), finite=True)
        else:
            self.real("intercept_")
        return n_rows

    def tree_nodes(self, prefix, n_features, n_classes, offsets):
        """The node arrays ``prefix.<name>`` of trees packed at ``offsets`` (each tree's child
        indices relative to its first node): children of every split node after it within its
        tree (so every walk from the root ends at a leaf), split features within
        ``n_features``, thresholds not NaN, class fractions in every node. Returns the node
        count."""
        n_nodes = int(offsets[-1])
        names = ("children_left", "children_right", "feature", "n_node_samples")
        left, right, feature, _ = (
            self.array(f"{prefix}.{name}", "int64", 1, shape=(n_nodes,)) for name in names
        )
        threshold = self.array(f"{prefix}.threshold", "float", 1, shape=(n_nodes,))
        value = self.array(
            f"{prefix}.value", "float", 3, shape=(n_nodes, 1, n_classes), finite=True
        )
        # Class fractions, as fit writes them: predict_proba hands them out as they are.
        if (value < 0).any() or not np.allclose(value.sum(axis=2), 1.0, rtol=0, atol=1e-6):
            self.fail(f"{prefix}.value", "must hold class fractions: >= 0, summing to 1")
        impurity = self.array(f"{prefix}.impurity", "float", 1, shape=(n_nodes,), finite=True)
        weight = self.array(
            f"{prefix}.weighted_n_node_samples", "float", 1, shape=(n_nodes,), finite=True
        )
        sizes = np.diff(offsets)
        tree_of = np.repeat(np.arange(len(sizes)), sizes)
        local = np.arange(n_nodes) - offsets[:-1][tree_of]
        split = left != -1
        if ((right != -1) != split).any():
            node = int(np.flatnonzero((right != -1) != split)[0])
            self.fail(f"{prefix}.children_right", f"disagrees with children_left at node {node}")
        for name, child in ((f"{prefix}.children_left", left), (f"{prefix}.children_right", right)):
            bad = split & ((child <= local) | (child >= sizes[tree_of]))
            if bad.any():
                node = int(np.flatnonzero(bad)[0])
                self.fail(
                    name, f"sends node {node} to {child[node]}, not to a later node of its tree"
                )
        self.within(f"{prefix}.feature", feature[split], 0, n_features)
        # A pure node is never split: the importances divide by the decrease at the splits.
        if (impurity < 0).any() or not (impurity[split] > 0).all():
            self.fail(f"{prefix}.impurity", "must be >= 0, and > 0 at every split")
        if np.isnan(threshold[split]).any():
            self.fail(f"{prefix}.threshold", "holds NaN at a split")
        if not (weight[offsets[:-1]] > 0).all() or (weight < 0).any():
            self.fail(
                f"{prefix}.weighted_n_node_samples",
                "must be positive at every root and never negative",
            )
        return n_nodes


def check_loaded_state(estimator, state):
    """Runs ``estimator``'s checks on ``state``, if it holds fitted attributes."""
    if not is_fitted_state(state):
        return
    checks = FittedState(estimator, state)
    checks.parameters()
    estimator._check_fitted_state(checks)
