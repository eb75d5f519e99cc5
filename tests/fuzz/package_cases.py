"""Cases of the package fuzzer: one estimator, hostile parameters, hostile arrays, some calls.

A case is Python source: setup lines that build the arrays (recipes.py only), the constructor
and the calls. package_worker.py runs the same source twice, once with the scikit-learn class
bound to ``Est`` and once with the dorquin class. Case i of seed s is always the same case.
"""

import random
import re
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent

# Where each class lives in scikit-learn; dorquin has them all at its top level.
SKLEARN_HOMES = {
    "LinearRegression": "sklearn.linear_model",
    "Ridge": "sklearn.linear_model",
    "Lasso": "sklearn.linear_model",
    "ElasticNet": "sklearn.linear_model",
    "LogisticRegression": "sklearn.linear_model",
    "LinearSVC": "sklearn.svm",
    "SVC": "sklearn.svm",
    "DecisionTreeClassifier": "sklearn.tree",
    "RandomForestClassifier": "sklearn.ensemble",
    "KMeans": "sklearn.cluster",
    "PCA": "sklearn.decomposition",
}
REGRESSORS = ("LinearRegression", "Ridge", "Lasso", "ElasticNet")
CLASSIFIERS = (
    "LogisticRegression",
    "LinearSVC",
    "SVC",
    "DecisionTreeClassifier",
    "RandomForestClassifier",
)

# Values any parameter may get: the edges of each type and the types that do not belong.
HOSTILE = (
    "0",
    "-1",
    "1",
    "0.0",
    "-0.5",
    "float('nan')",
    "float('inf')",
    "-float('inf')",
    "1e308",
    "-1e308",
    "5e-324",
    "2**31",
    "2**31 - 1",
    "2**63",
    "2**64",
    "10**30",
    "-(2**63)",
    "True",
    "False",
    "1.5",
    "2.0",
    "np.int64(3)",
    "np.float32(0.5)",
    "'bogus'",
    "''",
    "[1, 2]",
    "{}",
    "None",
    "b'auto'",
)

