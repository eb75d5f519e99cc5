"""Every vector level this CPU runs against the portable one, through the estimators: the same
bits where an algorithm promises exact answers (k-means labels by the exact order), the same
values up to the rounding the kernels differ by elsewhere; and the switch itself."""

import os
import subprocess
import sys
import warnings

import numpy as np
import pytest
from sklearn import datasets

import dorquin
from dorquin import _engine

LEVELS = _engine.simd_levels()


@pytest.fixture
def at_level():
    """Sets the process's vector level; the level in force before comes back afterwards."""
    before = _engine.simd_level()
    yield _engine._set_simd_level
    _engine._set_simd_level(before)


def _by_level(at_level, fit):
    results = {}
    for level in LEVELS:
        at_level(level)
        results[level] = fit()
    return results


def test_the_levels_start_portable_and_the_best_is_active():
    assert LEVELS[0] == "portable"
    assert len(set(LEVELS)) == len(LEVELS)
    assert set(LEVELS) <= {"portable", "avx2", "avx512", "neon"}
    assert _engine.simd_level() in LEVELS


def test_the_switch_refuses_what_the_cpu_does_not_run_and_keeps_the_level(at_level):
    before = _engine.simd_level()
    foreign = "neon" if "avx2" in LEVELS or LEVELS == ["portable"] else "avx2"
    with pytest.raises(ValueError, match="does not run"):
        at_level(foreign)
    with pytest.raises(ValueError, match="unknown vector level"):
        at_level("sse9")
    assert _engine.simd_level() == before
    assert at_level("portable") == before
    assert _engine.simd_level() == "portable"


@pytest.mark.parametrize(
    ("value", "expected", "warns"),
    [
        ("portable", "portable", False),
        ("", None, False),  # unset: the best level
        ("avx1024", None, True),
    ],
    ids=["portable", "empty", "unknown"],
)
def test_the_environment_variable_is_read_at_import(value, expected, warns):
    code = (
        "import warnings\n"
        "with warnings.catch_warnings(record=True) as caught:\n"
        "    warnings.simplefilter('always')\n"
        "    import dorquin\n"
        "from dorquin import _engine\n"
        "print(_engine.simd_level(), _engine.simd_levels()[-1])\n"
        "print(any(issubclass(w.category, RuntimeWarning) and 'DORQUIN_SIMD' in str(w.message)"
        " for w in caught))\n"
    )
    env = dict(os.environ, DORQUIN_SIMD=value)
    done = subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    (level, best), warned = done.stdout.split("\n")[0].split(), done.stdout.split("\n")[1]
    assert level == (expected or best)
    assert warned == str(warns)


@pytest.mark.parametrize("algorithm", ["lloyd", "elkan", "hamerly"])
@pytest.mark.parametrize("k", [3, 8, 40], ids=lambda k: f"k{k}")
def test_kmeans_gives_the_same_bits_on_every_level(at_level, algorithm, k):
    # Labels are the exactly nearest centres, so every level gives the same labels, centres
    # (sums in the same order) and inertia (exact distances), whatever its score kernels round.
    X = datasets.make_blobs(3000, 12, centers=k, cluster_std=3.0, random_state=k)[0]
    X_new = datasets.make_blobs(500, 12, centers=k, cluster_std=3.0, random_state=99)[0]

    def fit():
        model = dorquin.KMeans(k, n_init=2, random_state=0, algorithm=algorithm).fit(X)
        return model, model.predict(X_new), model.transform(X_new)

    fits = _by_level(at_level, fit)
    reference, predicted, distances = fits["portable"]
    for level, (model, level_predicted, level_distances) in fits.items():
        np.testing.assert_array_equal(model.labels_, reference.labels_, err_msg=level)
        np.testing.assert_array_equal(model.cluster_centers_, reference.cluster_centers_)
        assert model.inertia_ == reference.inertia_
        assert model.n_iter_ == reference.n_iter_
        np.testing.assert_array_equal(level_predicted, predicted)
        np.testing.assert_allclose(level_distances, distances, rtol=1e-12)


def test_svc_decision_values_agree_up_to_the_solver_tolerance(at_level):
    # Kernel values differ in rounding between levels (lanes of the products, the exponential),
    # so the solver may stop at another point within its tolerance, but not farther.
    X, y = datasets.make_classification(600, 10, n_informative=6, random_state=0)

    def fit():
        model = dorquin.SVC(C=3.0, tol=1e-6).fit(X, y)
        return model.decision_function(X), model.predict(X)

    fits = _by_level(at_level, fit)
    reference, labels = fits["portable"]
    scale = np.abs(reference).max()
    for level, (values, level_labels) in fits.items():
        np.testing.assert_allclose(values, reference, atol=1e-4 * scale, err_msg=level)
        clear = np.abs(reference) > 1e-3 * scale
        np.testing.assert_array_equal(level_labels[clear], labels[clear])


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: dorquin.LogisticRegression(max_iter=500), id="logistic-multinomial"),
        pytest.param(lambda: dorquin.PCA(5), id="pca"),
        pytest.param(lambda: dorquin.LinearRegression(), id="linear-regression"),
        pytest.param(lambda: dorquin.Ridge(alpha=0.5), id="ridge"),
    ],
)
def test_product_and_exponential_kernels_agree_up_to_rounding(at_level, make):
    X, y = datasets.make_classification(
        2000, 30, n_informative=10, n_classes=4, n_clusters_per_class=1, random_state=1
    )

    def fit():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model = make().fit(X, y)
        if hasattr(model, "predict_proba"):
            return model.predict_proba(X)
        if hasattr(model, "transform"):
            return model.transform(X)
        return np.append(model.coef_, model.intercept_)

    fits = _by_level(at_level, fit)
    reference = fits["portable"]
    for level, values in fits.items():
        # A well-conditioned problem: rounding differences of the sums stay near rounding.
        np.testing.assert_allclose(
            values, reference, rtol=1e-8, atol=1e-10 * np.abs(reference).max(), err_msg=level
        )
