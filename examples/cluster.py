"""KMeans on scikit-learn's bundled iris and digits data, next to scikit-learn's KMeans."""

import numpy as np
from sklearn.cluster import KMeans as SkKMeans
from sklearn.datasets import load_digits, load_iris
from sklearn.metrics import adjusted_rand_score

import c_dorquin_core as dq

RUNS = 5  # seeding is random: report the best and the median of a few single-init fits


def _our_runs(X, k, use_kdtree):
    inertias, best_labels = [], None
    for _ in range(RUNS):
        model = dq.KMeans(k, 300, 1e-6, use_kdtree=use_kdtree)
        distances = model.fit_transform(X)
        inertia = float((distances.min(axis=1) ** 2).sum())
        if not inertias or inertia < min(inertias):
            best_labels = model.predict(X)
        inertias.append(inertia)
    return inertias, best_labels


def _their_runs(X, k):
    fits = [
        SkKMeans(k, n_init=1, algorithm="lloyd", max_iter=300, tol=1e-6, random_state=seed).fit(X)
        for seed in range(RUNS)
    ]
    best = min(fits, key=lambda fit: fit.inertia_)
    return [fit.inertia_ for fit in fits], best.labels_


def main() -> None:
    print("\n== KMeans (k-means++ seeding, Lloyd iterations) ==")
    for name, loader, k in (("iris", load_iris, 3), ("digits", load_digits, 10)):
        data = loader()
        X = np.asarray(data.data, dtype=np.float64)
        theirs, their_labels = _their_runs(X, k)
        print(f"{name} {X.shape[0]} x {X.shape[1]}, k = {k}, best / median inertia of {RUNS} runs:")
        print(f"  {'scikit-learn':<16} {min(theirs):12.2f} / {np.median(theirs):12.2f}")
        for label, use_kdtree in (("ours, scan", False), ("ours, KD-tree", True)):
            ours, our_labels = _our_runs(X, k, use_kdtree)
            agreement = adjusted_rand_score(their_labels, our_labels)
            truth = adjusted_rand_score(data.target, our_labels)
            print(
                f"  {label:<16} {min(ours):12.2f} / {np.median(ours):12.2f}   "
                f"ARI vs scikit-learn {agreement:.3f}, vs true classes {truth:.3f}"
            )


if __name__ == "__main__":
    main()
