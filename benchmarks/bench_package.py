"""The dorquin package's estimators against scikit-learn and scikit-learn-intelex.

Runs in a child interpreter that imports scikit-learn-intelex before dorquin: until both link
the same oneTBB, a process that loaded the system oneTBB first (c_dorquin_core, or dorquin
imported first) cannot import scikit-learn-intelex. Without scikit-learn-intelex installed the
intelex column is left out.

    python benchmarks/run_all.py package
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

FIT_SHAPE = (1_000_000, 100)


def _problem(n_samples, n_features, seed=0):
    import numpy as np

    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_samples, n_features)) + rng.uniform(-5, 5, size=n_features)
    y = X @ rng.normal(size=n_features) + 0.1 * rng.normal(size=n_samples) + 3.0
    return X, y


def _child() -> None:
    from harness import compare_peers, header, max_difference, peer_classes

    # scikit-learn-intelex first, see the module docstring
    peers = peer_classes("linear_model", "LinearRegression")
    import numpy as np

    import dorquin

    header("dorquin.LinearRegression vs scikit-learn and scikit-learn-intelex")
    n_samples, n_features = FIT_SHAPE
    X, y = _problem(n_samples, n_features)
    shape = f"{n_samples:,} x {n_features}"
    for order in ("C", "F"):
        X_ordered = np.asarray(X, order=order)

        def ours_fit():
            model = dorquin.LinearRegression().fit(X_ordered, y)
            return np.r_[model.coef_, model.intercept_]

        def peer_fit(cls):
            def run():
                model = cls().fit(X_ordered, y)
                return np.r_[model.coef_, model.intercept_]

            return run

        compare_peers(
            f"fit {shape} {order} order",
            ours_fit,
            {name: peer_fit(cls) for name, cls in peers.items()},
            repeats=3,
            check=max_difference,
        )
        fitted = {name: cls().fit(X_ordered, y) for name, cls in peers.items()}
        ours_model = dorquin.LinearRegression().fit(X_ordered, y)
        compare_peers(
            f"predict {shape} {order} order",
            lambda: ours_model.predict(X_ordered),
            {name: (lambda m=model: m.predict(X_ordered)) for name, model in fitted.items()},
            repeats=5,
            check=max_difference,
        )
        del fitted


def main() -> None:
    subprocess.run([sys.executable, os.path.abspath(__file__), "--child"], check=True, cwd=HERE)


if __name__ == "__main__":
    if "--child" in sys.argv:
        sys.path.insert(0, HERE)
        _child()
    else:
        main()
