"""dorquin.KMeans and dorquin.PCA against scikit-learn and scikit-learn-intelex, and the
KMeans scale run against this machine's memory bandwidth.

Runs in a child interpreter that imports scikit-learn-intelex before dorquin (see
bench_package.py). KMeans: every side starts from the same init array (n_init=1) with
max_iter=300 and tol=1e-4, so the work is comparable; n_iter is printed per side. PCA:
n_components=10, svd_solver='auto' (scikit-learn 1.9 resolves it to 'covariance_eigh').

    python benchmarks/run_all.py package_cluster          # side by side
    python benchmarks/bench_package_cluster.py --scale    # KMeans 10,000,000 x 50 (4 GB)
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

KMEANS_CASES = [(200_000, 28, 100), (1_000_000, 50, 8)]  # (n_samples, n_features, k)
PCA_SHAPE = (1_000_000, 100)
PCA_COMPONENTS = 10
SCALE_SHAPE = (10_000_000, 50)


def _blobs(n_samples, n_features, k, seed=0):
    import numpy as np

    rng = np.random.default_rng(seed)
    centres = rng.uniform(-10, 10, size=(k, n_features))
    X = rng.normal(scale=2.0, size=(n_samples, n_features))
    X += centres[rng.integers(0, k, n_samples)]
    init = X[rng.choice(n_samples, k, replace=False)].copy()
    return X, init


def _peers(names):
    """{column: {estimator name: class}}, scikit-learn-intelex's when it can be imported."""
    peers = {}
    try:
        import sklearnex.cluster
        import sklearnex.decomposition

        peers["intelex"] = {
            "KMeans": sklearnex.cluster.KMeans,
            "PCA": sklearnex.decomposition.PCA,
        }
    except ImportError as error:
        print(f"(scikit-learn-intelex not available: {error})")
    import sklearn.cluster
    import sklearn.decomposition

    peers["sklearn"] = {"KMeans": sklearn.cluster.KMeans, "PCA": sklearn.decomposition.PCA}
    return peers


def _kmeans_cases(peers):
    import numpy as np

    import dorquin
    from harness import compare_peers, header, measure

    header("dorquin.KMeans vs scikit-learn and scikit-learn-intelex (same init array)")
    for n_samples, n_features, k in KMEANS_CASES:
        X, init = _blobs(n_samples, n_features, k)
        shape = f"{n_samples:,} x {n_features} k={k}"
        params = dict(n_clusters=k, init=init, n_init=1, max_iter=300, tol=1e-4)
        fitted = {}

        def fit(cls, name):
            def run():
                model = cls(**params).fit(X)
                fitted[name] = model
                return model

            return run

        def check(ours, theirs):
            return {
                "inertia ratio": f"{ours.inertia_ / theirs.inertia_:.6f}",
                "n_iter": f"{ours.n_iter_}/{theirs.n_iter_}",
                "same labels": f"{np.mean(ours.labels_ == theirs.labels_):.4f}",
            }

        compare_peers(
            f"KMeans fit {shape}",
            lambda: dorquin.KMeans(**params).fit(X),
            {name: fit(classes["KMeans"], name) for name, classes in peers.items()},
            repeats=1,
            check=check,
        )
        for algorithm in ("lloyd", "elkan", "hamerly"):
            seconds, mib, model = measure(
                lambda a=algorithm: dorquin.KMeans(algorithm=a, **params).fit(X), 1
            )
            fitted[algorithm] = model
            print(
                f"    ours algorithm={algorithm:<8} {seconds * 1e3:9.1f} ms  +{mib:.0f} MiB  "
                f"n_iter {model.n_iter_}  distances {model.n_distances_:,}  "
                f"(+ {model.n_centre_distances_:,} between centres)"
            )
        ours = fitted["lloyd"]
        compare_peers(
            f"KMeans predict {shape}",
            lambda: ours.predict(X),
            {name: (lambda m=fitted[name]: m.predict(X)) for name in peers},
            repeats=3,
            check=lambda a, b: {"same": f"{np.mean(a == b):.4f}"},
        )
        compare_peers(
            f"KMeans transform {shape}",
            lambda: ours.transform(X),
            {name: (lambda m=fitted[name]: m.transform(X)) for name in peers},
            repeats=3,
        )


