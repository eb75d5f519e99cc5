"""Deterministic fuzz cases: case `index` of run `seed` is always the same case.

A case is one estimator constructed with (often hostile) arguments followed by a few calls of
its methods with (often hostile) arrays. It is kept as data (`Case`) for the allow-list and
rendered as Python source, which is both what the worker executes and the reproducer printed
for a finding.
"""

import inspect
import math
import random
from dataclasses import dataclass, field

import recipes

# Exceptions a refused call may raise; anything else escaping a call is a finding.
EXPECTED_ERRORS = ("ValueError", "RuntimeError", "TypeError", "MemoryError", "KeyboardInterrupt")

INT_HOSTILE = [0, -1, 1, 2, 3, -2**31, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**63 - 1, -2**63,
               2**64, 10**6]
FLOAT_HOSTILE = [0.0, -0.0, -1.0, math.nan, math.inf, -math.inf, 1.7976931348623157e308, 5e-324,
                 1e-300, 1e300, -1e-3, 2.0**64, 1e12]
ENUM_HOSTILE_VALUES = [-1, 3, 7, 2**31 - 1, -2**31]
KERNEL_STRINGS = ["linear", "rbf", "poly", "", "RBF", "sigmoid", "linear\x00rbf", "\u2113inear",
                  " rbf", "x" * 5000]
