"""LogisticRegression (L-BFGS, Newton-CG) against scikit-learn's LogisticRegression (lbfgs,
newton-cg) on the same objective: C = 1 / lambda on X with a ones column appended and no
separate intercept, so both sides penalise the bias. scikit-learn keeps its own default
stopping rule; ours runs once with its default tol (1e-6 on the norm of the summed gradient) and
once with tol = 1e-8 * n_samples, the same relative size for every data set. The final objective
of each side is printed beside the times."""

import numpy as np
from sklearn.linear_model import LogisticRegression as SkLogisticRegression

import c_dorquin_core as dq
from harness import compare, header

LAMBDA = 1.0


def _problem(n_samples, n_features, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_samples, n_features))
    w = rng.normal(size=n_features) / np.sqrt(n_features)
    y = (X @ w + 0.5 + rng.logistic(size=n_samples) > 0).astype(np.float64)
    return X, y


def _objective(A, y, theta):
    """Summed log-loss plus (lambda / 2) ||theta||^2, evaluated stably."""
    z = A @ theta
    return float(np.sum(np.logaddexp(0.0, z) - y * z) + 0.5 * LAMBDA * theta @ theta)


def main() -> None:
    header(f"LogisticRegression fit vs sklearn.linear_model.LogisticRegression (lambda = {LAMBDA})")
    for n_samples, n_features in [(100_000, 100), (10_000, 1_000)]:
        X, y = _problem(n_samples, n_features)
        A = np.c_[X, np.ones(n_samples)]

        def check(ours, theirs, A=A, y=y):
            return {
                "objective ours": f"{_objective(A, y, ours):.6f}",
                "sklearn": f"{_objective(A, y, theirs):.6f}",
            }

        for solver, peer in ((dq.LBFGS, "lbfgs"), (dq.NEWTON, "newton-cg")):

            def theirs(peer=peer, A=A, y=y):
                model = SkLogisticRegression(C=1.0 / LAMBDA, fit_intercept=False, solver=peer)
                return model.fit(A, y).coef_[0]

            # The default tol can lie below what the summed objective resolves for large
            # n_samples, so those fits may run to maxIter: one repeat is enough to show it.
            for tol, repeats in ((1e-6, 1), (1e-8 * n_samples, 3)):

                def ours(solver=solver, tol=tol, X=X, y=y):
                    model = dq.LogisticRegression(solver=solver, **{"lambda": LAMBDA}, tol=tol)
                    model.fit(X, y)
                    return np.r_[model.get_weights(), model.get_bias()]

                compare(
                    f"{solver.name} tol={tol:g} vs {peer} {n_samples}x{n_features}",
                    ours,
                    theirs,
                    repeats=repeats,
                    check=check,
                )


if __name__ == "__main__":
    main()
