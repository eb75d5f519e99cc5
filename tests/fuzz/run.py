#!/usr/bin/env python3
"""Fuzz driver for c_dorquin_core: hostile constructor arguments and arrays for every estimator.

Cases are numbered; case i of seed s is always the same (cases.generate). They run in a worker
subprocess with a time limit per case and a memory limit; a crash, sanitizer report, hang,
unexpected exception, broken result contract or stray output is a finding, confirmed by running
the case again alone in a fresh worker, and printed with a standalone reproducer.

  python tests/fuzz/run.py --seconds 60                 # short run against build/dev
  python tests/fuzz/run.py --seconds 3600 --sanitized   # against build/asan-python
  python tests/fuzz/run.py --seed 7 --case 123          # one case, with its reproducer
  python tests/fuzz/run.py --seed 7 --show 123          # only print the reproducer

A finding worth keeping becomes a regular test in tests/python. Exit status: 0 when nothing
was found, 1 otherwise.
"""

import argparse
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))

import cases  # noqa: E402

# Sanitized runs are several times slower and allocate through the ASan allocator, so they
# guard memory with the runtime's own limits: RLIMIT_AS would refuse ASan's shadow memory.
SANITIZED_GUARD = "max_allocation_size_mb={mb}:hard_rss_limit_mb={rss}"
# Under ASan a throwing operator new that gets no memory reports and aborts instead of throwing
# std::bad_alloc (allocator_may_return_null covers malloc only). These reports stand for the
# MemoryError of a plain build and are not findings.
ASAN_MEMORY_GUARD = (
    "AddressSanitizer: allocator is out of memory",
    "AddressSanitizer: requested allocation size",
    "AddressSanitizer: out of memory",
    "AddressSanitizer: out-of-memory",
    "rss limit exceeded",
)


def sanitizer_environment(build_dir):
    """The environment scripts/sanitizer-env.sh exports, read back from a shell."""
    command = f'source "{ROOT}/scripts/sanitizer-env.sh" "{build_dir}" && env -0'
    raw = subprocess.run(["bash", "-c", command], check=True, capture_output=True).stdout
    return dict(item.split("=", 1) for item in raw.decode().split("\0") if "=" in item)