# Meaningful values, so that a hostile parameter meets the paths other parameters open.
VALID = {
    "LinearRegression": {
        "fit_intercept": ("True", "False"),
        "positive": ("True", "False"),
        "n_jobs": ("None", "1", "2", "-1"),
        "copy_X": ("True", "False"),
    },
    "Ridge": {
        "alpha": ("1.0", "0.0", "1e-8", "1e8", "[1.0, 2.0]"),
        "fit_intercept": ("True", "False"),
        "solver": ("'auto'", "'svd'", "'cholesky'", "'lsqr'", "'sparse_cg'", "'sag'", "'lbfgs'"),
        "positive": ("False", "True"),
        "max_iter": ("None", "5", "1000"),
        "tol": ("1e-4", "1e-12"),
        "random_state": ("0", "1"),
    },
    "Lasso": {
        "alpha": ("1.0", "0.01", "1e-6", "100.0"),
        "fit_intercept": ("True", "False"),
        "precompute": ("False", "True", "'auto'"),
        "max_iter": ("1000", "3", "1"),
        "tol": ("1e-4", "0.0", "1e-12"),
        "warm_start": ("False", "True"),
        "positive": ("False", "True"),
        "selection": ("'cyclic'", "'random'"),
        "random_state": ("0", "1"),
    },
    "ElasticNet": {
        "alpha": ("1.0", "0.01", "1e-6"),
        "l1_ratio": ("0.5", "0.0", "1.0", "0.01"),
        "fit_intercept": ("True", "False"),
        "precompute": ("False", "True", "'auto'"),
        "max_iter": ("1000", "3"),
        "tol": ("1e-4", "0.0"),
        "positive": ("False", "True"),
        "selection": ("'cyclic'", "'random'"),
        "random_state": ("0",),
    },
    "LogisticRegression": {
        "C": ("1.0", "1e-6", "1e6"),
        "penalty": ("'l2'", "'l1'", "'elasticnet'", "None"),
        "solver": ("'lbfgs'", "'liblinear'", "'newton-cg'", "'newton-cholesky'", "'saga'"),
        "l1_ratio": ("0.5", "None", "0.0"),
        "fit_intercept": ("True", "False"),
        "intercept_scaling": ("1", "10.0"),
        "class_weight": ("None", "'balanced'"),
        "max_iter": ("100", "2", "1"),
        "tol": ("1e-4", "0.0"),
        "random_state": ("0",),
        "n_jobs": ("None", "1", "-1"),
        "warm_start": ("False", "True"),
        "dual": ("False", "True"),
    },
    "LinearSVC": {
        "C": ("1.0", "1e-6", "1e6"),
        "penalty": ("'l2'", "'l1'"),
        "loss": ("'squared_hinge'", "'hinge'"),
        "dual": ("'auto'", "True", "False"),
        "tol": ("1e-4", "0.0"),
        "multi_class": ("'ovr'", "'crammer_singer'"),
        "fit_intercept": ("True", "False"),
        "intercept_scaling": ("1", "100.0"),
        "class_weight": ("None", "'balanced'"),
        "max_iter": ("1000", "2"),
        "random_state": ("0",),
    },
    "SVC": {
        "C": ("1.0", "1e-6", "1e6"),
        "kernel": ("'rbf'", "'linear'", "'poly'", "'sigmoid'", "'precomputed'"),
        "degree": ("3", "0", "1", "5"),
        "gamma": ("'scale'", "'auto'", "0.1", "0.0", "1e6"),
        "coef0": ("0.0", "1.0", "-1.0"),
        "shrinking": ("True", "False"),
        "probability": ("False", "True"),
        "tol": ("1e-3", "0.0"),
        "cache_size": ("200", "1", "0.5"),
        "class_weight": ("None", "'balanced'"),
        "max_iter": ("-1", "1", "10"),
        "decision_function_shape": ("'ovr'", "'ovo'"),
        "break_ties": ("False", "True"),
        "random_state": ("0",),
    },
    "DecisionTreeClassifier": {
        "criterion": ("'gini'", "'entropy'", "'log_loss'"),
        "splitter": ("'best'", "'random'"),
        "max_depth": ("None", "1", "3"),
        "min_samples_split": ("2", "0.5", "10"),
        "min_samples_leaf": ("1", "0.2", "5"),
        "min_weight_fraction_leaf": ("0.0", "0.3"),
        "max_features": ("None", "'sqrt'", "'log2'", "1", "0.5"),
        "random_state": ("0", "1"),
        "max_leaf_nodes": ("None", "2", "10"),
        "min_impurity_decrease": ("0.0", "0.1"),
        "class_weight": ("None", "'balanced'"),
        "ccp_alpha": ("0.0", "0.01"),
        "monotonic_cst": ("None",),
    },
    "RandomForestClassifier": {
        "n_estimators": ("5", "1", "20"),
        "criterion": ("'gini'", "'entropy'", "'log_loss'"),
        "max_depth": ("None", "2", "5"),
        "min_samples_split": ("2", "0.5"),
        "min_samples_leaf": ("1", "3"),
        "max_features": ("'sqrt'", "None", "1", "0.5"),
        "max_leaf_nodes": ("None", "4"),
        "bootstrap": ("True", "False"),
        "oob_score": ("False", "True"),
        "n_jobs": ("None", "1", "-1"),
        "random_state": ("0",),
        "warm_start": ("False", "True"),
        "class_weight": ("None", "'balanced'", "'balanced_subsample'"),
        "max_samples": ("None", "0.5", "3"),
        "ccp_alpha": ("0.0",),
    },
    "KMeans": {
        "n_clusters": ("2", "3", "1", "8"),
        "init": ("'k-means++'", "'random'"),
        "n_init": ("'auto'", "1", "3"),
        "max_iter": ("300", "1", "2"),
        "tol": ("1e-4", "0.0", "1.0"),
        "random_state": ("0", "1"),
        "copy_x": ("True", "False"),
        "algorithm": ("'lloyd'", "'elkan'"),
        "verbose": ("0",),
    },
    "PCA": {
        "n_components": ("None", "1", "2", "0.5", "0.99", "'mle'"),
        "copy": ("True", "False"),
        "whiten": ("False", "True"),
        "svd_solver": ("'auto'", "'full'", "'covariance_eigh'", "'arpack'", "'randomized'"),
        "tol": ("0.0", "1e-3"),
        "iterated_power": ("'auto'", "1", "0"),
        "n_oversamples": ("10", "1"),
        "power_iteration_normalizer": ("'auto'", "'QR'", "'LU'", "'none'"),
        "random_state": ("0",),
    },
}

