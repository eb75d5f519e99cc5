"""dorquin.SVC and dorquin.LinearSVC against scikit-learn and scikit-learn-intelex.

Synthetic two-class problems (make_classification, standardised on the training rows), the
same arrays and parameters on every side: rbf SVC fits at 10,000 and 20,000 rows x 22
features for C = 1 and C = 10 (tol 1e-3, gamma 'scale', cache_size 200 MB), prediction of
20,000 rows, one fit at 100,000 x 22 with its peak memory, LinearSVC on 200,000 x 50 and on
a wide problem with 98 % zeros (also with the squared hinge in the dual). Test accuracy on
20,000 held-out rows is printed beside the times. scikit-learn-intelex has no LinearSVC, so
those lines compare with scikit-learn only.

Runs in a child interpreter that imports scikit-learn-intelex before dorquin (see
bench_package.py). The largest fits take minutes on two cores:

    python benchmarks/run_all.py package_svm
    python benchmarks/bench_package_svm.py --child --quick   # without the 100,000-row fit
    python benchmarks/bench_package_svm.py --child --linear  # the LinearSVC cases only
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

N_FEATURES = 22
N_TEST = 20_000


def _data(n_train, n_features=N_FEATURES, seed=0, sparsity=0.0):
    import numpy as np
    from sklearn.datasets import make_classification
    from sklearn.preprocessing import StandardScaler

    X, y = make_classification(
        n_samples=n_train + N_TEST,
        n_features=n_features,
        n_informative=min(n_features, 12),
        n_redundant=min(n_features - min(n_features, 12), 4),
        class_sep=1.0,
        flip_y=0.03,
        random_state=seed,
    )
    X = StandardScaler().fit(X[:n_train]).transform(X)
    if sparsity:
        X *= np.random.default_rng(seed).random(X.shape) >= sparsity
    return X[:n_train], X[n_train:], y[:n_train], y[n_train:]


def _accuracy(X_test, y_test):
    def check(ours, theirs):
        ours_acc = (ours.predict(X_test) == y_test).mean()
        theirs_acc = (theirs.predict(X_test) == y_test).mean()
        return {
            "acc ours": f"{ours_acc:.4f}",
            "acc peer": f"{theirs_acc:.4f}",
            "SV ours/peer": f"{len(ours.support_)}/{len(theirs.support_)}"
            if hasattr(ours, "support_")
            else "-",
        }

    return check


def _same_labels(ours, theirs):
    return {"labels differing": int((ours != theirs).sum())}


def _svc_fits(peers, quick):
    import dorquin
    from harness import compare_peers, compare_predictions, header

    header("dorquin.SVC (rbf) vs scikit-learn and scikit-learn-intelex, 22 features")
    fitted = {}
    for n_train in (10_000, 20_000):
        X, X_test, y, y_test = _data(n_train)
        for C in (1.0, 10.0):
            compare_peers(
                f"SVC fit {n_train:,} x 22 C={C:g}",
                lambda C=C, X=X, y=y: dorquin.SVC(C=C).fit(X, y),
                {
                    name: (lambda cls=cls, C=C, X=X, y=y: cls(C=C).fit(X, y))
                    for name, cls in peers.items()
                },
                repeats=1,
                check=_accuracy(X_test, y_test),
            )
        if n_train == 20_000:
            fitted = {name: cls().fit(X, y) for name, cls in peers.items()}
            ours = dorquin.SVC().fit(X, y)
            compare_predictions(
                f"SVC predict {N_TEST:,} rows (fit on 20,000)",
                ours,
                fitted,
                X_test,
                repeats=3,
                check=_same_labels,
            )
            del fitted, ours
    if quick:
        return
    X, X_test, y, y_test = _data(100_000)
    compare_peers(
        "SVC fit 100,000 x 22 C=1",
        lambda: dorquin.SVC().fit(X, y),
        {name: (lambda cls=cls: cls().fit(X, y)) for name, cls in peers.items()},
        repeats=1,
        check=_accuracy(X_test, y_test),
    )


def _linear_svc_fits():
    import numpy as np
    from sklearn.svm import LinearSVC as SkLinearSVC

    import dorquin
    from harness import compare_peers, header

    header("dorquin.LinearSVC vs scikit-learn (scikit-learn-intelex has none)")
    # dual='auto' takes the primal for the squared hinge on both shapes (more rows than
    # features); the wide case also times its dual, which reads the rows' nonzeros.
    squared, hinge, squared_dual = {}, {"loss": "hinge", "dual": True}, {"dual": True}
    cases = [
        ("200,000 x 50", _data(200_000, n_features=50, seed=1), (squared, hinge)),
        (
            "20,000 x 2,000, 98% zeros",
            _data(20_000, n_features=2_000, seed=2, sparsity=0.98),
            (squared, hinge, squared_dual),
        ),
    ]
    for shape, (X, X_test, y, y_test), settings in cases:
        for params in settings:
            label = params.get("loss", "squared_hinge") + (
                " dual" if params is squared_dual else ""
            )
            params = {"C": 1.0, "random_state": 0, **params}

            def objective(model, X=X, y=y, params=params):
                # liblinear's primal objective: 0.5 |w~|^2 + C sum loss, bias as a feature.
                margin = np.where(y == model.classes_[1], 1.0, -1.0) * model.decision_function(X)
                loss = np.maximum(0.0, 1.0 - margin)
                loss = loss if params.get("loss") == "hinge" else loss**2
                w = np.r_[model.coef_.ravel(), np.ravel(model.intercept_)]
                return 0.5 * w @ w + params["C"] * loss.sum()

            def check(ours, theirs, X_test=X_test, y_test=y_test, objective=objective):
                return {
                    "acc ours": f"{(ours.predict(X_test) == y_test).mean():.4f}",
                    "acc peer": f"{(theirs.predict(X_test) == y_test).mean():.4f}",
                    "objective ours/peer": f"{objective(ours) / objective(theirs):.6f}",
                }

            compare_peers(
                f"LinearSVC {label} {shape}",
                lambda X=X, y=y, params=params: dorquin.LinearSVC(**params).fit(X, y),
                {"sklearn": lambda X=X, y=y, params=params: SkLinearSVC(**params).fit(X, y)},
                repeats=1,
                check=check,
            )


def _child(quick, linear_only) -> None:
    import warnings

    from harness import peer_classes

    # scikit-learn-intelex first, see the module docstring
    peers = peer_classes("svm", "SVC")
    from sklearn.exceptions import ConvergenceWarning

    warnings.simplefilter("ignore", ConvergenceWarning)  # liblinear at its default max_iter
    if not linear_only:
        _svc_fits(peers, quick)
    _linear_svc_fits()


def main() -> None:
    subprocess.run([sys.executable, os.path.abspath(__file__), "--child"], check=True, cwd=HERE)


if __name__ == "__main__":
    if "--child" in sys.argv:
        sys.path.insert(0, HERE)
        _child(quick="--quick" in sys.argv, linear_only="--linear" in sys.argv)
    else:
        main()