class Worker:
    """One worker process with its event pipe and output file."""

    # The worker script, next to this file (state_run.py runs its own).
    script = "worker.py"

    def __init__(self, options, environment, output_file):
        read_end, write_end = os.pipe()
        self.output_file = output_file
        command = [
            sys.executable,
            str(HERE / self.script),
            "--seed",
            str(options.seed),
            "--events-fd",
            str(write_end),
            "--output-file",
            output_file,
            "--mem-mb",
            "0" if options.sanitized else str(options.mem_mb),
            *self.extra_arguments(options),
        ]
        self.process = subprocess.Popen(
            command,
            stdin=subprocess.PIPE,
            pass_fds=(write_end,),
            env=environment,
            start_new_session=True,
            text=True,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        os.close(write_end)
        self.events = os.fdopen(read_end, "r")
        self.buffer = ""
        self.current_step = None
        ready = self.next_event(options.startup_timeout)
        if not ready or ready.get("event") != "ready":
            self.kill()
            output = Path(output_file)
            tail = output.read_text(errors="replace")[-3000:] if output.exists() else ""
            raise SystemExit(f"fuzz worker did not start (exit {self.process.returncode}):\n{tail}")

    def extra_arguments(self, options):
        """Further command-line arguments of this worker's script."""
        return []

    def next_event(self, timeout):
        """The next JSON event, None at end of file, "timeout" when none came in time."""
        deadline = time.monotonic() + timeout
        while "\n" not in self.buffer:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return "timeout"
            ready, _, _ = select.select([self.events], [], [], remaining)
            if not ready:
                return "timeout"
            chunk = os.read(self.events.fileno(), 65536).decode(errors="replace")
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split("\n", 1)
        return json.loads(line)

    def run(self, index, timeout):
        """Outcome of one case: ("done", findings) or ("died"/"timeout", details)."""
        self.current_step = None
        try:
            self.process.stdin.write(f"{index}\n")
            self.process.stdin.flush()
        except BrokenPipeError:
            return "died", self.death()
        deadline = time.monotonic() + timeout
        while True:
            event = self.next_event(max(0.0, deadline - time.monotonic()))
            if event == "timeout":
                self.kill()
                return "timeout", {"step": self.current_step}
            if event is None:
                return "died", self.death()
            if event["event"] == "step":
                self.current_step = event["step"]
            elif event["event"] == "end":
                return "done", event["findings"]

    def death(self):
        try:
            code = self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.kill()
            code = self.process.returncode
        text = Path(self.output_file).read_text(errors="replace")
        return {"step": self.current_step, "returncode": code, "output": text[-200000:]}

    def kill(self):
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.process.wait()

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.kill()
        self.events.close()


def classify_death(details):
    """Finding for a worker that died: a sanitizer report, a glibc abort or a plain signal."""
    output, code = details["output"], details["returncode"]
    finding = {"kind": "crash", "step": details["step"], "returncode": code}
    if any(text in output for text in ASAN_MEMORY_GUARD):
        finding["kind"] = "memory-guard"
        finding["message"] = "allocation refused by the sanitizer's memory limit"
    elif "ERROR: AddressSanitizer" in output:
        line = next(x for x in output.splitlines() if "ERROR: AddressSanitizer" in x)
        finding["kind"] = "asan"
        finding["message"] = line.split("ERROR: AddressSanitizer: ")[-1].split(" on ")[0]
    elif "runtime error:" in output:
        line = next(x for x in output.splitlines() if "runtime error:" in x)
        finding["kind"] = "ubsan"
        finding["message"] = line.strip()
    else:
        name = signal.Signals(-code).name if code is not None and code < 0 else f"exit {code}"
        tail = [x for x in output.splitlines() if x.strip()][-3:]
        finding["message"] = name + (": " + " | ".join(tail) if tail else "")
    finding["frame"] = project_frame(output)
    finding["report"] = output[-4000:]
    return finding


def project_frame(output):
    """First stack frame of the report inside the project's sources, if any."""
    for line in output.splitlines():
        stripped = line.strip()
        if stripped.startswith("#") and " in " in stripped and str(ROOT) in stripped:
            return stripped.split(" in ", 1)[1].replace(str(ROOT) + "/", "")
        if "runtime error:" in stripped and str(ROOT) in stripped:
            return stripped.split(": runtime error")[0].replace(str(ROOT) + "/", "")
    return ""


def signature(case, finding):
    """Deduplication key: what went wrong, where, on which entry point."""
    step = finding.get("step")
    method = "?" if step is None else "constructor" if step == 0 else case.calls[step - 1].method
    if finding["kind"] in ("asan", "ubsan") and finding.get("frame"):
        where = finding["frame"].split(" ")[-1]
        return f"{finding['kind']}: {finding['message'].split(' 0x')[0][:80]} at {where}"
    detail = finding.get("type") or finding.get("message", "")[:60]
    return f"{finding['kind']}: {case.estimator}.{method}: {detail}"


class Runner:
    # What the runner drives: the cases module, the worker and the module it looks for.
    cases = cases
    worker_class = Worker
    module_glob = "c_dorquin_core*.so"

    def __init__(self, options):
        self.options = options
        if options.sanitized:
            self.environment = sanitizer_environment(options.module_dir)
            guard = SANITIZED_GUARD.format(mb=options.mem_mb // 2, rss=options.mem_mb)
            self.environment["ASAN_OPTIONS"] += ":" + guard
        else:
            self.environment = dict(os.environ)
            # An empty directory: whatever the interpreter imports.
            if options.module_dir and not list(Path(options.module_dir).glob(self.module_glob)):
                print(
                    f"note: no {self.module_glob} in {options.module_dir}; "
                    "fuzzing the module the interpreter imports",
                    flush=True,
                )
            if options.module_dir:
                self.environment["PYTHONPATH"] = os.pathsep.join(
                    filter(
                        None,
                        [str(Path(options.module_dir).resolve()), os.environ.get("PYTHONPATH")],
                    )
                )
        # One BLAS thread: the fuzzer runs beside other work and the cases are small.
        self.environment.setdefault("OPENBLAS_NUM_THREADS", "1")
        self.scratch = tempfile.mkdtemp(prefix="dorquin-fuzz-")
        self.worker = None
        self.findings = {}  # signature -> {"count", "case", "finding"}
        self.cases_run = 0
        self.slow_allowed = 0
        self.timeouts_not_reproduced = 0
        self.memory_guarded = 0

    def new_worker(self, name="worker"):
        return self.worker_class(
            self.options, self.environment, os.path.join(self.scratch, f"{name}.out")
        )

    def case_timeout(self, case):
        # A case that asked for a huge iteration count times out by design and is excused: stop
        # it after a second (a crash in its allocations or first iterations shows by then), so
        # that the run's time goes to more cases.
        return min(self.options.timeout, 1.0) if case.asks_for_long_work() else self.options.timeout

    def run_alone(self, index, timeout=None):
        worker = self.new_worker("confirm")
        case = self.cases.generate(self.options.seed, index)
        try:
            return worker.run(index, timeout or self.case_timeout(case))
        finally:
            worker.close()

    def outcome_findings(self, case, status, details):
        if status == "done":
            return [f for f in details if f["kind"] != "setup"]
        if status == "timeout":
            if case.asks_for_long_work():
                self.slow_allowed += 1
                return []
            return [
                {
                    "kind": "hang",
                    "step": details["step"],
                    "message": f"no answer within {self.case_timeout(case):g} s",
                }
            ]
        finding = classify_death(details)
        if finding["kind"] == "memory-guard":
            self.memory_guarded += 1
            return []
        return [finding]

    def confirm_timeout(self, case, details):
        """A time-out in the batch, run again alone with three times the limit: "hang" when
        it times out again, "slow" when it ends late, nothing when it was the load."""
        limit = self.case_timeout(case)
        started = time.monotonic()
        status, again = self.run_alone(case.index, 3 * limit)
        elapsed = time.monotonic() - started
        if status == "timeout":
            return [
                {
                    "kind": "hang",
                    "step": again["step"],
                    "message": f"no answer within {3 * limit:g} s",
                }
            ]
        if status == "died":
            return self.outcome_findings(case, status, again)
        findings = self.outcome_findings(case, status, again)
        if elapsed > limit:
            return [
                {
                    "kind": "slow",
                    "step": details["step"],
                    "message": f"took {elapsed:.0f} s alone (limit {limit:g} s)",
                }
            ] + findings
        self.timeouts_not_reproduced += 1
        return findings

    def run_case(self, index):
        if self.worker is None:
            self.worker = self.new_worker()
        case = self.cases.generate(self.options.seed, index)
        status, details = self.worker.run(index, self.case_timeout(case))
        if status != "done":
            self.worker.close()
            self.worker = None
        findings = self.outcome_findings(case, status, details)
        if status == "timeout" and findings:
            findings = self.confirm_timeout(case, details)
        if status == "died" and findings:
            # Confirm alone: a heap damaged by an earlier case can crash a later one.
            again_status, again = self.run_alone(index)
            if not self.outcome_findings(case, again_status, again):
                findings = [
                    dict(
                        f,
                        kind=f["kind"] + "-not-alone",
                        message=f.get("message", "") + f" (after case {index - 1})",
                    )
                    for f in findings
                ]
        self.cases_run += 1
        for finding in findings:
            self.record(case, finding)

    def record(self, case, finding):
        key = self.signature(case, finding)
        entry = self.findings.get(key)
        if entry is None:
            entry = self.findings[key] = {"count": 0, "case": case.ident, "finding": finding}
            print(f"[finding] {key}  -- case {case.ident}", flush=True)
            print(self.describe(case, finding), flush=True)
        entry["count"] += 1

    def signature(self, case, finding):
        return signature(case, finding)

    def describe(self, case, finding):
        body = {k: v for k, v in finding.items() if k not in ("report",)}
        text = json.dumps(body, indent=1)
        if finding.get("report"):
            text += "\n--- report (tail) ---\n" + finding["report"][-2500:]
        outcome = f"{finding['kind']}: {finding.get('type', '')} {finding.get('message', '')}"
        return text + "\n--- reproducer ---\n" + case.reproducer(outcome.strip()[:150]) + "---"

    def close(self):
        if self.worker is not None:
            self.worker.close()


def option_parser(description, *, directory_option, directory_help, timeouts, **defaults):
    """The options every fuzz driver takes; ``directory_option`` names the build to fuzz
    (``options.module_dir``), ``timeouts`` are the per-case limits (plain, sanitized) and
    ``defaults`` override ``startup_timeout`` and ``mem_mb``."""
    parser = argparse.ArgumentParser(
        description=description, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--seconds", type=float, default=60.0, help="stop after this long")
    parser.add_argument("--cases", type=int, default=0, help="stop after this many cases")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--start", type=int, default=0, help="first case index")
    parser.add_argument("--case", type=int, help="run only this case, alone, and show it")
    parser.add_argument("--show", type=int, help="print the reproducer of this case and exit")
    parser.add_argument(
        "--sanitized",
        action="store_true",
        help="use the ASan/UBSan build (default directory build/asan-python)",
    )
    parser.add_argument(directory_option, dest="module_dir", help=directory_help)
    parser.add_argument(
        "--timeout",
        type=float,
        help=f"seconds per case ({timeouts[0]:g}, {timeouts[1]:g} sanitized)",
    )
    parser.add_argument(
        "--startup-timeout", type=float, default=defaults.get("startup_timeout", 120.0)
    )
    parser.add_argument(
        "--mem-mb", type=int, default=defaults.get("mem_mb", 4096), help="memory limit of a worker"
    )
    parser.add_argument("--log", help="write the findings as JSON to this file")
    parser.set_defaults(timeouts=timeouts)
    return parser


def parse_options(parser):
    """The parsed options, with the build directory and the time limit filled in."""
    options = parser.parse_args()
    if options.module_dir is None:
        options.module_dir = str(ROOT / ("build/asan-python" if options.sanitized else "build/dev"))
    if options.timeout is None:
        options.timeout = options.timeouts[1] if options.sanitized else options.timeouts[0]
    return options


def run_selected(runner, options, findings_of):
    """Runs the case of ``--case`` alone, printing its reproducer, and returns its findings
    (from ``findings_of(case, status, details)``); otherwise runs the cases from ``--start`` for
    ``--seconds`` or ``--cases`` and returns None."""
    if options.case is not None:
        case = runner.cases.generate(options.seed, options.case)
        print(case.reproducer(), end="")
        status, details = runner.run_alone(options.case)
        findings = findings_of(case, status, details)
        for finding in findings:
            runner.record(case, finding)
        print(f"case {case.ident}: {status}, {len(findings)} finding(s)")
        return findings
    started = time.monotonic()
    index = options.start
    while time.monotonic() - started < options.seconds:
        if options.cases and index - options.start >= options.cases:
            break
        runner.run_case(index)
        index += 1
    return None


def main():
    options = parse_options(
        option_parser(
            __doc__,
            directory_option="--module-dir",
            directory_help="directory holding c_dorquin_core "
            "(default build/dev, or build/asan-python with --sanitized)",
            timeouts=(10.0, 60.0),
        )
    )

    if options.show is not None:
        print(cases.generate(options.seed, options.show).reproducer(), end="")
        return 0
    runner = Runner(options)
    started = time.monotonic()
    try:
        run_selected(runner, options, runner.outcome_findings)
    finally:
        runner.close()
    elapsed = time.monotonic() - started
    # A case that ends alone, only later than the limit, depends on the machine's load: it is
    # shown but does not fail the run.
    slow = {k: v for k, v in runner.findings.items() if v["finding"]["kind"] == "slow"}
    new = {k: v for k, v in runner.findings.items() if k not in slow}
    print(
        f"\nfuzz: seed {options.seed}, {runner.cases_run} cases in {elapsed:.0f} s "
        f"({'sanitized' if options.sanitized else 'plain'} build, {options.module_dir})"
    )
    if runner.slow_allowed:
        print(
            f"  {runner.slow_allowed} time-outs of cases that asked for huge iteration counts "
            "(not findings)"
        )
    if runner.memory_guarded:
        print(
            f"  {runner.memory_guarded} allocations refused by the sanitizer's memory limit "
            "(MemoryError in a plain build; not findings)"
        )
    if runner.timeouts_not_reproduced:
        print(
            f"  {runner.timeouts_not_reproduced} time-outs that ended in time when run alone (load)"
        )
    for title, group in (("slow, not failing", slow), ("finding", new)):
        for key, entry in sorted(group.items()):
            print(f"  {title}: {key}  x{entry['count']}  first case {entry['case']}")
    print(f"fuzz: {len(new)} finding(s)")
    if options.log:
        with open(options.log, "w") as handle:
            json.dump(
                {
                    "seed": options.seed,
                    "cases": runner.cases_run,
                    "seconds": elapsed,
                    "sanitized": options.sanitized,
                    "findings": runner.findings,
                },
                handle,
                indent=1,
                default=str,
            )
    return 1 if new else 0


if __name__ == "__main__":
    sys.exit(main())
