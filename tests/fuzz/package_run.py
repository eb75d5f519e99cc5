#!/usr/bin/env python3
"""Fuzz driver for the dorquin package, compared with scikit-learn.

Every estimator gets hostile constructor parameters and every method hostile arrays
(package_cases.generate; case i of seed s is always the same). A worker subprocess runs each case
with scikit-learn's class and then with dorquin's, under a time limit per case and a memory
limit. A finding is a crash or sanitizer report, a hang where scikit-learn ends, an exception
whose class differs from scikit-learn's (or none where scikit-learn raises), or a non-finite
result where scikit-learn's is finite or scikit-learn raises; crashes and hangs are confirmed by
running the case again alone. Where dorquin refuses what scikit-learn accepts, the refusal is
counted by cause; a cause not in package_cases.ACCEPTED_REFUSALS is a finding too.

  python tests/fuzz/package_run.py --seconds 60               # short run against build/dev
  python tests/fuzz/package_run.py --seconds 3600 --sanitized # against build/asan-python
  python tests/fuzz/package_run.py --seed 7 --case 123        # one case, alone
  python tests/fuzz/package_run.py --seed 7 --show 123        # print its reproducer

Exit status: 0 when nothing was found, 1 otherwise.
"""

import json
import re
import sys
import time
from collections import Counter
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))

import package_cases  # noqa: E402
import run as module_fuzzer  # noqa: E402


class Worker(module_fuzzer.Worker):
    """The module fuzzer's worker protocol, with package_worker.py on the other end."""

    script = "package_worker.py"

    def __init__(self, options, environment, output_file):  # noqa: D107 - same fields
        self.side = None
        super().__init__(options, environment, output_file)

    def extra_arguments(self, options):
        return ["--threads", str(options.threads)]

    def run(self, index, timeout):
        """("done", outcomes) or ("died"/"timeout", details with the side and step)."""
        self.current_step, self.side = None, None
        try:
            self.process.stdin.write(f"{index}\n")
            self.process.stdin.flush()
        except BrokenPipeError:
            return "died", dict(self.death(), side=self.side)
        # Each side has the whole limit: scikit-learn's time is not dorquin's.
        deadline = time.monotonic() + timeout
        while True:
            event = self.next_event(max(0.0, deadline - time.monotonic()))
            if event == "timeout":
                self.kill()
                return "timeout", {"step": self.current_step, "side": self.side}
            if event is None:
                return "died", dict(self.death(), side=self.side)
            if event["event"] == "side":
                self.side = event["side"]
                deadline = time.monotonic() + timeout
            elif event["event"] == "step":
                self.current_step = event["step"]
            elif event["event"] == "end":
                return "done", event["outcomes"]


def accepted(table, text):
    return next((reason for pattern, reason in table if re.search(pattern, text)), None)


def normalise(message):
    """A message with its numbers and quoted values masked, to group refusals by cause."""
    message = re.sub(r"'[^']*'|\"[^\"]*\"", "'…'", message.splitlines()[0] if message else "")
    return re.sub(r"[-+]?\d[\d.e+-]*", "N", message)[:110]