METHODS = {
    **{name: ("predict", "score") for name in REGRESSORS},
    "LogisticRegression": (
        "predict",
        "predict_proba",
        "predict_log_proba",
        "decision_function",
        "score",
    ),
    "LinearSVC": ("predict", "decision_function", "score"),
    "SVC": ("predict", "decision_function", "predict_proba", "predict_log_proba", "score"),
    "DecisionTreeClassifier": (
        "predict",
        "predict_proba",
        "predict_log_proba",
        "score",
        "apply",
        "decision_path",
    ),
    "RandomForestClassifier": (
        "predict",
        "predict_proba",
        "predict_log_proba",
        "score",
        "apply",
        "decision_path",
    ),
    "KMeans": ("predict", "transform", "fit_transform", "fit_predict", "score"),
    "PCA": ("transform", "fit_transform", "inverse_transform", "score"),
}
# Fitted attributes whose values must be finite when scikit-learn's are.
NUMERIC_ATTRIBUTES = (
    "coef_",
    "intercept_",
    "cluster_centers_",
    "inertia_",
    "components_",
    "explained_variance_",
    "explained_variance_ratio_",
    "singular_values_",
    "mean_",
    "noise_variance_",
    "dual_coef_",
    "support_vectors_",
    "feature_importances_",
)

NUMERIC_DTYPES = (
    "float64",
    "float32",
    "float16",
    "longdouble",
    "int64",
    "int32",
    "uint8",
    "bool",
    "complex128",
)
VALUE_KINDS = (
    "normal",
    "normal",
    "normal",
    "ints",
    "constant",
    "zeros",
    "nan",
    "inf",
    "all_nan",
    "huge",
    "tiny",
    "wide_range",
    "scaled",
)
LAYOUTS = ("C", "C", "F", "strided", "reversed", "misaligned", "readonly", "broadcast")
LABEL_SETS = ((0, 1), (0, 1, 2), (1,), (-1, 1), (2, 7, 9, 11), (0.5, 1.5), (3,))

