"""SVMClassification on scikit-learn's breast-cancer data, next to scikit-learn's SVC."""

import time

import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC

import c_dorquin_core as dq


def _timed_fit(model, X, y):
    start = time.perf_counter()
    model.fit(X, y)
    return time.perf_counter() - start


def main() -> None:
    X, y = load_breast_cancer(return_X_y=True)
    y = np.where(y == 1, 1.0, -1.0)  # SVMClassification takes labels -1 / +1
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=0)
    scaler = StandardScaler().fit(X_train)
    X_train, X_test = scaler.transform(X_train), scaler.transform(X_test)

    print(
        f"\nSVMClassification on breast cancer ({len(X_train)} train / {len(X_test)} test rows, "
        "standardised, C = 1)"
    )
    cases = [
        ("linear", dict(kernel="linear"), dict(kernel="linear")),
        (
            "rbf, gamma 0.03",
            dict(kernel="rbf", gamma_scale=False, gamma=0.03),
            dict(kernel="rbf", gamma=0.03),
        ),
        ("rbf, gamma from the data", dict(kernel="rbf"), dict(kernel="rbf", gamma="scale")),
        (
            "random features, gamma 0.03",
            dict(kernel="linear", gamma_scale=False, gamma=0.03, approx_kernel=True),
            dict(kernel="rbf", gamma=0.03),
        ),
    ]
    for name, ours_args, theirs_args in cases:
        kernel = ours_args.pop("kernel")
        ours = dq.SVMClassification(1.0, 1e-3, 100, kernel, **ours_args)
        ours_s = _timed_fit(ours, X_train, y_train)
        theirs = SVC(C=1.0, **theirs_args)
        theirs_s = _timed_fit(theirs, X_train, y_train)
        ours_acc = (ours.predict(X_test) == y_test).mean()
        print(
            f"  {name:<28} accuracy ours {ours_acc:.3f}  SVC {theirs.score(X_test, y_test):.3f}"
            f"   fit ours {ours_s * 1e3:6.1f} ms  SVC {theirs_s * 1e3:6.1f} ms"
        )

    model = dq.SVMClassification(1.0, 1e-3, 100, "rbf")
    model.fit(X_train, y_train)
    proba = model.predict_proba(X_test[:3])
    print(
        f"  Platt probabilities of the first three test rows, P(+1): {np.round(proba[:, 1], 3)}"
        f"  (true labels {y_test[:3]})"
    )


if __name__ == "__main__":
    main()
