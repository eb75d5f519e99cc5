"""PCA on scikit-learn's iris and digits data, next to scikit-learn's PCA."""

import numpy as np
from sklearn.datasets import load_digits, load_iris
from sklearn.decomposition import PCA as SkPCA

import c_dorquin_core as dq


def _compare(name: str, X: np.ndarray, k: int) -> None:
    model = dq.PCA(k)
    Z = model.fit_transform(X)
    # Components come smallest variance first; scikit-learn lists the largest first.
    ours_components = np.array(model.get_components()).reshape(k, X.shape[1])[::-1]
    ours_variance = np.var(Z, axis=0, ddof=1)[::-1]

    ref = SkPCA(n_components=k, svd_solver="full").fit(X)
    total = np.var(X, axis=0, ddof=1).sum()
    cosines = np.abs(np.sum(ours_components * ref.components_, axis=1))

    print(f"  {name} ({X.shape[0]} x {X.shape[1]}, {k} components)")
    print(f"    explained variance ours    {np.array2string(ours_variance[:4], precision=4)}")
    print(
        "    explained variance sklearn "
        f"{np.array2string(ref.explained_variance_[:4], precision=4)}"
    )
    print(
        f"    explained ratio ours {ours_variance.sum() / total:.4f}  "
        f"sklearn {ref.explained_variance_ratio_.sum():.4f}  "
        f"min |cos(component, sklearn's)| {cosines.min():.10f}"
    )


def main() -> None:
    print("\nPCA")
    _compare("iris", np.asarray(load_iris().data, dtype=np.float64), 2)
    _compare("digits", np.asarray(load_digits().data, dtype=np.float64), 10)


if __name__ == "__main__":
    main()
