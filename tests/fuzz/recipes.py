"""Array builders of the fuzz cases: NumPy only, deterministic from their arguments.

Reproducers paste this file's source above the failing calls, so everything here must stay
standalone (imports of numpy and math only) and keep its results fixed for given arguments.
"""

import numpy as np

# Layouts a float64 array can reach the bridge in.
LAYOUTS = (
    "C",  # C-contiguous
    "F",  # Fortran-contiguous
    "strided",  # every other column of a wider C array
    "reversed",  # negative row stride
    "broadcast",  # one row repeated by a zero stride: any number of rows for free
    "misaligned",  # C-ordered view at an odd byte offset into a uint8 buffer
    "misaligned_strided",  # same, every other column
    "misaligned_F",  # Fortran-ordered view at an odd byte offset
    "readonly",
)

VALUE_KINDS = (
    "normal",
    "ints",  # small integers stored as floats
    "constant",
    "zeros",
    "nan",  # normal with NaN sprinkled in
    "inf",  # normal with +-inf sprinkled in
    "all_nan",
    "huge",  # magnitudes near the largest double
    "tiny",  # subnormals and the smallest normals
    "wide_range",  # 1e-300 .. 1e300 mixed
    "scaled",  # normal times 1e6
)


def make_values(shape, kind, seed):
    """float64 array of `shape` (any ndim) filled according to `kind`."""
    rng = np.random.default_rng(seed)
    size = int(np.prod(shape, dtype=np.int64)) if len(shape) else 1
    if kind == "normal":
        values = rng.standard_normal(size)
    elif kind == "ints":
        values = rng.integers(-3, 4, size).astype(np.float64)
    elif kind == "constant":
        values = np.full(size, rng.normal())
    elif kind == "zeros":
        values = np.zeros(size)
    elif kind == "nan":
        values = rng.standard_normal(size)
        values[rng.random(size) < 0.2] = np.nan
    elif kind == "inf":
        values = rng.standard_normal(size)
        values[rng.random(size) < 0.2] = np.inf
        values[rng.random(size) < 0.1] = -np.inf
    elif kind == "all_nan":
        values = np.full(size, np.nan)
    elif kind == "huge":
        signs = rng.choice([-1.0, 1.0], size)
        values = signs * np.finfo(np.float64).max * rng.uniform(0.5, 1.0, size)
    elif kind == "tiny":
        signs = rng.choice([-1.0, 1.0], size)
        values = signs * rng.choice([5e-324, 1e-320, 2.2250738585072014e-308], size)
    elif kind == "wide_range":
        values = rng.choice([-1.0, 1.0], size) * 10.0 ** rng.uniform(-300, 300, size)
    elif kind == "scaled":
        values = rng.standard_normal(size) * 1e6
    else:
        raise ValueError(f"unknown value kind {kind!r}")
    return values.reshape(shape)


def _misaligned(shape, order="C"):
    """Writable float64 array of `shape` whose data starts one byte past an aligned address."""
    count = int(np.prod(shape, dtype=np.int64)) if len(shape) else 1
    buffer = np.zeros(count * 8 + 1, dtype=np.uint8)
    flat = buffer[1:].view(np.float64)
    if order == "F":
        return flat.reshape(shape[::-1]).T
    return flat.reshape(shape)


def make_array(shape, values="normal", seed=0, layout="C", dtype="float64"):
    """Array of `shape` with the given values, memory layout and dtype.

    "broadcast" repeats one row (shape[0] may be astronomically large when shape[1] is 0, or
    for any shape when the data is a single row). Other dtypes are cast from the float64 values.
    """
    shape = tuple(int(extent) for extent in shape)
    if layout == "broadcast":
        if len(shape) == 0:
            return np.asarray(make_values((), values, seed)).astype(dtype)
        row = make_values((1,) + shape[1:], values, seed).astype(dtype)
        return np.broadcast_to(row, shape)
    data = make_values(shape, values, seed)
    if dtype != "float64":
        with np.errstate(all="ignore"):
            cast = data.astype(dtype)
        if layout == "F":
            return np.asfortranarray(cast)
        return cast
    if len(shape) != 2:
        return np.ascontiguousarray(data)
    rows, cols = shape
    if layout == "C":
        return np.ascontiguousarray(data)
    if layout == "F":
        return np.asfortranarray(data)
    if layout == "strided":
        wide = np.zeros((rows, 2 * cols))
        wide[:, ::2] = data
        return wide[:, ::2]
    if layout == "reversed":
        return np.ascontiguousarray(data[::-1])[::-1]
    if layout == "misaligned":
        out = _misaligned((rows, cols))
        out[...] = data
        return out
    if layout == "misaligned_strided":
        wide = _misaligned((rows, 2 * cols))
        wide[:, ::2] = data
        return wide[:, ::2]
    if layout == "misaligned_F":
        out = _misaligned((rows, cols), order="F")
        out[...] = data
        return out
    if layout == "readonly":
        out = np.ascontiguousarray(data)
        out.setflags(write=False)
        return out
    raise ValueError(f"unknown layout {layout!r}")


def make_labels(n, label_set, seed=0, layout="C"):
    """1-D float64 array of n labels drawn from `label_set` (every label appears when n allows)."""
    rng = np.random.default_rng(seed)
    labels = np.array(list(label_set), dtype=np.float64)
    values = labels[rng.integers(0, len(labels), n)] if n else np.zeros(0)
    if n >= len(labels):
        values[: len(labels)] = labels
    if layout == "misaligned":
        out = _misaligned((n,))
        out[...] = values
        return out
    if layout == "strided":
        wide = np.zeros(2 * n)
        wide[::2] = values
        return wide[::2]
    if layout == "column_F":
        return np.asfortranarray(np.c_[values, -values])
    if layout == "column":
        return values.reshape(n, 1)
    return values
