"""The dorquin package's estimators against scikit-learn and scikit-learn-intelex.

Runs in a child interpreter that imports scikit-learn-intelex before dorquin: until both link
the same oneTBB, a process that loaded the system oneTBB first (c_dorquin_core, or dorquin
imported first) cannot import scikit-learn-intelex. Without scikit-learn-intelex installed the
intelex column is left out.

    python benchmarks/run_all.py package
    python benchmarks/bench_package.py ridge lasso    # only the workloads named

Each workload times fit and predict on C- and F-ordered X, then fit at n/2 and n samples (the
growth row: the fit's cost is linear in n for every solver here, so the time ratio should be
about 2).
"""

import os
import subprocess
import sys
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))


@dataclass
class Workload:
    key: str
    estimator: str  # class name, the same in dorquin, scikit-learn and scikit-learn-intelex
    shape: tuple
    data: str  # "shifted" (dense least squares) or "sparse" (standardised, few true features)
    params: dict = field(default_factory=dict)
    intelex_module: str = "sklearnex.linear_model"


WORKLOADS = [
    Workload("linear", "LinearRegression", (1_000_000, 100), "shifted"),
    Workload("ridge", "Ridge", (500_000, 400), "shifted", {"alpha": 1.0}),
    Workload(
        "lasso",
        "Lasso",
        (200_000, 200),
        "sparse",
        {"alpha": 0.05},
        intelex_module="sklearnex.preview.linear_model",
    ),
    Workload(
        "elasticnet",
        "ElasticNet",
        (200_000, 200),
        "sparse",
        {"alpha": 0.05, "l1_ratio": 0.5},
        intelex_module="sklearnex.preview.linear_model",
    ),
]


def _problem(kind, n_samples, n_features, seed=0):
    import numpy as np

    rng = np.random.default_rng(seed)
    if kind == "shifted":
        X = rng.normal(size=(n_samples, n_features)) + rng.uniform(-5, 5, size=n_features)
        y = X @ rng.normal(size=n_features) + 0.1 * rng.normal(size=n_samples) + 3.0
        return X, y
    # Standardised X and y with 20 informative features among n_features and noise: alpha 0.05
    # keeps most of the informative ones and drops the rest.
    X = rng.normal(size=(n_samples, n_features))
    coef = np.zeros(n_features)
    informative = rng.choice(n_features, size=20, replace=False)
    coef[informative] = rng.uniform(0.2, 1.0, 20) * rng.choice([-1.0, 1.0], 20)
    y = X @ coef + rng.normal(size=n_samples)
    X -= X.mean(axis=0)
    X /= X.std(axis=0)
    y = (y - y.mean()) / y.std()
    return X, y


def _peers(workload):
    """Estimator classes by column name, scikit-learn-intelex's when it can be imported."""
    import importlib

    peers = {}
    try:
        module = importlib.import_module(workload.intelex_module)
        peers["intelex"] = getattr(module, workload.estimator)
    except (ImportError, AttributeError) as error:
        print(f"(scikit-learn-intelex {workload.estimator} not available: {error})")
    peers["sklearn"] = getattr(importlib.import_module("sklearn.linear_model"), workload.estimator)
    return peers


def _fitted_values(model):
    import numpy as np

    return np.r_[np.ravel(model.coef_), np.ravel(model.intercept_)]


def _run(workload, peers):
    import time

    import numpy as np

    import dorquin
    from harness import compare_peers, header, max_difference

    ours_cls = getattr(dorquin, workload.estimator)
    header(f"dorquin.{workload.estimator} vs scikit-learn and scikit-learn-intelex")
    n_samples, n_features = workload.shape
    X, y = _problem(workload.data, n_samples, n_features)
    shape = f"{n_samples:,} x {n_features}"
    for order in ("C", "F"):
        X_ordered = np.asarray(X, order=order)

        def fit(cls, data=X_ordered):
            return lambda: _fitted_values(cls(**workload.params).fit(data, y))

        compare_peers(
            f"fit {shape} {order} order",
            fit(ours_cls),
            {name: fit(cls) for name, cls in peers.items()},
            repeats=3,
            check=max_difference,
        )
        fitted = {name: cls(**workload.params).fit(X_ordered, y) for name, cls in peers.items()}
        ours_model = ours_cls(**workload.params).fit(X_ordered, y)
        if hasattr(ours_model, "n_iter_") and ours_model.n_iter_ is not None:
            sparsity = f", nonzero coef {np.count_nonzero(ours_model.coef_)}/{n_features}"
            print(f"  ours: n_iter_ {ours_model.n_iter_}{sparsity}")
        compare_peers(
            f"predict {shape} {order} order",
            lambda m=ours_model, data=X_ordered: m.predict(data),
            {
                name: (lambda m=model, data=X_ordered: m.predict(data))
                for name, model in fitted.items()
            },
            repeats=5,
            check=max_difference,
        )
        del fitted, X_ordered

    # Growth: fit at n/2 and n, C order, best of three.
    times = []
    for rows in (n_samples // 2, n_samples):
        part = np.ascontiguousarray(X[:rows])
        runs = []
        for _ in range(3):
            start = time.perf_counter()
            ours_cls(**workload.params).fit(part, y[:rows])
            runs.append(time.perf_counter() - start)
        times.append(min(runs))
    print(
        f"growth fit {n_samples // 2:,} -> {n_samples:,} rows: ours {times[0] * 1e3:.1f} ms -> "
        f"{times[1] * 1e3:.1f} ms, ratio {times[1] / times[0]:.2f} (linear in n: 2)",
        flush=True,
    )


def _child(keys) -> None:
    selected = [w for w in WORKLOADS if not keys or w.key in keys]
    # scikit-learn-intelex first, see the module docstring.
    peers = {w.key: _peers(w) for w in selected}
    for workload in selected:
        _run(workload, peers[workload.key])


def main(argv=()) -> None:
    subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--child", *argv], check=True, cwd=HERE
    )


if __name__ == "__main__":
    if "--child" in sys.argv:
        sys.path.insert(0, HERE)
        _child([arg for arg in sys.argv[1:] if arg != "--child"])
    else:
        main(sys.argv[1:])
