"""The memory layouts every estimator must read alike: the same values C- or Fortran-ordered,
as strided views, as nested lists, and at addresses NumPy marks misaligned."""

import numpy as np


def _strided(X):
    """A view of every other column of a twice-as-wide array: neither C- nor F-contiguous."""
    X = np.asarray(X, dtype=np.float64)
    wide = np.zeros((X.shape[0], 2 * X.shape[1]))
    wide[:, ::2] = X
    return wide[:, ::2]


def _negative_strides(X):
    """The rows of a reversed copy, read backwards: a view with a negative row stride."""
    return np.ascontiguousarray(np.asarray(X, dtype=np.float64)[::-1])[::-1]


def misaligned(X, order="C"):
    """The values of X in a float64 view one byte into a uint8 buffer, C- or Fortran-ordered:
    NumPy marks it not aligned (a view of a packed record or a network buffer looks like
    this), so it must never be read through double loads."""
    X = np.asarray(X, dtype=np.float64)
    buffer = np.zeros(X.size * 8 + 1, dtype=np.uint8)
    view = buffer[1:].view(np.float64).reshape(X.shape, order=order)
    view[...] = X
    return view


def _misaligned_strided(X):
    """Every other column of a twice-as-wide misaligned array."""
    X = np.asarray(X, dtype=np.float64)
    wide = misaligned(np.zeros((X.shape[0], 2 * X.shape[1])))
    wide[:, ::2] = X
    return wide[:, ::2]


LAYOUTS = {
    "C": np.ascontiguousarray,
    "F": np.asfortranarray,
    "strided": _strided,
    "negative-strides": _negative_strides,
    "list": lambda X: np.asarray(X).tolist(),
    "misaligned-C": misaligned,
    "misaligned-F": lambda X: misaligned(X, order="F"),
    "misaligned-strided": _misaligned_strided,
}
