"""The vector levels: kernel speeds at every level this CPU runs, and the estimators that lean on
them against scikit-learn and scikit-learn-intelex at a chosen level.

    python benchmarks/bench_simd.py                      # every level, one core and all cores
    python benchmarks/bench_simd.py --levels avx2 --cores 1
    python benchmarks/bench_simd.py --kernels-only

Kernel speeds come from build/dev/dorquin_kernel_speed (scripts/build-dev.sh builds it), run on
one core. The estimator table runs one child interpreter per level and core count, pinned with
taskset to the first cores, with DORQUIN_SIMD set to the level; scikit-learn-intelex is imported
before dorquin there, and every library works on the same arrays. On a CPU with AVX-512 the avx2
rows also set OPENBLAS_CORETYPE=Haswell, so that every library's BLAS runs AVX2 kernels as on a
machine without AVX-512 (scikit-learn-intelex's own kernels cannot be held back and keep their
AVX-512 code: those ratios are conservative). Ratio = dorquin time / peer time.
"""

from __future__ import annotations

import argparse
import importlib
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
KERNEL_SPEED = os.path.join(ROOT, "build", "dev", "dorquin_kernel_speed")


def _kernels() -> str:
    """The kernel table, printed and returned."""
    from harness import machine

    print(f"\n== Kernel speeds, one core ==\n   {machine()}")
    if not os.path.exists(KERNEL_SPEED):
        print(f"   {KERNEL_SPEED} is missing: run bash scripts/build-dev.sh")
        return ""
    table = subprocess.run(
        ["taskset", "-c", "0", KERNEL_SPEED], check=True, capture_output=True, text=True
    ).stdout
    print(table, end="")
    note = (
        "portable / next: the portable level's time over the next level's. For the product\n"
        "kernels the portable level calls BLAS instead (the rows below them)."
    )
    print("   " + note.replace("\n", "\n   "))
    return f"{table}\n{note}\n"


def _child(args) -> None:
    # scikit-learn-intelex before dorquin, so that both load one oneTBB.
    intelex_cluster = importlib.import_module("sklearnex.cluster")
    intelex_svm = importlib.import_module("sklearnex.svm")
    import numpy as np
    import sklearn.cluster
    import sklearn.svm
    from bench_package_svm import _data as svm_data
    from bench_speed import WORKLOADS, _data, _params

    import dorquin
    from harness import machine, measure

    print(f"\n== level {args.level}, {args.core_label} core(s) ==\n   {machine()}", flush=True)
    rows = []
    if "kmeans" in args.only:
        work = next(w for w in WORKLOADS if w.name == "KMeans k=100")
        X_train, y_train, X_test, _ = _data(work, args.scale)
        params = _params(work, X_train)
        sides = {
            "dorquin": dorquin.KMeans,
            "sklearn": sklearn.cluster.KMeans,
            "intelex": intelex_cluster.KMeans,
        }
        row = {"workload": f"KMeans k=100 {len(X_train):,} x {X_train.shape[1]}"}
        for side, cls in sides.items():
            fit_s, fit_mib, model = measure(lambda cls=cls: cls(**params).fit(X_train), 3)
            predict_s, _, _ = measure(lambda m=model: m.predict(X_test), 3, min_seconds=0.5)
            row[side] = {"fit": fit_s, "predict": predict_s, "mib": fit_mib}
            row[side]["n_iter"] = int(model.n_iter_)
            print(
                f"   {row['workload']} {side:<8} fit {fit_s:7.3f} s ({model.n_iter_} iterations)"
                f"  predict {predict_s * 1e3:7.2f} ms",
                flush=True,
            )
        rows.append(row)
    if "svc" in args.only:
        n_train = int(50_000 * args.scale)
        X_train, X_test, y_train, _ = svm_data(n_train)
        sides = {"dorquin": dorquin.SVC, "intelex": intelex_svm.SVC}
        row = {"workload": f"SVC rbf {n_train:,} x {X_train.shape[1]}"}
        for side, cls in sides.items():
            fit_s, fit_mib, model = measure(lambda cls=cls: cls(C=1.0).fit(X_train, y_train), 1)
            predict_s, _, _ = measure(lambda m=model: m.decision_function(X_test), 3)
            row[side] = {"fit": fit_s, "predict": predict_s, "mib": fit_mib}
            row[side]["n_iter"] = int(np.sum(model.n_iter_))
            print(
                f"   {row['workload']} {side:<8} fit {fit_s:7.3f} s"
                f"  decision_function {predict_s * 1e3:7.1f} ms",
                flush=True,
            )
        rows.append(row)
    with open(args.json, "w") as out:
        json.dump({"level": args.level, "cores": args.core_label, "rows": rows}, out)