def compare(case, outcomes):
    """(findings, refusals) of one case from both sides' outcomes."""
    reference, ours = outcomes["sklearn"], outcomes["dorquin"]
    if reference and reference[0].get("setup"):
        return [], [], []  # the input could not be built
    findings, refusals, accepts = [], [], []
    statements = case.statements()
    refit_failed = False  # a later fit failed on both sides after a first one ended
    for k, (method, _) in enumerate(statements):
        if k >= len(reference) or k >= len(ours):
            break
        theirs, mine = reference[k], ours[k]
        where = f"{case.estimator}.{method}"
        if method.startswith("fit") and not theirs["ok"] and not mine["ok"]:
            refit_failed = True
        if theirs["ok"] and not mine["ok"]:
            cause = f"{where}: {mine['type']}: {normalise(mine['message'])}"
            reason = accepted(package_cases.ACCEPTED_REFUSALS, cause)
            if reason is None and theirs.get("finite") is False:
                # scikit-learn returned NaN or infinity: refusing that is what dorquin means to do.
                reason = "non-finite result refused, where scikit-learn returns it"
            refusals.append({"cause": cause, "reason": reason, "step": k, "outcome": mine})
            break
        if not theirs["ok"] and mine["ok"]:
            kind = "nonfinite" if mine.get("finite") is False else "accepts"
            text = f"{case.constructor()} {where}: {theirs['type']}: {theirs['message']}"
            if refit_failed:
                text = "after a failed fit: " + text
            reason = accepted(package_cases.ACCEPTED_ACCEPTS, text)
            if reason is not None:
                accepts.append(reason)
                break
            findings.append(
                {
                    "kind": kind,
                    "step": k,
                    "signature": f"{kind}: {where}: scikit-learn raises {theirs['type']}",
                    "message": f"scikit-learn: {theirs['type']}: {theirs['message'][:200]}",
                }
            )
            break
        if not theirs["ok"]:
            same = theirs["type"] == mine["type"] or theirs["type"] in mine["mro"]
            text = (
                f"{where}: {theirs['type']} -> {mine['type']}: "
                f"{mine['message']} | {theirs['message']}"
            )
            if not same and not accepted(package_cases.ACCEPTED_MISMATCHES, text):
                findings.append(
                    {
                        "kind": "exception",
                        "step": k,
                        "signature": f"exception: {where}: {theirs['type']} -> {mine['type']}",
                        "message": (
                            f"scikit-learn: {theirs['type']}: {theirs['message'][:200]}\n"
                            f"dorquin: {mine['type']}: {mine['message'][:300]}"
                        ),
                        "traceback": mine.get("traceback", ""),
                    }
                )
            if method in ("__init__", "fit"):
                break
            continue
        if mine.get("finite") is False and theirs.get("finite") is not False:
            text = f"{where} | {' '.join(case.setup)}"
            reason = accepted(package_cases.ACCEPTED_NONFINITE, text)
            if reason is not None:
                accepts.append(reason)
                continue
            findings.append(
                {
                    "kind": "nonfinite",
                    "step": k,
                    "signature": f"nonfinite: {where}",
                    "message": "dorquin's result holds NaN or infinity, scikit-learn's does not",
                }
            )
    return findings, refusals, accepts


class Runner(module_fuzzer.Runner):
    cases = package_cases
    worker_class = Worker
    module_glob = "dorquin/_engine*.so"

    def __init__(self, options):
        super().__init__(options)
        self.environment.setdefault("OMP_NUM_THREADS", "1")
        self.refusals = Counter()
        self.accepted = Counter()  # accepted differences where scikit-learn raises
        self.refusal_cases = {}
        self.reference_slow = 0
        self.reference_died = 0

    def case_findings(self, case, status, details, alone=False):
        """Findings of one outcome; crashes and hangs in a batch are confirmed alone."""
        if status == "done":
            findings, refusals, accepts = compare(case, details)
            self.accepted.update(accepts)
            for refusal in refusals:
                self.refusals[(refusal["cause"], refusal["reason"])] += 1
                self.refusal_cases.setdefault(refusal["cause"], case.ident)
                if refusal["reason"] is None:
                    findings.append(
                        {
                            "kind": "refused",
                            "step": refusal["step"],
                            "signature": f"refused: {refusal['cause']}",
                            "message": refusal["outcome"]["message"],
                            "traceback": refusal["outcome"].get("traceback", ""),
                        }
                    )
            return findings
        if details.get("side") != "dorquin":
            # scikit-learn itself ran out of time or memory: nothing to compare with.
            if status == "timeout":
                self.reference_slow += 1
            else:
                self.reference_died += 1
            return []
        if not alone:
            limit = 3 * self.case_timeout(case) if status == "timeout" else None
            status, details = self.run_alone(case.index, limit)
            return self.case_findings(case, status, details, alone=True)
        if status == "timeout":
            if case.asks_for_long_work():
                self.slow_allowed += 1
                return []
            return [
                {
                    "kind": "hang",
                    "step": details["step"],
                    "signature": f"hang: {case.estimator}.{self.method(case, details['step'])}",
                    "message": "scikit-learn ended; dorquin did not, twice",
                }
            ]
        finding = module_fuzzer.classify_death(details)
        if finding["kind"] == "memory-guard":
            self.memory_guarded += 1
            return []
        method = self.method(case, finding["step"])
        finding["signature"] = f"{finding['kind']}: {case.estimator}.{method}: " + (
            finding.get("frame") or finding["message"][:60]
        )
        return [finding]

    @staticmethod
    def method(case, step):
        return "?" if step is None else case.statements()[step][0]

    def run_case(self, index):
        if self.worker is None:
            self.worker = self.new_worker()
        case = package_cases.generate(self.options.seed, index)
        status, details = self.worker.run(index, self.case_timeout(case))
        if status != "done":
            self.worker.kill()
            self.worker = None
        self.cases_run += 1
        for finding in self.case_findings(case, status, details):
            self.record(case, finding)

    def record(self, case, finding):
        key = finding["signature"]
        entry = self.findings.get(key)
        if entry is not None:
            entry["count"] += 1
            return
        self.findings[key] = {"count": 1, "case": case.ident, "finding": finding}
        body = {k: v for k, v in finding.items() if k not in ("report", "traceback")}
        print(f"\nNEW FINDING in case {case.ident}: {key}\n{json.dumps(body, indent=1)}")
        for part in ("traceback", "report"):
            if finding.get(part):
                print(f"--- {part} (tail) ---\n{finding[part][-2000:]}")
        print(
            "--- reproducer: python tests/fuzz/package_run.py "
            f"--seed {case.seed} --show {case.index}"
        )
        sys.stdout.flush()


