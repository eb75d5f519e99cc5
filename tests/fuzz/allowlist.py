"""Allow-list of run.py --allow-known: which known root cause a finding belongs to.

Every entry names a cause of known_cases.py and recognises its findings from the case that
produced them. They exist so that the short fuzz run of the test command passes on today's
code; each entry must be removed together with the fault it describes, after which the same
cases must pass the run without it.
"""

import known_cases

# Forms of a finding that a memory fault can take: a signal, a sanitizer report, or a loop
# that wrote far enough to take longer than the time limit.
FAULT_KINDS = {"crash", "asan", "ubsan", "hang"}


def _step_call(case, finding):
    step = finding.get("step")
    return case.calls[step - 1] if step else None


def _rows(call):
    if call.method == "predict_proba_list":
        return call.extra[0]
    spec = call.arrays[0]
    return spec.rows if spec.builder == "array" and spec.shape else None


def size_product_overflow(case, finding, call):
    """n_samples times a per-row width wraps around 2**64 (rows of 2**32 and more)."""
    if call is None or finding["kind"] not in FAULT_KINDS:
        return False
    rows = _rows(call)
    if not isinstance(rows, int) or rows < 2**32:
        return False
    if case.estimator == "KMeans":
        return call.method in ("transform", "fit_transform")
    if case.estimator == "SVMClassification":
        return call.method in ("predict", "predict_proba", "predict_score") and case.arg(
            "approx_kernel") is True
    if case.estimator == "RandomForestClassification":
        return call.method == "predict_proba_list"
    return False


def misaligned_load(case, finding, call):
    """UBSan: a double read through a pointer NumPy marks as not aligned."""
    if finding["kind"] != "ubsan" or "misaligned address" not in finding.get("message", ""):
        return False
    return call is not None and any(spec.layout.startswith("misaligned") for spec in call.arrays)


def _labels_are_plus_minus_one(spec):
    return spec.builder == "labels" and set(spec.label_set) <= {-1.0, 1.0}


def svm_labels_hang(case, finding, call):
    """SVM fit never ends when the labels are not exactly -1 and +1."""
    return (case.estimator == "SVMClassification" and finding["kind"] in ("hang", "slow")
            and call is not None and call.method == "fit"
            and len(call.arrays) == 2 and not _labels_are_plus_minus_one(call.arrays[1]))


def svm_unbounded_sweeps(case, finding, call):
    """SVM fit with -1/+1 labels runs for minutes or for ever: nothing bounds the number of
    sweeps, and with a large C or large kernel values every sweep counts as a change."""
    return (case.estimator == "SVMClassification" and finding["kind"] in ("hang", "slow")
            and call is not None and call.method == "fit" and len(call.arrays) == 2
            and _labels_are_plus_minus_one(call.arrays[1]))


def tree_label_memory(case, finding, call):
    """Trees size class x bin tables by the largest label: labels in the millions make every
    node allocate and scan hundreds of megabytes."""
    if case.estimator not in ("DecisionTreeClassification", "RandomForestClassification"):
        return False
    if finding["kind"] not in ("slow", "hang") or call is None or call.method != "fit":
        return False
    y = call.arrays[1] if len(call.arrays) == 2 else None
    if y is None:
        return False
    if y.builder == "labels":
        return max(abs(v) for v in y.label_set if v == v) >= 1e5
    return y.builder == "array" and y.values in ("huge", "wide_range", "scaled")


def svd_infinite_hang(case, finding, call):
    """LAPACKE_dgesdd never returns on a matrix holding an infinity (NaN is refused)."""
    if case.estimator != "LinearRegression" or finding["kind"] != "hang" or call is None:
        return False
    mode = case.arg("mode")  # LinearDecompositionMode, SVD = 2; LU when left out
    if mode is None or mode.value != 2:
        return False
    x = call.arrays[0]
    return call.method == "fit" and x.builder == "array" and x.values == "inf"


def lapack_prints(case, finding, call):
    """LAPACK's error handler prints "** On entry to ..." on stdout (QR with n < p)."""
    return (case.estimator == "LinearRegression" and finding["kind"] == "output"
            and "On entry to DORMQR" in finding.get("message", ""))


RECOGNISERS = {
    "size-product-overflow": size_product_overflow,
    "misaligned-load": misaligned_load,
    "svm-labels-hang": svm_labels_hang,
    "svm-unbounded-sweeps": svm_unbounded_sweeps,
    "svd-infinite-hang": svd_infinite_hang,
    "lapack-prints": lapack_prints,
    "tree-label-memory": tree_label_memory,
}
assert set(RECOGNISERS) <= {entry["cause"] for entry in known_cases.CASES}, \
    "every allow-list entry must name a cause listed in known_cases.py"


def known_cause(case, finding):
    """The cause id of known_cases.py this finding belongs to, or None."""
    call = _step_call(case, finding)
    for cause, recognise in RECOGNISERS.items():
        if recognise(case, finding, call):
            return cause
    return None
