"""Ridge, lasso and elastic net on scikit-learn's diabetes data, next to scikit-learn.

Our penalties are not divided by n_samples, so scikit-learn's alpha is our lambda / n_samples.
The elastic net also penalises the bias quadratically; on centred data its optimal bias is 0,
which makes it the same problem as scikit-learn's ElasticNet with a free intercept.
"""

import numpy as np
from sklearn.datasets import load_diabetes
from sklearn.linear_model import ElasticNet, Lasso, LinearRegression, Ridge
from sklearn.model_selection import train_test_split

import c_dorquin_core as dq


def _r2(y, predicted):
    return 1.0 - np.sum((y - predicted) ** 2) / np.sum((y - y.mean()) ** 2)


def _line(name, ours, theirs, X_test, y_test):
    ours_w = np.asarray(ours.get_weights())
    gap = np.abs(ours_w - theirs.coef_).max()
    print(
        f"  {name:<28} R2 ours {_r2(y_test, ours.predict(X_test)):.4f}  sklearn "
        f"{_r2(y_test, theirs.predict(X_test)):.4f}  nonzero weights "
        f"{np.count_nonzero(ours_w):2d} / "
        f"{np.count_nonzero(theirs.coef_):2d}  max |w - w_sklearn| {gap:.2e}"
    )


def main():
    X, y = load_diabetes(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=0)
    # Centred on the training rows, so the elastic net's penalised bias is 0 at the optimum.
    x_mean, y_mean = X_train.mean(axis=0), y_train.mean()
    X_train, X_test = X_train - x_mean, X_test - x_mean
    y_train, y_test = y_train - y_mean, y_test - y_mean
    n = len(y_train)
    print(f"\nRegularised linear models on diabetes ({n} training rows, {X.shape[1]} features)")

    ols = dq.LinearRegression(dq.QR)
    ols.fit(X_train, y_train)
    _line("LinearRegression (QR)", ols, LinearRegression().fit(X_train, y_train), X_test, y_test)

    ridge = dq.RidgeRegression(0.1)
    ridge.fit(X_train, y_train)
    _line(
        "RidgeRegression lambda=0.1", ridge, Ridge(alpha=0.1).fit(X_train, y_train), X_test, y_test
    )

    lam = 30.0
    sk_lasso = Lasso(alpha=lam / n, tol=1e-12, max_iter=100000).fit(X_train, y_train)
    for mode in (dq.LassoSolverMode.FISTA, dq.LassoSolverMode.ADMM):
        lasso = dq.LassoRegression(lam, 200000, 1e-13, mode)
        lasso.fit(X_train, y_train)
        _line(f"LassoRegression {mode.name} l=30", lasso, sk_lasso, X_test, y_test)

    l1, l2 = 15.0, 4.0
    sk_enet = ElasticNet(alpha=(l1 + l2) / n, l1_ratio=l1 / (l1 + l2), tol=1e-12, max_iter=100000)
    sk_enet.fit(X_train, y_train)
    for mode in (dq.ElasticNetSolverMode.FISTA, dq.ElasticNetSolverMode.ADMM):
        enet = dq.ElasticnetRegression(l1, l2, 200000, 1e-13, mode)
        enet.fit(X_train, y_train)
        _line(f"ElasticnetRegression {mode.name}", enet, sk_enet, X_test, y_test)


if __name__ == "__main__":
    main()
