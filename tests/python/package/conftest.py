import os
import signal
import subprocess
import sys
import textwrap
import threading
import tracemalloc

import numpy as np
import pytest


@pytest.fixture
def regression_data():
    """A small regression problem with shifted features: 120 x 5, two targets."""
    rng = np.random.default_rng(7)
    X = rng.normal(size=(120, 5)) + np.arange(5)
    Y = X @ rng.normal(size=(5, 2)) + 0.1 * rng.normal(size=(120, 2)) + [1.0, -2.0]
    return X, Y


def _ctrl_c_as_a_terminal_sends_it():
    # A shell starts its background jobs with Ctrl-C ignored, and an interpreter that inherits
    # that never raises KeyboardInterrupt: the child gets the default back before it starts.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def _interrupted_child(code, wait, timeout):
    """Runs `code` in a fresh interpreter with this import path; once it prints "ready", waits
    `wait` seconds and sends it SIGINT (Ctrl-C). Returns (stdout after "ready", stderr)."""
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=os.environ.copy(),
        preexec_fn=_ctrl_c_as_a_terminal_sends_it,
    )
    try:
        assert child.stdout.readline().strip() == "ready"
        threading.Event().wait(wait)
        child.send_signal(signal.SIGINT)
        return child.communicate(timeout=timeout)
    finally:
        child.kill()


@pytest.fixture
def interrupted_child():
    """_interrupted_child: runs code in a child interpreter and presses Ctrl-C once it is
    ready."""
    return _interrupted_child


def _traced_peak(body):
    """Calls body() and returns the peak bytes Python's allocators (NumPy's included) held
    meanwhile, so a test can show that X was read in place, not copied."""
    tracemalloc.start()
    try:
        body()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


@pytest.fixture
def traced_peak():
    """_traced_peak."""
    return _traced_peak


def _interrupt_child(code, wait=0.5, timeout=60):
    """_interrupted_child for code that prints "interrupted..." first once Ctrl-C reached it;
    returns the lines it printed after "ready"."""
    out, err = _interrupted_child(code, wait, timeout)
    lines = out.splitlines()
    assert lines, err
    assert lines[0].startswith("interrupted"), (out, err)
    return lines


@pytest.fixture
def interrupt_child():
    """_interrupt_child: Ctrl-C sent to code running in a subprocess."""
    return _interrupt_child


def _check_reads_in_place(X, use):
    """Runs use() (fit and predict on X) under tracemalloc: nothing near X's size may be
    allocated through NumPy, and X must come out unchanged."""
    before = X.copy()
    peak = _traced_peak(use)
    assert peak < X.nbytes / 10, f"peak {peak} bytes for X of {X.nbytes}"
    np.testing.assert_array_equal(X, before)


@pytest.fixture
def check_reads_in_place():
    """_check_reads_in_place: X handed to the engine without a copy."""
    return _check_reads_in_place


def _outcome(call):
    try:
        return call(), None
    except Exception as error:  # compared with the other library's outcome by the caller
        return None, error


@pytest.fixture
def same_outcome_as_scikit_learn():
    """``check(ours, theirs)`` runs two calls, dorquin's and scikit-learn's, on the same input:
    where scikit-learn raises, dorquin must raise that class (or a subclass); where it returns,
    dorquin must return too. Gives both results (None, None after matching exceptions)."""

    def check(ours, theirs):
        reference, reference_error = _outcome(theirs)
        result, error = _outcome(ours)
        if reference_error is not None:
            assert isinstance(error, type(reference_error)), (
                f"scikit-learn raises {type(reference_error).__name__}: {reference_error}; "
                f"dorquin: {error!r}"
            )
            return None, None
        assert error is None, f"dorquin raises {error!r} where scikit-learn returns"
        return result, reference

    return check
