"""Every dorquin estimator next to scikit-learn's namesake, in the same pipeline on the same
data (the data sets bundled with scikit-learn, so nothing is downloaded), then the fixed module
c_dorquin_core briefly.

    python examples/quickstart.py
"""

import pathlib
import statistics
import sys
import time

import numpy as np
import sklearn
import sklearn.cluster
import sklearn.decomposition
import sklearn.ensemble
import sklearn.linear_model
import sklearn.svm
import sklearn.tree
from sklearn.datasets import load_breast_cancer, load_diabetes, load_digits, load_iris, load_wine
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import dorquin

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

# Fits per estimator and library; the median time is shown (one fit on data this small is
# milliseconds, so a single time is noise).
REPEATS = 5

DATA = {
    "diabetes": load_diabetes,
    "cancer": load_breast_cancer,
    "digits": load_digits,
    "wine": load_wine,
    "iris": load_iris,
}

# (estimator, scikit-learn module, parameters, data set, score)
CASES = [
    ("LinearRegression", sklearn.linear_model, {}, "diabetes", "R2"),
    ("Ridge", sklearn.linear_model, {"alpha": 1.0}, "diabetes", "R2"),
    ("Lasso", sklearn.linear_model, {"alpha": 0.1}, "diabetes", "R2"),
    ("ElasticNet", sklearn.linear_model, {"alpha": 0.1, "l1_ratio": 0.5}, "diabetes", "R2"),
    ("LogisticRegression", sklearn.linear_model, {"max_iter": 1000}, "digits", "accuracy"),
    ("SVC", sklearn.svm, {"C": 10.0}, "digits", "accuracy"),
    ("LinearSVC", sklearn.svm, {"C": 0.1}, "cancer", "accuracy"),
    (
        "DecisionTreeClassifier",
        sklearn.tree,
        {"max_depth": 8, "random_state": 0},
        "wine",
        "accuracy",
    ),
    (
        "RandomForestClassifier",
        sklearn.ensemble,
        {"n_estimators": 100, "random_state": 0},
        "cancer",
        "accuracy",
    ),
    ("KMeans", sklearn.cluster, {"n_clusters": 3, "random_state": 0}, "iris", "inertia"),
    ("PCA", sklearn.decomposition, {"n_components": 0.9}, "digits", "explained var."),
]


def _split(name):
    X, y = DATA[name](return_X_y=True)
    return train_test_split(X, y, test_size=0.25, random_state=0)


def _score(model, kind, X_test, y_test):
    """Held-out score: R2 or accuracy; KMeans' inertia (lower is better); PCA's explained
    variance ratio of the components kept."""
    if kind == "inertia":
        return -model.score(X_test)
    if kind == "explained var.":
        return float(np.sum(model[-1].explained_variance_ratio_))
    return model.score(X_test, y_test)


def _run(cls, params, kind, data):
    """Median fit time in seconds and the held-out score of StandardScaler + cls(**params)."""
    X_train, X_test, y_train, y_test = data
    times = []
    for _ in range(REPEATS):
        model = make_pipeline(StandardScaler(), cls(**params))
        start = time.perf_counter()
        model.fit(X_train, y_train)
        times.append(time.perf_counter() - start)
    return statistics.median(times), _score(model, kind, X_test, y_test)


def package() -> None:
    print(
        f"== dorquin {dorquin.__version__} next to scikit-learn {sklearn.__version__}: the same "
        "pipeline (StandardScaler + estimator), held-out scores =="
    )
    header = (
        f"{'estimator':<23} {'data':<9} {'score':<15} {'dorquin':>9} {'sklearn':>9}   "
        f"{'fit ms dorquin':>14} {'sklearn':>8} {'ratio':>6}"
    )
    print(header)
    print("-" * len(header))
    for name, sk_module, params, data_name, kind in CASES:
        data = _split(data_name)
        ours_s, ours = _run(getattr(dorquin, name), params, kind, data)
        theirs_s, theirs = _run(getattr(sk_module, name), params, kind, data)
        print(
            f"{name:<23} {data_name:<9} {kind:<15} {ours:9.4f} {theirs:9.4f}   "
            f"{ours_s * 1e3:14.2f} {theirs_s * 1e3:8.2f} {ours_s / theirs_s:6.3f}"
        )
    print(
        f"fit ms: median of {REPEATS} fits of the pipeline; ratio = dorquin / scikit-learn\n"
        "(below 1: dorquin is faster). These data sets are small (at most 1,797 rows), so the\n"
        "times are mostly fixed costs; README.md's Speed section has the large workloads."
    )


def fixed_module() -> None:
    import linear
    import logistic

    print(
        "\n== c_dorquin_core, the fixed module: positional constructors, its own objectives "
        "(README.md) =="
    )
    linear.main()
    logistic.main()


def main() -> None:
    package()
    fixed_module()


if __name__ == "__main__":
    main()
