"""Two fits in two Python threads against the same two fits one after the other.

dorquin releases the interpreter lock for all native work, so two threads fitting two models
run at once. Each fit is held to one thread (n_jobs=1 where the estimator has it, and
threadpoolctl limits BLAS and our pool to one thread), so the speed-up measures the lock, not
the library's own parallelism. On a machine with at least two cores the ideal is 2.0.

    python benchmarks/bench_threads.py
"""

import threading
import time

import numpy as np


def _cases():
    import dorquin

    rng = np.random.default_rng(0)
    X = rng.normal(size=(400_000, 50))
    y_reg = X @ rng.normal(size=50) + rng.normal(size=400_000)
    y_cls = (y_reg > 0).astype(int)
    cases = {
        "LinearRegression": (lambda: dorquin.LinearRegression(), X, y_reg),
        "Lasso": (lambda: dorquin.Lasso(alpha=0.01), X, y_reg),
        "KMeans k=16": (lambda: dorquin.KMeans(16, n_init=1, max_iter=20, random_state=0), X, None),
        "PCA": (lambda: dorquin.PCA(10), X, None),
    }
    optional = {
        "LogisticRegression": lambda: dorquin.LogisticRegression(),
        "RandomForestClassifier": lambda: dorquin.RandomForestClassifier(20, max_depth=8, n_jobs=1),
        "DecisionTreeClassifier": lambda: dorquin.DecisionTreeClassifier(max_depth=10),
    }
    for name, make in optional.items():
        if hasattr(dorquin, name):
            cases[name] = (make, X, y_cls)
    if hasattr(dorquin, "SVC"):
        cases["SVC"] = (lambda: dorquin.SVC(), X[:5_000], y_cls[:5_000])
    return cases


def _time(fn, repeats=3):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> None:
    from threadpoolctl import threadpool_limits

    cases = _cases()  # imports dorquin, whose pool threadpoolctl must see before the limit
    print("\n== two fits: two threads against one after the other (each fit on one thread) ==")
    print(f"{'estimator':<24} {'sequence s':>11} {'two threads s':>14} {'speed-up':>9}")
    with threadpool_limits(1):
        for name, (make, X, y) in cases.items():

            def fit():
                make().fit(X, y)

            def sequence():
                fit()
                fit()

            def threads():
                workers = [threading.Thread(target=fit) for _ in range(2)]
                for worker in workers:
                    worker.start()
                for worker in workers:
                    worker.join()

            fit()  # warm the pages and the code
            seq_s = _time(sequence)
            par_s = _time(threads)
            print(f"{name:<24} {seq_s:11.3f} {par_s:14.3f} {seq_s / par_s:9.2f}", flush=True)


if __name__ == "__main__":
    main()
