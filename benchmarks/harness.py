"""Side-by-side timing of our estimators and scikit-learn's on the same arrays, in one process.

Each case runs both sides `repeats` times and reports the median wall time, the ratio
ours / theirs (below 1 means we are faster) and the peak resident memory each side added
during its runs (Linux VmHWM, reset before each side through /proc/self/clear_refs).
"""

from __future__ import annotations

import gc
import importlib
import os
import statistics
import time
from collections.abc import Callable
from dataclasses import dataclass, field


def _read_status_kib(key: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def _reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        return True
    except OSError:
        return False


def measure(
    fn: Callable[[], object], repeats: int, min_seconds: float = 0.0, max_repeats: int = 50
) -> tuple[float, float, object]:
    """Median seconds, peak MiB added over the baseline, and the last result of fn().

    Runs fn() `repeats` times, then more (up to `max_repeats`) until the runs add up to
    `min_seconds`: a call of a few milliseconds needs many runs for a stable median.
    """
    gc.collect()
    can_reset = _reset_peak()
    baseline = _read_status_kib("VmRSS")
    times = []
    result = None
    while len(times) < repeats or (sum(times) < min_seconds and len(times) < max_repeats):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    peak = _read_status_kib("VmHWM") if can_reset else float("nan")
    return statistics.median(times), max(0.0, (peak - baseline) / 1024.0), result


@dataclass
class Row:
    case: str
    ours_s: float
    theirs_s: float
    ours_mib: float
    theirs_mib: float
    notes: dict = field(default_factory=dict)

    @property
    def ratio(self) -> float:
        return self.ours_s / self.theirs_s if self.theirs_s > 0 else float("inf")


def compare(
    case: str,
    ours: Callable[[], object],
    theirs: Callable[[], object],
    repeats: int = 3,
    check: Callable[[object, object], dict] | None = None,
) -> Row:
    """Times both callables and prints one line; `check(ours_result, theirs_result)` may
    return quality figures (accuracy, objective, inertia ...) printed beside the times."""
    ours_s, ours_mib, ours_result = measure(ours, repeats)
    theirs_s, theirs_mib, theirs_result = measure(theirs, repeats)
    notes = check(ours_result, theirs_result) if check else {}
    row = Row(case, ours_s, theirs_s, ours_mib, theirs_mib, notes)
    _print_row(case, "sklearn", row, case_width=48, peer_width=7)
    return row


def _print_row(case: str, peer: str, row: Row, case_width: int, peer_width: int) -> None:
    extra = "  ".join(f"{k}={v}" for k, v in row.notes.items())
    print(
        f"{case:<{case_width}} ours {row.ours_s * 1e3:9.1f} ms  "
        f"{peer:<{peer_width}} {row.theirs_s * 1e3:9.1f} ms  ratio {row.ratio:6.2f}  "
        f"peak MiB ours {row.ours_mib:7.1f} / {peer} {row.theirs_mib:7.1f}  {extra}",
        flush=True,
    )


def machine() -> str:
    """The CPU model, the instruction sets the kernels can use and the cores this process may
    run on, with the vector level dorquin runs at and OpenBLAS's kernel, for every table."""
    model, flags = "unknown CPU", set()
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                key, _, value = line.partition(":")
                if key.strip() == "model name" and model == "unknown CPU":
                    model = value.strip()
                elif key.strip() in ("flags", "Features") and not flags:
                    flags = set(value.split())
    except OSError:
        pass
    sets = [name for name in ("avx2", "fma", "avx512f", "asimd", "sve") if name in flags]
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    level = "not loaded"
    try:
        from dorquin import _engine

        level = _engine.simd_level()
    except ImportError:
        pass
    blas = os.environ.get("OPENBLAS_CORETYPE", "")
    try:
        from threadpoolctl import threadpool_info

        kernels = {
            i.get("architecture") for i in threadpool_info() if i.get("internal_api") == "openblas"
        }
        blas = ", ".join(sorted(k for k in kernels if k)) or blas
    except ImportError:
        pass
    return (
        f"{model}; {', '.join(sets) or 'no AVX2'}; {cores} cores; dorquin vector level {level}; "
        f"OpenBLAS kernel {blas or 'unknown'}"
    )


def header(title: str) -> None:
    print(f"\n== {title} ==\n   {machine()}; ratio = ours / scikit-learn, median of repeats")


def compare_peers(
    case: str,
    ours: Callable[[], object],
    peers: dict[str, Callable[[], object]],
    repeats: int = 3,
    check: Callable[[object, object], dict] | None = None,
) -> dict[str, Row]:
    """compare() against several peers: one line per peer with the ratio ours / that peer.
    `check(ours_result, peer_result)` may return quality figures printed on that peer's line."""
    ours_s, ours_mib, ours_result = measure(ours, repeats)
    rows = {}
    for name, peer in peers.items():
        theirs_s, theirs_mib, theirs_result = measure(peer, repeats)
        notes = check(ours_result, theirs_result) if check else {}
        rows[name] = row = Row(f"{case} vs {name}", ours_s, theirs_s, ours_mib, theirs_mib, notes)
        _print_row(case, name, row, case_width=34, peer_width=10)
    return rows


def peer_classes(module: str, name: str) -> dict[str, type]:
    """Class `name` of scikit-learn-intelex's `module` (when it can be imported) and of
    scikit-learn's, by column name. Call it before importing dorquin: scikit-learn-intelex
    must come first in the process."""
    peers = {}
    try:
        peers["intelex"] = getattr(importlib.import_module(f"sklearnex.{module}"), name)
    except ImportError as error:
        print(f"(scikit-learn-intelex not available: {error})")
    peers["sklearn"] = getattr(importlib.import_module(f"sklearn.{module}"), name)
    return peers


def max_difference(ours, theirs) -> dict:
    """Largest absolute difference of two arrays, as a note for compare()."""
    import numpy as np

    return {"max|diff|": f"{np.max(np.abs(ours - theirs)):.1e}"}


def compare_predictions(
    case: str,
    ours: object,
    fitted_peers: dict[str, object],
    X: object,
    repeats: int = 3,
    check: Callable[[object, object], dict] | None = None,
) -> dict[str, Row]:
    """compare_peers() of `predict(X)` between fitted models."""
    return compare_peers(
        case,
        lambda: ours.predict(X),
        {name: (lambda m=model: m.predict(X)) for name, model in fitted_peers.items()},
        repeats=repeats,
        check=check,
    )