# Row counts of zero-width arrays. NumPy keeps rows * itemsize below 2**63 even without
# columns, so a float64 array has fewer than 2**60 rows; rows times a per-row width of 17 or
# more can still wrap around 2**64.
HUGE_ROWS = [2**59 + 1, 2**60 - 1, 2**32 + 1, 2**31, 2**40]
WRAP_WIDTHS = [17, 20, 32, 64, 100, 128, 1000]
WRAP_ROWS = [-(-2**64 // width) for width in WRAP_WIDTHS]
# The forest's list-based predict_proba takes n_samples as any unsigned 64-bit int.
LIST_ROWS = HUGE_ROWS + WRAP_ROWS + [-(-2**64 // width) for width in range(2, 9)] + [
    0, 1, 2**62, 2**63 + 1, 2**64 - 1, -1]

# Member count of every enumeration: members are built from their value (dq.Criterion(1)), so
# valid and invalid ones look alike in a reproducer.
ENUM_SIZES = {"LinearDecompositionMode": 3, "LassoSolverMode": 2, "ElasticNetSolverMode": 2,
              "LogisticRegressionSolverType": 3, "Criterion": 3, "SplitAlgorithm": 2,
              "KMeansAlgorithm": 3}


@dataclass(frozen=True)
class Enum:
    """An enumeration value; it names no member when outside 0 .. size - 1."""

    type_name: str
    value: int

    def source(self):
        return f"dq.{self.type_name}({self.value})"


# Parameter kinds: (name, kind, ordinary-value generator). "budget" marks a parameter whose
# large values legitimately ask for long work (an iteration or model count).
def _uniform_int(lo, hi):
    return lambda r: r.randint(lo, hi)


def _log_float(lo, hi):
    return lambda r: 10.0 ** r.uniform(lo, hi)


PARAMS = {
    "LinearRegression": [("mode", "enum:LinearDecompositionMode", None)],
    "RidgeRegression": [("lambda", "float", _log_float(-3, 2)), ("penalize_bias", "bool", None)],
    "LassoRegression": [
        ("lambda", "float", _log_float(-3, 1)),
        ("max_iter", "int:budget", _uniform_int(1, 300)),
        ("tol", "float", _log_float(-8, -2)),
        ("mode", "enum:LassoSolverMode", None),
        ("admm_rho", "float", _log_float(-1, 1)),
        ("penalize_bias", "bool", None),
    ],
    "ElasticnetRegression": [
        ("lambda1", "float", _log_float(-3, 1)),
        ("lambda2", "float", _log_float(-3, 1)),
        ("max_iter", "int:budget", _uniform_int(1, 300)),
        ("tol", "float", _log_float(-8, -2)),
        ("mode", "enum:ElasticNetSolverMode", None),
        ("admm_rho", "float", _log_float(-1, 1)),
        ("penalize_bias", "bool", None),
    ],
    "LogisticRegression": [
        ("solver", "enum:LogisticRegressionSolverType", None),
        ("lambda", "float", _log_float(-3, 1)),
        ("tol", "float", _log_float(-8, -3)),
        ("maxIter", "int:budget", _uniform_int(1, 100)),
        ("ls_alpha_init", "float", _log_float(-1, 0.5)),
        ("ls_rho", "float", lambda r: r.uniform(0.1, 0.9)),
        ("ls_c", "float", _log_float(-5, -1)),
        ("history_size", "int", _uniform_int(1, 20)),
        ("lbfgs_k", "int", _uniform_int(0, 3)),
    ],
    "DecisionTreeClassification": [
        ("max_depth", "int", _uniform_int(1, 8)),
        ("min_samples_split", "int", _uniform_int(1, 5)),
        ("max_bins", "int:budget", _uniform_int(2, 64)),
        ("criterion", "enum:Criterion", None),
        ("split_algorithm", "enum:SplitAlgorithm", None),
        ("min_samples_leaf", "int", _uniform_int(1, 4)),
        ("max_leaf_nodes", "int", _uniform_int(2, 20)),
        ("min_impurity_decrease", "float", lambda r: r.choice([0.0, 0.01, 0.1])),
        ("max_features", "int", _uniform_int(-1, 6)),
    ],
    "RandomForestClassification": [
        ("n_trees", "int:budget", _uniform_int(1, 8)),
        ("max_depth", "int", _uniform_int(1, 6)),
        ("min_samples_leaf", "int", _uniform_int(1, 4)),
        ("min_samples_split", "int", _uniform_int(1, 5)),
        ("min_impurity_decrease", "float", lambda r: r.choice([0.0, 0.01])),
        ("max_leaf_nodes_", "int", _uniform_int(2, 20)),
        ("max_bins", "int:budget", _uniform_int(2, 32)),
        ("tree_mode", "enum:Criterion", None),
        ("tree_split_mode", "enum:SplitAlgorithm", None),
        ("max_features", "int", _uniform_int(-1, 6)),
        ("n_jobs", "int", _uniform_int(-1, 4)),
        ("random_seed", "int", _uniform_int(0, 1000)),
    ],
    "SVMClassification": [
        ("C", "float", _log_float(-2, 2)),
        ("tol", "float", _log_float(-4, -2)),
        ("max_passes", "int:budget", _uniform_int(1, 20)),
        ("kernel", "kernel", None),
        ("gamma_scale", "bool", None),
        ("gamma", "float", _log_float(-2, 1)),
        ("coef0", "float", lambda r: r.uniform(-1, 1)),
        ("degree", "int", _uniform_int(1, 4)),
        ("approx_kernel", "bool", None),
    ],
    "KMeans": [
        ("n_clusters", "int:budget", lambda r: r.choice([r.randint(1, 8)] * 4 + WRAP_WIDTHS[:3])),
        ("max_iter", "int:budget", _uniform_int(1, 50)),
        ("tol", "float", _log_float(-8, -2)),
        ("algorithm", "enum:KMeansAlgorithm", None),
        ("use_kdtree", "bool", None),
    ],
    "PCA": [("n_components", "int", _uniform_int(0, 4))],
}

# A constructor value above this for a "budget" parameter asks for long work: a time-out is
# then no finding.
BUDGET_LIMIT = 10**5

SUPERVISED = ["fit", "predict"]
METHODS = {
    "LinearRegression": SUPERVISED + ["get_weights", "get_bias"],
    "RidgeRegression": SUPERVISED + ["get_weights", "get_bias"],
    "LassoRegression": SUPERVISED + ["get_weights", "get_bias"],
    "ElasticnetRegression": SUPERVISED + ["get_weights", "get_bias"],
    "LogisticRegression": SUPERVISED + ["predict_proba", "get_weights", "get_bias"],
    "DecisionTreeClassification": SUPERVISED + ["feature_importances"],
    "RandomForestClassification": SUPERVISED + [
        "predict_proba_list", "feature_importances", "get_n_trees", "get_max_depth",
        "get_min_samples_leaf", "get_min_samples_split", "get_min_impurity_decrease",
        "get_max_bins", "get_max_features", "get_tree_mode", "get_tree_split_mode", "get_n_jobs",
        "check_initialize"],
    "SVMClassification": SUPERVISED + [
        "predict_proba", "predict_score", "getC", "getTol", "getMaxPasses", "getKernel",
        "getGamma", "getCoef0", "getDegree", "getApproxKernel", "check_initialize"],
    "KMeans": ["fit", "predict", "transform", "fit_predict", "fit_transform", "get_centroids",
               "check_initialize"],
    "PCA": ["fit", "transform", "predict", "fit_transform", "get_n_components", "get_mean",
            "get_components", "check_initialize"],
}
UNSUPERVISED = {"KMeans", "PCA"}
# Methods taking one X array; "fit" of a supervised class also takes y.
ARRAY_METHODS = {"fit", "predict", "predict_proba", "predict_score", "transform", "fit_predict",
                 "fit_transform"}

LABELS = {
    "LogisticRegression": (0.0, 1.0),
    "SVMClassification": (-1.0, 1.0),
    "DecisionTreeClassification": (0.0, 1.0, 2.0),
    "RandomForestClassification": (0.0, 1.0, 2.0),
}
HOSTILE_LABEL_SETS = [(-2.0, 2.0), (-1.5, 1.5), (1.0, -2.0), (0.0, 1.0), (0.0, 1.0, 2.0, 3.0),
                      (-1.0,), (1e9, 0.0), (0.5, -0.5), (math.nan, 1.0), (math.inf, 0.0),
                      (2.0**31, 0.0), (-1.0, 5.0, 1e6), (-1.0, 1.0)]


def format_value(value):
    """Python source for a constructor or call argument."""
    if isinstance(value, Enum):
        return value.source()
    if isinstance(value, float):
        if math.isnan(value):
            return "float('nan')"
        if math.isinf(value):
            return "float('inf')" if value > 0 else "float('-inf')"
        return repr(value)
    return repr(value)


@dataclass
class ArraySpec:
    """Arguments of recipes.make_array / make_labels plus how the result is passed."""

    builder: str  # "array" or "labels" or "raw" (source given literally)
    shape: tuple = ()
    values: str = "normal"
    seed: int = 0
    layout: str = "C"
    dtype: str = "float64"
    label_set: tuple = ()
    as_list: bool = False  # pass .tolist() instead of the array
    raw: str = ""

    @property
    def rows(self):
        return self.shape[0] if self.shape else None

    @property
    def cols(self):
        return self.shape[1] if len(self.shape) >= 2 else None

    def source(self):
        if self.builder == "raw":
            return self.raw
        if self.builder == "labels":
            labels = ", ".join(format_value(v) for v in self.label_set)
            labels = f"({labels},)" if len(self.label_set) == 1 else f"({labels})"
            text = (f"make_labels({self.shape[0]}, {labels}, seed={self.seed}, "
                    f"layout={self.layout!r})")
        else:
            dtype = f", dtype={self.dtype!r}" if self.dtype != "float64" else ""
            text = (f"make_array({self.shape!r}, values={self.values!r}, seed={self.seed}, "
                    f"layout={self.layout!r}{dtype})")
        return text + (".tolist()" if self.as_list else "")


@dataclass
class Call:
    method: str
    arrays: list = field(default_factory=list)  # ArraySpec per array argument
    extra: list = field(default_factory=list)  # further plain arguments (ints)

    def source(self, names):
        if self.method == "predict_proba_list":
            args = ", ".join(names + [format_value(v) for v in self.extra])
            return f"model.predict_proba({args})"
        return f"model.{self.method}({', '.join(names)})"


@dataclass
class Case:
    seed: int
    index: int
    estimator: str
    args: list
    calls: list

    @property
    def ident(self):
        return f"{self.seed}:{self.index}"

    def arg(self, name):
        for (param, _, _), value in zip(PARAMS[self.estimator], self.args, strict=False):
            if param == name:
                return value
        return None

    def asks_for_long_work(self):
        """True when a budget parameter is huge: a time-out is then what was asked for."""
        for (_, kind, _), value in zip(PARAMS[self.estimator], self.args, strict=False):
            if kind.endswith(":budget") and isinstance(value, int) and value > BUDGET_LIMIT:
                return True
        return False

    def statements(self):
        """(setup lines, call statement) per step; step 0 is the constructor."""
        ctor = f"model = dq.{self.estimator}({', '.join(format_value(v) for v in self.args)})"
        steps = [([], ctor)]
        counter = 0
        for call in self.calls:
            names, setup = [], []
            for spec in call.arrays:
                counter += 1
                name = f"{'y' if spec is not call.arrays[0] else 'X'}{counter}"
                setup.append(f"{name} = {spec.source()}")
                names.append(name)
            steps.append((setup, call.source(names)))
        return steps

    def reproducer(self, outcome=""):
        """Standalone script: the array recipes, then every step as executed by the worker."""
        title = f"# fuzz case {self.ident} ({self.estimator})"
        lines = [title + (f": {outcome}" if outcome else ""),
                 "import numpy as np", "import c_dorquin_core as dq", "",
                 "# ---- array recipes (tests/fuzz/recipes.py) ----",
                 _recipe_source(), "# ---- case ----"]
        for setup, statement in self.statements():
            lines.extend(setup)
            if statement.startswith("model ="):
                lines.append("try:")
                lines.append(f"    {statement}")
                lines.append("except (ValueError, RuntimeError, TypeError, MemoryError) as error:")
                lines.append("    raise SystemExit("
                             "f'constructor refused: {type(error).__name__}: {error}')")
                continue
            lines.append("try:")
            lines.append(f"    print(repr({statement})[:200])")
            lines.append("except (ValueError, RuntimeError, TypeError, MemoryError) as error:")
            lines.append("    print('refused:', type(error).__name__, str(error)[:200])")
        return "\n".join(lines) + "\n"


def _recipe_source():
    source = inspect.getsource(recipes)
    return source.split('"""', 2)[2].strip() + "\n"


# ---- generation ----------------------------------------------------------------------------

def _param_value(r, estimator, name, kind, ordinary, hostile_rate):
    hostile = r.random() < hostile_rate
    if kind.startswith("enum:"):
        type_name = kind[5:]
        if hostile and r.random() < 0.5:
            return Enum(type_name, r.choice(ENUM_HOSTILE_VALUES))
        return Enum(type_name, r.randrange(ENUM_SIZES[type_name]))
    if kind == "bool":
        return r.random() < 0.5
    if kind == "kernel":
        return r.choice(KERNEL_STRINGS) if hostile else r.choice(["linear", "rbf", "poly"])
    if kind.startswith("int"):
        if hostile:
            return r.choice(INT_HOSTILE)
        return ordinary(r)
    if kind == "float":
        if hostile:
            return r.choice(FLOAT_HOSTILE)
        return ordinary(r)
    raise AssertionError(kind)


def _constructor_args(r, estimator):
    params = PARAMS[estimator]
    hostile_rate = r.choice([0.0, 0.1, 0.3, 0.6])
    return [_param_value(r, estimator, *param, hostile_rate) for param in params]


def _ordinary_fit(r, estimator, seed):
    rows = r.randint(2, 60)
    # Zero-width fits let later calls pass zero-width arrays of any row count.
    cols = 0 if r.random() < 0.2 else r.randint(1, 6)
    X = ArraySpec("array", (rows, cols), values=r.choice(["normal", "normal", "ints", "scaled"]),
                  seed=seed, layout="C")
    arrays = [X]
    if estimator not in UNSUPERVISED:
        arrays.append(_ordinary_y(r, estimator, rows, seed + 1))
    return Call("fit", arrays), cols


def _ordinary_y(r, estimator, rows, seed):
    if estimator in LABELS:
        return ArraySpec("labels", (rows,), label_set=LABELS[estimator], seed=seed)
    return ArraySpec("array", (rows,), values="normal", seed=seed)


def _row_widths(case_args, estimator):
    """Per-row result widths of this model: huge row counts are picked to wrap with them."""
    if estimator == "KMeans" and case_args and isinstance(case_args[0], int) and case_args[0] > 0:
        return [case_args[0]]
    if estimator == "SVMClassification":
        return [100]  # random features of approx_kernel
    if estimator == "PCA" and case_args and isinstance(case_args[0], int) and case_args[0] > 0:
        return [case_args[0]]
    return []


def _hostile_X(r, seed, fitted_cols, widths=()):
    """An X for any array method: ordinary, empty, huge zero-width, odd layouts or values."""
    choice = r.random()
    cols = fitted_cols if fitted_cols is not None and r.random() < 0.7 else r.randint(0, 8)
    if choice < 0.12:
        shape = r.choice([(0, cols), (r.randint(1, 40), 0), (0, 0)])
        return ArraySpec("array", shape, seed=seed, layout=r.choice(["C", "F", "broadcast"]))
    if choice < 0.27:
        width = 0 if r.random() < 0.85 else cols
        matched = [-(-2**64 // w) for w in widths if 2**64 // w < 2**60]
        rows = r.choice(HUGE_ROWS + WRAP_ROWS + matched * 4)
        if width:
            # NumPy refuses arrays of 2**63 bytes or more, even broadcast ones.
            rows = min(rows, (2**63 - 1) // (8 * width))
        return ArraySpec("array", (rows, width), seed=seed, layout="broadcast")
    if choice < 0.35:
        shape = r.choice([(r.randint(0, 10),), (2, 3, 4), (), (r.randint(1, 5), cols, 1)])
        return ArraySpec("array", shape, seed=seed)
    if choice < 0.42:
        spec = ArraySpec("array", (r.randint(0, 20), cols), values=r.choice(recipes.VALUE_KINDS),
                         seed=seed, as_list=True)
        return spec
    if choice < 0.46:
        return ArraySpec("raw", raw=r.choice([
            "[[1.0, 2.0], [3.0]]", "[['a', 'b']]", "'not an array'", "None", "[[2**1100]]",
            "[[1+2j, 3]]", "np.array([[None, 1.0]], dtype=object)", "[[]]", "[]",
            "np.zeros((3, 2), dtype=np.complex128)", "np.ma.masked_array(np.ones((3, 2)))",
            "np.ones((3, 2), dtype=np.float16)", "np.array([[True, False]])"]))
    rows = r.randint(0, 80)
    dtype = "float64" if r.random() < 0.85 else r.choice(["float32", "int64", "int8", "bool",
                                                           "uint64", "float16"])
    return ArraySpec("array", (rows, cols), values=r.choice(recipes.VALUE_KINDS), seed=seed,
                     layout=r.choice(recipes.LAYOUTS), dtype=dtype)


def _hostile_y(r, estimator, rows, seed):
    """y for fit: valid, wrong length or shape, odd labels or layouts."""
    if rows is None or rows > 10**6:
        rows = r.randint(0, 10)
    choice = r.random()
    labels = LABELS.get(estimator)
    if choice < 0.35:
        label_set = r.choice(HOSTILE_LABEL_SETS) if labels else (0.0, 1.5, -2.0)
        return ArraySpec("labels", (rows,), label_set=label_set, seed=seed,
                         layout=r.choice(["C", "C", "misaligned", "strided", "column", "column_F"]))
    if choice < 0.5:
        n = max(0, rows + r.choice([-1, 1, -rows, 5]))
        return ArraySpec("labels", (n,), label_set=labels or (0.0, 1.0, -3.0), seed=seed)
    if choice < 0.6:
        return ArraySpec("array", (rows,), values=r.choice(recipes.VALUE_KINDS), seed=seed,
                         as_list=r.random() < 0.5)
    if choice < 0.7:
        return ArraySpec("raw", raw=r.choice(["1.0", "[]", "None", "'y'", "[[1.0, 2.0], [3.0]]",
                                              "np.zeros((0, 3))"]))
    return ArraySpec("labels", (rows,), label_set=labels or (0.0, 1.0, -1.0), seed=seed,
                     layout=r.choice(["C", "misaligned", "strided", "column", "column_F"]))


def _forest_proba_call(r, seed, fitted_cols):
    """The forest's list-based predict_proba(X, n_samples, n_features)."""
    cols = fitted_cols if fitted_cols is not None and r.random() < 0.7 else r.randint(0, 6)
    choice = r.random()
    if choice < 0.5:
        rows = r.randint(0, 20)
        values = r.choice(recipes.VALUE_KINDS)
        # Column-major flat list: the n_features x n_samples array flattened row by row.
        flat = f"make_array(({cols}, {rows}), values={values!r}, seed={seed}).ravel().tolist()"
        return Call("predict_proba_list", [ArraySpec("raw", raw=flat)], [rows, cols])
    # Rows that wrap with a small class count (the label sets have 2 to 4 classes).
    rows = r.choice(LIST_ROWS + [-(-2**64 // classes) for classes in (2, 3, 4)] * 3)
    width = r.choice([0, 0, cols, 2**32, 2**63])
    length = r.choice([0, 1, 5])
    return Call("predict_proba_list", [ArraySpec("raw", raw=f"[0.5] * {length}")], [rows, width])


def generate(seed, index):
    """Case `index` of the run with `seed`."""
    r = random.Random(f"dorquin-fuzz:{seed}:{index}")
    estimator = r.choice(sorted(PARAMS))
    args = _constructor_args(r, estimator)
    # Optional trailing arguments: sometimes rely on the defaults.
    required = {"LinearRegression": 0, "RidgeRegression": 1, "LassoRegression": 3,
                "ElasticnetRegression": 4, "LogisticRegression": 0,
                "DecisionTreeClassification": 3, "RandomForestClassification": 10,
                "SVMClassification": 4, "KMeans": 3, "PCA": 1}[estimator]
    if r.random() < 0.3:
        args = args[: r.randint(required, len(args))]
    calls = []
    fitted_cols = None
    array_seed = r.randrange(2**31)
    if r.random() < 0.75:
        call, fitted_cols = _ordinary_fit(r, estimator, array_seed)
        calls.append(call)
    for step in range(r.randint(1, 3)):
        method = r.choice(METHODS[estimator])
        seed_k = array_seed + 10 * (step + 1)
        if method == "predict_proba_list":
            calls.append(_forest_proba_call(r, seed_k, fitted_cols))
        elif method in ARRAY_METHODS:
            X = _hostile_X(r, seed_k, fitted_cols, _row_widths(args, estimator))
            arrays = [X]
            if method == "fit" and estimator not in UNSUPERVISED:
                arrays.append(_hostile_y(r, estimator, X.rows, seed_k + 1))
            calls.append(Call(method, arrays))
        else:
            calls.append(Call(method))
    return Case(seed, index, estimator, args, calls)


if __name__ == "__main__":
    import sys

    print(generate(int(sys.argv[1]), int(sys.argv[2])).reproducer())