# Known differences from scikit-learn that are not findings, each with its reason: the one
# place that says where dorquin deliberately parts from scikit-learn on hostile input.
# A refusal's cause reads "Estimator.method: ExceptionType: message" (dorquin's outcome).
ACCEPTED_REFUSALS = (
    (r": UnsupportedParameterError: ", "unsupported option (documented)"),
    (r"[Cc]omplex data not supported", "complex X"),
    # Negative weights make the penalised objectives unbounded below; NaN weights weigh nothing.
    (r"Negative values in data passed to `sample_weight`", "negative sample weights"),
    (r"sample_weight contains NaN", "NaN sample weights"),
    # The trees have no missing-value routing and grow one output only.
    (
        r"(DecisionTree|RandomForest)Classifier\.\w+: ValueError: Input X contains NaN",
        "NaN in tree X",
    ),
    (r"(DecisionTree|RandomForest)Classifier\.fit: ValueError: y should be a", "multi-output tree"),
    # One sample has no variance: scikit-learn divides by n_samples - 1 = 0 and returns NaN.
    (r"PCA needs at least N samples", "PCA on one sample"),
    # The Gram matrix of values beyond about 1e154 overflows; scikit-learn's SVD does not.
    (r"values too large to square", "X too large to square"),
    # A fit of rank below n_components: whether the precision is singular is rounding's choice.
    (r"PCA\.score(_samples)?: LinAlgError: A singular matrix", "PCA score, rank-deficient fit"),
    # Variances of values beyond about 1e154 overflow; dorquin refuses the non-finite model
    # with scikit-learn's own message for such fits, where scikit-learn's PCA keeps it.
    (
        r"PCA\.fit(_transform)?: ValueError: PCA: the fitted explained_variance_ is not finite",
        "X too large to square",
    ),
    # X near the largest double: the centre sums overflow, scikit-learn keeps NaN centres and
    # inertia, dorquin refuses the model.
    (r"KMeans\.fit\w*: ValueError: KMeans found non-finite cluster centres", "X too large to sum"),
    # y near the largest double: Ridge's products with X overflow and it refuses the model,
    # where scikit-learn's SVD returns coefficients near the largest double (its score: NaN).
    (r"Ridge\.fit: ValueError: Ridge: the fitted coef_ is not finite", "y too large to square"),
    # Values near the largest double in y: the descent's squares overflow, and it says so.
    (r"Coordinate descent iterations resulted in non-finite", "y too large to square"),
    # n_jobs=0 names no thread count; dorquin refuses it as joblib does, where scikit-learn's
    # dense LinearRegression never reads n_jobs.
    (r"n_jobs == N has no meaning", "n_jobs=0 refused as joblib refuses it"),
    # Refused and tested as scikit-learn refused it before; newer releases use every feature.
    (r"max_features must be <= n_features", "max_features above n_features"),
    # A class whose weights are all zero: scikit-learn warns and fits a model whose
    # decision_function then fails on an index; dorquin names the class instead.
    (
        r"SVC\.fit: ValueError: Every class needs a sample of positive weight",
        "class of zero weight",
    ),
    # X whose squares overflow: scikit-learn's SVC refuses it too, unless a huge tol stops its
    # solver before the first step and leaves an empty model.
    (
        r"SVC\.fit: ValueError: The dual coefficients or intercepts are not finite",
        "X too large to square",
    ),
)
# An exception mismatch reads "Estimator.method: scikit-learn's type -> dorquin's type:
# dorquin's message | scikit-learn's message".
ACCEPTED_MISMATCHES = (
    # Raised before scikit-learn's own check would run; it is a ValueError too.
    (r"-> UnsupportedParameterError", "unsupported option (documented)"),
    # scikit-learn fails on an index (a wrongly shaped Gram matrix, a scalar sample_weight in
    # SVC); dorquin names the fault, or a parameter it checks first.
    (r": IndexError -> (ValueError|OverflowError)", "scikit-learn's own failure"),
    # precompute='auto' is documented; dorquin's own checks of the input come first then.
    (r"'precompute' parameter .* Got 'auto'", "precompute='auto' (documented)"),
    # A count past the native range means no limit: dorquin clamps it and goes on to its
    # checks of the data, where scikit-learn overflows converting the count.
    (r": OverflowError -> ", "count past the native range means no limit"),
    # scikit-learn allocates for a huge size parameter before it looks at X and y.
    (r": MemoryError -> ValueError", "scikit-learn allocates before its checks"),
    # scikit-learn refused X (float32 overflow in trees, bytes in predict) where dorquin read it
    # and went on: to a huge size parameter's allocation, or to scoring bytes labels against
    # labels of another type.
    (
        r"ValueError -> (MemoryError|TypeError): .*\| .*(too large for dtype\('float32'\)|"
        r"dtype='numeric' is not compatible with arrays of bytes)",
        "X scikit-learn refuses and dorquin reads",
    ),
    # scikit-learn's Ridge takes negative weights and its SVD then fails; dorquin refuses them.
    (
        r"LinAlgError -> ValueError: Negative values in data passed to .sample_weight",
        "negative sample weights",
    ),
    # alpha that is no number: dorquin converts it before looking at X; scikit-learn raises the
    # same TypeError once X passes its checks.
    (r"Ridge\.fit: ValueError -> TypeError: float\(\) argument must be", "alpha read before X"),
    # One sample: dorquin refuses it before any solver, scikit-learn's eigensolver fails on it.
    (r"LinAlgError -> ValueError: n_samples = \d+: PCA needs at least", "PCA on one sample"),
    # NaN in tree X: scikit-learn's trees route it and fail later on the labels; dorquin's have
    # no missing-value routing and refuse X first.
    (
        r"(DecisionTree|RandomForest)Classifier\.\w+: \w+ -> ValueError: Input X contains NaN",
        "NaN in tree X",
    ),
)
# dorquin ending where scikit-learn raises reads "constructor Estimator.method: type: message"
# (scikit-learn's type and message).
ACCEPTED_ACCEPTS = (
    # copy_x=False: scikit-learn centres the caller's X in place, where huge values overflow to
    # NaN that its next calls refuse; dorquin leaves X as it was.
    (r"copy_x=False.* KMeans\.\w+: ValueError: Input X contains NaN", "KMeans copy_x=False"),
    # X near the largest double (finite, or dorquin would refuse it too): scikit-learn's
    # centring overflows to NaN and it refuses its own result; dorquin's centres are finite and
    # its inertia_ is the true sum's overflow, inf.
    (r"KMeans\.fit\w*: ValueError: Input contains NaN", "KMeans on X too large to square"),
    # copy_x=False on read-only X: scikit-learn centres it in place and fails to write.
    (r"copy_x=False.* KMeans\.\w+: ValueError: output array is read-only", "KMeans copy_x=False"),
    # float16 X: scikit-learn's LinearRegression solves in float16, where 65504 is the limit.
    (r"too large for dtype\('float16'\)", "float16 X (computed in float64)"),
    # A fit of rank below n_components: whether the precision is singular is rounding's choice.
    (r"PCA\.score(_samples)?: LinAlgError: A singular matrix", "PCA score, rank-deficient fit"),
    # scikit-learn's k-means kernels take float32 X only after a float32 fit.
    (r"Buffer dtype mismatch", "scikit-learn's own failure"),
    # The trees split float64 values; scikit-learn casts X to float32 first and refuses more.
    (r"too large for dtype\('float32'\)", "tree X beyond float32"),
    # Bytes X is read as numbers in predict as scikit-learn's fit reads it.
    (r"dtype='numeric' is not compatible with arrays of bytes", "bytes X in predict"),
    # A scalar sample_weight, which scikit-learn's fits take, fails its compute_class_weight.
    (r"Input should have at least 1 dimension", "scikit-learn's own failure"),
    # scikit-learn's own failures on an index (a scalar sample_weight in SVC).
    (r": IndexError: ", "scikit-learn's own failure"),
    # precompute='auto', documented for both estimators (scikit-learn has it for Lasso paths).
    (r"'precompute' parameter .* Got 'auto'", "precompute='auto' (documented)"),
    # scikit-learn's own failures: n_clusters=True, a count beyond its C integers, memory.
    (r"TypeError: an integer is required", "scikit-learn's own failure"),
    (r"expected a sequence of integers or a single integer", "scikit-learn's own failure"),
    # Bytes labels with class_weight='balanced': scikit-learn looks for their str() forms.
    (r"\[\"b'.*are not in class_weight", "scikit-learn's own failure"),
    # A fit that fails keeps dorquin's model as it was (validation runs on a copy), where
    # scikit-learn has already recorded the new feature count and refuses the old one.
    (
        r"^after a failed fit: .*ValueError: X has \d+ features, but \w+ is expecting",
        "a failed fit keeps the previous model",
    ),
    # A forest's n_jobs above 500000: joblib refuses its pre-dispatch count 2*n_jobs, or fails
    # to start so many threads; dorquin caps its threads at what the engine runs.
    (r"Numeric literal \d+ is too large, max is", "n_jobs beyond joblib's limits"),
    (r"Expression '2 \* \d+'\.\.\. is too long", "n_jobs beyond joblib's limits"),
    (r"can't start new thread|'DummyProcess' object has no", "n_jobs beyond joblib's limits"),
    # A count past the native range means no limit: dorquin clamps it and fits.
    (r": OverflowError: ", "count past the native range means no limit"),
    (r": MemoryError: ", "scikit-learn ran out of memory"),
    # With float32 X scikit-learn casts the weights to float32, where 1e-300 is zero.
    (r"Sample weights must contain at least one non-zero number", "float32 weights (float32 work)"),
    # Huge X: LinearRegression solves a scaled copy, where scikit-learn's lstsq overflows.
    (
        r"LinearRegression\.fit: ValueError: array must not contain infs",
        "huge X, LinearRegression solves a scaled copy",
    ),
)

