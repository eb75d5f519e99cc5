"""LinearRegression (LU, QR, SVD) against scikit-learn's LinearRegression."""

import numpy as np
from sklearn.linear_model import LinearRegression as SkLinearRegression

import c_dorquin_core as dq
from harness import compare, header


def _problem(n_samples, n_features, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_samples, n_features))
    y = X @ rng.normal(size=n_features) + 0.1 * rng.normal(size=n_samples) + 3.0
    return X, y


def _max_gap(ours, theirs):
    return {"max|coef diff|": f"{np.max(np.abs(ours - theirs)):.1e}"}


def main() -> None:
    header("LinearRegression fit vs sklearn.linear_model.LinearRegression")
    for n_samples, n_features in [(200_000, 100), (2_000, 1_000)]:
        X, y = _problem(n_samples, n_features)

        def theirs():
            model = SkLinearRegression().fit(X, y)
            return np.r_[model.coef_, model.intercept_]

        for mode in (dq.LU, dq.QR, dq.SVD):

            def ours(mode=mode):
                model = dq.LinearRegression(mode)
                model.fit(X, y)
                return np.r_[model.get_weights(), model.get_bias()]

            compare(
                f"{mode.name} {n_samples}x{n_features}", ours, theirs, repeats=3, check=_max_gap
            )


if __name__ == "__main__":
    main()
