"""LinearRegression on scikit-learn's diabetes data, next to scikit-learn's LinearRegression."""

import numpy as np
from sklearn.datasets import load_diabetes
from sklearn.linear_model import LinearRegression as SkLinearRegression
from sklearn.metrics import r2_score

import c_dorquin_core as dq


def main() -> None:
    X, y = load_diabetes(return_X_y=True)
    print(f"\n== LinearRegression: diabetes data, {X.shape[0]} x {X.shape[1]} ==")
    reference = SkLinearRegression().fit(X, y)
    print(
        f"{'scikit-learn':<14} R2 {r2_score(y, reference.predict(X)):.6f}  bias "
        f"{reference.intercept_:9.4f}  "
        f"weights {np.array2string(reference.coef_, precision=1, max_line_width=200)}"
    )
    for mode in (dq.LU, dq.QR, dq.SVD):
        model = dq.LinearRegression(mode)
        model.fit(X, y)
        r2 = r2_score(y, model.predict(X))
        weights = np.array(model.get_weights())
        print(
            f"{mode.name:<14} R2 {r2:.6f}  bias {model.get_bias():9.4f}  "
            f"weights {np.array2string(weights, precision=1, max_line_width=200)}"
        )


if __name__ == "__main__":
    main()