def _pca_cases(peers):
    import numpy as np

    import dorquin
    from harness import compare_peers, header

    header("dorquin.PCA vs scikit-learn and scikit-learn-intelex")
    n_samples, n_features = PCA_SHAPE
    rng = np.random.default_rng(1)
    X = rng.normal(size=(n_samples, n_features)) @ rng.normal(size=(n_features, n_features))
    X += rng.uniform(-5, 5, size=n_features)
    shape = f"{n_samples:,} x {n_features}"

    def gap(ours, theirs):
        signs = np.sign(np.sum(ours.components_ * theirs.components_, axis=1))
        components = np.abs(ours.components_ - signs[:, None] * theirs.components_)
        variances = np.abs(ours.explained_variance_ / theirs.explained_variance_ - 1)
        return {
            "max|dcomp|": f"{components.max():.1e}",
            "max rel dvar": f"{variances.max():.1e}",
        }

    models = {}

    def fit(cls, name):
        def run():
            models[name] = cls(PCA_COMPONENTS).fit(X)
            return models[name]

        return run

    for order in ("C", "F"):
        X = np.asarray(X, order=order)
        compare_peers(
            f"PCA fit {shape} {order}",
            fit(dorquin.PCA, "ours"),
            {name: fit(classes["PCA"], name) for name, classes in peers.items()},
            repeats=3,
            check=gap,
        )
        compare_peers(
            f"PCA transform {shape} {order}",
            lambda: models["ours"].transform(X),
            {name: (lambda m=models[name]: m.transform(X)) for name in peers},
            repeats=3,
        )


def _growth():
    """Fit time at n and 2n (same iterations for KMeans: fixed init, tol=0, max_iter=10)."""
    import numpy as np

    import dorquin
    from harness import header, measure

    header("fit time at n and 2n")
    for n in (500_000, 1_000_000):
        X, init = _blobs(n, 50, 8, seed=2)
        seconds, mib, _ = measure(
            lambda: dorquin.KMeans(8, init=init, n_init=1, max_iter=10, tol=0.0).fit(X), 3
        )
        print(f"KMeans k=8, 10 iterations, {n:>9,} x 50: {seconds * 1e3:8.1f} ms +{mib:.0f} MiB")
    for n in (500_000, 1_000_000):
        X = np.random.default_rng(3).normal(size=(n, 100))
        seconds, mib, _ = measure(lambda: dorquin.PCA(PCA_COMPONENTS).fit(X), 3)
        print(f"PCA {n:>9,} x 100: {seconds * 1e3:8.1f} ms  peak +{mib:.0f} MiB")


def _scale():
    """KMeans on 10,000,000 x 50: seconds per iteration against one pass over X at the
    bandwidth NumPy reductions reach on this machine, one thread per core each summing its
    own slice (NumPy releases the interpreter lock while it sums)."""
    from concurrent.futures import ThreadPoolExecutor

    import numpy as np

    import dorquin
    from harness import header

    header("KMeans scale: 10,000,000 x 50 (4 GB), k = 8")
    n_samples, n_features = SCALE_SHAPE
    X = np.empty((n_samples, n_features))
    rng = np.random.default_rng(0)
    step = 1_000_000
    for first in range(0, n_samples, step):
        X[first : first + step] = rng.normal(size=(step, n_features))
    init = X[:8].copy()
    cores = os.cpu_count() or 1
    slices = np.array_split(X, cores)
    with ThreadPoolExecutor(cores) as pool:
        best = np.inf
        for _ in range(3):
            start = time.perf_counter()
            list(pool.map(np.sum, slices))
            best = min(best, time.perf_counter() - start)
    bandwidth = X.nbytes / best
    print(
        f"one pass over X (NumPy sums on {cores} threads, best of 3): {best:.3f} s = "
        f"{bandwidth / 1e9:.1f} GB/s"
    )
    times = {}
    for iterations in (3, 8):
        start = time.perf_counter()
        model = dorquin.KMeans(8, init=init, n_init=1, max_iter=iterations, tol=0.0).fit(X)
        times[iterations] = time.perf_counter() - start
        print(f"  fit, {model.n_iter_} iterations: {times[iterations]:.2f} s")
    per_iteration = (times[8] - times[3]) / 5
    print(
        f"per iteration: {per_iteration:.3f} s; a pass over X takes {best:.3f} s: "
        f"{100 * best / per_iteration:.0f} % of the bandwidth bound"
    )


def _child(scale):
    peers = _peers(("KMeans", "PCA"))  # scikit-learn-intelex first, see the module docstring
    if scale:
        _scale()
        return
    _kmeans_cases(peers)
    _pca_cases(peers)
    _growth()


def main() -> None:
    subprocess.run([sys.executable, os.path.abspath(__file__), "--child"], check=True, cwd=HERE)


if __name__ == "__main__":
    if "--child" in sys.argv or "--scale" in sys.argv:
        sys.path.insert(0, HERE)
        _child(scale="--scale" in sys.argv)
    else:
        main()
