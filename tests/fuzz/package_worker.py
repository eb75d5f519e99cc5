"""Package fuzz worker: runs each case whose index arrives on stdin with scikit-learn's class,
then with dorquin's, in this process, and reports both outcomes step by step.

Started by package_run.py, never by hand. Events go to --events-fd, one JSON object per line:
"side" (which class runs now), "step" (statement number), "end" (the outcomes of both sides).
stdout and stderr go to --output-file, emptied at every case, so a sanitizer report belongs to
the case that printed it.
"""

import argparse
import gc
import importlib
import json
import math
import os
import resource
import sys
import traceback
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))


def finite(value):
    """True/False when `value` holds floating numbers (all finite or not), None otherwise."""
    import numpy as np

    if isinstance(value, tuple):
        verdicts = [finite(item) for item in value]
        known = [v for v in verdicts if v is not None]
        return all(known) if known else None
    if isinstance(value, float | np.floating):
        return bool(math.isfinite(value))
    if isinstance(value, np.ndarray) and value.dtype.kind in "fc":
        return bool(np.all(np.isfinite(value)))
    return None


def fitted_finite(est, attributes):
    """Whether the floating fitted attributes are finite (None when there are none)."""
    verdicts = []
    for name in attributes:
        try:
            value = getattr(est, name)
        except Exception:  # a property that raises on this model: not an attribute here
            continue
        verdict = finite(value)
        if verdict is not None:
            verdicts.append(verdict)
    return all(verdicts) if verdicts else None


def outcome_of_error(error):
    return {
        "ok": False,
        "type": type(error).__name__,
        "mro": [klass.__name__ for klass in type(error).__mro__],
        "message": str(error)[:400],
        "traceback": traceback.format_exc(limit=-3)[-1200:],
    }


def run_side(case, side, cls, namespace_base, events, attributes):
    import numpy as np

    namespace = dict(namespace_base, Est=cls)
    events.write(json.dumps({"event": "side", "side": side}) + "\n")
    try:
        for line in case.setup:
            exec(line, namespace)
    except Exception as error:  # the recipe could not build the input: not the estimator's
        return [{"ok": False, "setup": True, **outcome_of_error(error)}]
    outcomes = []
    for k, (method, source) in enumerate(case.statements()):
        events.write(json.dumps({"event": "step", "side": side, "step": k}) + "\n")
        try:
            if method == "__init__":
                exec(source, namespace)
                outcomes.append({"ok": True, "finite": None})
                continue
            result = eval(source, namespace)
        except BaseException as error:  # noqa: B902 - every escape is compared
            outcomes.append(outcome_of_error(error))
            if method in ("__init__", "fit"):
                break  # nothing fitted to call
            continue
        if method.startswith("fit"):
            verdict = fitted_finite(namespace["est"], attributes)
            if method != "fit":
                result_verdict = finite(result)
                if result_verdict is not None:
                    verdict = result_verdict if verdict is None else verdict and result_verdict
        elif method == "predict_log_proba" and isinstance(result, np.ndarray):
            # log(0) = -inf is the right answer for a class of probability zero.
            verdict = not bool(np.any(np.isnan(result) | (result == np.inf)))
        else:
            verdict = finite(result)
        outcomes.append({"ok": True, "finite": verdict})
        del result
    return outcomes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--events-fd", type=int, required=True)
    parser.add_argument("--output-file", required=True)
    parser.add_argument("--mem-mb", type=int, default=0)
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()

    if args.mem_mb:
        limit = args.mem_mb * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    warnings.simplefilter("ignore")
    import numpy as np
    import pandas as pd
    from threadpoolctl import threadpool_limits

    import dorquin

    sys.path.insert(0, HERE)
    import package_cases
    import recipes

    # Both libraries' pools (dorquin registers its own with threadpoolctl).
    threadpool_limits(args.threads)
    namespace = {
        "np": np,
        "pd": pd,
        "math": math,
        "make_array": recipes.make_array,
        "make_labels": recipes.make_labels,
    }
    events = os.fdopen(args.events_fd, "w", buffering=1)
    output = os.open(args.output_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    sys.stdout.flush()
    sys.stderr.flush()
    os.dup2(output, 1)
    os.dup2(output, 2)
    events.write(json.dumps({"event": "ready"}) + "\n")

    for line in sys.stdin:
        index = int(line)
        os.ftruncate(output, 0)
        os.lseek(1, 0, os.SEEK_SET)
        case = package_cases.generate(args.seed, index)
        home = importlib.import_module(package_cases.SKLEARN_HOMES[case.estimator])
        outcomes = {}
        for side, cls in (
            ("sklearn", getattr(home, case.estimator)),
            ("dorquin", getattr(dorquin, case.estimator)),
        ):
            outcomes[side] = run_side(
                case, side, cls, namespace, events, package_cases.NUMERIC_ATTRIBUTES
            )
        gc.collect()
        events.write(json.dumps({"event": "end", "index": index, "outcomes": outcomes}) + "\n")


if __name__ == "__main__":
    main()
