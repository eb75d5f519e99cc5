"""State fuzz worker: runs the cases whose indices arrive on stdin, one after another.

Started by state_run.py, never by hand (``--fields`` prints the field table of the build and
exits). Reports as worker.py does, on --events-fd: "begin", "step" (0 is the load, k the k-th
call of state_cases.CALLS), "end" with the findings.
"""

import argparse
import gc
import json
import math
import os
import resource
import sys
import traceback
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import state_cases  # noqa: E402


def non_finite(result):
    """Whether a float result (array or number) holds NaN or infinity."""
    import numpy as np

    if isinstance(result, float | np.floating):
        return not math.isfinite(result)
    if isinstance(result, np.ndarray) and result.dtype.kind == "f":
        return not np.isfinite(result).all()
    return False


def exception_finding(step, error):
    return {
        "kind": "exception",
        "step": step,
        "type": type(error).__name__,
        "message": str(error)[:500],
        "traceback": traceback.format_exc(limit=6)[-2000:],
    }


def run_case(case, namespace, events):
    """Changes, saves, loads and calls; returns the findings and how the load ended."""
    import numpy as np

    model = state_cases.model_in(namespace, case.config)
    state = model.__getstate__()
    local = dict(namespace, v=state[case.field], state=state)
    try:
        state[case.field] = eval(case.change, local)
        data = state_cases.dump_state(type(model), state, case.channel)
    except Exception as error:  # the change does not apply to this value, or cannot be saved
        return [{"kind": "setup", "type": type(error).__name__, "message": str(error)[:200]}]
    events.write(json.dumps({"event": "step", "step": 0}) + "\n")
    try:
        loaded = state_cases.load_bytes(data, case.channel)
    except state_cases.EXPECTED_ERRORS:
        return [{"kind": "refused"}]
    except BaseException as error:  # noqa: B902 - every escape is classified
        return [exception_finding(0, error)]
    _, X_name, y_name = state_cases.CONFIGS[case.config]
    calls = dict(
        namespace,
        model=loaded,
        Xp=namespace[X_name],
        yp=None if y_name is None else eval(y_name, namespace),
    )
    findings = [{"kind": "loaded"}]
    overflow_allowed = case.asks_for_overflow()
    family = case.config.split("-")[0].removeprefix("dask.")
    for k, (method, code) in enumerate(state_cases.CALLS, start=1):
        events.write(json.dumps({"event": "step", "step": k}) + "\n")
        try:
            result = eval(code, calls)
        except state_cases.EXPECTED_ERRORS:
            continue
        except BaseException as error:  # noqa: B902
            findings.append(exception_finding(k, error))
            continue
        checked = method in state_cases.FINITE_RESULTS and not overflow_allowed
        if checked and (family, method) in state_cases.INFINITE_ALLOWED:
            checked = not np.isinf(result).any()
        if checked and non_finite(result):
            findings.append({"kind": "non-finite", "step": k, "message": f"{method} on finite X"})
        if (
            method == "predict_log_proba"
            and isinstance(result, np.ndarray)
            and not overflow_allowed
        ):
            if np.isnan(result).any() or (result > 0).any():
                findings.append({"kind": "non-finite", "step": k, "message": "log-probabilities"})
        del result
    return findings


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--events-fd", type=int)
    parser.add_argument("--output-file")
    parser.add_argument("--mem-mb", type=int, default=0)
    parser.add_argument("--fields", action="store_true", help="print the field table, exit")
    args = parser.parse_args()

    warnings.simplefilter("ignore")
    table = state_cases.field_table_of_build()
    if args.fields:
        print(json.dumps(table))
        return
    state_cases.set_field_table(table)
    namespace = state_cases.fit_namespace()
    for name in state_cases.CONFIGS:
        state_cases.model_in(namespace, name)
    if args.mem_mb:
        # After the fits: the limit guards what a loaded state makes the methods allocate.
        limit = args.mem_mb * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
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
        os.lseek(output, 0, os.SEEK_SET)
        events.write(json.dumps({"event": "begin", "index": index}) + "\n")
        case = state_cases.generate(args.seed, index)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            findings = run_case(case, namespace, events)
        gc.collect()
        events.write(json.dumps({"event": "end", "index": index, "findings": findings}) + "\n")


if __name__ == "__main__":
    main()
