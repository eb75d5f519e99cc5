"""The speed table: every dorquin estimator against scikit-learn and scikit-learn-intelex.

One child interpreter runs all three side by side on the same arrays (scikit-learn-intelex is
imported first, before dorquin). For each workload it times fit and the main prediction method
(median of the repeats; a prediction is repeated until its runs add up to half a second, so
millisecond calls get a stable median), records the peak memory each side added and a quality
figure, then prints the table, writes it as Markdown and draws the ratios as a bar chart (log
scale).

    python benchmarks/bench_speed.py                  # full sizes
    python benchmarks/bench_speed.py --scale 0.1      # every n scaled down, for a quick look
    python benchmarks/bench_speed.py --only kmeans    # workloads whose name contains a word

Writes benchmarks/results/speed.md and docs/speed.png (needs matplotlib: the bench extra).
Ratio = our time / the peer's time: below 1 we are faster.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
RESULTS = os.path.join(HERE, "results")


@dataclass
class Workload:
    name: str
    estimator: str  # class name, the same in dorquin and scikit-learn
    shape: tuple[int, int]
    params: dict
    task: str  # "regression", "classification", "clusters" or "components"
    n_classes: int = 2
    method: str = "predict"
    repeats: int = 3
    peers: tuple[str, ...] = ("sklearn", "intelex")
    extra: dict = field(default_factory=dict)


WORKLOADS = [
    Workload("LinearRegression", "LinearRegression", (1_000_000, 100), {}, "regression"),
    Workload("Ridge", "Ridge", (500_000, 400), {"alpha": 1.0}, "regression"),
    Workload("Lasso alpha 0.05", "Lasso", (200_000, 200), {"alpha": 0.05}, "regression"),
    Workload(
        "LogisticRegression binary",
        "LogisticRegression",
        (200_000, 50),
        {"max_iter": 1000},
        "classification",
        method="predict_proba",
    ),
    Workload(
        "LogisticRegression 10 classes",
        "LogisticRegression",
        (100_000, 100),
        {"max_iter": 1000},
        "classification",
        n_classes=10,
        method="predict_proba",
    ),
    Workload(
        "RandomForest 50 trees depth 10",
        "RandomForestClassifier",
        (200_000, 28),
        {"n_estimators": 50, "max_depth": 10, "random_state": 0, "n_jobs": -1},
        "classification",
        repeats=1,
    ),
    Workload(
        "DecisionTree depth 10",
        "DecisionTreeClassifier",
        (500_000, 28),
        {"max_depth": 10, "random_state": 0},
        "classification",
        repeats=1,
        peers=("sklearn",),  # scikit-learn-intelex does not accelerate single trees
    ),
    Workload("KMeans k=100", "KMeans", (200_000, 28), {"n_clusters": 100}, "clusters", repeats=1),
    Workload("KMeans k=8", "KMeans", (1_000_000, 50), {"n_clusters": 8}, "clusters", repeats=1),
    Workload(
        "PCA 10 components",
        "PCA",
        (1_000_000, 100),
        {"n_components": 10},
        "components",
        method="transform",
    ),
    Workload(
        "SVC rbf",
        "SVC",
        (10_000, 22),
        {"C": 1.0, "gamma": "scale"},
        "classification",
        repeats=1,
    ),
    Workload(
        "LinearSVC",
        "LinearSVC",
        (200_000, 50),
        {"random_state": 0},
        "classification",
        repeats=1,
        peers=("sklearn",),
    ),
]


def _peer_classes(name: str) -> dict:
    """Classes by column; a peer missing from this installation is left out."""
    import importlib

    modules = {
        "LinearRegression": ("linear_model", "sklearnex.linear_model"),
        "Ridge": ("linear_model", "sklearnex.linear_model"),
        "Lasso": ("linear_model", "daal4py.sklearn.linear_model"),
        "LogisticRegression": ("linear_model", "sklearnex.linear_model"),
        "RandomForestClassifier": ("ensemble", "sklearnex.ensemble"),
        "DecisionTreeClassifier": ("tree", None),
        "KMeans": ("cluster", "sklearnex.cluster"),
        "PCA": ("decomposition", "sklearnex.decomposition"),
        "SVC": ("svm", "sklearnex.svm"),
        "LinearSVC": ("svm", None),
    }
    sk_module, intelex_module = modules[name]
    classes = {"sklearn": getattr(importlib.import_module(f"sklearn.{sk_module}"), name)}
    if intelex_module:
        try:
            classes["intelex"] = getattr(importlib.import_module(intelex_module), name)
        except ImportError:
            pass
    return classes


def _data(work: Workload, scale: float):
    import numpy as np
    from sklearn.datasets import make_blobs, make_classification

    n = max(2_000, int(work.shape[0] * scale))
    p = work.shape[1]
    rng = np.random.default_rng(0)
    if work.task == "regression":
        X = rng.normal(size=(n, p)) + rng.uniform(-5, 5, size=p)
        coef = rng.normal(size=p) * (rng.random(p) < 0.3)
        y = X @ coef + rng.normal(size=n) + 3.0
    elif work.task == "classification":
        X, y = make_classification(
            n_samples=n,
            n_features=p,
            n_informative=min(p, 10 + work.n_classes),
            n_classes=work.n_classes,
            n_clusters_per_class=1,
            random_state=0,
        )
    elif work.task == "clusters":
        X, y = make_blobs(
            n_samples=n, n_features=p, centers=work.params["n_clusters"], random_state=0
        )
    else:
        latent = rng.normal(size=(n, 12)) @ rng.normal(size=(12, p))
        X, y = latent + 0.1 * rng.normal(size=(n, p)), None
    X = np.ascontiguousarray(X, dtype=np.float64)
    split = int(0.8 * n)
    return (
        X[:split],
        (None if y is None else y[:split]),
        X[split:],
        (None if y is None else y[split:]),
    )


def _quality(work: Workload, model, X_test, y_test) -> str:
    import numpy as np

    if work.task == "regression":
        return f"R2 {model.score(X_test, y_test):.6f}"
    if work.task == "classification":
        return f"acc {np.mean(model.predict(X_test) == y_test):.4f}"
    if work.task == "clusters":
        return f"inertia {model.inertia_:.6g}"
    return f"evr {np.sum(model.explained_variance_ratio_):.6f}"


def _params(work: Workload, X_train) -> dict:
    params = dict(work.params)
    if work.estimator == "KMeans":
        # One init for every side, so the times compare the same Lloyd iterations.
        import numpy as np

        rng = np.random.default_rng(1)
        params.update(
            init=X_train[rng.choice(len(X_train), params["n_clusters"], replace=False)], n_init=1
        )
    return params


def _child(args) -> None:
    # scikit-learn-intelex before dorquin, see the module docstring.
    classes_by_work = [_peer_classes(w.estimator) for w in WORKLOADS]

    import dorquin
    from harness import measure

    rows = []
    for work, peer_classes in zip(WORKLOADS, classes_by_work, strict=True):
        if args.only and not any(word.lower() in work.name.lower() for word in args.only):
            continue
        if not hasattr(dorquin, work.estimator):
            print(f"{work.name}: dorquin.{work.estimator} not available, skipped", flush=True)
            continue
        X_train, y_train, X_test, y_test = _data(work, args.scale)
        params = _params(work, X_train)
        sides = {"dorquin": getattr(dorquin, work.estimator)}
        sides.update({peer: cls for peer, cls in peer_classes.items() if peer in work.peers})
        row = {"workload": work.name, "shape": f"{len(X_train):,} x {X_train.shape[1]}"}
        for side, cls in sides.items():
            fit_s, fit_mib, model = measure(
                lambda cls=cls: cls(**params).fit(X_train, y_train), work.repeats
            )
            method = getattr(model, work.method)
            pred_s, pred_mib, _ = measure(lambda method=method: method(X_test), 3, min_seconds=0.5)
            row[side] = {
                "fit_s": fit_s,
                "fit_mib": fit_mib,
                "predict_s": pred_s,
                "quality": _quality(work, model, X_test, y_test),
            }
            print(
                f"{work.name:<32} {side:<8} fit {fit_s:8.3f} s  peak +{fit_mib:7.1f} MiB  "
                f"{work.method} {pred_s * 1e3:8.1f} ms  {row[side]['quality']}",
                flush=True,
            )
            del model, method
        rows.append(row)
    print(json.dumps(rows), file=open(args.json, "w"))


def _ratio(row, peer, key):
    if peer not in row:
        return None
    return row["dorquin"][key] / row[peer][key]


def _table(rows) -> str:
    lines = [
        "| workload | shape | dorquin fit s | fit vs scikit-learn | fit vs intelex | "
        "predict vs scikit-learn | predict vs intelex | "
        "peak MiB dorquin / sklearn / intelex | quality dorquin / sklearn / intelex |",
        "|---|---|---|---|---|---|---|---|---|",
    ]

    def fmt(value):
        return "–" if value is None else f"{value:.2f}"

    for row in rows:
        sides = [s for s in ("dorquin", "sklearn", "intelex") if s in row]
        peaks = " / ".join(f"{row[s]['fit_mib']:.0f}" for s in sides)
        quality = " / ".join(row[s]["quality"] for s in sides)
        lines.append(
            f"| {row['workload']} | {row['shape']} | {row['dorquin']['fit_s']:.3f} | "
            f"{fmt(_ratio(row, 'sklearn', 'fit_s'))} | {fmt(_ratio(row, 'intelex', 'fit_s'))} | "
            f"{fmt(_ratio(row, 'sklearn', 'predict_s'))} | "
            f"{fmt(_ratio(row, 'intelex', 'predict_s'))} | "
            f"{peaks} | {quality} |"
        )
    return "\n".join(lines)


def _chart(rows, path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np
    from matplotlib.ticker import FuncFormatter

    names = [row["workload"] for row in rows]
    fig, axes = plt.subplots(1, 2, figsize=(13, 0.45 * len(rows) + 1.6), sharey=True)
    for ax, key, title in zip(
        axes, ("fit_s", "predict_s"), ("fit", "predict / transform"), strict=True
    ):
        positions = np.arange(len(rows))
        for offset, peer, colour in ((-0.2, "sklearn", "#f28e2b"), (0.2, "intelex", "#4e79a7")):
            values = [_ratio(row, peer, key) for row in rows]
            shown = [
                (pos + offset, v) for pos, v in zip(positions, values, strict=True) if v is not None
            ]
            if shown:
                ax.barh(
                    [s[0] for s in shown],
                    [s[1] for s in shown],
                    height=0.38,
                    color=colour,
                    label=f"vs {'scikit-learn' if peer == 'sklearn' else 'scikit-learn-intelex'}",
                )
        ax.axvline(1.0, color="black", linewidth=0.8)
        ax.set_xscale("log")
        ax.set_title(f"{title}: dorquin time / peer time (below 1 = dorquin faster)", fontsize=9)
        ax.set_yticks(positions, names, fontsize=8)
        ax.xaxis.set_major_formatter(FuncFormatter(lambda value, _: f"{value:g}"))
        ax.xaxis.set_minor_formatter(FuncFormatter(lambda value, _: ""))
        ax.grid(axis="x", which="both", alpha=0.3)
    axes[0].invert_yaxis()  # shared: once for both panels
    axes[0].legend(fontsize=8, loc="lower right")
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main(argv=()) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--only", nargs="*", default=[])
    parser.add_argument("--json", default=os.path.join(RESULTS, "speed.json"))
    parser.add_argument("--child", action="store_true")
    parser.add_argument(
        "--report-only", action="store_true", help="redraw the table and chart from --json"
    )
    args = parser.parse_args(list(argv))
    if args.child:
        sys.path.insert(0, HERE)
        _child(args)
        return
    os.makedirs(RESULTS, exist_ok=True)
    if not args.report_only:
        _run_child(args)
    _report(args)


def _run_child(args) -> None:
    child_args = [
        sys.executable,
        os.path.abspath(__file__),
        "--child",
        "--scale",
        str(args.scale),
        "--json",
        args.json,
    ]
    if args.only:
        child_args += ["--only", *args.only]
    subprocess.run(child_args, check=True, cwd=HERE)


def _report(args) -> None:
    rows = json.load(open(args.json))
    table = _table(rows)
    print("\n" + table)
    with open(os.path.join(RESULTS, "speed.md"), "w") as out:
        out.write(
            f"Cores: {os.cpu_count()}; scale {args.scale}; ratio = dorquin / peer.\n\n{table}\n"
        )
    try:
        _chart(rows, os.path.join(ROOT, "docs", "speed.png"))
    except ImportError:
        print("(matplotlib not installed: no chart; pip install .[bench])")


if __name__ == "__main__":
    main(sys.argv[1:])
