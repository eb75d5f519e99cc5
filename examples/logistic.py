"""LogisticRegression on scikit-learn's breast-cancer data (standardised), next to
scikit-learn's LogisticRegression with the same objective."""

import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression as SkLogisticRegression
from sklearn.model_selection import train_test_split

import c_dorquin_core as dq


def main() -> None:
    X, y = load_breast_cancer(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(
        X, y.astype(np.float64), test_size=0.3, random_state=0, stratify=y
    )
    mean, std = X_train.mean(axis=0), X_train.std(axis=0)
    X_train, X_test = (X_train - mean) / std, (X_test - mean) / std
    print(
        f"\n== LogisticRegression: breast-cancer data, {len(X_train)} train / {len(X_test)} test "
        f"x {X.shape[1]} features, lambda = 1 =="
    )

    # Our bias is penalised like every weight: scikit-learn sees that objective as C = 1 / lambda
    # on X with a ones column appended and no separate intercept.
    ones = lambda M: np.c_[M, np.ones(len(M))]  # noqa: E731
    reference = SkLogisticRegression(
        C=1.0, fit_intercept=False, solver="newton-cholesky", tol=1e-10
    ).fit(ones(X_train), y_train)
    ref_proba = reference.predict_proba(ones(X_test))[:, 1]
    print(
        f"{'scikit-learn':<14} test accuracy {reference.score(ones(X_test), y_test):.4f}  "
        f"bias {reference.coef_[0][-1]:8.5f}"
    )
    for solver in (dq.LBFGS, dq.NEWTON):
        model = dq.LogisticRegression(solver=solver)
        model.fit(X_train, y_train)
        accuracy = np.mean(model.predict(X_test) == y_test)
        proba_gap = np.max(np.abs(model.predict_proba(X_test)[:, 1] - ref_proba))
        print(
            f"{solver.name:<14} test accuracy {accuracy:.4f}  bias {model.get_bias():8.5f}  "
            f"max |P(1) - scikit-learn| {proba_gap:.1e}"
        )


if __name__ == "__main__":
    main()