def summary(runner, options, elapsed):
    print(
        f"\npackage fuzz: seed {options.seed}, {runner.cases_run} cases in {elapsed:.0f} s "
        f"({'sanitized' if options.sanitized else 'plain'} build, "
        f"{options.module_dir or 'PYTHONPATH'})"
    )
    for count, text in (
        (runner.reference_slow, "cases where scikit-learn itself timed out (not compared)"),
        (runner.reference_died, "cases where scikit-learn itself died (not compared)"),
        (runner.slow_allowed, "time-outs of cases that asked for huge work (not findings)"),
        (runner.memory_guarded, "allocations refused by the sanitizer's memory limit"),
    ):
        if count:
            print(f"  {count} {text}")
    if runner.refusals:
        print(
            f"  refused (dorquin raises where scikit-learn fits): {sum(runner.refusals.values())}"
        )
        for (cause, reason), count in runner.refusals.most_common():
            label = reason or "UNEXPLAINED"
            print(f"    {count:5d}  [{label}] {cause}  (first {runner.refusal_cases[cause]})")
    if runner.accepted:
        total = sum(runner.accepted.values())
        print(f"  ends where scikit-learn raises, accepted differences: {total}")
        for reason, count in runner.accepted.most_common():
            print(f"    {count:5d}  {reason}")
    for key, entry in sorted(runner.findings.items()):
        print(f"  finding: {key}  x{entry['count']}  first case {entry['case']}")
    print(f"package fuzz: {len(runner.findings)} finding(s)")


def main():
    parser = module_fuzzer.option_parser(
        __doc__,
        directory_option="--build",
        directory_help="directory holding the dorquin package with its _engine (default "
        "build/dev, build/asan-python with --sanitized; '' for what PYTHONPATH imports)",
        timeouts=(20.0, 120.0),
    )
    parser.add_argument("--threads", type=int, default=2, help="threads of each library")
    options = module_fuzzer.parse_options(parser)
    if options.show is not None:
        print(package_cases.generate(options.seed, options.show).reproducer(), end="")
        return 0
    runner = Runner(options)
    started = time.monotonic()
    try:
        module_fuzzer.run_selected(
            runner,
            options,
            lambda case, status, details: runner.case_findings(case, status, details, alone=True),
        )
    finally:
        runner.close()
    summary(runner, options, time.monotonic() - started)
    if options.log:
        with open(options.log, "w") as handle:
            refusals = [
                {"cause": cause, "reason": reason, "count": count}
                for (cause, reason), count in runner.refusals.items()
            ]
            json.dump(
                {
                    "seed": options.seed,
                    "cases": runner.cases_run,
                    "findings": runner.findings,
                    "refusals": refusals,
                },
                handle,
                indent=1,
                default=str,
            )
    return 1 if runner.findings else 0


if __name__ == "__main__":
    sys.exit(main())
