"""dorquin.dask on a local cluster: out-of-memory fits and a side-by-side with dask-ml.

(a) --part large: a data set generated lazily partition by partition (default 40 GB of float64,
    --gb to change), never held whole: LinearRegression, PCA and KMeans fit on it; time, peak
    resident memory per worker and throughput (GB of X read per second, counting every pass).
(b) --part compare: a data set that fits in memory, persisted on the workers: dorquin.dask
    against dask-ml's LinearRegression, PCA and KMeans, with the gap to dorquin in memory.

    python benchmarks/bench_dask.py --part compare
    python benchmarks/bench_dask.py --part large --gb 8

Timings depend on what else runs on the machine; rerun on a quiet one.
"""

import argparse
import os
import sys
import time

import numpy as np

N_FEATURES = 100
N_CLUSTERS = 8
BLOCK_ROWS = 125_000  # 100 MB partitions of 100 float64 features


def _centres(seed=0):
    return np.random.default_rng(seed).uniform(-10, 10, size=(N_CLUSTERS, N_FEATURES))


def _generated_block(block_info=None, seed=0):
    """One partition of blobs around _centres(), reproducible from its index."""
    info = block_info[None]
    (first, last), _ = info["array-location"]
    rng = np.random.default_rng([seed, first])
    labels = rng.integers(0, N_CLUSTERS, size=last - first)
    return _centres(seed)[labels] + rng.standard_normal((last - first, N_FEATURES))


def _target_block(X):
    weights = np.linspace(-1.0, 1.0, X.shape[1])
    return X @ weights + 3.0


def generated(n_samples, rows=BLOCK_ROWS):
    import dask.array as da

    chunks = (
        tuple([rows] * (n_samples // rows) + ([n_samples % rows] if n_samples % rows else [])),
        (N_FEATURES,),
    )
    X = da.map_blocks(_generated_block, chunks=chunks, dtype=np.float64)
    y = X.map_blocks(_target_block, drop_axis=1, dtype=np.float64)
    return X, y


def _peak_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def _reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
    except OSError:
        pass


def _timed(client, fit):
    client.run(_reset_peak)
    start = time.perf_counter()
    fit()
    seconds = time.perf_counter() - start
    peaks = client.run(_peak_kib)
    return seconds, max(peaks.values()) / 2**20


def _cluster(memory_limit):
    from dask.distributed import Client, LocalCluster

    cluster = LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        dashboard_address=None,
        memory_limit=memory_limit,
    )
    return cluster, Client(cluster)


def large(gb):
    import dorquin.dask as dqd

    n_samples = int(gb * 2**30 / (8 * N_FEATURES))
    X, y = generated(n_samples)
    gbytes = n_samples * N_FEATURES * 8 / 1e9
    print(
        f"(a) {n_samples:,} x {N_FEATURES} float64 = {gbytes:.1f} GB generated lazily in "
        f"{len(X.chunks[0])} partitions of {BLOCK_ROWS:,} rows; 2 workers x 1 thread"
    )
    cluster, client = _cluster("4GiB")
    try:
        cases = {
            "LinearRegression": (lambda: dqd.LinearRegression().fit(X, y), lambda m: 1),
            "PCA(covariance_eigh)": (
                lambda: dqd.PCA(n_components=10, svd_solver="covariance_eigh").fit(X),
                lambda m: 1,
            ),
            # Passes: the variance for tol, the k-means++ sample, n_iter steps, the inertia.
            "KMeans(k-means++, max_iter=5)": (
                lambda: dqd.KMeans(N_CLUSTERS, max_iter=5, random_state=0).fit(X),
                lambda m: m.n_iter_ + 3,
            ),
        }
        print(f"{'estimator':32} {'time s':>8} {'passes':>7} {'GB/s':>6} {'peak/worker GiB':>16}")
        for name, (fit, passes) in cases.items():
            holder = {}
            seconds, peak = _timed(client, lambda: holder.setdefault("m", fit()))
            count = passes(holder["m"])
            print(
                f"{name:32} {seconds:8.1f} {count:7d} {count * gbytes / seconds:6.2f} {peak:16.2f}"
            )
    finally:
        client.close()
        cluster.close()


def compare(n_samples):
    import dask
    import dask_ml.cluster
    import dask_ml.decomposition
    import dask_ml.linear_model

    import dorquin
    import dorquin.dask as dqd

    cluster, client = _cluster("6GiB")
    try:
        X, y = generated(n_samples, rows=100_000)
        X, y = dask.persist(X, y)
        X_local, y_local = dask.compute(X, y)
        gbytes = X.nbytes / 1e9
        print(
            f"(b) {n_samples:,} x {N_FEATURES} = {gbytes:.2f} GB persisted on 2 workers "
            f"({len(X.chunks[0])} partitions); gap = max |difference| to dorquin in memory"
        )
        init = _centres() + 0.5
        reference = {
            "LinearRegression": dorquin.LinearRegression().fit(X_local, y_local).coef_,
            "PCA": dorquin.PCA(n_components=10, svd_solver="covariance_eigh")
            .fit(X_local)
            .components_,
            "KMeans": dorquin.KMeans(N_CLUSTERS, init=init, max_iter=20)
            .fit(X_local)
            .cluster_centers_,
        }
        # dask-ml's LinearRegression (ADMM on a penalised objective) is the slowest: last.
        cases = {
            "PCA": {
                "dorquin.dask": lambda: (
                    dqd.PCA(10, svd_solver="covariance_eigh").fit(X).components_
                ),
                "dask-ml": lambda: (
                    dask_ml.decomposition.PCA(10, svd_solver="full").fit(X).components_
                ),
            },
            "KMeans": {
                "dorquin.dask": lambda: (
                    dqd.KMeans(N_CLUSTERS, init=init, max_iter=20).fit(X).cluster_centers_
                ),
                "dask-ml": lambda: (
                    dask_ml.cluster.KMeans(N_CLUSTERS, init=init, max_iter=20, n_init=1)
                    .fit(X)
                    .cluster_centers_
                ),
            },
            "LinearRegression": {
                "dorquin.dask": lambda: dqd.LinearRegression().fit(X, y).coef_,
                "dask-ml": lambda: dask_ml.linear_model.LinearRegression().fit(X, y).coef_,
            },
        }
        print(f"{'estimator':18} {'peer':13} {'time s':>8} {'peak/worker GiB':>16} {'gap':>9}")
        for name, peers in cases.items():
            for peer, fit in peers.items():
                holder = {}
                seconds, peak = _timed(client, lambda: holder.setdefault("r", fit()))
                result, expected = np.asarray(holder["r"]), reference[name]
                if name == "PCA":  # components up to sign
                    result = result * np.sign(np.sum(result * expected, axis=1))[:, None]
                gap = np.max(np.abs(result - expected))
                print(f"{name:18} {peer:13} {seconds:8.2f} {peak:16.2f} {gap:9.1e}")
    finally:
        client.close()
        cluster.close()


def main(argv=()):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--part", choices=["large", "compare", "both"], default="both")
    parser.add_argument("--gb", type=float, default=40.0, help="size of X in part large (GiB)")
    parser.add_argument("--rows", type=int, default=1_000_000, help="samples in part compare")
    args = parser.parse_args(argv)
    sys.stdout.reconfigure(line_buffering=True)  # rows appear as each fit ends
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    if args.part in ("compare", "both"):
        compare(args.rows)
    if args.part in ("large", "both"):
        large(args.gb)


if __name__ == "__main__":
    main(sys.argv[1:])
