"""Which OpenBLAS and oneTBB the module loads, and living with NumPy, SciPy, scikit-learn and
scikit-learn-intelex in one process whatever the import order.

Every case runs in a fresh interpreter: the first library loaded under a name (libtbb.so.12)
stays for the life of a process, so only a new process shows what an import order does.
"""

import json
import pathlib
import subprocess
import sys

import pytest

# Imports the modules in the order given, notes which shared libraries `import c_dorquin_core`
# mapped, then uses our estimators and scikit-learn-intelex's side by side and reports as JSON.
PROBE = r"""
import importlib
import json
import os
import sys

import_order = json.loads(sys.argv[1])


def mapped():
    with open("/proc/self/maps") as maps:
        return {os.path.realpath(line.split()[5]) for line in maps if len(line.split()) >= 6}


report = {}
for name in import_order:
    if name == "c_dorquin_core":
        before = mapped()
        importlib.import_module(name)
        report["ours_new"] = sorted(mapped() - before)
    else:
        importlib.import_module(name)

import numpy as np
import threadpoolctl

import c_dorquin_core as dq
from sklearnex.linear_model import LinearRegression as ExLinearRegression

rng = np.random.default_rng(0)
X = rng.normal(size=(300, 4))
y = X @ np.array([1.0, -2.0, 0.5, 3.0]) + 0.01 * rng.normal(size=300) + 2.0
reference = np.linalg.lstsq(np.c_[X, np.ones(len(X))], y, rcond=None)[0]
ours = dq.LinearRegression(dq.QR)
ours.fit(X, y)
theirs = ExLinearRegression().fit(X, y)
ours_coef = np.r_[ours.get_weights(), ours.get_bias()]
report["ours_coef_gap"] = float(np.max(np.abs(ours_coef - reference)))
theirs_coef = np.r_[theirs.coef_, theirs.intercept_]
report["sklearnex_coef_gap"] = float(np.max(np.abs(theirs_coef - reference)))

# Three far-apart blobs, enough rows for KMeans to split its work across TBB tasks.
centres = np.array([[0.0, 0.0], [1000.0, 0.0], [0.0, 1000.0]])
blob = np.repeat(np.arange(3), 4000)
labels = dq.KMeans(3, 100, 1e-6).fit_predict(centres[blob] + rng.normal(size=(blob.size, 2)))
report["kmeans_matches_blobs"] = all(len(set(labels[blob == k])) == 1 for k in range(3)) and len(
    set(labels)
) == 3

report["libtbb"] = sorted(p for p in mapped() if os.path.basename(p).startswith("libtbb.so"))
report["threadpools"] = threadpoolctl.threadpool_info()
with threadpoolctl.threadpool_limits(limits=1, user_api="blas"):
    report["threadpools_limited"] = threadpoolctl.threadpool_info()
print(json.dumps(report))
"""

IMPORT_ORDERS = {
    "ours-then-sklearnex": ["c_dorquin_core", "sklearnex"],
    "sklearnex-then-ours": ["sklearnex", "c_dorquin_core"],
    "numpy-scipy-sklearn-ours-sklearnex": [
        "numpy",
        "scipy.linalg",
        "sklearn.linear_model",
        "c_dorquin_core",
        "sklearnex",
    ],
    "sklearnex-sklearn-scipy-ours": [
        "sklearnex",
        "sklearn.linear_model",
        "scipy.linalg",
        "c_dorquin_core",
    ],
    "ours-scipy-sklearnex-sklearn": [
        "c_dorquin_core",
        "scipy.linalg",
        "sklearnex",
        "sklearn.cluster",
    ],
    "scipy-ours-numpy-sklearnex": ["scipy.linalg", "c_dorquin_core", "numpy", "sklearnex"],
}


def _from_wheel(library: str, distribution: str, site_packages: pathlib.Path) -> bool:
    """True when `library` was installed by the named wheel into `site_packages`."""
    for record in site_packages.glob(f"{distribution}-*.dist-info/RECORD"):
        for line in record.read_text().splitlines():
            if (site_packages / line.split(",")[0]).resolve() == pathlib.Path(library):
                return True
    return False


@pytest.fixture(scope="module", params=list(IMPORT_ORDERS.values()), ids=list(IMPORT_ORDERS))
def probe(request):
    run = subprocess.run(
        [sys.executable, "-c", PROBE, json.dumps(request.param)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.splitlines()[-1])


def test_one_libtbb_from_the_tbb_wheel(probe):
    # Two different libtbb.so.12 files would mean two schedulers; a system one the old conflict.
    assert len(probe["libtbb"]) == 1, probe["libtbb"]
    library = pathlib.Path(probe["libtbb"][0])
    python = f"python{sys.version_info[0]}.{sys.version_info[1]}"
    site_packages = library.parent / python / "site-packages"
    assert _from_wheel(str(library), "tbb", site_packages), library


def test_our_blas_is_scipy_openblas32(probe):
    ours = [p for p in probe["ours_new"] if "openblas" in pathlib.Path(p).name]
    assert len(ours) == 1, probe["ours_new"]
    library = pathlib.Path(ours[0])
    assert library.name == "libscipy_openblas.so"
    assert _from_wheel(str(library), "scipy_openblas32", library.parent.parent.parent), library


def test_threadpoolctl_lists_and_limits_our_blas(probe):
    ours = next(p for p in probe["ours_new"] if pathlib.Path(p).name == "libscipy_openblas.so")

    def entry(pools):
        found = [
            pool for pool in pools if pathlib.Path(pool["filepath"]).resolve() == pathlib.Path(ours)
        ]
        assert len(found) == 1, pools
        return found[0]

    listed = entry(probe["threadpools"])
    assert listed["internal_api"] == "openblas"
    assert listed["user_api"] == "blas"
    assert listed["num_threads"] >= 1
    assert entry(probe["threadpools_limited"])["num_threads"] == 1


def test_both_libraries_compute_in_one_process(probe):
    assert probe["ours_coef_gap"] < 1e-10
    assert probe["sklearnex_coef_gap"] < 1e-8
    assert probe["kmeans_matches_blobs"]