# dorquin's result non-finite where scikit-learn's is finite reads "Estimator.method | the
# setup lines of the case".
ACCEPTED_NONFINITE = (
    # Constant X or equal rows: the fitted variances are the rounding noise of the centring, and
    # whether the log-likelihood of such a model comes out finite or -inf is rounding's choice.
    (
        r"^PCA\.score(_samples)? \|.*'(constant|zeros|broadcast)'",
        "PCA score of constant X (rounding noise)",
    ),
    # Any fit whose last variances are rounding noise (fewer samples than features, repeated
    # rows): its log-likelihood comes out finite or -inf by rounding's choice.
    (r"^PCA\.score(_samples)? \|", "PCA score, rank-deficient fit"),
    # longdouble X: scikit-learn predicts and scores in float128, dorquin in float64, where the
    # squared residuals of y near the largest double overflow.
    (r"\.score \|.*'longdouble'", "longdouble X (computed in float64)"),
    # The same for the variance ratios: scikit-learn's exact zero variances give 0 / 0, the
    # rounding noise of dorquin's centring on the fly a finite ratio, or the other way round.
    (
        r"^PCA\.fit(_transform)? \|.*'(constant|zeros|broadcast)'",
        "PCA variance ratios of constant X (rounding noise)",
    ),
)


