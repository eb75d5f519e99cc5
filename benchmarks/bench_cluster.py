"""KMeans, with the direct scan and with the KD-tree, against scikit-learn's Lloyd KMeans with one
k-means++ initialisation, at the same max_iter and tol, on the same arrays.

tol = 0 on both sides: scikit-learn's tol is relative to the data variance and ours is an absolute
centre movement, but with 0 both stop only when the labels no longer change or max_iter is spent.
"""

import itertools

import numpy as np
from sklearn.cluster import KMeans as SkKMeans
from sklearn.datasets import make_blobs

import c_dorquin_core as dq
from harness import compare, header

MAX_ITER = 30
TOL = 0.0
REPEATS = 5

# (n_samples, n_features, k)
CASES = [(200_000, 20, 8), (50_000, 2, 100)]


def _inertia(X, model):
    return float((model.transform(X).min(axis=1) ** 2).sum())


def _case(n_samples, n_features, k):
    X, _ = make_blobs(
        n_samples, n_features, centers=k, cluster_std=2.0, center_box=(-20, 20), random_state=0
    )
    X = np.asarray(X, dtype=np.float64)
    seeds = itertools.count()

    # Both sides seed afresh at every run (ours from the random device), so the inertia of one
    # run depends on its seeding: the notes give the median and best over all timed runs.
    def theirs():
        sk = SkKMeans(
            k, n_init=1, algorithm="lloyd", max_iter=MAX_ITER, tol=TOL, random_state=next(seeds)
        )
        fitted = sk.fit(X)
        their_runs.append((fitted.inertia_, fitted.n_iter_))
        return fitted

    for label, use_kdtree in (("scan", False), ("KD-tree", True)):
        our_models, their_runs = [], []

        def ours():
            model = dq.KMeans(k, MAX_ITER, TOL, use_kdtree=use_kdtree)
            model.fit(X)
            our_models.append(model)
            return model

        def check(_model, _fitted):
            our_inertias = [_inertia(X, model) for model in our_models]
            their_inertias = [inertia for inertia, _ in their_runs]
            return {
                "inertia median ours": f"{np.median(our_inertias):.6g}",
                "sklearn median": f"{np.median(their_inertias):.6g}",
                "best ours": f"{min(our_inertias):.6g}",
                "sklearn best": f"{min(their_inertias):.6g}",
                "sklearn n_iter": [n_iter for _, n_iter in their_runs],
            }

        compare(f"KMeans {label} {n_samples}x{n_features} k={k}", ours, theirs, REPEATS, check)

    # predict on fitted centres alone: the nearest-centre search without seeding or updates.
    their_runs = []
    fitted = theirs()
    for label, use_kdtree in (("scan", False), ("KD-tree", True)):
        model = dq.KMeans(k, MAX_ITER, TOL, use_kdtree=use_kdtree)
        model.fit(X)
        compare(
            f"KMeans.predict {label} {n_samples}x{n_features} k={k}",
            lambda: model.predict(X),
            lambda: fitted.predict(X),
            REPEATS,
        )


def main() -> None:
    peer = "scikit-learn KMeans(n_init=1, algorithm='lloyd')"
    header(f"KMeans vs {peer}, max_iter={MAX_ITER}, tol={TOL}")
    for n_samples, n_features, k in CASES:
        _case(n_samples, n_features, k)


if __name__ == "__main__":
    main()
