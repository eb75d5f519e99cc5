"""Classification tree and random forest on scikit-learn's bundled wine and digits data,
accuracy printed next to scikit-learn's tree and forest at matching settings."""

import numpy as np


def _split(loader):
    from sklearn.model_selection import train_test_split

    X, y = loader(return_X_y=True)
    return train_test_split(
        X.astype(np.float64), y.astype(np.float64), test_size=0.3, random_state=0, stratify=y
    )


def main() -> None:
    from sklearn.datasets import load_digits, load_wine
    from sklearn.ensemble import RandomForestClassifier
    from sklearn.tree import DecisionTreeClassifier

    import c_dorquin_core as dq

    print("\n== Decision tree and random forest (test accuracy) ==")
    for name, loader in (("wine", load_wine), ("digits", load_digits)):
        X_train, X_test, y_train, y_test = _split(loader)
        n_features = X_train.shape[1]
        max_features = int(np.sqrt(n_features))

        tree = dq.DecisionTreeClassification(
            10, 2, 64, dq.Gini, dq.Histogram, max_leaf_nodes=2**31 - 1, max_features=0
        )
        tree.fit(X_train, y_train)
        ours_tree = np.mean(tree.predict(X_test) == y_test)
        sk_tree = DecisionTreeClassifier(max_depth=10, random_state=0).fit(X_train, y_train)

        forest = dq.RandomForestClassification(
            50,
            12,
            1,
            2,
            0.0,
            2**31 - 1,
            64,
            dq.Gini,
            dq.Histogram,
            max_features,
            n_jobs=2,
            random_seed=0,
        )
        forest.fit(X_train, y_train)
        ours_forest = np.mean(forest.predict(X_test) == y_test)
        sk_forest = RandomForestClassifier(
            50, max_depth=12, max_features=max_features, random_state=0, n_jobs=2
        ).fit(X_train, y_train)
        proba = np.array(
            forest.predict_proba(X_test.ravel(order="F").tolist(), len(X_test), n_features)
        ).reshape(len(X_test), -1)

        print(
            f"{name:<7} ({len(X_train)} train x {n_features} features, "
            f"{int(y_train.max()) + 1} classes)"
        )
        print(
            f"  tree   depth 10    ours {ours_tree:.3f}   scikit-learn "
            f"{sk_tree.score(X_test, y_test):.3f}"
        )
        print(
            f"  forest 50 trees    ours {ours_forest:.3f}   scikit-learn "
            f"{sk_forest.score(X_test, y_test):.3f}   "
            f"(probability rows sum to 1 within {np.abs(proba.sum(axis=1) - 1).max():.1e})"
        )
        top = np.argsort(forest.feature_importances())[::-1][:3]
        sk_top = np.argsort(sk_forest.feature_importances_)[::-1][:3]
        print(f"  top features: ours {top.tolist()}   scikit-learn {sk_top.tolist()}")


if __name__ == "__main__":
    main()