@dataclass
class Case:
    seed: int
    index: int
    estimator: str
    params: dict
    setup: list = field(default_factory=list)  # lines building the arrays
    calls: list = field(default_factory=list)  # (method, source of the call)

    @property
    def ident(self):
        return f"{self.seed}:{self.index}"

    def constructor(self):
        inside = ", ".join(f"{name}={value}" for name, value in self.params.items())
        return f"est = Est({inside})"

    def statements(self):
        """(method, source) in order; the constructor is step 0."""
        return [("__init__", self.constructor())] + list(self.calls)

    def reproducer(self, outcome=""):
        """Standalone script running the case on scikit-learn's class, then on dorquin's."""
        recipes = (HERE / "recipes.py").read_text()
        home = SKLEARN_HOMES[self.estimator]
        header = f"# package fuzz case {self.ident}: {self.estimator}"
        lines = [
            header + (f"; {outcome}" if outcome else ""),
            "import math  # noqa: F401",
            "import warnings",
            "",
            "import numpy as np",
            "import pandas as pd  # noqa: F401",
            "",
            recipes.split("import numpy as np", 1)[1].strip(),
            "",
            "",
            "def run(Est):",
            *("    " + line for line in self.setup),
        ]
        for method, source in self.statements():
            call = source.split(" = ", 1)[1] if method == "__init__" else source
            target = "est" if method == "__init__" else "result"
            lines += [
                "    try:",
                f"        {target} = {call}",
                f"        print('  ok  ', {source!r})",
                "    except Exception as error:",
                f"        print('  fail', {source!r}, type(error).__name__, str(error)[:300])",
                "        " + ("return" if method in ("__init__", "fit") else "pass"),
            ]
        lines += [
            "",
            "",
            'warnings.simplefilter("ignore")',
            f"from {home} import {self.estimator} as Reference  # noqa: E402",
            "",
            f"from dorquin import {self.estimator} as Dorquin  # noqa: E402",
            "",
            "print('scikit-learn:')",
            "run(Reference)",
            "print('dorquin:')",
            "run(Dorquin)",
        ]
        return "\n".join(lines) + "\n"

    def asks_for_long_work(self):
        text = " ".join(self.params.values())
        return bool(re.search(r"\b(2\*\*\d+|10\*\*30|1e308|float\('inf'\))", text)) or any(
            name in self.params for name in ("n_estimators", "max_iter", "n_init")
        )


