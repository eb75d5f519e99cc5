"""Smoke run of both extension modules on the machine running it (scripts/test-arm64.sh runs it
under qemu): imports them and fits a few estimators next to scikit-learn on small data."""

import platform
import sys
import time

import numpy as np
from sklearn.cluster import KMeans as SkKMeans
from sklearn.datasets import load_breast_cancer, load_diabetes, load_iris
from sklearn.linear_model import LinearRegression as SkLinearRegression
from sklearn.linear_model import LogisticRegression as SkLogisticRegression
from sklearn.linear_model import Ridge as SkRidge
from sklearn.metrics import adjusted_rand_score
from sklearn.preprocessing import StandardScaler

import c_dorquin_core as dq
import dorquin
import dorquin._engine  # noqa: F401  (the package's native module, imported on its own too)

results = []


def check(name, ok, detail):
    print(f"{'ok  ' if ok else 'FAIL'} {name}: {detail}")
    results.append(bool(ok))


def main() -> int:
    start = time.perf_counter()
    print(f"{platform.machine()}, Python {platform.python_version()}, NumPy {np.__version__}")
    X, y = load_diabetes(return_X_y=True)

    # The fixed-surface module, positional constructors.
    reference = SkLinearRegression().fit(X, y).predict(X)
    for mode in (dq.LU, dq.QR, dq.SVD):
        model = dq.LinearRegression(mode)
        model.fit(X, y)
        gap = np.max(np.abs(np.asarray(model.predict(X)) - reference))
        check(f"c_dorquin_core.LinearRegression({mode})", gap < 1e-8, f"max |diff| {gap:.2e}")

    # The scikit-learn drop-in package, whose estimators run on dorquin._engine.
    for alpha in (0.1, 10.0):
        ours = dorquin.Ridge(alpha=alpha).fit(X, y).coef_
        gap = np.max(np.abs(ours - SkRidge(alpha=alpha).fit(X, y).coef_))
        check(f"dorquin.Ridge(alpha={alpha})", gap < 1e-6, f"max |coef diff| {gap:.2e}")

    Xc, yc = load_breast_cancer(return_X_y=True)
    Xc = StandardScaler().fit_transform(Xc)
    ours = dorquin.LogisticRegression(C=0.5, max_iter=1000).fit(Xc, yc)
    theirs = SkLogisticRegression(C=0.5, max_iter=1000).fit(Xc, yc)
    agree = np.mean(ours.predict(Xc) == theirs.predict(Xc))
    gap = np.max(np.abs(ours.predict_proba(Xc) - theirs.predict_proba(Xc)))
    detail = f"labels agree {agree:.3f}, max |proba diff| {gap:.2e}"
    check("dorquin.LogisticRegression", agree == 1.0 and gap < 1e-4, detail)

    Xi, yi = load_iris(return_X_y=True)
    labels = dorquin.KMeans(n_clusters=3, n_init=4, random_state=0).fit_predict(Xi)
    reference_labels = SkKMeans(n_clusters=3, n_init=4, random_state=0).fit_predict(Xi)
    ari = adjusted_rand_score(labels, reference_labels)
    check("dorquin.KMeans", ari > 0.99, f"ARI against scikit-learn {ari:.3f}")

    accuracy = dorquin.DecisionTreeClassifier(max_depth=4, random_state=0).fit(Xi, yi).score(Xi, yi)
    check("dorquin.DecisionTreeClassifier", accuracy > 0.95, f"training accuracy {accuracy:.3f}")

    accuracy = dorquin.SVC(C=1.0).fit(Xc, yc).score(Xc, yc)
    check("dorquin.SVC", accuracy > 0.95, f"training accuracy {accuracy:.3f}")

    failed = results.count(False)
    print(f"fits took {time.perf_counter() - start:.1f} s")
    print(f"smoke: {len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
