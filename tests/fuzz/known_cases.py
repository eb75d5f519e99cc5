"""Faults found by the fuzz harness and the sanitized test run, one reproducer per entry.

Data only. Each entry:
  id        unique name of the reproducer
  cause     root cause it belongs to; several entries may share one (same fault, other entry
            points). allowlist.py recognises fuzz findings of these causes for --allow-known.
  code      standalone snippet (numpy imported as np, c_dorquin_core as dq); the last statement
            is the one that fails
  today     what the snippet does on today's code
  expected  outcomes acceptable once mended: exception type names of Python, or "returns"
            (the last statement returns normally). A memory or hang fault must end in a clear
            exception or a result, never in a signal, a sanitizer report or a time-out.
  sanitized True when only a build with -DDORQUIN_SANITIZE=ON shows the fault

The snippets are not tests yet: the main suite stays green until the mends land, and then
each entry becomes a regular test (and its allow-list recogniser is removed).
"""

# Zero-width arrays cost no memory for any row count below 2**60 (NumPy's limit for float64),
# and the forest's list-based predict_proba takes any n_samples; a per-row width of w >= 17
# then wraps n_samples * w around 2**64.
_HUGE_ZERO_WIDTH = "np.broadcast_to(np.zeros((1, 0)), ({rows}, 0))"