def _rows(rng):
    return rng.choice((0, 1, 2, 3, 4, 6, 10, 20, 40, 100, 300))


def _features(rng):
    return rng.choice((0, 1, 1, 2, 3, 5, 8))


def _matrix(rng, rows, cols):
    """Source of a hostile X of shape (rows, cols) in some dtype and container."""
    values = rng.choice(VALUE_KINDS) if rng.random() < 0.6 else "normal"
    layout = rng.choice(LAYOUTS) if rng.random() < 0.5 else "C"
    seed = rng.randrange(1000)
    roll = rng.random()
    if roll < 0.7:
        source = f"make_array(({rows}, {cols}), {values!r}, {seed}, {layout!r})"
        if rng.random() < 0.3:
            dtype = rng.choice(NUMERIC_DTYPES)
            source = f"make_array(({rows}, {cols}), {values!r}, {seed}, 'C', {dtype!r})"
            if layout == "F":
                source = f"np.asfortranarray({source})"
        return source
    base = f"make_array(({rows}, {cols}), {values!r}, {seed})"
    choice = rng.choice(
        (
            "list",
            "frame",
            "object",
            "str",
            "bytes",
            "1d",
            "3d",
            "duplicated",
            "constant_column",
            "scalar",
            "nested_ragged",
        )
    )
    if choice == "list":
        return f"{base}.tolist()"
    if choice == "frame":
        return f"pd.DataFrame({base}, columns=[f'f{{j}}' for j in range({cols})])"
    if choice == "object":
        return f"{base}.astype(object)"
    if choice == "str":
        return f"{base}.astype(str)"
    if choice == "bytes":
        return f"{base}.astype('S8')"
    if choice == "1d":
        return f"make_array(({rows},), {values!r}, {seed})"
    if choice == "3d":
        return f"make_array(({rows}, {cols}, 2), {values!r}, {seed})"
    if choice == "duplicated":
        return (
            f"np.repeat(make_array((max(1, {rows} // 4), {cols}), {values!r}, {seed}), 4, axis=0)"
        )
    if choice == "constant_column":
        return f"np.c_[{base}, np.full({rows}, 3.0)]"
    if choice == "scalar":
        return "3.0"
    return f"[[1.0, 2.0], [3.0]] + {base}.tolist()"


def _target(rng, estimator, rows):
    """Source of y for `rows` samples; often hostile."""
    seed = rng.randrange(1000)
    wrong = rng.random() < 0.1
    n = max(0, rows + rng.choice((-1, 1))) if wrong else rows
    if estimator in ("KMeans", "PCA"):
        return rng.choice(("None", "None", f"make_labels({n}, (0, 1), {seed})"))
    if estimator in REGRESSORS:
        kind = rng.choice(VALUE_KINDS) if rng.random() < 0.3 else "normal"
        shape = f"({n},)" if rng.random() < 0.8 else f"({n}, {rng.choice((1, 2))})"
        source = f"make_array({shape}, {kind!r}, {seed})"
        if rng.random() < 0.1:
            source += ".tolist()"
        if rng.random() < 0.05:
            source += ".astype(str)"
        return source
    labels = rng.choice(LABEL_SETS)
    layout = rng.choice(("C", "C", "C", "strided", "column", "column_F"))
    base = f"make_labels({n}, {labels!r}, {seed}, {layout!r})"
    indices = f"make_labels({n}, tuple(range({len(labels)})), {seed}).astype(int)"
    kind = rng.choice(("float", "int", "str", "bytes", "bool", "object", "list", "series", "nan"))
    if kind == "int":
        return f"{base}.astype(int)"
    if kind == "str":
        names = ["neg", "pos", "mid", "top"][: len(labels)]
        return f"np.array({names!r})[{indices}]"
    if kind == "bytes":
        names = [b"no", b"yes", b"maybe", b"x"][: len(labels)]
        return f"np.array({names!r})[{indices}]"
    if kind == "bool":
        return f"make_labels({n}, (0, 1), {seed}).astype(bool)"
    if kind == "object":
        return f"np.array(['a', 'b', 'c', 'd'], dtype=object)[{indices}]"
    if kind == "list":
        return f"{base}.tolist()"
    if kind == "series":
        return f"pd.Series(make_labels({n}, {labels!r}, {seed}))"
    if kind == "nan":
        return f"np.where(np.arange({n}) == 0, np.nan, make_labels({n}, {labels!r}, {seed}))"
    return base


