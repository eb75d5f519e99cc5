"""dorquin's DecisionTreeClassifier and RandomForestClassifier against scikit-learn and
scikit-learn-intelex, with held-out accuracy and peak memory.

Runs in a child interpreter that imports scikit-learn-intelex before dorquin (see
bench_package.py). Every side uses all cores (n_jobs=-1 where the estimator has it);
scikit-learn-intelex does not accelerate single trees, so the tree is compared with
scikit-learn only. Data: make_classification with 28 features, as many as HIGGS has.

    python benchmarks/run_all.py package_tree          # the workloads, fit at n and 2n
    python benchmarks/bench_package_tree.py --scale    # forest of 100 trees on 10,000,000 rows
    python benchmarks/bench_package_tree.py --scale --half   # the same at 5,000,000 rows first

The scale run needs about 2.3 GB for X and prints the peak memory the fit adds; run it alone.
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

N_FEATURES = 28
FOREST = {"n_samples": 200_000, "n_estimators": 50, "max_depth": 10}
TREE = {"n_samples": 500_000, "max_depth": 10}
N_TEST = 100_000
SCALE = {"n_samples": 10_000_000, "n_estimators": 100, "max_depth": 10}


def _problem(n_samples, seed=0):
    from sklearn.datasets import make_classification

    return make_classification(
        n_samples,
        N_FEATURES,
        n_informative=14,
        n_redundant=6,
        flip_y=0.05,
        class_sep=0.8,
        random_state=seed,
    )


def _peers(kind):
    """Estimator classes by column name, scikit-learn-intelex's first when it imports."""
    peers = {}
    if kind == "forest":
        try:
            from sklearnex.ensemble import RandomForestClassifier as IntelexForest

            peers["intelex"] = IntelexForest
        except ImportError as error:
            print(f"(scikit-learn-intelex not available: {error})")
        from sklearn.ensemble import RandomForestClassifier

        peers["sklearn"] = RandomForestClassifier
    else:
        from sklearn.tree import DecisionTreeClassifier

        peers["sklearn"] = DecisionTreeClassifier
    return peers


def _accuracy(X_test, y_test):
    import numpy as np

    def check(ours, theirs):
        ours_acc = np.mean(ours.predict(X_test) == y_test)
        theirs_acc = np.mean(theirs.predict(X_test) == y_test)
        return {"acc ours": f"{ours_acc:.4f}", "acc peer": f"{theirs_acc:.4f}"}

    return check


def _same_labels(ours, theirs):
    import numpy as np

    return {"agree": f"{np.mean(ours == theirs):.4f}"}


def _workload(title, ours_class, peers, params, n_samples, n_jobs_peers):
    import numpy as np

    from harness import compare_peers, compare_predictions, header

    X, y = _problem(n_samples + N_TEST)
    X_train, y_train, X_test, y_test = X[:n_samples], y[:n_samples], X[n_samples:], y[n_samples:]
    header(f"{title}: {n_samples:,} x {N_FEATURES} train, {N_TEST:,} test, {params}")
    extra = {"n_jobs": -1} if n_jobs_peers else {}

    def fit(cls, **more):
        return lambda: cls(**params, random_state=0, **more).fit(X_train, y_train)

    compare_peers(
        f"fit {n_samples:,}",
        fit(ours_class),
        {name: fit(cls, **extra) for name, cls in peers.items()},
        repeats=3,
        check=_accuracy(X_test, y_test),
    )
    ours = ours_class(**params, random_state=0).fit(X_train, y_train)
    fitted = {
        name: cls(**params, random_state=0, **extra).fit(X_train, y_train)
        for name, cls in peers.items()
    }
    compare_predictions(f"predict {N_TEST:,}", ours, fitted, X_test, repeats=5, check=_same_labels)
    # Growth with n: the fit at 2n against the fit at n.
    X2, y2 = _problem(2 * n_samples, seed=1)
    times = {}
    for n in (n_samples, 2 * n_samples):
        start = time.perf_counter()
        ours_class(**params, random_state=0).fit(X2[:n], y2[:n])
        times[n] = time.perf_counter() - start
    print(
        f"ours fit at n = {n_samples:,}: {times[n_samples]:.2f} s, at 2n: "
        f"{times[2 * n_samples]:.2f} s (ratio {times[2 * n_samples] / times[n_samples]:.2f})",
        flush=True,
    )
    del X, X2, fitted, np


def _child() -> None:
    forest_peers = _peers("forest")  # scikit-learn-intelex first, see the module docstring
    tree_peers = _peers("tree")
    import dorquin

    params = {k: v for k, v in FOREST.items() if k != "n_samples"}
    _workload(
        "RandomForestClassifier",
        dorquin.RandomForestClassifier,
        forest_peers,
        params,
        FOREST["n_samples"],
        n_jobs_peers=True,
    )
    params = {k: v for k, v in TREE.items() if k != "n_samples"}
    _workload(
        "DecisionTreeClassifier",
        dorquin.DecisionTreeClassifier,
        tree_peers,
        params,
        TREE["n_samples"],
        n_jobs_peers=False,
    )


def _scale() -> None:
    """Forest of SCALE on a generated 10M x 28 problem: time and the peak memory the fit adds
    over X and y (Linux VmHWM after a reset), against the 0.2 x data-size budget."""
    import numpy as np

    import dorquin
    from harness import measure

    n = SCALE["n_samples"]
    rng = np.random.default_rng(0)
    X = np.empty((n, N_FEATURES))
    y = np.empty(n, dtype=np.int64)
    weights = rng.normal(size=N_FEATURES)
    block = 1_000_000
    for start in range(0, n, block):  # a linear rule with noise, filled in blocks
        stop = min(start + block, n)
        X[start:stop] = rng.normal(size=(stop - start, N_FEATURES))
        scores = X[start:stop] @ weights + rng.normal(scale=2.0, size=stop - start)
        y[start:stop] = scores > 0
    data_mib = (X.nbytes + y.nbytes) / 2**20
    params = {k: v for k, v in SCALE.items() if k != "n_samples"}
    print(
        f"\n== Scale: RandomForestClassifier {params} on {n:,} x {N_FEATURES} "
        f"(X and y {data_mib:,.0f} MiB; budget 0.2 x = {0.2 * data_mib:,.0f} MiB) ==",
        flush=True,
    )
    for rows in (n,) if "--half" not in sys.argv else (n // 2, n):
        Xr, yr = X[:rows], y[:rows]
        seconds, peak_mib, model = measure(
            lambda: dorquin.RandomForestClassifier(**params, random_state=0).fit(Xr, yr), 1
        )
        size = (Xr.nbytes + yr.nbytes) / 2**20
        print(
            f"fit {rows:,} rows: {seconds:.1f} s, peak added {peak_mib:,.0f} MiB = "
            f"{peak_mib / size:.3f} x the data ({size:,.0f} MiB)",
            flush=True,
        )
        del model


def main() -> None:
    subprocess.run([sys.executable, os.path.abspath(__file__), "--child"], check=True, cwd=HERE)


if __name__ == "__main__":
    sys.path.insert(0, HERE)
    if "--child" in sys.argv:
        _child()
    elif "--scale" in sys.argv:
        _scale()
    else:
        main()
