"""Cases of the state fuzzer: one field of a fitted dorquin estimator's state, changed, loaded
through pickle or skops, then every public method called.

Case *i* of seed *s* is always the same case for one build: the configuration, the field (by
name, from the table of fields every configuration's state holds, ``field_table``), the change
and the channel come from a generator seeded with (s, i). The reproducer (``Case.reproducer``)
is a standalone script: it fits the configuration, changes the field, loads and calls.
"""

import io
import pickle
import random
from pathlib import Path
from typing import NamedTuple

HERE = Path(__file__).resolve().parent

# Exceptions a refused load or call may raise; anything else is a finding. NotFittedError and
# UnreadableStateError are ValueErrors.
EXPECTED_ERRORS = (ValueError, TypeError, AttributeError, KeyError)

# Data every configuration fits on, built alike in the worker and in a reproducer.
DATA = """\
rng = np.random.default_rng(0)
X = rng.normal(size=(60, 5))
y2 = (X[:, 0] + 0.5 * rng.normal(size=60) > 0).astype(np.int64)
y3 = np.digitize(X[:, 1] + 0.5 * rng.normal(size=60), [-0.4, 0.4])
y_reg = X @ np.array([1.0, -2.0, 0.5, 0.0, 3.0]) + rng.normal(size=60)
Y_reg = np.column_stack([y_reg, -y_reg + 1.0])
gram = X @ X.T
probe = X[:7] + 0.25
probe_gram = probe @ X.T
"""

# name -> (expression that fits the model, X of the method calls, y of score)
CONFIGS = {
    "LinearRegression": ("dorquin.LinearRegression().fit(X, y_reg)", "probe", "y_reg[:7]"),
    "LinearRegression-2d": (
        "dorquin.LinearRegression(fit_intercept=False).fit(X, Y_reg)",
        "probe",
        "Y_reg[:7]",
    ),
    "Ridge": ("dorquin.Ridge(alpha=0.5).fit(X, y_reg)", "probe", "y_reg[:7]"),
    "Ridge-svd-2d": ("dorquin.Ridge(solver='svd').fit(X, Y_reg)", "probe", "Y_reg[:7]"),
    "Lasso": ("dorquin.Lasso(alpha=0.1).fit(X, y_reg)", "probe", "y_reg[:7]"),
    "ElasticNet-2d": ("dorquin.ElasticNet(alpha=0.1).fit(X, Y_reg)", "probe", "Y_reg[:7]"),
    "LogisticRegression-binary": ("dorquin.LogisticRegression().fit(X, y2)", "probe", "y2[:7]"),
    "LogisticRegression-multiclass": (
        "dorquin.LogisticRegression(fit_intercept=False).fit(X, y3)",
        "probe",
        "y3[:7]",
    ),
    "LinearSVC-binary": ("dorquin.LinearSVC().fit(X, y2)", "probe", "y2[:7]"),
    "LinearSVC-multiclass": (
        "dorquin.LinearSVC(fit_intercept=False).fit(X, y3)",
        "probe",
        "y3[:7]",
    ),
    "LinearSVC-sparse-coef": ("dorquin.LinearSVC().fit(X, y3).sparsify()", "probe", "y3[:7]"),
    "SVC-rbf-multiclass": ("dorquin.SVC().fit(X, y3)", "probe", "y3[:7]"),
    "SVC-linear-binary": ("dorquin.SVC(kernel='linear').fit(X, y2)", "probe", "y2[:7]"),
    "SVC-poly-ovo": (
        "dorquin.SVC(kernel='poly', decision_function_shape='ovo').fit(X, y3)",
        "probe",
        "y3[:7]",
    ),
    "SVC-probability-binary": (
        "dorquin.SVC(probability=True, random_state=0).fit(X, y2)",
        "probe",
        "y2[:7]",
    ),
    "SVC-probability-multiclass": (
        "dorquin.SVC(probability=True, kernel='sigmoid', random_state=0).fit(X, y3)",
        "probe",
        "y3[:7]",
    ),
    "SVC-precomputed": ("dorquin.SVC(kernel='precomputed').fit(gram, y3)", "probe_gram", "y3[:7]"),
    "SVC-precomputed-probability": (
        "dorquin.SVC(kernel='precomputed', probability=True, random_state=0).fit(gram, y2)",
        "probe_gram",
        "y2[:7]",
    ),
    "DecisionTreeClassifier-multiclass": (
        "dorquin.DecisionTreeClassifier(random_state=0).fit(X, y3)",
        "probe",
        "y3[:7]",
    ),
    "DecisionTreeClassifier-best-first": (
        "dorquin.DecisionTreeClassifier(max_leaf_nodes=6, random_state=0).fit(X, y2)",
        "probe",
        "y2[:7]",
    ),
    "RandomForestClassifier-oob": (
        "dorquin.RandomForestClassifier(n_estimators=4, oob_score=True, random_state=0).fit(X, y3)",
        "probe",
        "y3[:7]",
    ),
    "RandomForestClassifier-no-bootstrap": (
        "dorquin.RandomForestClassifier(n_estimators=3, bootstrap=False, max_depth=3, "
        "random_state=0).fit(X, y2)",
        "probe",
        "y2[:7]",
    ),
    "KMeans": ("dorquin.KMeans(n_clusters=3, n_init=1, random_state=0).fit(X)", "probe", None),
    "KMeans-elkan": (
        "dorquin.KMeans(n_clusters=4, algorithm='elkan', init='random', n_init=2, "
        "random_state=0).fit(X)",
        "probe",
        None,
    ),
    "PCA-full": ("dorquin.PCA(n_components=3, svd_solver='full').fit(X)", "probe", None),
    "PCA-covariance": ("dorquin.PCA(svd_solver='covariance_eigh').fit(X)", "probe", None),
    "PCA-randomized-whiten": (
        "dorquin.PCA(n_components=2, svd_solver='randomized', whiten=True, random_state=0).fit(X)",
        "probe",
        None,
    ),
    "PCA-mle": ("dorquin.PCA(n_components='mle').fit(X)", "probe", None),
    "PCA-fraction": ("dorquin.PCA(n_components=0.8).fit(X)", "probe", None),
}

