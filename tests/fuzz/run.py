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

--allow-known counts findings of the root causes listed in known_cases.py as known instead of
failing the run (see allowlist.py); it exists so that the run passes on today's code and must
lose its entries once those faults are mended. Exit status: 0 when no new finding, 1 otherwise.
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

import allowlist  # noqa: E402
import cases  # noqa: E402
import known_cases  # noqa: E402

# Sanitized runs are several times slower and allocate through the ASan allocator, so they
# guard memory with the runtime's own limits: RLIMIT_AS would refuse ASan's shadow memory.
SANITIZED_GUARD = "max_allocation_size_mb={mb}:hard_rss_limit_mb={rss}"
# Under ASan a throwing operator new that gets no memory reports and aborts instead of throwing
# std::bad_alloc (allocator_may_return_null covers malloc only). These reports stand for the
# MemoryError of a plain build and are not findings.
ASAN_MEMORY_GUARD = ("AddressSanitizer: allocator is out of memory",
                     "AddressSanitizer: requested allocation size",
                     "AddressSanitizer: out of memory", "AddressSanitizer: out-of-memory",
                     "rss limit exceeded")


def sanitizer_environment(build_dir):
    """The environment scripts/sanitizer-env.sh exports, read back from a shell."""
    command = f'source "{ROOT}/scripts/sanitizer-env.sh" "{build_dir}" && env -0'
    raw = subprocess.run(["bash", "-c", command], check=True, capture_output=True).stdout
    return dict(item.split("=", 1) for item in raw.decode().split("\0") if "=" in item)


class Worker:
    """One worker process with its event pipe and output file."""

    def __init__(self, options, environment, output_file):
        read_end, write_end = os.pipe()
        self.output_file = output_file
        command = [sys.executable, str(HERE / "worker.py"), "--seed", str(options.seed),
                   "--events-fd", str(write_end), "--output-file", output_file,
                   "--mem-mb", "0" if options.sanitized else str(options.mem_mb)]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, pass_fds=(write_end,),
                                        env=environment, start_new_session=True, text=True,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        self.events = os.fdopen(read_end, "r")
        self.buffer = ""
        self.current_step = None
        ready = self.next_event(options.startup_timeout)
        if not ready or ready.get("event") != "ready":
            self.kill()
            log = Path(output_file)
            tail = log.read_text(errors="replace")[-3000:] if log.exists() else ""
            raise SystemExit(f"fuzz worker did not start (exit {self.process.returncode}):\n{tail}")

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
        line = next(text for text in output.splitlines() if "ERROR: AddressSanitizer" in text)
        finding["kind"] = "asan"
        finding["message"] = line.split("ERROR: AddressSanitizer: ")[-1].split(" on ")[0]
    elif "runtime error:" in output:
        line = next(text for text in output.splitlines() if "runtime error:" in text)
        finding["kind"] = "ubsan"
        finding["message"] = line.strip()
    else:
        name = signal.Signals(-code).name if code is not None and code < 0 else f"exit {code}"
        tail = [text for text in output.splitlines() if text.strip()][-3:]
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
        return f'{finding["kind"]}: {finding["message"].split(" 0x")[0][:80]} at {where}'
    detail = finding.get("type") or finding.get("message", "")[:60]
    return f'{finding["kind"]}: {case.estimator}.{method}: {detail}'


