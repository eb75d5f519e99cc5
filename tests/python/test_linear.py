"""LinearRegression: the three direct solvers against NumPy, the singular cases and the messages."""

import json

import numpy as np
import pytest

import c_dorquin_core as dq

MODES = [dq.LU, dq.QR, dq.SVD]
MODE_IDS = ["LU", "QR", "SVD"]


def coefficients(model):
    return np.array(model.get_weights() + [model.get_bias()])


def lstsq_with_intercept(X, y):
    A = np.c_[X, np.ones(len(X))]
    return np.linalg.lstsq(A, y, rcond=None)[0]


@pytest.mark.parametrize("mode", MODES, ids=MODE_IDS)
def test_exact_plane_is_recovered(mode):
    X = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [2.0, 5.0], [-1.0, 3.0]])
    y = 2 * X[:, 0] - 3 * X[:, 1] + 5
    model = dq.LinearRegression(mode)
    model.fit(X, y)
    np.testing.assert_allclose(model.get_weights(), [2.0, -3.0], atol=1e-10)
    assert model.get_bias() == pytest.approx(5.0, abs=1e-10)
    np.testing.assert_allclose(model.predict(np.array([[10.0, 1.0]])), [22.0], atol=1e-9)


@pytest.mark.parametrize("mode", MODES, ids=MODE_IDS)
def test_matches_numpy_lstsq_on_diabetes(mode, diabetes):
    X, y = diabetes
    model = dq.LinearRegression(mode)
    model.fit(X, y)
    reference = lstsq_with_intercept(X, y)
    np.testing.assert_allclose(coefficients(model), reference, rtol=1e-7, atol=1e-6)
    np.testing.assert_allclose(
        model.predict(X), np.c_[X, np.ones(len(X))] @ reference, rtol=1e-9, atol=1e-7
    )


@pytest.mark.parametrize(
    "n_features", [9, 10, 25], ids=["sequential-copy", "parallel-copy", "wide"]
)
def test_augmentation_schedules_agree_with_numpy(n_features, rng):
    X = rng.normal(size=(60, n_features))
    y = X @ rng.normal(size=n_features) + rng.normal(size=60) * 0.1 + 2.0
    model = dq.LinearRegression(dq.QR)
    model.fit(X, y)
    np.testing.assert_allclose(
        coefficients(model), lstsq_with_intercept(X, y), rtol=1e-9, atol=1e-10
    )


def test_one_sample_is_singular_for_cholesky_and_minimum_norm_for_svd():
    X, y = np.array([[2.0]]), np.array([3.0])
    with pytest.raises(
        RuntimeError, match=r"^Cholesky 分解に失敗しました \(LAPACKE_dpotrf returned 2\)$"
    ):
        dq.LinearRegression(dq.LU).fit(X, y)
    model = dq.LinearRegression(dq.SVD)
    model.fit(X, y)
    np.testing.assert_allclose(coefficients(model), [0.4 * 3.0, 0.2 * 3.0], atol=1e-12)


@pytest.mark.parametrize("zero_column", [0, 2])
def test_all_zero_feature_column(zero_column, rng):
    X = rng.normal(size=(30, 3))
    X[:, zero_column] = 0.0
    y = rng.normal(size=30)
    code = zero_column + 1
    with pytest.raises(
        RuntimeError, match=rf"^Cholesky 分解に失敗しました \(LAPACKE_dpotrf returned {code}\)$"
    ):
        dq.LinearRegression(dq.LU).fit(X, y)
    with pytest.raises(
        RuntimeError, match=rf"^上三角系の解法に失敗しました \(LAPACKE_dtrtrs returned {code}\)$"
    ):
        dq.LinearRegression(dq.QR).fit(X, y)
    model = dq.LinearRegression(dq.SVD)
    model.fit(X, y)
    assert abs(model.get_weights()[zero_column]) < 1e-10
    np.testing.assert_allclose(coefficients(model), lstsq_with_intercept(X, y), atol=1e-10)


# QR with fewer rows than columns: LAPACK's dormqr would refuse k = n_features + 1 reflectors
# (code -6) after printing "** On entry to DORMQR parameter number 5 had an illegal value" on
# the process's stdout. The model refuses first, with the same message and code, and prints
# nothing; the child's file descriptor 1 is captured, where LAPACK writes.
_QR_WIDE_CHILD = """
import sys
import numpy as np
import c_dorquin_core as dq

for shape in [(2, 3), (3, 5), (1, 1)]:
    try:
        dq.LinearRegression(dq.QR).fit(np.ones(shape), np.ones(shape[0]))
    except RuntimeError as error:
        sys.stderr.write(str(error) + "\\n")
"""


def test_fewer_samples_than_columns(rng, run_child):
    child = run_child(_QR_WIDE_CHILD)
    assert child.returncode == 0, child.stderr
    assert child.stdout == ""
    assert (
        child.stderr.splitlines()
        == ["Q^T * Y の計算に失敗しました (LAPACKE_dormqr returned -6)"] * 3
    )
    X = rng.normal(size=(3, 5))
    y = rng.normal(size=3)
    model = dq.LinearRegression(dq.SVD)
    model.fit(X, y)
    minimum_norm = np.linalg.pinv(np.c_[X, np.ones(3)]) @ y
    np.testing.assert_allclose(coefficients(model), minimum_norm, atol=1e-10)


