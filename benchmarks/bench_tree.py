"""Classification tree and random forest against scikit-learn's DecisionTreeClassifier and
RandomForestClassifier: same data, same depth, same number of trees, both cores on each side."""

import numpy as np

from harness import compare, header

N_SAMPLES = 100_000
N_FEATURES = 20
N_TEST = 20_000
MAX_DEPTH = 10
MAX_BINS = 64
N_TREES = 30
NO_LEAF_LIMIT = 2**31 - 1


def _data(n_classes):
    from sklearn.datasets import make_classification

    X, y = make_classification(
        N_SAMPLES + N_TEST, N_FEATURES, n_informative=10, n_classes=n_classes, random_state=0
    )
    X, y = X.astype(np.float64), y.astype(np.float64)
    return X[:N_SAMPLES], X[N_SAMPLES:], y[:N_SAMPLES], y[N_SAMPLES:]


def _accuracy(y_test, ours, theirs):
    return {
        "acc ours": f"{np.mean(ours == y_test):.3f}",
        "acc sklearn": f"{np.mean(theirs == y_test):.3f}",
    }


def main() -> None:
    from sklearn.ensemble import RandomForestClassifier
    from sklearn.tree import DecisionTreeClassifier

    import c_dorquin_core as dq

    max_features = int(np.sqrt(N_FEATURES))
    header(
        f"Trees: {N_SAMPLES} x {N_FEATURES} train, {N_TEST} test, depth {MAX_DEPTH}, "
        f"our max_bins {MAX_BINS}; forest {N_TREES} trees, max_features {max_features}, "
        "n_jobs=2"
    )
    for n_classes in (2, 10):
        X_train, X_test, y_train, y_test = _data(n_classes)

        def fit_tree():
            model = dq.DecisionTreeClassification(
                MAX_DEPTH, 2, MAX_BINS, dq.Gini, dq.Histogram, 1, NO_LEAF_LIMIT, 0.0, 0
            )
            model.fit(X_train, y_train)
            return model

        def fit_sk_tree():
            return DecisionTreeClassifier(max_depth=MAX_DEPTH, random_state=0).fit(X_train, y_train)

        tree_check = [None, None]

        def keep_trees(ours, theirs):
            tree_check[:] = [ours, theirs]
            return _accuracy(y_test, ours.predict(X_test), theirs.predict(X_test))

        compare(
            f"tree fit, {n_classes} classes", fit_tree, fit_sk_tree, repeats=3, check=keep_trees
        )
        ours_tree, sk_tree = tree_check
        compare(
            f"tree predict {N_TEST}, {n_classes} classes",
            lambda: ours_tree.predict(X_test),
            lambda: sk_tree.predict(X_test),
            repeats=5,
        )

        def fit_forest():
            model = dq.RandomForestClassification(
                N_TREES,
                MAX_DEPTH,
                1,
                2,
                0.0,
                NO_LEAF_LIMIT,
                MAX_BINS,
                dq.Gini,
                dq.Histogram,
                max_features,
                n_jobs=2,
                random_seed=0,
            )
            model.fit(X_train, y_train)
            return model

        def fit_sk_forest():
            return RandomForestClassifier(
                N_TREES, max_depth=MAX_DEPTH, max_features=max_features, n_jobs=2, random_state=0
            ).fit(X_train, y_train)

        forest_check = [None, None]

        def keep_forests(ours, theirs):
            forest_check[:] = [ours, theirs]
            return _accuracy(y_test, ours.predict(X_test), theirs.predict(X_test))

        compare(
            f"forest fit, {n_classes} classes",
            fit_forest,
            fit_sk_forest,
            repeats=1,
            check=keep_forests,
        )
        ours_forest, sk_forest = forest_check
        compare(
            f"forest predict {N_TEST}, {n_classes} classes",
            lambda: ours_forest.predict(X_test),
            lambda: sk_forest.predict(X_test),
            repeats=3,
        )
        flat_test = X_test.ravel(order="F").tolist()
        compare(
            f"forest predict_proba {N_TEST}, {n_classes} classes",
            lambda: ours_forest.predict_proba(flat_test, N_TEST, N_FEATURES),
            lambda: sk_forest.predict_proba(X_test),
            repeats=3,
        )


if __name__ == "__main__":
    main()