# dorquin.dask's estimators fitted on dask arrays (their state is the in-memory class's, with
# KMeans' labels_ a lazy array); left out where Dask is not installed.
DASK_CONFIGS = {
    "dask.LinearRegression": (
        "dorquin.dask.LinearRegression().fit(dX, dy_reg)",
        "probe",
        "y_reg[:7]",
    ),
    "dask.LogisticRegression": (
        "dorquin.dask.LogisticRegression().fit(dX, dy3)",
        "probe",
        "y3[:7]",
    ),
    "dask.RandomForestClassifier": (
        "dorquin.dask.RandomForestClassifier(n_estimators=4, random_state=0).fit(dX, dy3)",
        "probe",
        "y3[:7]",
    ),
    "dask.KMeans": ("dorquin.dask.KMeans(n_clusters=3, random_state=0).fit(dX)", "probe", None),
    "dask.PCA": ("dorquin.dask.PCA(n_components=3).fit(dX)", "probe", None),
}
DASK_DATA = """\
dX = dask.array.from_array(X, chunks=(20, 5))
dy3 = dask.array.from_array(y3, chunks=20)
dy_reg = dask.array.from_array(y_reg, chunks=20)
"""
try:
    import dask.array  # noqa: F401

    CONFIGS.update(DASK_CONFIGS)
except ImportError:
    pass

# The calls after a load, each a method (or property) and how it is called; ``model`` is the
# loaded estimator, ``Xp`` the probe X, ``yp`` the probe y. Those the estimator lacks are left
# out (an AttributeError from a property is an expected refusal).
CALLS = (
    ("predict", "model.predict(Xp)"),
    ("predict_proba", "model.predict_proba(Xp)"),
    ("predict_log_proba", "model.predict_log_proba(Xp)"),
    ("decision_function", "model.decision_function(Xp)"),
    ("transform", "model.transform(Xp)"),
    ("inverse_transform", "model.inverse_transform(model.transform(Xp))"),
    ("score", "model.score(Xp, yp) if yp is not None else model.score(Xp)"),
    ("score_samples", "model.score_samples(Xp)"),
    ("apply", "model.apply(Xp)"),
    ("decision_path", "model.decision_path(Xp)"),
    ("get_params", "model.get_params()"),
    ("repr", "repr(model)"),
    ("repr_html", "model._repr_html_()"),
    ("get_feature_names_out", "model.get_feature_names_out()"),
    ("get_covariance", "model.get_covariance()"),
    ("get_precision", "model.get_precision()"),
    ("get_depth", "model.get_depth()"),
    ("get_n_leaves", "model.get_n_leaves()"),
    ("export_text", "dorquin.tree.export_text(model)"),
    ("feature_importances_", "model.feature_importances_"),
    ("coef_", "model.coef_"),
    ("sparse_coef_", "model.sparse_coef_"),
    ("n_support_", "model.n_support_"),
    ("shape_fit_", "model.shape_fit_"),
    ("estimators_", "[tree.predict(Xp) for tree in model.estimators_]"),
    ("estimator_", "model.estimator_"),
    ("len", "len(model)"),
    ("probA_", "model.probA_"),
    ("pickle-again", "pickle.loads(pickle.dumps(model)).__class__"),
)

