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


def _interrupted_child(code, wait, timeout):
    """Runs `code` in a fresh interpreter with this import path; once it prints "ready", waits
    `wait` seconds and sends it SIGINT (Ctrl-C). Returns (stdout after "ready", stderr)."""
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=os.environ.copy(),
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


def _peak_traced_bytes(run):
    """Peak bytes allocated through Python and NumPy while `run()` runs (native buffers of the
    engine are not traced)."""
    tracemalloc.start()
    try:
        run()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


@pytest.fixture
def peak_traced_bytes():
    """_peak_traced_bytes: what a call allocates through NumPy, to show X is not copied."""
    return _peak_traced_bytes
