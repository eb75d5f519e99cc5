"""KMeans, with the direct scan and with the KD-tree, against scikit-learn's Lloyd KMeans with one
k-means++ initialisation, at the same max_iter and tol, on the same arrays.

tol = 0 on both sides: scikit-learn's tol is relative to the data variance and ours is an absolute
centre movement, but with 0 both stop only when the labels no longer change or max_iter is spent.
"""

import numpy as np
from sklearn.cluster import KMeans as SkKMeans
from sklearn.datasets import make_blobs

import c_dorquin_core as dq
from harness import compare, header

MAX_ITER = 30
TOL = 0.0
REPEATS = 3

# (n_samples, n_features, k)
CASES = [(200_000, 20, 8), (50_000, 2, 100)]


def _inertia(distances):
    return float((distances.min(axis=1) ** 2).sum())


def _case(n_samples, n_features, k):
    X, _ = make_blobs(
        n_samples, n_features, centers=k, cluster_std=2.0, center_box=(-20, 20), random_state=0
    )
    X = np.asarray(X, dtype=np.float64)

    def theirs():
        sk = SkKMeans(k, n_init=1, algorithm="lloyd", max_iter=MAX_ITER, tol=TOL, random_state=0)
        return sk.fit(X)

    for label, use_kdtree in (("scan", False), ("KD-tree", True)):

        def ours():
            model = dq.KMeans(k, MAX_ITER, TOL, use_kdtree=use_kdtree)
            model.fit(X)
            return model

        def check(model, fitted):
            ours_inertia = _inertia(model.transform(X))
            return {
                "inertia ours": f"{ours_inertia:.6g}",
                "sklearn": f"{fitted.inertia_:.6g}",
                "rel": f"{ours_inertia / fitted.inertia_:.4f}",
                "sklearn n_iter": fitted.n_iter_,
            }

        compare(f"KMeans {label} {n_samples}x{n_features} k={k}", ours, theirs, REPEATS, check)

    # predict on the fitted centres alone: the nearest-centre search without the seeding.
    for label, use_kdtree in (("scan", False), ("KD-tree", True)):
        model = dq.KMeans(k, MAX_ITER, TOL, use_kdtree=use_kdtree)
        model.fit(X)
        fitted = theirs()
        compare(
            f"KMeans.predict {label} {n_samples}x{n_features} k={k}",
            lambda: model.predict(X),
            lambda: fitted.predict(X),
            REPEATS,
        )


def main() -> None:
    header(
        f"KMeans vs scikit-learn KMeans(n_init=1, algorithm='lloyd'), max_iter={MAX_ITER}, tol={TOL}"
    )
    for n_samples, n_features, k in CASES:
        _case(n_samples, n_features, k)


if __name__ == "__main__":
    main()