def _weights(rng, rows):
    seed = rng.randrange(1000)
    kind = rng.choice(
        ("ones", "random", "zeros", "negative", "nan", "huge", "tiny", "wrong", "scalar", "int")
    )
    if kind == "ones":
        return f"np.ones({rows})"
    if kind == "random":
        return f"np.abs(make_array(({rows},), 'normal', {seed})) + 0.1"
    if kind == "zeros":
        return f"np.zeros({rows})"
    if kind == "negative":
        return f"-np.ones({rows})"
    if kind == "nan":
        return f"np.where(np.arange({rows}) == 0, np.nan, 1.0)"
    if kind == "huge":
        return f"np.full({rows}, 1e300)"
    if kind == "tiny":
        return f"np.full({rows}, 1e-300)"
    if kind == "wrong":
        return f"np.ones({rows + 1})"
    if kind == "scalar":
        return "2.0"
    return f"np.arange({rows}) % 3"


def _params(rng, estimator):
    table = VALID[estimator]
    params = {}
    for name in rng.sample(sorted(table), rng.randint(0, min(3, len(table)))):
        params[name] = rng.choice(table[name])
    hostile = rng.choice((0, 1, 1, 1, 2))
    for name in rng.sample(sorted(table), min(hostile, len(table))):
        params[name] = rng.choice(HOSTILE)
    if estimator == "SVC" and params.get("kernel") == "'precomputed'" and rng.random() < 0.7:
        params["kernel"] = "'rbf'"
    return params


def generate(seed, index):
    """The case of this seed and index, always the same."""
    rng = random.Random(f"dorquin-package-fuzz:{seed}:{index}")
    estimator = rng.choice(sorted(SKLEARN_HOMES))
    case = Case(seed, index, estimator, _params(rng, estimator))
    rows, cols = _rows(rng), _features(rng)
    if rng.random() < 0.5:
        rows, cols = rng.choice((10, 20, 40)), rng.choice((2, 3, 4))
    if rng.random() < 0.6:
        case.setup.append(f"X = {_matrix(rng, rows, cols)}")
    else:
        case.setup.append(f"X = make_array(({rows}, {cols}), 'normal', {rng.randrange(1000)})")
    case.setup.append(f"y = {_target(rng, estimator, rows)}")
    fit = "est.fit(X, y)"
    if rng.random() < 0.25:
        case.setup.append(f"w = {_weights(rng, rows)}")
        fit = "est.fit(X, y, sample_weight=w)"
    case.calls.append(("fit", fit))
    for k in range(rng.randint(1, 3)):
        method = rng.choice(METHODS[estimator])
        name, target = "X", "y"
        if rng.random() < 0.5:
            name, target = f"X{k}", f"y{k}"
            test_rows = rng.choice((rows, 0, 1, 5))
            test_cols = cols if rng.random() < 0.8 else rng.choice((0, cols + 1, max(0, cols - 1)))
            case.setup.append(f"{name} = {_matrix(rng, test_rows, test_cols)}")
            if method == "score":
                case.setup.append(f"{target} = {_target(rng, estimator, test_rows)}")
        args = f"{name}, {target}" if method == "score" else name
        if method in ("fit_transform", "fit_predict") and name == "X":
            args = "X, y"
        case.calls.append((method, f"est.{method}({args})"))
    return case
