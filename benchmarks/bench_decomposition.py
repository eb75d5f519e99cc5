"""PCA against scikit-learn's PCA (full SVD and covariance eigen-solver) on the same arrays.

Both sides run fit_transform. Quality columns: our leading explained variances (the sample
variance of each projected column) next to scikit-learn's, the largest relative gap over all
k variances, and the smallest |cosine| between matching components (1 = same up to sign).
"""

import numpy as np
from sklearn.decomposition import PCA as SkPCA

import c_dorquin_core as dq
from harness import compare, header

N_COMPONENTS = 10

# (n_samples, n_features, repeats)
CASES = [(200_000, 100, 3), (5_000, 2_000, 1)]


def _data(n_samples: int, n_features: int) -> np.ndarray:
    rng = np.random.default_rng(0)
    # A decaying spectrum, so the leading components are well separated.
    scales = 1.0 / np.sqrt(1.0 + np.arange(n_features))
    return rng.standard_normal((n_samples, n_features)) * scales + rng.normal(size=n_features)


def _check(n_features: int):
    def check(ours, theirs):
        model, Z = ours
        ref, _ = theirs
        variance = np.var(Z, axis=0, ddof=1)[::-1]
        components = np.array(model.get_components()).reshape(N_COMPONENTS, n_features)[::-1]
        cosines = np.abs(np.sum(components * ref.components_, axis=1))
        gap = np.max(np.abs(variance - ref.explained_variance_) / ref.explained_variance_)
        return {
            "var ours": np.array2string(variance[:3], precision=4),
            "var sklearn": np.array2string(ref.explained_variance_[:3], precision=4),
            "max rel gap": f"{gap:.1e}",
            "min |cos|": f"{cosines.min():.8f}",
        }

    return check


def main() -> None:
    header(f"PCA fit_transform, {N_COMPONENTS} components")
    for n_samples, n_features, repeats in CASES:
        X = _data(n_samples, n_features)

        def ours():
            model = dq.PCA(N_COMPONENTS)
            return model, model.fit_transform(X)

        for solver in ("full", "covariance_eigh"):

            def theirs(solver=solver):
                model = SkPCA(n_components=N_COMPONENTS, svd_solver=solver)
                return model, model.fit_transform(X)

            compare(
                f"{n_samples} x {n_features} vs svd_solver={solver}",
                ours,
                theirs,
                repeats=repeats,
                check=_check(n_features),
            )


if __name__ == "__main__":
    main()
