#!/usr/bin/env python3
"""State fuzz driver for the dorquin package: every field of every estimator's fitted state,
changed, loaded through pickle and skops, then every public method called.

Cases are numbered; case i of seed s is always the same for one build (state_cases.generate).
They run in a worker subprocess (state_worker.py) under a time limit per case and a memory
limit, as the module fuzzer's do (run.py: the same Worker and Runner). A finding is a crash or
sanitizer report (confirmed alone), a hang (confirmed alone), an exception other than
ValueError, TypeError, AttributeError or KeyError (MemoryError and IndexError included), or a
non-finite result of a method on finite X.

  python tests/fuzz/state_run.py --seconds 30                  # short run against build/dev
  python tests/fuzz/state_run.py --seconds 600 --sanitized     # against build/asan-python
  python tests/fuzz/state_run.py --build DIR --seconds 60      # against another build
  python tests/fuzz/state_run.py --seed 7 --case 123           # one case alone, with its reproducer
  python tests/fuzz/state_run.py --seed 7 --show 123           # only print the reproducer

Exit status: 0 when nothing was found, 1 otherwise.
"""

import json
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))

import run  # noqa: E402
import state_cases  # noqa: E402


class StateWorker(run.Worker):
    script = "state_worker.py"


class StateRunner(run.Runner):
    cases = state_cases
    worker_class = StateWorker
    module_glob = "dorquin/_engine*.so"

    def __init__(self, options):
        super().__init__(options)
        self.outcomes = {}  # loads refused, loads that passed, changes that did not apply

    def signature(self, case, finding):
        step = finding.get("step")
        where = "?" if step is None else "load" if step == 0 else state_cases.CALLS[step - 1][0]
        if finding["kind"] in ("asan", "ubsan") and finding.get("frame"):
            return run.signature(case, finding)
        detail = finding.get("type") or finding.get("message", "")[:60]
        family = case.config.split("-")[0]
        return f"{finding['kind']}: {family}.{where} after {case.field}: {detail}"

    def outcome_findings(self, case, status, details):
        if status == "done":
            for finding in details:
                kind = finding["kind"]
                if kind in ("loaded", "refused", "setup"):
                    self.outcomes[kind] = self.outcomes.get(kind, 0) + 1
            details = [f for f in details if f["kind"] not in ("loaded", "refused")]
        return super().outcome_findings(case, status, details)

    def load_field_table(self):
        """The fields of every configuration's state, from the build under test."""
        command = [sys.executable, str(HERE / "state_worker.py"), "--fields"]
        done = subprocess.run(
            command,
            env=self.environment,
            capture_output=True,
            text=True,
            timeout=self.options.startup_timeout,
        )
        if done.returncode != 0:
            raise SystemExit(f"state fuzz: the fields of the build:\n{done.stderr[-3000:]}")
        state_cases.set_field_table(json.loads(done.stdout.strip().splitlines()[-1]))


def parse_options():
    return run.parse_options(
        run.option_parser(
            __doc__,
            directory_option="--build",
            directory_help="directory holding the dorquin package with its _engine "
            "(default build/dev, or build/asan-python with --sanitized)",
            timeouts=(10.0, 60.0),
            startup_timeout=180.0,
            mem_mb=2048,
        )
    )


def summary(options, runner, elapsed):
    slow = {k: v for k, v in runner.findings.items() if v["finding"]["kind"] == "slow"}
    new = {k: v for k, v in runner.findings.items() if k not in slow}
    build = "sanitized" if options.sanitized else "plain"
    print(
        f"\nstate fuzz: seed {options.seed}, {runner.cases_run} cases in {elapsed:.0f} s "
        f"({build} build, {options.module_dir})"
    )
    outcomes = runner.outcomes
    print(
        f"  {outcomes.get('refused', 0)} loads refused, {outcomes.get('loaded', 0)} loaded and "
        f"every method called, {outcomes.get('setup', 0)} changes that did not apply"
    )
    if runner.memory_guarded:
        print(f"  {runner.memory_guarded} allocations refused by the sanitizer's memory limit")
    if runner.timeouts_not_reproduced:
        print(f"  {runner.timeouts_not_reproduced} time-outs that ended in time alone (load)")
    for title, group in (("slow, not failing", slow), ("finding", new)):
        for key, entry in sorted(group.items()):
            print(f"  {title}: {key}  x{entry['count']}  first case {entry['case']}")
    print(f"state fuzz: {len(new)} finding(s)")
    if options.log:
        with open(options.log, "w") as handle:
            record = {"seed": options.seed, "cases": runner.cases_run, "seconds": elapsed}
            json.dump(dict(record, findings=runner.findings), handle, indent=1, default=str)
    return 1 if new else 0


def main():
    options = parse_options()
    runner = StateRunner(options)
    started = time.monotonic()
    try:
        runner.load_field_table()
        if options.show is not None:
            print(state_cases.generate(options.seed, options.show).reproducer(), end="")
            return 0
        findings = run.run_selected(runner, options, runner.outcome_findings)
        if findings is not None:
            return 1 if findings else 0
    finally:
        runner.close()
    return summary(options, runner, time.monotonic() - started)


if __name__ == "__main__":
    sys.exit(main())