def _cpus(cores: str) -> str:
    available = sorted(os.sched_getaffinity(0))
    count = len(available) if cores == "all" else min(int(cores), len(available))
    return ",".join(str(c) for c in available[:count])


def _levels() -> list[str]:
    out = subprocess.run(
        [sys.executable, "-c", "from dorquin import _engine; print(*_engine.simd_levels())"],
        capture_output=True,
        text=True,
        check=True,
    )
    return out.stdout.split()


def main(argv=()) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--levels", nargs="*", default=None, help="default: every level this CPU runs"
    )
    parser.add_argument("--cores", nargs="*", default=["1", "all"])
    parser.add_argument("--only", nargs="*", default=["kmeans", "svc"])
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--kernels-only", action="store_true")
    parser.add_argument("--child", action="store_true")
    parser.add_argument("--level", default="")
    parser.add_argument("--core-label", default="")
    parser.add_argument("--json", default="")
    args = parser.parse_args(list(argv))
    sys.path.insert(0, HERE)
    if args.child:
        _child(args)
        return
    from harness import machine

    kernels = _kernels()
    if args.kernels_only:
        return
    supported = _levels()
    results = []
    scratch = tempfile.mkdtemp()
    for level in args.levels or supported:
        if level not in supported:
            print(f"\n(level {level}: not run by this CPU, skipped)")
            continue
        for cores in args.cores:
            env = dict(os.environ, DORQUIN_SIMD=level)
            if level == "avx2" and "avx512" in supported:
                env["OPENBLAS_CORETYPE"] = "Haswell"
            json_path = os.path.join(scratch, f"{level}_{cores}.json")
            command = [
                "taskset",
                "-c",
                _cpus(cores),
                sys.executable,
                os.path.abspath(__file__),
                "--child",
                "--level",
                level,
                "--core-label",
                cores,
                "--json",
                json_path,
                "--scale",
                str(args.scale),
                "--only",
                *args.only,
            ]
            subprocess.run(command, check=True, cwd=HERE, env=env)
            with open(json_path) as result:
                results.append(json.load(result))
    table = _table(results)
    print("\n" + table)
    with open(os.path.join(HERE, "results", "simd.md"), "w") as out:
        out.write(f"{machine()}\n\n## Kernels, one core, ns per unit\n\n{kernels}\n")
        out.write(f"## Estimators (ratio = dorquin / peer)\n\n{table}\n")


def _table(results) -> str:
    lines = [
        "| level | cores | workload | dorquin fit s | fit vs scikit-learn | fit vs intelex | "
        "predict vs scikit-learn | predict vs intelex | iterations dorquin / sklearn / intelex | "
        "fit peak MiB dorquin / sklearn / intelex |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for result in results:
        for row in result["rows"]:
            ours = row["dorquin"]

            def ratio(peer, key, row=row, ours=ours):
                return f"{ours[key] / row[peer][key]:.2f}" if peer in row else "–"

            sides = [side for side in ("dorquin", "sklearn", "intelex") if side in row]
            peaks = " / ".join(f"{row[side]['mib']:.0f}" for side in sides)
            iterations = " / ".join(str(row[side]["n_iter"]) for side in sides)
            lines.append(
                f"| {result['level']} | {result['cores']} | {row['workload']} | "
                f"{ours['fit']:.3f} | {ratio('sklearn', 'fit')} | {ratio('intelex', 'fit')} | "
                f"{ratio('sklearn', 'predict')} | {ratio('intelex', 'predict')} | {iterations} | "
                f"{peaks} |"
            )
    return "\n".join(lines)


if __name__ == "__main__":
    main(sys.argv[1:])
