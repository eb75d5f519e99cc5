"""GridSearchCV with n_jobs: sequential, on joblib's default process backend (loky) and on its
threading backend, for dorquin's estimators and scikit-learn's side by side in one process.

    taskset -c 0-7 python benchmarks/bench_grid_search.py
    taskset -c 0-7 python benchmarks/bench_grid_search.py ridge kmeans    # only those named

Columns, each the median of REPEATS searches:
- n_jobs=1: the search in this process;
- loky, cold: on fresh workers (the pool is stopped before each search), so it includes
  starting them and their imports of scikit-learn and of the estimator's module;
- loky, warm: on the workers loky keeps from the search before;
- threading: n_jobs threads in this process.
After the times, what the loky workers hold after the warm searches: their threads (fewest-most
over the workers; the engine's oneTBB workers count there), the engine's thread cap in a worker
and which heavy modules a worker imported (scikit-learn imports pandas where it is installed).
"""

import os
import sys

import numpy as np

JOBS = 8
REPEATS = 3


def _regression(n_samples, n_features, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_samples, n_features)) + rng.uniform(-2, 2, size=n_features)
    return X, X @ rng.normal(size=n_features) + rng.normal(size=n_samples)


def _classes(n_samples, n_features, seed=0):
    X, y = _regression(n_samples, n_features, seed)
    return X, (y > np.median(y)).astype(int)


def _blobs(n_samples, n_features, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-10, 10, size=(8, n_features))
    return centres[rng.integers(0, 8, n_samples)] + rng.normal(size=(n_samples, n_features)), None


# name: (class name, constructor parameters, parameter grid, data of a shape)
WORKLOADS = {
    "linear": (
        "LinearRegression",
        {},
        {"fit_intercept": [True, False], "copy_X": [True, False]},
        _regression,
    ),
    "ridge": ("Ridge", {}, {"alpha": list(np.logspace(-3, 3, 8))}, _regression),
    "logistic": (
        "LogisticRegression",
        {"max_iter": 1000},
        {"C": [0.01, 0.1, 1.0, 10.0]},
        _classes,
    ),
    "kmeans": (
        "KMeans",
        {"n_init": 1, "random_state": 0},
        {"n_clusters": [2, 4, 8, 16]},
        _blobs,
    ),
}
SIZES = {"small": (500, 10), "medium": (20_000, 50)}


def _estimator_classes(name):
    import sklearn.cluster
    import sklearn.linear_model

    import dorquin

    module = sklearn.cluster if name == "KMeans" else sklearn.linear_model
    return {"dorquin": getattr(dorquin, name), "sklearn": getattr(module, name)}


def _stop_loky_workers():
    from joblib.externals.loky import get_reusable_executor

    get_reusable_executor(reuse=True).shutdown(wait=True, kill_workers=True)


def _median_seconds(search, before=None):
    import statistics
    import time

    times = []
    for _ in range(REPEATS):
        if before is not None:
            before()
        start = time.perf_counter()
        search()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def _worker_pids():
    """Processes whose parent is this one and that run loky's worker loop."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                is_worker = b"LokyProcess" in cmdline.read()
        except (OSError, ValueError, IndexError):
            continue
        if parent == os.getpid() and is_worker:
            pids.append(int(entry))
    return pids


def _worker_threads():
    """Threads of each loky worker now alive, as 'min-max'."""
    counts = [len(os.listdir(f"/proc/{pid}/task")) for pid in _worker_pids()]
    return f"{min(counts)}-{max(counts)}" if counts else "-"


def _worker_report():
    """What a worker imported and its engine's thread cap, from inside the worker."""
    heavy = ("pandas", "dask", "onnx", "skl2onnx", "matplotlib", "scipy.stats")
    imported = [name for name in heavy if name in sys.modules]
    engine = sys.modules.get("dorquin._engine")
    cap = engine.get_num_threads() if engine is not None else "-"
    return f"engine cap {cap}, heavy imports: {', '.join(imported) or 'none'}"


def _row(library, cls, params, grid, X, y):
    from joblib import Parallel, delayed, parallel_config
    from sklearn.model_selection import GridSearchCV

    def search(n_jobs):
        GridSearchCV(cls(**params), grid, cv=5, n_jobs=n_jobs).fit(X, y)

    sequential = _median_seconds(lambda: search(1))
    cold = _median_seconds(lambda: search(JOBS), before=_stop_loky_workers)
    warm = _median_seconds(lambda: search(JOBS))
    threads = _worker_threads()
    report = Parallel(n_jobs=JOBS)(delayed(_worker_report)() for _ in range(1))[0]
    with parallel_config(backend="threading"):
        threading = _median_seconds(lambda: search(JOBS))
    print(
        f"  {library:<8} {sequential:9.3f} {cold:12.3f} {warm:11.3f} {threading:10.3f}   "
        f"worker threads {threads}; {report}",
        flush=True,
    )


def main(names=None) -> None:
    from joblib import cpu_count

    from harness import machine

    names = names or list(WORKLOADS)
    limit = os.environ.get("OMP_NUM_THREADS", max(cpu_count() // JOBS, 1))
    print(f"\n== GridSearchCV, cv=5, n_jobs={JOBS}: seconds per search, median of {REPEATS} ==")
    load = ", ".join(f"{value:.1f}" for value in os.getloadavg())
    print(f"   {machine()}; load average {load}; loky's workers get OMP_NUM_THREADS={limit}")
    columns = ("n_jobs=1", 9), ("loky, cold", 12), ("loky, warm", 11), ("threading", 10)
    print(f"  {'library':<8} " + " ".join(f"{name:>{width}}" for name, width in columns))
    for name in names:
        class_name, params, grid, data = WORKLOADS[name]
        classes = _estimator_classes(class_name)
        for size, shape in SIZES.items():
            X, y = data(*shape)
            candidates = int(np.prod([len(values) for values in grid.values()]))
            print(f"{class_name} {size} {shape[0]} x {shape[1]}, {candidates} candidates x 5 folds")
            for library, cls in classes.items():
                _row(library, cls, params, grid, X, y)
    _stop_loky_workers()


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    main(sys.argv[1:])
