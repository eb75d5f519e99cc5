"""Ridge, lasso and elastic net against scikit-learn's Ridge, Lasso and ElasticNet on a tall and
a wide problem, with the penalties mapped (scikit-learn's alpha = our lambda / n_samples).

The data are centred, so the elastic net's quadratic penalty on the bias is inert and the free
intercepts of scikit-learn solve the same problems. Each row reports the relative gap between
the two final objectives (ours - theirs, over theirs), in our objective's scaling."""

import numpy as np
from sklearn.linear_model import ElasticNet, Lasso, Ridge

import c_dorquin_core as dq
from harness import compare, header

# Stopping tolerances: ours is the Euclidean step length (FISTA) or the primal and dual residuals
# (ADMM), absolute; scikit-learn's is its duality-gap tolerance. Both land within about 1e-10
# of the optimal objective on these problems (see obj_gap).
OURS_TOL = 1e-4
SKLEARN_TOL = 1e-6
MAX_ITER = 100000


def make_problem(n_samples, n_features, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_samples, n_features))
    w = np.zeros(n_features)
    support = rng.choice(n_features, size=max(1, n_features // 10), replace=False)
    w[support] = rng.normal(scale=3.0, size=support.size)
    y = X @ w + rng.normal(size=n_samples)
    X -= X.mean(axis=0)
    y -= y.mean()
    return np.asfortranarray(X), y


def objective(X, y, w, b, l1, l2, squared_scale):
    """squared_scale * ||y - Xw - b||^2 + l1 ||w||_1 + 1/2 l2 (||w||^2 + b^2)."""
    r = y - X @ w - b
    return squared_scale * (r @ r) + l1 * np.abs(w).sum() + 0.5 * l2 * (w @ w + b * b)


def checker(X, y, l1, l2, squared_scale):
    def check(ours, theirs):
        f_ours = objective(
            X, y, np.asarray(ours.get_weights()), ours.get_bias(), l1, l2, squared_scale
        )
        f_theirs = objective(X, y, theirs.coef_, theirs.intercept_, l1, l2, squared_scale)
        return {
            "obj_gap": f"{(f_ours - f_theirs) / f_theirs:+.1e}",
            "nnz": f"{np.count_nonzero(ours.get_weights())}/{np.count_nonzero(theirs.coef_)}",
        }

    return check


def fitted(model, X, y):
    model.fit(X, y)
    return model


def run_shape(label, n_samples, n_features, repeats):
    X, y = make_problem(n_samples, n_features, seed=n_features)
    n = n_samples
    lam_max = np.abs(X.T @ y).max()
    print(
        f"-- {label}: {n_samples} x {n_features}, lambda1 = 0.1 * lambda_max = {0.1 * lam_max:.4g}"
    )

    ridge_lambda = 10.0
    compare(
        f"ridge {label} lambda={ridge_lambda:g}",
        lambda: fitted(dq.RidgeRegression(ridge_lambda), X, y),
        lambda: Ridge(alpha=ridge_lambda).fit(X, y),
        repeats,
        # Ridge's objective is ||r||^2 + lambda ||w||^2 (l2 = 2 lambda in 1/2 l2 ||.||^2; b = 0).
        checker(X, y, 0.0, 2 * ridge_lambda, 1.0),
    )

    l1 = 0.1 * lam_max
    # Our objectives are not divided by n, so A^T A has eigenvalues of order n: rho = 1 would
    # crawl. rho = n_samples matches that scale.
    rho = float(n_samples)

    def sk_lasso():
        return Lasso(alpha=l1 / n, tol=SKLEARN_TOL, max_iter=MAX_ITER).fit(X, y)

    for mode in (dq.LassoSolverMode.FISTA, dq.LassoSolverMode.ADMM):
        compare(
            f"lasso {mode.name} {label}",
            lambda: fitted(dq.LassoRegression(l1, MAX_ITER, OURS_TOL, mode, rho), X, y),
            sk_lasso,
            repeats,
            checker(X, y, l1, 0.0, 0.5),
        )

    l2 = 0.05 * lam_max

    def sk_enet():
        return ElasticNet(
            alpha=(l1 + l2) / n, l1_ratio=l1 / (l1 + l2), tol=SKLEARN_TOL, max_iter=MAX_ITER
        ).fit(X, y)

    for mode in (dq.ElasticNetSolverMode.FISTA, dq.ElasticNetSolverMode.ADMM):
        compare(
            f"elasticnet {mode.name} {label}",
            lambda: fitted(dq.ElasticnetRegression(l1, l2, MAX_ITER, OURS_TOL, mode, rho), X, y),
            sk_enet,
            repeats,
            checker(X, y, l1, l2, 0.5),
        )


def main():
    header("Regularised linear models vs scikit-learn Ridge / Lasso / ElasticNet")
    print(
        f"tolerances: ours {OURS_TOL:g} (absolute step / residuals), scikit-learn tol "
        f"{SKLEARN_TOL:g}; "
        "ADMM rho = n_samples"
    )
    run_shape("tall", 100_000, 200, repeats=3)
    run_shape("wide", 1_000, 5_000, repeats=1)


if __name__ == "__main__":
    main()
