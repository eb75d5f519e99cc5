"""Fuzz worker: runs the cases whose indices arrive on stdin, one after another, in this process.

Started by run.py, never by hand. Reports on the file descriptor --events-fd, one JSON object
per line: "begin" (case index), "step" (statement number), "end" (outcome). Its stdout and
stderr go to --output-file, emptied at every case, so that whatever native code prints (or a
sanitizer reports before the process dies) belongs to the current case.
"""

import argparse
import ctypes
import gc
import json
import math
import os
import resource
import sys
import traceback
import warnings

# Printed by the Newton solver when a line search gives up; documented, so not a finding.
ALLOWED_OUTPUT_PREFIXES = ("Warning: Line search did not converge after",)


def _rows_of(value):
    if hasattr(value, "shape") and len(value.shape) >= 1:
        return value.shape[0]
    if isinstance(value, list):
        return len(value)
    return None


def check_result(case, call, result, namespace, names):
    """A message when a returned value breaks the adapter contract, else None."""
    import numpy as np

    method = call.method
    if method in ("fit",):
        return None if result is None else f"fit returned {type(result).__name__}, not None"
    if method not in ("predict", "predict_proba", "predict_score", "transform", "fit_transform",
                      "fit_predict"):
        return None
    rows = _rows_of(namespace[names[0]]) if names else None
    if not isinstance(result, np.ndarray) or result.dtype != np.float64:
        return f"{method} returned {type(result).__name__} {getattr(result, 'dtype', '')}"
    if method == "predict" and case.estimator == "PCA":
        # The projection, flattened row by row: 1-D, rows * n_components values.
        if result.ndim != 1:
            return f"PCA.predict returned shape {result.shape}"
        return None
    if method in ("predict", "predict_score", "fit_predict"):
        if result.ndim != 1 or (rows is not None and result.shape[0] != rows):
            return f"{method} returned shape {result.shape} for {rows} rows"
    elif result.ndim != 2 or (rows is not None and result.shape[0] != rows):
        return f"{method} returned shape {result.shape} for {rows} rows"
    if result.size == 0 or not np.all(np.isfinite(result)):
        return None
    if method == "predict_proba" and case.estimator in ("LogisticRegression", "SVMClassification"):
        if result.shape[1] != 2 or np.any(np.abs(result.sum(axis=1) - 1.0) > 1e-9) \
                or np.any(result < 0) or np.any(result > 1):
            return f"predict_proba rows are not distributions: {result[:3].tolist()}"
    if method == "predict":
        allowed = {"LogisticRegression": {0.0, 1.0}, "SVMClassification": {-1.0, 1.0}}
        if case.estimator in allowed and not set(np.unique(result)) <= allowed[case.estimator]:
            return f"predict returned labels {np.unique(result)[:5].tolist()}"
    return None


def run_case(case, events, namespace_base):
    """Executes every statement of the case; returns a list of findings (dicts)."""
    from cases import EXPECTED_ERRORS

    namespace = dict(namespace_base)
    findings = []
    for k, (setup, statement) in enumerate(case.statements()):
        events.write(json.dumps({"event": "step", "step": k}) + "\n")
        try:
            for line in setup:
                exec(line, namespace)
        except Exception as error:  # the recipe could not build the array: not our code
            findings.append({"kind": "setup", "step": k, "type": type(error).__name__,
                             "message": str(error)[:300]})
            continue
        names = [line.split(" = ", 1)[0] for line in setup]
        try:
            if k == 0:
                exec(statement, namespace)
                continue
            result = eval(statement, namespace)
        except BaseException as error:  # noqa: B902 - every escape is classified
            name = type(error).__name__
            if name not in EXPECTED_ERRORS:
                findings.append({
                    "kind": "exception", "step": k, "type": name, "message": str(error)[:500],
                    "traceback": traceback.format_exc(limit=4)[-1500:]})
            if k == 0:
                break  # no model to call
            continue
        message = check_result(case, case.calls[k - 1], result, namespace, names)
        if message:
            findings.append({"kind": "invariant", "step": k, "message": message})
        del result
    return findings


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--events-fd", type=int, required=True)
    parser.add_argument("--output-file", required=True)
    parser.add_argument("--mem-mb", type=int, default=0)
    args = parser.parse_args()

    if args.mem_mb:
        limit = args.mem_mb * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    warnings.simplefilter("ignore")
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import cases
    import numpy as np
    import recipes

    import c_dorquin_core as dq

    namespace = {"np": np, "dq": dq, "math": math, "make_array": recipes.make_array,
                 "make_labels": recipes.make_labels}
    events = os.fdopen(args.events_fd, "w", buffering=1)
    output = os.open(args.output_file, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_TRUNC, 0o644)
    sys.stdout.flush()
    sys.stderr.flush()
    os.dup2(output, 1)
    os.dup2(output, 2)
    libc = ctypes.CDLL(None)
    events.write(json.dumps({"event": "ready"}) + "\n")

    for line in sys.stdin:
        index = int(line)
        os.ftruncate(output, 0)
        events.write(json.dumps({"event": "begin", "index": index}) + "\n")
        case = cases.generate(args.seed, index)
        findings = run_case(case, events, namespace)
        gc.collect()
        sys.stdout.flush()
        sys.stderr.flush()
        libc.fflush(None)
        with open(args.output_file, errors="replace") as handle:
            printed = handle.read()
        unexpected = [text for text in printed.splitlines()
                      if text.strip() and not text.startswith(ALLOWED_OUTPUT_PREFIXES)]
        if unexpected:
            findings.append({"kind": "output", "message": "\n".join(unexpected[:10])[:1000]})
        events.write(json.dumps({"event": "end", "index": index, "findings": findings}) + "\n")


if __name__ == "__main__":
    main()