# Calls whose float results must be finite when the probe X is: a non-finite one from a loaded
# state is a silent wrong answer. predict_log_proba may give -inf (a class of probability 0).
FINITE_RESULTS = {
    "predict",
    "predict_proba",
    "decision_function",
    "transform",
    "inverse_transform",
    "score",
    "feature_importances_",
    "coef_",
}

# Results that may be infinite from a valid state: PCA's log-likelihood under a singular
# covariance (noise_variance_ 0 with components left out, as a fit on rank-deficient data gives).
INFINITE_ALLOWED = {("PCA", "score")}

# Changes to finite values so large that products and sums of them overflow.
HUGE_VALUES = ("1e308", "1e300", "2**62", "2**63", "10**30", "10**9", "2**31")

_ARRAY = (
    "v[:-1]",
    "np.concatenate([v, v[-1:]])",
    "v[..., :-1]",
    "np.concatenate([v, v], axis=-1)",
    "v.reshape(-1)",
    "v[np.newaxis]",
    "v.T",
    "np.array(v.ravel()[0]) if v.size else np.array(0.0)",
    "np.empty((0,) + v.shape[1:], v.dtype)",
    "v.astype(np.float32)",
    "v.astype(np.int32)",
    "v.astype(np.int64)",
    "v.astype(np.uint64)",
    "v.astype(object)",
    "v.astype(bool)",
    "v.astype(str)",
    "v.astype(np.complex128)",
    "-v",
    "v + 1",
    "v - 1",
    "v * 0",
    "v[::-1].copy()",
    "np.repeat(v, 2, axis=0)[::2]",
    "np.full_like(v, 2**31 - 1)",
    "np.full_like(v, -(2**31))",
    "np.full_like(v, 2**62)",
    "np.full_like(v, 1e308)",
    "with_value(v, {where}, np.nan)",
    "with_value(v, {where}, np.inf)",
    "with_value(v, {where}, -np.inf)",
    "with_value(v, {where}, 1e300)",
    "with_value(v, {where}, -1)",
    "with_value(v, {where}, -2)",
    "with_value(v, {where}, 10**9)",
    "with_value(v, {where}, len(v))",
    "shifted(v, {where}, {amount})",
    "v.tolist()",
    "None",
    "'garbage'",
    "1.5",
    "7",
    "state[{other!r}]",
)
_INT = (
    "-1",
    "0",
    "v + 1",
    "v - 1",
    "v * 1000",
    "2**31",
    "2**63",
    "10**30",
    "float(v)",
    "str(v)",
    "np.int64(v)",
    "np.int32(v)",
    "np.array(v)",
    "np.array([v, v])",
    "True",
    "None",
    "np.nan",
    "[v]",
    "state[{other!r}]",
)
_FLOAT = (
    "np.nan",
    "np.inf",
    "-np.inf",
    "-v",
    "1e308",
    "0.0",
    "str(v)",
    "None",
    "np.float32(v)",
    "np.array(v)",
    "np.array([v])",
    "True",
    "state[{other!r}]",
)
_STR = ("v.upper()", "'nonsense'", "None", "1", "v + ' '", "b'bytes'", "state[{other!r}]")
_BOOL = ("not v", "None", "'yes'", "2", "np.bool_(v)", "state[{other!r}]")
_NONE = ("0", "-1", "'x'", "np.array([1])", "1.5", "2**40", "state[{other!r}]")
_OTHER = ("None", "'x'", "[]", "0", "state[{other!r}]")
CHANGES = {
    "array": _ARRAY,
    "int": _INT,
    "float": _FLOAT,
    "str": _STR,
    "bool": _BOOL,
    "none": _NONE,
    "other": _OTHER,
}


def kind_of(value):
    import numpy as np

    if isinstance(value, np.ndarray):
        return "array"
    if isinstance(value, bool | np.bool_):
        return "bool"
    if isinstance(value, int | np.integer):
        return "int"
    if isinstance(value, float | np.floating):
        return "float"
    if isinstance(value, str):
        return "str"
    if value is None:
        return "none"
    return "other"


# -- helpers the changes and the reproducers use -----------------------------------------------


def with_value(v, where, value):
    """A copy of v with one entry (``where`` of the flat entries, as a fraction) set."""
    import numpy as np

    out = np.array(v, copy=True)
    if out.size:
        out.flat[min(int(where * out.size), out.size - 1)] = value
    return out


def shifted(v, where, amount):
    """A copy of v with ``amount`` moved from one entry to the next: sums stay the same."""
    import numpy as np

    out = np.array(v, copy=True)
    if out.size >= 2:
        i = min(int(where * out.size), out.size - 2)
        out.flat[i] += amount
        out.flat[i + 1] -= amount
    return out