def test_unfitted_model():
    model = dq.LinearRegression()
    assert model.get_weights() == []
    assert model.get_bias() == 0.0
    with pytest.raises(ValueError, match="^特徴量の次元が学習済みモデルと一致しません$"):
        model.predict(np.ones((2, 2)))


@pytest.mark.parametrize(
    ("X", "message"),
    [
        (np.ones((4, 3)), "^特徴量の次元が学習済みモデルと一致しません$"),
        (np.ones((0, 2)), "^X の次元が不正です$"),
    ],
    ids=["feature-count", "no-rows"],
)
def test_predict_checks(X, message, rng):
    model = dq.LinearRegression()
    model.fit(rng.normal(size=(10, 2)), rng.normal(size=10))
    with pytest.raises(ValueError, match=message):
        model.predict(X)


def test_unknown_mode_fails_at_fit():
    model = dq.LinearRegression(dq.LinearDecompositionMode(5))
    with pytest.raises(RuntimeError, match="^未対応の分解モード$"):
        model.fit(np.eye(3), np.ones(3))


def test_failed_fit_keeps_previous_coefficients(rng):
    model = dq.LinearRegression(dq.LU)
    X = rng.normal(size=(20, 2))
    model.fit(X, X @ [1.0, 2.0] + 3.0)
    before = coefficients(model)
    singular = X.copy()
    singular[:, 1] = 0.0
    with pytest.raises(RuntimeError):
        model.fit(singular, np.ones(20))
    np.testing.assert_array_equal(coefficients(model), before)


def test_constructor_signature():
    doc = dq.LinearRegression.__init__.__doc__
    assert "mode: c_dorquin_core.LinearDecompositionMode = <LinearDecompositionMode.LU: 0>" in doc
    assert dq.LinearRegression.get_weights.__doc__.endswith("-> list[float]\n")
    model = dq.LinearRegression(mode=dq.SVD)
    model.fit(np.eye(3), np.arange(3.0))
    assert len(model.get_weights()) == 3


@pytest.mark.parametrize(
    ("mode", "message"),
    [
        (dq.LU, r"^Cholesky 分解に失敗しました \(LAPACKE_dpotrf returned -4\)$"),
        (dq.QR, r"^QR 分解に失敗しました \(LAPACKE_dgeqrf returned -4\)$"),
        (dq.SVD, r"^SVD に失敗しました \(LAPACKE_dgesvd returned -6\)$"),
    ],
    ids=MODE_IDS,
)
def test_nan_input_reports_the_solver_and_its_negative_code(mode, message, rng):
    # LAPACKE screens its matrix argument for NaN and names the offending argument position.
    X = rng.normal(size=(10, 2))
    X[3, 1] = np.nan
    model = dq.LinearRegression(mode)
    model.fit(rng.normal(size=(10, 2)), rng.normal(size=10))
    before = coefficients(model)
    with pytest.raises(RuntimeError, match=message):
        model.fit(X, np.ones(10))
    np.testing.assert_array_equal(coefficients(model), before)


# dgesdd never returns on a matrix holding an infinity (LAPACKE's screen catches NaN only): SVD
# refuses any non-finite value up front, as dgesvd refuses a NaN. In a child, in case it hangs.
_SVD_INFINITE_CHILD = """
import json, sys
import numpy as np
import c_dorquin_core as dq

shape, where, value = json.loads(sys.argv[1])
rng = np.random.default_rng(0)
model = dq.LinearRegression(dq.SVD)
model.fit(rng.normal(size=shape), rng.normal(size=shape[0]))
before = model.get_weights() + [model.get_bias()]
X = np.ones(shape)
X[tuple(where)] = float(value)
try:
    model.fit(X, np.arange(float(shape[0])))
    print("returns")
except RuntimeError as error:
    print(str(error))
print(json.dumps(model.get_weights() + [model.get_bias()] == before))
"""


@pytest.mark.parametrize(
    ("shape", "where", "value"),
    [
        ((36, 2), (0, 0), "inf"),  # tall: the QR-first path
        ((36, 2), (35, 1), "-inf"),
        ((3, 5), (0, 0), "inf"),  # wide: dgesdd directly
        ((3, 5), (2, 4), "nan"),
    ],
    ids=["tall-inf", "tall-minus-inf", "wide-inf", "wide-nan"],
)
def test_svd_refuses_non_finite_x_like_nan(run_child, shape, where, value):
    child = run_child(_SVD_INFINITE_CHILD, timeout=60, args=[json.dumps([shape, where, value])])
    assert child.returncode == 0, child.stderr
    message, kept = child.stdout.splitlines()
    assert message == "SVD に失敗しました (LAPACKE_dgesvd returned -6)"
    assert kept == "true"
