"""The dorquin package as a drop-in for scikit-learn: the same estimator code run once with
scikit-learn's classes and once with dorquin's, on data bundled with scikit-learn."""

import time

import numpy as np
import sklearn.cluster
import sklearn.decomposition
import sklearn.ensemble
import sklearn.linear_model
import sklearn.svm
import sklearn.tree
from sklearn.datasets import load_breast_cancer, load_diabetes, load_digits
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import dorquin

# (estimator name, scikit-learn module, parameters, data set, what the score is)
CASES = [
    ("LinearRegression", sklearn.linear_model, {}, "diabetes", "R2"),
    ("Ridge", sklearn.linear_model, {"alpha": 1.0}, "diabetes", "R2"),
    ("Lasso", sklearn.linear_model, {"alpha": 0.01}, "diabetes", "R2"),
    ("ElasticNet", sklearn.linear_model, {"alpha": 0.01, "l1_ratio": 0.5}, "diabetes", "R2"),
    ("LogisticRegression", sklearn.linear_model, {"max_iter": 1000}, "digits", "accuracy"),
    ("SVC", sklearn.svm, {"C": 10.0}, "digits", "accuracy"),
    (
        "DecisionTreeClassifier",
        sklearn.tree,
        {"max_depth": 8, "random_state": 0},
        "cancer",
        "accuracy",
    ),
    (
        "RandomForestClassifier",
        sklearn.ensemble,
        {"n_estimators": 100, "random_state": 0},
        "cancer",
        "accuracy",
    ),
    ("KMeans", sklearn.cluster, {"n_clusters": 10, "random_state": 0}, "digits", "inertia"),
    ("PCA", sklearn.decomposition, {"n_components": 0.9}, "digits", "explained variance"),
]


def _data(name):
    loaders = {
        "diabetes": lambda: load_diabetes(return_X_y=True),
        "digits": lambda: load_digits(return_X_y=True),
        "cancer": lambda: load_breast_cancer(return_X_y=True),
    }
    X, y = loaders[name]()
    return train_test_split(X, y, test_size=0.25, random_state=0)


def _score(model, kind, X_test, y_test):
    if kind == "inertia":
        return -model.score(X_test)
    if kind == "explained variance":
        return float(np.sum(model[-1].explained_variance_ratio_))
    return model.score(X_test, y_test)


def main() -> None:
    print("\n== dorquin: the same pipeline with scikit-learn's estimator and with dorquin's ==")
    print(
        f"{'estimator':<24} {'data':<9} {'score':<19} {'scikit-learn':>14} {'dorquin':>14} "
        f"{'fit s sk / dq':>15}"
    )
    for name, sk_module, params, data, kind in CASES:
        if not hasattr(dorquin, name):
            continue
        X_train, X_test, y_train, y_test = _data(data)
        results = []
        for cls in (getattr(sk_module, name), getattr(dorquin, name)):
            model = make_pipeline(StandardScaler(), cls(**params))
            start = time.perf_counter()
            model.fit(X_train, y_train)
            results.append((_score(model, kind, X_test, y_test), time.perf_counter() - start))
        (sk_score, sk_s), (dq_score, dq_s) = results
        print(
            f"{name:<24} {data:<9} {kind:<19} {sk_score:14.4f} {dq_score:14.4f} "
            f"{sk_s:7.3f} / {dq_s:.3f}"
        )