class Runner:
    def __init__(self, options):
        self.options = options
        if options.sanitized:
            self.environment = sanitizer_environment(options.module_dir)
            guard = SANITIZED_GUARD.format(mb=options.mem_mb // 2, rss=options.mem_mb)
            self.environment["ASAN_OPTIONS"] += ":" + guard
        else:
            if not list(Path(options.module_dir).glob("c_dorquin_core*.so")):
                print(f"note: no c_dorquin_core in {options.module_dir}; "
                      "fuzzing the module the interpreter imports", flush=True)
            self.environment = dict(os.environ)
            self.environment["PYTHONPATH"] = os.pathsep.join(
                filter(None, [str(Path(options.module_dir).resolve()),
                              os.environ.get("PYTHONPATH")]))
        # One BLAS thread: the fuzzer runs beside other work and the cases are small.
        self.environment.setdefault("OPENBLAS_NUM_THREADS", "1")
        self.scratch = tempfile.mkdtemp(prefix="dorquin-fuzz-")
        self.worker = None
        self.findings = {}  # signature -> {"count", "known", "case", "finding"}
        self.cases_run = 0
        self.slow_allowed = 0
        self.timeouts_not_reproduced = 0
        self.memory_guarded = 0

    def new_worker(self, name="worker"):
        return Worker(self.options, self.environment, os.path.join(self.scratch, f"{name}.out"))

    def case_timeout(self, case):
        # A case that asked for a huge iteration count times out by design: do not wait long.
        return min(self.options.timeout, 3.0) if case.asks_for_long_work() else self.options.timeout

    def run_alone(self, index, timeout=None):
        worker = self.new_worker("confirm")
        case = cases.generate(self.options.seed, index)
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
            return [{"kind": "hang", "step": details["step"],
                     "message": f"no answer within {self.case_timeout(case):g} s"}]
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
            return [{"kind": "hang", "step": again["step"],
                     "message": f"no answer within {3 * limit:g} s"}]
        if status == "died":
            return self.outcome_findings(case, status, again)
        findings = self.outcome_findings(case, status, again)
        if elapsed > limit:
            return [{"kind": "slow", "step": details["step"],
                     "message": f"took {elapsed:.0f} s alone (limit {limit:g} s)"}] + findings
        self.timeouts_not_reproduced += 1
        return findings

    def run_case(self, index):
        if self.worker is None:
            self.worker = self.new_worker()
        case = cases.generate(self.options.seed, index)
        status, details = self.worker.run(index, self.case_timeout(case))
        if status != "done":
            self.worker.close()
            self.worker = None
        findings = self.outcome_findings(case, status, details)
        # A known fault is not worth another run alone.
        unknown = findings and not (self.options.allow_known
                                    and allowlist.known_cause(case, findings[0]))
        if status == "timeout" and unknown:
            findings = self.confirm_timeout(case, details)
        if status == "died" and unknown:
            # Confirm alone: a heap damaged by an earlier case can crash a later one.
            again_status, again = self.run_alone(index)
            if not self.outcome_findings(case, again_status, again):
                findings = [dict(f, kind=f["kind"] + "-not-alone",
                                 message=f.get("message", "") + f" (after case {index - 1})")
                            for f in findings]
        self.cases_run += 1
        for finding in findings:
            self.record(case, finding)

    def record(self, case, finding):
        known = allowlist.known_cause(case, finding) if self.options.allow_known else None
        key = signature(case, finding) + (f"  [{known}]" if known else "")
        entry = self.findings.get(key)
        if entry is None:
            entry = self.findings[key] = {"count": 0, "known": known, "case": case.ident,
                                          "finding": finding}
            label = f"known ({known})" if known else "NEW"
            print(f"[{label}] {key}  -- case {case.ident}", flush=True)
            if not known or self.options.verbose:
                print(self.describe(case, finding), flush=True)
        entry["count"] += 1

    def describe(self, case, finding):
        body = {k: v for k, v in finding.items() if k not in ("report",)}
        text = json.dumps(body, indent=1)
        if finding.get("report"):
            text += "\n--- report (tail) ---\n" + finding["report"][-2500:]
        outcome = f'{finding["kind"]}: {finding.get("type", "")} {finding.get("message", "")}'
        return text + "\n--- reproducer ---\n" + case.reproducer(outcome.strip()[:150]) + "---"

    def close(self):
        if self.worker is not None:
            self.worker.close()


def known_outcome(runner, entry):
    """What the snippet of a known case does now: "returns", an exception name, a signal,
    "timeout" or a sanitizer report kind."""
    body = "\n".join("    " + line for line in entry["code"].splitlines())
    script = ("import numpy as np\nimport c_dorquin_core as dq\ntry:\n" + body + "\n"
              "except BaseException as error:\n"
              "    print('OUTCOME', type(error).__name__, flush=True)\n"
              "    raise SystemExit(0)\n"
              "print('OUTCOME returns', flush=True)\n")
    limit = 0 if runner.options.sanitized else runner.options.mem_mb * 2**20

    def guard():
        if limit:
            import resource
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    try:
        done = subprocess.run([sys.executable, "-c", script], env=runner.environment,
                              capture_output=True, text=True, timeout=runner.options.timeout,
                              preexec_fn=guard, start_new_session=True)
    except subprocess.TimeoutExpired:
        return "timeout"
    for line in done.stdout.splitlines():
        if line.startswith("OUTCOME "):
            return line.split()[1]
    finding = classify_death({"step": None, "returncode": done.returncode,
                              "output": done.stdout + done.stderr})
    return f'{finding["kind"]}: {finding["message"][:90]}'


def check_known(runner):
    """Runs every snippet of known_cases.py alone; 1 when any does not end as expected."""
    failures = 0
    for entry in known_cases.CASES:
        outcome = known_outcome(runner, entry)
        ok = outcome in entry["expected"]
        failures += not ok
        print(f'{"ok  " if ok else "FAIL"} {entry["id"]:45} {outcome:30} '
              f'expected {"/".join(entry["expected"])}', flush=True)
    print(f"known cases: {len(known_cases.CASES) - failures} passed, {failures} failed")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=60.0, help="stop after this long")
    parser.add_argument("--cases", type=int, default=0, help="stop after this many cases")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--start", type=int, default=0, help="first case index")
    parser.add_argument("--case", type=int, help="run only this case, alone, and show it")
    parser.add_argument("--show", type=int, help="print the reproducer of this case and exit")
    parser.add_argument("--known", action="store_true",
                        help="run the snippets of known_cases.py and compare with their "
                             "expected outcome after the mends")
    parser.add_argument("--sanitized", action="store_true",
                        help="use the ASan/UBSan module (default directory build/asan-python)")
    parser.add_argument("--module-dir", help="directory holding c_dorquin_core "
                        "(default build/dev, or build/asan-python with --sanitized)")
    parser.add_argument("--timeout", type=float, help="seconds per case (10, 60 sanitized)")
    parser.add_argument("--startup-timeout", type=float, default=120.0)
    parser.add_argument("--mem-mb", type=int, default=4096, help="memory limit of a worker")
    parser.add_argument("--allow-known", action="store_true",
                        help="findings of the root causes in known_cases.py do not fail the run")
    parser.add_argument("--log", help="write the findings as JSON to this file")
    parser.add_argument("--verbose", action="store_true", help="also print known findings")
    options = parser.parse_args()
    if options.module_dir is None:
        options.module_dir = str(ROOT / ("build/asan-python" if options.sanitized else "build/dev"))
    if options.timeout is None:
        options.timeout = 60.0 if options.sanitized else 10.0

    if options.show is not None:
        print(cases.generate(options.seed, options.show).reproducer(), end="")
        return 0
    runner = Runner(options)
    if options.known:
        return check_known(runner)
    started = time.monotonic()
    try:
        if options.case is not None:
            case = cases.generate(options.seed, options.case)
            print(case.reproducer(), end="")
            status, details = runner.run_alone(options.case)
            findings = runner.outcome_findings(case, status, details)
            for finding in findings:
                runner.record(case, finding)
            print(f"case {case.ident}: {status}, {len(findings)} finding(s)")
        else:
            index = options.start
            while time.monotonic() - started < options.seconds:
                if options.cases and index - options.start >= options.cases:
                    break
                runner.run_case(index)
                index += 1
    finally:
        runner.close()
    elapsed = time.monotonic() - started
    # A case that ends alone, only later than the limit, depends on the machine's load: it is
    # shown but does not fail the run.
    slow = {k: v for k, v in runner.findings.items()
            if not v["known"] and v["finding"]["kind"] == "slow"}
    new = {k: v for k, v in runner.findings.items() if not v["known"] and k not in slow}
    known = {k: v for k, v in runner.findings.items() if v["known"]}
    print(f"\nfuzz: seed {options.seed}, {runner.cases_run} cases in {elapsed:.0f} s "
          f"({'sanitized' if options.sanitized else 'plain'} build, {options.module_dir})")
    if runner.slow_allowed:
        print(f"  {runner.slow_allowed} time-outs of cases that asked for huge iteration counts "
              "(not findings)")
    if runner.memory_guarded:
        print(f"  {runner.memory_guarded} allocations refused by the sanitizer's memory limit "
              "(MemoryError in a plain build; not findings)")
    if runner.timeouts_not_reproduced:
        print(f"  {runner.timeouts_not_reproduced} time-outs that ended in time when run alone "
              "(load)")
    for title, group in (("known (allow-listed)", known), ("slow, not failing", slow),
                         ("NEW", new)):
        for key, entry in sorted(group.items()):
            print(f"  {title}: {key}  x{entry['count']}  first case {entry['case']}")
    print(f"fuzz: {len(new)} new finding(s), {len(known)} known")
    if options.log:
        with open(options.log, "w") as handle:
            json.dump({"seed": options.seed, "cases": runner.cases_run, "seconds": elapsed,
                       "sanitized": options.sanitized, "findings": runner.findings}, handle,
                      indent=1, default=str)
    return 1 if new else 0


if __name__ == "__main__":
    sys.exit(main())