def dump_state(cls, state, channel):
    """The bytes of a model file that holds ``state`` for ``cls``."""
    import skops.io

    # Both save what __getstate__ gives, looked up on the instance first.
    carrier = cls.__new__(cls)
    carrier.__getstate__ = lambda: state
    if channel == "pickle":
        return pickle.dumps(carrier)
    return skops.io.dumps(carrier)


def load_bytes(data, channel):
    if channel == "pickle":
        return pickle.load(io.BytesIO(data))
    import skops.io

    return skops.io.loads(data, trusted=skops.io.get_untrusted_types(data=data))


class Call(NamedTuple):
    method: str
    code: str


class Case(NamedTuple):
    seed: int
    index: int
    config: str
    field: str
    change: str
    channel: str

    @property
    def ident(self):
        return f"{self.seed}:{self.index}"

    @property
    def estimator(self):
        return self.config

    @property
    def calls(self):
        return [Call(method, code) for method, code in CALLS]

    def asks_for_long_work(self):
        return False

    def asks_for_overflow(self):
        """Whether the change writes finite values near the float range, whose arithmetic
        overflows to infinity just as a model fitted on such data gives it."""
        return any(text in self.change for text in HUGE_VALUES)

    def reproducer(self, outcome=""):
        fit, X, y = CONFIGS[self.config]
        head = [
            f"# state fuzz case {self.ident}: {self.config}, {self.field} <- {self.change} "
            f"through {self.channel}" + (f"\n# outcome: {outcome}" if outcome else ""),
            "import pickle, sys, warnings",
            f"sys.path.insert(0, {str(HERE)!r})",
            "import numpy as np",
            "import dorquin, dorquin.tree",
            *(["import dask, dask.array, dorquin.dask"] if "dask." in self.config else []),
            "from state_cases import dump_state, load_bytes, shifted, with_value",
            'warnings.simplefilter("ignore")',
            DATA.rstrip(),
            *([DASK_DATA.rstrip()] if "dask." in self.config else []),
            f"model = {fit}",
            "state = model.__getstate__()",
            f"v = state[{self.field!r}]",
            f"state[{self.field!r}] = {self.change}",
            f"data = dump_state(type(model), state, {self.channel!r})",
            f"model = load_bytes(data, {self.channel!r})  # may refuse: a ValueError",
            f"Xp, yp = {X}, {y}",
        ]
        body = [f"{code}  # {method}" for method, code in CALLS]
        return "\n".join(head + body) + "\n"


_TABLE = None


def set_field_table(table):
    """{config: {field: kind}} of the build under test (``state_worker.py --fields``)."""
    global _TABLE
    _TABLE = table


def field_table_of_build():
    """The table, computed by fitting every configuration in this process."""
    import warnings

    import numpy as np

    import dorquin  # noqa: F401

    table = {}
    namespace = fit_namespace()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name in CONFIGS:
            state = model_in(namespace, name).__getstate__()
            table[name] = {field: kind_of(value) for field, value in sorted(state.items())}
    del np
    return table


def fit_namespace():
    import numpy as np

    import dorquin
    import dorquin.tree

    namespace = {"np": np, "dorquin": dorquin, "pickle": pickle, "_models": {}}
    exec(DATA, namespace)
    if any(name.startswith("dask.") for name in CONFIGS):
        import dask
        import dask.array

        import dorquin.dask

        dask.config.set(scheduler="synchronous")
        namespace["dask"] = dask
        exec(DASK_DATA, namespace)
    return namespace


def model_in(namespace, name):
    """The fitted model of configuration ``name``, fitted once per namespace."""
    models = namespace["_models"]
    if name not in models:
        models[name] = eval(CONFIGS[name][0], namespace)
    return models[name]


def generate(seed, index):
    if _TABLE is None:
        raise RuntimeError("state_cases.set_field_table() first")
    rng = random.Random(f"state:{seed}:{index}")
    config = sorted(CONFIGS)[index % len(CONFIGS)] if index < len(CONFIGS) else None
    if config is None:
        config = rng.choice(sorted(CONFIGS))
    fields = _TABLE[config]
    field = rng.choice(sorted(fields))
    kind = fields[field]
    change = rng.choice(CHANGES[kind])
    others = [name for name in sorted(fields) if name != field] or [field]
    change = change.format(
        where=rng.choice((0.0, 0.5, 0.999)),
        amount=rng.choice((1, 2, 5, 1000, 2**31)),
        other=rng.choice(others),
    )
    return Case(seed, index, config, field, change, rng.choice(("pickle", "skops")))