CASES = [
    {
        "id": "kmeans-transform-huge-zero-width",
        "cause": "size-product-overflow",
        "code": (
            "km = dq.KMeans(32, 5, 1e-6)\n"
            "km.fit(np.zeros((40, 0)))\n"
            f"km.transform({_HUGE_ZERO_WIDTH.format(rows='2**59 + 1')})\n"
        ),
        "today": "glibc abort 'free(): invalid pointer' or SIGSEGV: result sized "
                 "(2**59 + 1) * 32 mod 2**64 = 32 doubles, then every row written "
                 "(cluster/kmeans.cpp KMeans::transform)",
        "expected": ("ValueError", "MemoryError"),
        "sanitized": False,
    },
    {
        "id": "kmeans-transform-wrap-to-small",
        "cause": "size-product-overflow",
        "code": (
            "km = dq.KMeans(17, 5, 1e-6)\n"
            "km.fit(np.zeros((40, 0)))\n"
            f"km.transform({_HUGE_ZERO_WIDTH.format(rows='-(-2**64 // 17)')})\n"
        ),
        "today": "SIGSEGV / heap-buffer-overflow in KMeans::transform (product wraps to 1 value)",
        "expected": ("ValueError", "MemoryError"),
        "sanitized": False,
    },
    {
        "id": "forest-predict-proba-list-huge-n-samples",
        "cause": "size-product-overflow",
        "code": (
            "forest = dq.RandomForestClassification(3, 3, 1, 2, 0.0, 10, 8, dq.Gini, dq.Standard, "
            "0, 1, 0)\n"
            "forest.fit(np.zeros((6, 0)), np.array([0.0, 1.0, 0.0, 1.0, 0.0, 1.0]))\n"
            "forest.predict_proba([], 2**63, 0)\n"
        ),
        "today": "SIGSEGV: the trees' and the forest's n_samples * n_classes = 2**64 wraps to 0 "
                 "(tree/decision_tree.cpp predict_proba, tree/random_forest.cpp predict_proba)",
        "expected": ("ValueError", "MemoryError"),
        "sanitized": False,
    },
    {
        "id": "svm-approx-predict-score-huge-zero-width",
        "cause": "size-product-overflow",
        "code": (
            "svm = dq.SVMClassification(1.0, 1e-3, 10, 'linear', True, 0.1, 0.0, 3, True)\n"
            "svm.fit(np.zeros((4, 0)), np.array([-1.0, 1.0, -1.0, 1.0]))\n"
            f"svm.predict_score({_HUGE_ZERO_WIDTH.format(rows='-(-2**64 // 100)')})\n"
        ),
        "today": "SIGSEGV: the random-feature map sizes n_samples * 100 = 2**64 + 84 -> 84 "
                 "values and writes every row (svm/random_features.cpp apply_random_features)",
        "expected": ("ValueError", "MemoryError"),
        "sanitized": False,
    },
    {
        "id": "svm-approx-predict-huge-zero-width",
        "cause": "size-product-overflow",
        "code": (
            "svm = dq.SVMClassification(1.0, 1e-3, 10, 'rbf', True, 0.1, 0.0, 3, True)\n"
            "svm.fit(np.zeros((4, 0)), np.array([-1.0, 1.0, -1.0, 1.0]))\n"
            f"svm.predict({_HUGE_ZERO_WIDTH.format(rows='-(-2**64 // 100)')})\n"
        ),
        "today": "SIGSEGV (same product through predict and predict_proba)",
        "expected": ("ValueError", "MemoryError"),
        "sanitized": False,
    },
    {
        "id": "svm-labels-two-hang",
        "cause": "svm-labels-hang",
        "code": (
            "X = np.random.default_rng(0).normal(size=(40, 2))\n"
            "y = np.tile([2.0, -2.0], 20)\n"
            "dq.SVMClassification(1.0, 1e-3, 10, 'linear').fit(X, y)\n"
        ),
        "today": "never returns (pair update scaled by y_i * y_j; alphas leave [0, C])",
        "expected": ("returns",),
        "sanitized": False,
    },
    {
        "id": "svm-infinite-c-hang",
        "cause": "svm-unbounded-sweeps",
        "code": "dq.SVMClassification(float('inf'), 1e-3, 100, 'linear')"
        ".fit([[-1.0], [1.0]], [-1.0, 1.0])\n",
        "today": "never returns (bound slack 1e-12 * C snaps every alpha; every step counts)",
        "expected": ("returns",),
        "sanitized": False,
    },
    {
        "id": "svm-large-c-noisy-labels-hang",
        "cause": "svm-unbounded-sweeps",
        "code": (
            "rng = np.random.default_rng(0)\n"
            "X = rng.normal(size=(40, 3))\n"
            "y = np.where(rng.random(40) < 0.5, -1.0, 1.0)\n"
            "dq.SVMClassification(1e6, 1e-3, 10, 'linear').fit(X, y)\n"
        ),
        "today": "does not return within 20 s (C = 1e6, labels not separable; sklearn's SVC "
                 "ends at once)",
        "expected": ("returns",),
        "sanitized": False,
    },
    {
        "id": "svm-poly-large-kernel-values-slow",
        "cause": "svm-unbounded-sweeps",
        "code": (
            "rng = np.random.default_rng(0)\n"
            "X = rng.integers(-3, 4, (23, 2)).astype(float)\n"
            "y = np.where(rng.random(23) < 0.5, -1.0, 1.0)\n"
            "dq.SVMClassification(1000.0, 1e-4, 17, 'poly', False, 1.0, 0.66, 4).fit(X, y)\n"
        ),
        "today": "more than 30 s for 23 rows (C = 66: about 28 s; degree 3: 2 s; degree 2: "
                 "0.07 s): kernel values up to 1e5 against the absolute 1e-5 step thresholds",
        "expected": ("returns",),
        "sanitized": False,
    },
    {
        "id": "linear-svd-infinite-x-hang",
        "cause": "svd-infinite-hang",
        "code": (
            "X = np.ones((36, 2))\n"
            "X[0, 0] = np.inf\n"
            "dq.LinearRegression(dq.SVD).fit(X, np.arange(36.0))\n"
        ),
        "today": "never returns: LAPACKE_dgesdd loops on a matrix holding inf (its NaN check "
                 "lets inf through; linear/linear_regression.cpp solve_svd)",
        "expected": ("ValueError", "RuntimeError"),
        "sanitized": False,
    },
    {
        "id": "linear-svd-infinite-x-wide-hang",
        "cause": "svd-infinite-hang",
        "code": (
            "X = np.ones((3, 5))\n"
            "X[0, 0] = np.inf\n"
            "dq.LinearRegression(dq.SVD).fit(X, np.arange(3.0))\n"
        ),
        "today": "never returns (the direct dgesdd path, fewer rows than columns)",
        "expected": ("ValueError", "RuntimeError"),
        "sanitized": False,
    },
    {
        "id": "bridge-misaligned-c-order",
        "cause": "misaligned-load",
        "code": (
            "buffer = np.zeros(40 * 3 * 8 + 1, dtype=np.uint8)\n"
            "X = buffer[1:].view(np.float64).reshape(40, 3)\n"
            "X[...] = np.random.default_rng(0).normal(size=(40, 3))\n"
            "dq.LinearRegression().fit(X, np.arange(40.0))\n"
        ),
        "today": "works on x86-64; UBSan: load of misaligned address for type 'const double' "
                 "(bindings/adapters.cpp transpose_into_columns)",
        "expected": ("returns",),
        "sanitized": True,
    },
    {
        "id": "bridge-misaligned-strided",
        "cause": "misaligned-load",
        "code": (
            "buffer = np.zeros(40 * 6 * 8 + 1, dtype=np.uint8)\n"
            "wide = buffer[1:].view(np.float64).reshape(40, 6)\n"
            "wide[...] = np.random.default_rng(0).normal(size=(40, 6))\n"
            "dq.LinearRegression().fit(wide[:, ::2], np.arange(40.0))\n"
        ),
        "today": "works on x86-64; UBSan: misaligned load in pybind11's unchecked accessor "
                 "(pybind11/numpy.h, reached from bindings/adapters.cpp to_feature_matrix)",
        "expected": ("returns",),
        "sanitized": True,
    },
    {
        "id": "linear-qr-wide-prints",
        "cause": "lapack-prints",
        "code": (
            "import subprocess, sys\n"
            "script = ('import numpy as np, c_dorquin_core as dq\\n'\n"
            "          'try:\\n'\n"
            "          '    dq.LinearRegression(dq.QR).fit(np.ones((2, 3)), np.ones(2))\\n'\n"
            "          'except RuntimeError:\\n'\n"
            "          '    pass\\n')\n"
            "printed = subprocess.run([sys.executable, '-c', script], capture_output=True, "
            "text=True).stdout\n"
            "assert printed == '', printed\n"
        ),
        "today": "prints '** On entry to DORMQR parameter number  5 had an illegal value' on "
                 "stdout before the RuntimeError (linear/linear_regression.cpp solve_qr)",
        "expected": ("returns",),
        "sanitized": False,
    },
    {
        "id": "tree-label-one-billion",
        "cause": "tree-label-memory",
        "code": (
            "X = np.random.default_rng(0).normal(size=(38, 5))\n"
            "y = np.where(np.arange(38) % 2 == 0, 1e9, 0.0)\n"
            "dq.DecisionTreeClassification(3, 2, 2).fit(X, y)\n"
        ),
        "today": "1e9 + 1 classes: 4 GB of class counts zeroed per node, then 2 x 4 GB per "
                 "feature for the bin x class histogram and its running sums "
                 "(tree/decision_tree.cpp grow_node, tree/split_search.cpp score_feature). Under "
                 "a 4 GiB address-space limit: MemoryError after 19 s with 3.9 GB resident; the "
                 "ASan build aborts on its allocation limit; without a limit it can exhaust the "
                 "machine (not run here).",
        "expected": ("MemoryError", "ValueError"),
        "sanitized": False,
    },
    {
        "id": "tree-label-one-million-slow",
        "cause": "tree-label-memory",
        "code": (
            "X = np.random.default_rng(0).integers(-3, 4, (70, 8)).astype(float)\n"
            "y = np.resize([-1.0, 5.0, 1e6], 70)\n"
            "dq.DecisionTreeClassification(3, 2, 38).fit(X, y)\n"
        ),
        "today": "21-28 s for 70 rows: 1e6 + 1 classes, 38 bins -> 150 MB histograms per "
                 "feature and node",
        "expected": ("returns", "ValueError", "MemoryError"),
        "sanitized": False,
    },
]
