"""SVMClassification against scikit-learn's SVC (same kernel, C and gamma) and LinearSVC, on
synthetic two-class data with 30 features: fit and predict time, peak memory, accuracy.

Sizes: 5,000 and 20,000 training rows (plus 10,000 for the fit-time scaling line) and 2,000
test rows. The rbf fits hold the full Gram matrix (8 n^2 bytes: 3.2 GB at 20,000 rows).
"""

import numpy as np
from sklearn.datasets import make_classification
from sklearn.kernel_approximation import RBFSampler
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC, LinearSVC

import c_dorquin_core as dq
from harness import compare, header

N_TEST = 2000
N_FEATURES = 30
C = 1.0


def _data(n_train):
    X, y = make_classification(
        n_samples=n_train + N_TEST,
        n_features=N_FEATURES,
        n_informative=20,
        class_sep=1.5,
        flip_y=0.01,
        random_state=0,
    )
    y = np.where(y == 1, 1.0, -1.0)
    scaler = StandardScaler().fit(X[:n_train])
    X = scaler.transform(X)
    return X[:n_train], X[n_train:], y[:n_train], y[n_train:]


def _accuracy_check(y_test):
    def check(ours, theirs):
        return {
            "acc ours": f"{(ours == y_test).mean():.3f}",
            "acc peer": f"{(theirs == y_test).mean():.3f}",
        }

    return check


def _fit_and_predict(case, ours, theirs, data, repeats):
    X_train, X_test, y_train, y_test = data
    fit_row = compare(
        f"{case} fit",
        lambda: ours.fit(X_train, y_train),
        lambda: theirs.fit(X_train, y_train),
        repeats=repeats,
    )
    compare(
        f"{case} predict",
        lambda: ours.predict(X_test),
        lambda: theirs.predict(X_test),
        repeats=repeats,
        check=_accuracy_check(y_test),
    )
    return fit_row.ours_s


def main() -> None:
    header(
        f"SVMClassification vs scikit-learn, {N_FEATURES} features, C = {C}, tol 1e-3, "
        f"{N_TEST} test rows"
    )
    fit_seconds = {}
    for n in (5000, 10000, 20000):
        data = _data(n)
        gamma = 1.0 / (N_FEATURES * data[0].var())  # the pooled-variance gamma of both sides
        repeats = 3 if n <= 5000 else 1
        print(f"-- n_train = {n} (gamma = {gamma:.4f})")
        linear = lambda: dq.SVMClassification(C, 1e-3, 100, "linear")  # noqa: E731
        fit_seconds[("linear", n)] = _fit_and_predict(
            "linear vs SVC(linear)", linear(), SVC(kernel="linear", C=C), data, repeats
        )
        _fit_and_predict(
            "linear vs LinearSVC(hinge)",
            linear(),
            LinearSVC(C=C, loss="hinge", dual=True, max_iter=20000),
            data,
            repeats,
        )
        fit_seconds[("rbf", n)] = _fit_and_predict(
            "rbf vs SVC(rbf)",
            dq.SVMClassification(C, 1e-3, 100, "rbf"),
            SVC(kernel="rbf", C=C, gamma=gamma),
            data,
            repeats,
        )

        def approx():
            return dq.SVMClassification(
                C,
                1e-3,
                100,
                "linear",  # noqa: E731
                approx_kernel=True,
            )

        fit_seconds[("approx", n)] = _fit_and_predict(
            "approx rbf (100 feats) vs SVC(rbf)",
            approx(),
            SVC(kernel="rbf", C=C, gamma=gamma),
            data,
            repeats,
        )
        _fit_and_predict(
            "approx rbf vs RBFSampler(100)+LinearSVC",
            approx(),
            make_pipeline(
                RBFSampler(gamma=gamma, n_components=100, random_state=0),
                LinearSVC(C=C, loss="hinge", dual=True, max_iter=20000),
            ),
            data,
            repeats,
        )
        if n == 5000:
            # The map of random features fed to the rbf kernel again (kernel "rbf").
            _fit_and_predict(
                "approx, kernel 'rbf' vs SVC(rbf)",
                dq.SVMClassification(C, 1e-3, 100, "rbf", approx_kernel=True),
                SVC(kernel="rbf", C=C, gamma=gamma),
                data,
                repeats,
            )
    print("-- fit-time scaling of ours (seconds at 5k / 10k / 20k rows)")
    for mode in ("linear", "rbf", "approx"):
        times = [fit_seconds[(mode, n)] for n in (5000, 10000, 20000)]
        print(
            f"   {mode:<7} "
            + " / ".join(f"{t:.2f}" for t in times)
            + f"   (x{times[1] / times[0]:.1f} for 2n, x{times[2] / times[0]:.1f} for 4n)"
        )


if __name__ == "__main__":
    main()
