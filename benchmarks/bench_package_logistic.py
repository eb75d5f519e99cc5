"""dorquin.LogisticRegression against scikit-learn and scikit-learn-intelex, same arrays, same
parameters (defaults: C = 1, tol = 1e-4, lbfgs), in one child process.

Like bench_package.py, the child imports scikit-learn-intelex before dorquin (until both link
the same oneTBB). Each fit line also prints the objective gap to the peer's model and both
iteration counts; the growth lines time our fit at n and 2n samples.

    python benchmarks/run_all.py package_logistic
    python benchmarks/bench_package_logistic.py --quick     # smaller shapes, one repeat
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# (name, n_samples, n_features, n_classes)
WORKLOADS = [
    ("binary", 200_000, 50, 2),
    ("binary", 1_000_000, 50, 2),
    ("multinomial", 200_000, 100, 5),
    ("multinomial", 100_000, 100, 10),
]


def _problem(n_samples, n_features, n_classes, seed=0):
    """Standard normal features, labels drawn from a logistic / softmax model."""
    import numpy as np

    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_samples, n_features))
    W = rng.normal(size=(n_features, n_classes)) / np.sqrt(n_features)
    if n_classes == 2:
        y = (X @ W[:, 0] + 0.5 + rng.logistic(size=n_samples) > 0).astype(np.int64)
    else:
        y = np.argmax(X @ W + rng.gumbel(size=(n_samples, n_classes)), axis=1)
    return X, y


def _objective(model, X, y):
    """scikit-learn's objective at a fitted model: mean log-loss + ||coef||^2 / (2 C n)."""
    import numpy as np
    from sklearn.metrics import log_loss

    proba = model.predict_proba(X)
    return log_loss(y, proba, labels=model.classes_) + 0.5 * np.sum(model.coef_**2) / (
        model.C * len(X)
    )


def _agreement(a, b):
    import numpy as np

    return {"agreement": f"{np.mean(a == b):.5f}"}


def _child(quick) -> None:
    from harness import compare_peers, header, max_difference, peer_classes

    # scikit-learn-intelex first, see the module docstring
    peers = peer_classes("linear_model", "LogisticRegression")
    import time
    import warnings

    from sklearn.exceptions import ConvergenceWarning

    import dorquin

    warnings.simplefilter("ignore", ConvergenceWarning)
    repeats = 1 if quick else 3
    header("dorquin.LogisticRegression vs scikit-learn and scikit-learn-intelex")
    for name, n_samples, n_features, n_classes in WORKLOADS:
        if quick:
            n_samples //= 10
        X, y = _problem(n_samples, n_features, n_classes)
        shape = f"{name} {n_samples:,} x {n_features}, {n_classes} classes"
        fitted = {}

        def fit(cls, key):
            def run():
                fitted[key] = cls().fit(X, y)
                return fitted[key]

            return run

        def gap(ours, theirs):
            ours_objective, theirs_objective = _objective(ours, X, y), _objective(theirs, X, y)
            relative = (ours_objective - theirs_objective) / theirs_objective
            return {
                "objective rel. gap": f"{relative:+.1e}",
                "n_iter": f"{ours.n_iter_[0]}/{theirs.n_iter_[0]}",
            }

        compare_peers(
            f"fit {shape}",
            fit(dorquin.LogisticRegression, "ours"),
            {peer: fit(cls, peer) for peer, cls in peers.items()},
            repeats=repeats,
            check=gap,
        )
        ours = fitted.pop("ours")
        for method in ("predict", "predict_proba"):
            compare_peers(
                f"{method} {shape}",
                lambda m=method: getattr(ours, m)(X),
                {
                    peer: (lambda m=method, model=model: getattr(model, m)(X))
                    for peer, model in fitted.items()
                },
                repeats=5,
                check=max_difference if method == "predict_proba" else _agreement,
            )
        fitted.clear()

        # Growth: our fit at n and 2n samples (same generator, same seed).
        X2, y2 = _problem(2 * n_samples, n_features, n_classes)
        times = []
        for data in ((X, y), (X2, y2)):
            start = time.perf_counter()
            dorquin.LogisticRegression().fit(*data)
            times.append(time.perf_counter() - start)
        print(
            f"growth {shape}: fit {n_samples:,} rows {times[0] * 1e3:.1f} ms, "
            f"{2 * n_samples:,} rows {times[1] * 1e3:.1f} ms, ratio {times[1] / times[0]:.2f} "
            "(the iteration count may change with n)",
            flush=True,
        )
        del X2, y2


def main() -> None:
    subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--child", *sys.argv[1:]], check=True, cwd=HERE
    )


if __name__ == "__main__":
    if "--child" in sys.argv:
        sys.path.insert(0, HERE)
        _child("--quick" in sys.argv)
    else:
        main()
