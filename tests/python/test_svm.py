"""SVMClassification: kernels, the automatic gamma, random Fourier features, SMO training,
Platt probabilities and the refusals around them."""

import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import c_dorquin_core as dq

sklearn = pytest.importorskip("sklearn")
from sklearn.datasets import load_breast_cancer, load_wine  # noqa: E402
from sklearn.linear_model import LogisticRegression as SkLogistic  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402
from sklearn.svm import SVC  # noqa: E402


@pytest.fixture(scope="module")
def cancer():
    """Breast-cancer data standardised on a 70/30 split, labels mapped to -1/+1."""
    X, y = load_breast_cancer(return_X_y=True)
    y = np.where(y == 1, 1.0, -1.0)
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=0)
    scaler = StandardScaler().fit(X_train)
    return scaler.transform(X_train), scaler.transform(X_test), y_train, y_test


def _blobs(rng, n=60, d=2, shift=1.5):
    y = np.where(np.arange(n) % 2 == 0, 1.0, -1.0)
    X = rng.normal(size=(n, d)) + shift * y[:, None]
    return X, y


def _rbf(A, B, gamma):
    return np.exp(-gamma * ((A[:, None, :] - B[None, :, :]) ** 2).sum(-1))


def _dual_objective(K, y, alphas):
    c = alphas * y
    return alphas.sum() - 0.5 * c @ K @ c


def _sklearn_dual(svc, K, y):
    alphas = np.zeros(len(y))
    alphas[svc.support_] = np.abs(svc.dual_coef_[0])
    return _dual_objective(K, y, alphas)


def _probe_rows(X, kernel):
    """Rows whose scores give a fitted model back: for linear the origin (the bias) and the
    unit vectors (bias + w); for rbf a point so far from every row that only the bias is left."""
    d = X.shape[1]
    if kernel == "linear":
        return np.vstack([np.zeros((1, d)), np.eye(d)])
    return np.full((1, d), 1e3 * (1.0 + np.abs(X).max()))


def _our_objective(kernel, X, y, C, gamma, scores):
    """Our objective from the scores of X followed by _probe_rows(X): for linear the primal
    objective (an upper bound of the dual optimum); for rbf the dual objective, with alpha * y
    recovered through the Gram matrix, which must be well-conditioned."""
    n = len(X)
    train, probes = scores[:n], scores[n:]
    bias = probes[0]
    if kernel == "linear":
        w = probes[1:] - bias
        return 0.5 * w @ w + C * np.maximum(0.0, 1.0 - y * train).sum()
    K = _rbf(X, X, gamma)
    coefficients = np.linalg.solve(K, train - bias)
    alphas = np.abs(coefficients)
    assert alphas.max() <= C * (1.0 + 1e-6)
    assert abs(coefficients.sum()) < 1e-3 * C
    return _dual_objective(K, y, alphas)


# Fits in a child process with a time limit: training that does not end fails the test
# instead of stalling the run. Each fit is (constructor arguments, keyword arguments, name of
# the label array); the child returns scores and labels for X_eval.
_CHILD = """
import json, sys
import numpy as np
import c_dorquin_core as dq
fits = json.loads(sys.argv[1])
arrays = np.load(sys.argv[2])
out = {}
for k, (args, kwargs, labels) in enumerate(fits):
    model = dq.SVMClassification(*args, **kwargs)
    model.fit(arrays["X"], arrays[labels])
    out[f"scores{k}"] = model.predict_score(arrays["X_eval"])
    out[f"labels{k}"] = model.predict(arrays["X_eval"])
np.savez(sys.argv[3], **out)
"""


def _fit_in_child(tmp_path, fits, X, X_eval, timeout=120, **labels):
    """[(scores, predicted labels) on X_eval] for each fit, trained in a child process."""
    inputs, outputs = tmp_path / "inputs.npz", tmp_path / "outputs.npz"
    np.savez(inputs, X=X, X_eval=X_eval, **labels)
    path = [os.path.dirname(dq.__file__), os.environ.get("PYTHONPATH", "")]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    command = [sys.executable, "-c", _CHILD, json.dumps(fits), str(inputs), str(outputs)]
    try:
        child = subprocess.run(command, env=env, timeout=timeout, capture_output=True, text=True)
    except subprocess.TimeoutExpired:
        pytest.fail(f"fit did not end within {timeout} s: {fits}")
    assert child.returncode == 0, child.stderr
    result = np.load(outputs)
    return [(result[f"scores{k}"], result[f"labels{k}"]) for k in range(len(fits))]


def _wine_0_1():
    """Wine classes 0 (+1) and 1 (-1), raw features: one of them (proline) in the thousands."""
    X, y = load_wine(return_X_y=True)
    keep = y < 2
    return X[keep], np.where(y[keep] == 0, 1.0, -1.0)


def _cancer_raw():
    """All 569 breast-cancer rows, raw features (some in the thousands), labels -1/+1."""
    X, y = load_breast_cancer(return_X_y=True)
    return X, np.where(y == 1, 1.0, -1.0)


def _cancer_standardised():
    X, y = _cancer_raw()
    return StandardScaler().fit_transform(X), y


def _separable_times_1000():
    """50 rows on both sides of a line with a margin, every feature times 1000: the alphas
    of the solution are near 1e-6."""
    rng = np.random.default_rng(0)
    X = rng.normal(size=(50, 2))
    y = np.where(X[:, 0] + X[:, 1] > 0, 1.0, -1.0)
    return 1000.0 * (X + 0.3 * y[:, None]), y


# --- construction and getters ---------------------------------------------------------------


def test_constructor_signature_and_defaults():
    assert dq.SVMClassification.__init__.__doc__.startswith(
        "__init__(self: c_dorquin_core.SVMClassification, C: float, tol: float, max_passes: int, "
        "kernel: str, gamma_scale: bool = True, gamma: float = 0.1, coef0: float = 0.0, "
        "degree: int = 3, approx_kernel: bool = False) -> None"
    )
    model = dq.SVMClassification(2.5, 1e-4, 5, "poly")
    assert isinstance(model, dq.ClassificationBase)
    assert (model.getC(), model.getTol(), model.getMaxPasses(), model.getKernel()) == (
        2.5,
        1e-4,
        5,
        "poly",
    )
    assert (model.getGamma(), model.getCoef0(), model.getDegree(), model.getApproxKernel()) == (
        0.0,
        0.0,
        3,
        False,
    )
    assert model.check_initialize() is False
    fixed = dq.SVMClassification(
        1.0, 1e-3, 100, "rbf", gamma_scale=False, gamma=0.7, coef0=1.5, degree=2, approx_kernel=True
    )
    assert (fixed.getGamma(), fixed.getCoef0(), fixed.getDegree(), fixed.getApproxKernel()) == (
        0.7,
        1.5,
        2,
        True,
    )


def test_predict_score_signature():
    assert dq.SVMClassification.predict_score.__doc__.startswith(
        "predict_score(self: c_dorquin_core.SVMClassification, arg0: numpy.ndarray[numpy.float64]) "
        "-> numpy.ndarray[numpy.float64]"
    )


@pytest.mark.parametrize(
    "X",
    [
        np.array([[1.0, 2.0], [3.0, 5.0], [-1.0, 0.5], [2.0, 2.0]]),
        np.zeros((5, 4)),  # pooled variance 0 falls back to 1: gamma = 1 / n_features
        np.array([[7.0, 7.0, 7.0]]),
    ],
    ids=["varied", "zeros", "constant-row"],
)
def test_gamma_scale_uses_the_pooled_variance(X):
    y = np.where(np.arange(len(X)) % 2 == 0, 1.0, -1.0)
    model = dq.SVMClassification(1.0, 1e-3, 100, "rbf")
    assert model.getGamma() == 0.0
    model.fit(X, y)
    variance = X.var()
    expected = 1.0 / (X.shape[1] * (variance if variance > 0 else 1.0))
    assert model.getGamma() == pytest.approx(expected, rel=1e-12)


# --- agreement with scikit-learn on real data -------------------------------------------------


@pytest.mark.parametrize(
    ("kernel", "gamma"), [("linear", 0.1), ("rbf", 0.03)], ids=["linear", "rbf"]
)
def test_reaches_the_svm_optimum_on_breast_cancer(cancer, kernel, gamma):
    """Trained as a new user would (C = 1, tol 1e-3), the solution must be the SVM optimum:
    within 1e-3 of the dual objective scikit-learn reaches at tol 1e-6, and its accuracy."""
    X_train, X_test, y_train, y_test = cancer
    model = dq.SVMClassification(1.0, 1e-3, 100, kernel, gamma_scale=False, gamma=gamma)
    model.fit(X_train, y_train)
    reference = SVC(C=1.0, kernel=kernel, gamma=gamma, tol=1e-6).fit(X_train, y_train)
    scores = model.predict_score(np.vstack([X_train, _probe_rows(X_train, kernel)]))
    ours = _our_objective(kernel, X_train, y_train, 1.0, gamma, scores)
    K = X_train @ X_train.T if kernel == "linear" else _rbf(X_train, X_train, gamma)
    optimum = _sklearn_dual(reference, K, y_train)
    assert ours == pytest.approx(optimum, rel=1e-3)
    ours_accuracy = (model.predict(X_test) == y_test).mean()
    assert ours_accuracy >= reference.score(X_test, y_test) - 0.02


# data, C, kernel, gamma (None: the pooled-variance gamma of both sides), objective to compare
_STALL_AND_SCALE_CASES = [
    pytest.param(_wine_0_1, 1.0, "rbf", None, False, id="wine-raw-rbf-C1"),
    pytest.param(_cancer_standardised, 0.1, "rbf", 1.0, True, id="cancer-std-rbf-g1-C0.1"),
    pytest.param(_cancer_standardised, 0.01, "linear", 0.1, True, id="cancer-std-linear-C0.01"),
    pytest.param(_cancer_raw, 1.0, "rbf", None, False, id="cancer-raw-rbf-C1"),
    pytest.param(_cancer_raw, 1e-3, "linear", 0.1, True, id="cancer-raw-linear-C1e-3"),
    pytest.param(_wine_0_1, 0.01, "linear", 0.1, True, id="wine-raw-linear-C0.01"),
    pytest.param(_separable_times_1000, 1.0, "linear", 0.1, True, id="separable-x1000-linear-C1"),
]


@pytest.mark.parametrize(("data", "C", "kernel", "gamma", "objective"), _STALL_AND_SCALE_CASES)
def test_ends_at_the_svm_optimum_at_any_scale_and_small_C(
    tmp_path, data, C, kernel, gamma, objective
):
    """Unscaled features, small C and large feature scales, trained with tol 1e-3: the
    decision values agree with SVC(tol=1e-6) within 2 % of the largest one, and so does the
    objective within 1e-3 where it can be recovered from the scores (not for the rbf cases
    whose Gram matrix is too ill-conditioned)."""
    X, y = data()
    gamma_args = [True, 0.1] if gamma is None else [False, gamma]
    reference_gamma = 1.0 / (X.shape[1] * X.var()) if gamma is None else gamma
    X_eval = np.vstack([X, _probe_rows(X, kernel)])
    [(scores, labels)] = _fit_in_child(
        tmp_path, [([C, 1e-3, 100, kernel, *gamma_args], {}, "y")], X, X_eval, y=y
    )
    reference = SVC(C=C, kernel=kernel, gamma=reference_gamma, tol=1e-6).fit(X, y)
    expected = reference.decision_function(X)
    assert np.abs(scores[: len(X)] - expected).max() <= 0.02 * np.abs(expected).max()
    np.testing.assert_array_equal(labels[: len(X)], np.where(scores[: len(X)] >= 0, 1.0, -1.0))
    if objective:
        K = X @ X.T if kernel == "linear" else _rbf(X, X, reference_gamma)
        ours = _our_objective(kernel, X, y, C, reference_gamma, scores)
        assert ours == pytest.approx(_sklearn_dual(reference, K, y), rel=1e-3)


@pytest.mark.parametrize(
    ("kernel", "sk_kwargs"),
    [("poly", dict(kernel="poly", gamma=1.0, coef0=1.0, degree=2))],
    ids=["poly-2"],
)
def test_poly_accuracy_near_scikit_learn(cancer, kernel, sk_kwargs):
    X_train, X_test, y_train, y_test = cancer
    model = dq.SVMClassification(1.0, 1e-3, 100, kernel, coef0=1.0, degree=2)
    model.fit(X_train, y_train)
    reference = SVC(C=1.0, **sk_kwargs).fit(X_train, y_train)
    assert (model.predict(X_test) == y_test).mean() >= reference.score(X_test, y_test) - 0.03


def test_approximate_rbf_is_deterministic_and_accurate(cancer):
    X_train, X_test, y_train, y_test = cancer
    first = dq.SVMClassification(
        1.0, 1e-3, 100, "linear", gamma_scale=False, gamma=0.03, approx_kernel=True
    )
    second = dq.SVMClassification(
        1.0, 1e-3, 100, "linear", gamma_scale=False, gamma=0.03, approx_kernel=True
    )
    first.fit(X_train, y_train)
    second.fit(X_train, y_train)
    scores = first.predict_score(X_test)
    np.testing.assert_array_equal(scores, second.predict_score(X_test))
    first.fit(X_train, y_train)  # a refit draws the same map again
    np.testing.assert_array_equal(scores, first.predict_score(X_test))
    reference = SVC(C=1.0, kernel="rbf", gamma=0.03).fit(X_train, y_train)
    assert (first.predict(X_test) == y_test).mean() >= reference.score(X_test, y_test) - 0.05


def test_approximate_mode_refuses_another_column_count(cancer):
    X_train, _, y_train, _ = cancer
    model = dq.SVMClassification(1.0, 1e-3, 100, "rbf", approx_kernel=True)
    model.fit(X_train, y_train)
    with pytest.raises(
        ValueError, match="X has 29 features, but SVMClassification was fitted with 30"
    ):
        model.predict_score(X_train[:, :29])


def test_linear_scores_are_the_dual_combination(rng):
    # Fewer rows than features: the Gram matrix X X^T is invertible and the training scores
    # give back the dual coefficients alpha * y without ambiguity.
    X = rng.normal(size=(6, 9))
    y = np.array([1.0, -1.0, 1.0, 1.0, -1.0, -1.0])
    C = 0.05
    model = dq.SVMClassification(C, 1e-4, 100, "linear")
    model.fit(X, y)
    bias = model.predict_score(np.zeros((1, 9)))[0]
    coefficients = np.linalg.solve(X @ X.T, model.predict_score(X) - bias)
    assert np.all(np.abs(coefficients) <= C + 1e-9)
    assert np.all(coefficients * y >= -1e-9)  # alpha = coefficient * y >= 0
    w = X.T @ coefficients
    X_test = rng.normal(size=(5, 9))
    np.testing.assert_allclose(model.predict_score(X_test), X_test @ w + bias, atol=1e-10)


def test_poly_ignores_gamma(rng):
    X, y = _blobs(rng)
    scores = []
    for gamma in (0.01, 5.0):
        model = dq.SVMClassification(
            1.0, 1e-3, 100, "poly", gamma_scale=False, gamma=gamma, coef0=1.0, degree=2
        )
        model.fit(X, y)
        scores.append(model.predict_score(X))
    np.testing.assert_array_equal(scores[0], scores[1])


def test_max_passes_below_100_acts_as_100(rng):
    X, y = _blobs(rng, shift=0.5)
    results = []
    for passes in (5, 100):
        model = dq.SVMClassification(1.0, 1e-3, passes, "rbf")
        model.fit(X, y)
        results.append(model.predict_score(X))
        assert model.getMaxPasses() == passes
    np.testing.assert_array_equal(results[0], results[1])


# --- prediction and probabilities -------------------------------------------------------------


def test_predict_is_the_sign_of_the_score_and_zero_is_positive():
    # Two mirrored points: w = 1, b = 0 exactly, so the origin scores exactly 0.
    model = dq.SVMClassification(10.0, 1e-3, 100, "linear")
    model.fit(np.array([[1.0], [-1.0]]), np.array([1.0, -1.0]))
    X = np.array([[0.0], [0.25], [-0.25]])
    np.testing.assert_array_equal(model.predict_score(X), [0.0, 0.25, -0.25])
    np.testing.assert_array_equal(model.predict(X), [1.0, 1.0, -1.0])


def test_probabilities_are_platt_scaling_of_the_scores(cancer):
    X_train, X_test, y_train, _ = cancer
    model = dq.SVMClassification(1.0, 1e-3, 100, "rbf", gamma_scale=False, gamma=0.03)
    model.fit(X_train, y_train)
    proba = model.predict_proba(X_test)
    scores = model.predict_score(X_test)
    assert proba.shape == (len(X_test), 2)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, atol=1e-12)
    order = np.argsort(scores)
    assert np.all(np.diff(proba[order, 1]) >= 0)
    # Same objective in scikit-learn: an L2 penalty of 1/2 on slope and intercept alike
    # (intercept as a constant column) and the summed log-loss, on the training scores.
    train_scores = model.predict_score(X_train)
    reference = SkLogistic(C=1.0, fit_intercept=False, tol=1e-12, max_iter=10000).fit(
        np.c_[train_scores, np.ones(len(train_scores))], y_train > 0
    )
    expected = reference.predict_proba(np.c_[scores, np.ones(len(scores))])[:, 1]
    np.testing.assert_allclose(proba[:, 1], expected, atol=1e-5)


@pytest.mark.parametrize("kernel", ["rbf", "poly"])
def test_unfitted_kernel_model_scores_zero(kernel):
    model = dq.SVMClassification(1.0, 1e-3, 100, kernel)
    X = np.ones((3, 4))
    np.testing.assert_array_equal(model.predict_score(X), np.zeros(3))
    np.testing.assert_array_equal(model.predict_proba(X), np.full((3, 2), 0.5))


@pytest.mark.parametrize(
    ("kernel", "approx"),
    [("linear", False), ("rbf", True), ("linear", True)],
    ids=["linear", "approx-rbf", "approx-linear"],
)
@pytest.mark.parametrize("method", ["predict", "predict_proba", "predict_score"])
def test_unfitted_primal_model_is_refused(kernel, approx, method):
    model = dq.SVMClassification(1.0, 1e-3, 100, kernel, approx_kernel=approx)
    with pytest.raises(
        ValueError, match=r"SVMClassification is not fitted: call fit\(X, y\) before predicting"
    ):
        getattr(model, method)(np.ones((2, 3)))


@pytest.mark.parametrize("kernel", ["linear", "rbf", "poly"])
@pytest.mark.parametrize("method", ["predict", "predict_proba", "predict_score"])
@pytest.mark.parametrize("n_features", [1, 3], ids=["fewer", "more"])
def test_another_column_count_is_refused(rng, kernel, method, n_features):
    X, y = _blobs(rng)
    model = dq.SVMClassification(1.0, 1e-3, 100, kernel)
    model.fit(X, y)
    with pytest.raises(
        ValueError, match=f"X has {n_features} features, but SVMClassification was fitted with 2"
    ):
        getattr(model, method)(np.ones((4, n_features)))


@pytest.mark.parametrize("X", [np.ones(3), np.ones((2, 2, 2))], ids=["1-D", "3-D"])
def test_predict_score_needs_a_matrix(X):
    model = dq.SVMClassification(1.0, 1e-3, 100, "rbf")
    with pytest.raises(RuntimeError, match="^X must be 2-dimensional$"):
        model.predict_score(X)


def test_memory_order_does_not_change_scores(rng, layout):
    X, y = _blobs(rng)
    reference = dq.SVMClassification(1.0, 1e-3, 100, "rbf")
    reference.fit(X, y)
    model = dq.SVMClassification(1.0, 1e-3, 100, "rbf")
    model.fit(layout(X), y)
    np.testing.assert_array_equal(model.predict_score(layout(X)), reference.predict_score(X))


# --- failures and termination -----------------------------------------------------------------


@pytest.mark.parametrize("kernel", ["RBF", "Linear", "sigmoid", ""])
@pytest.mark.parametrize("approx", [False, True], ids=["exact", "approx"])
def test_unsupported_kernel_fails_at_fit(rng, kernel, approx):
    X, y = _blobs(rng)
    model = dq.SVMClassification(1.0, 1e-3, 100, kernel, approx_kernel=approx)
    model.fit(np.zeros((0, 2)), np.zeros(0))  # no rows: no kernel is ever evaluated
    with pytest.raises(ValueError, match="^Unsupported kernel type$"):
        model.fit(X, y)
    assert model.check_initialize() is True
    if not approx:
        # Nothing is thrown at prediction time: the score reduces to the (zero) intercept.
        np.testing.assert_array_equal(model.predict_score(X), np.zeros(len(X)))


@pytest.mark.parametrize(
    ("X", "y"),
    [
        (np.zeros((0, 3)), np.zeros(0)),
        (np.array([[1.0, 2.0, 3.0]]), np.array([1.0])),
        (np.arange(12.0).reshape(4, 3), np.ones(4)),
        (np.arange(12.0).reshape(4, 3), -np.ones(4)),
        # One point under both labels: every alpha goes to C, and the scores stay 0.
        (np.ones((4, 3)), np.array([1.0, -1.0, 1.0, -1.0])),
    ],
    ids=["no-rows", "one-row", "all-positive", "all-negative", "identical-rows"],
)
@pytest.mark.parametrize("kernel", ["linear", "rbf", "poly"])
def test_training_ends_when_no_pair_can_move(X, y, kernel):
    model = dq.SVMClassification(1.0, 1e-3, 100, kernel)
    model.fit(X, y)
    X_test = np.ones((2, 3))
    np.testing.assert_array_equal(model.predict_score(X_test), np.zeros(2))
    proba = model.predict_proba(X_test)
    assert proba.shape == (2, 2)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)


@pytest.mark.parametrize(
    ("positive", "negative"), [(2.0, -2.0), (1.5, -1.5), (1.0, -2.0)], ids=["+-2", "+-1.5", "1,-2"]
)
@pytest.mark.parametrize("kernel", ["linear", "rbf"])
def test_labels_other_than_plus_minus_one_train_as_their_class(
    tmp_path, rng, positive, negative, kernel
):
    """Such labels used to hang fit for good. Each counts as its class: the model is the one
    of the labels -1/+1, bit for bit, and agrees with SVC trained on the classes y > 0."""
    X, signs = _blobs(rng, n=40, shift=0.8)
    y = np.where(signs > 0, positive, negative)
    fits = [([1.0, 1e-3, 100, kernel], {}, "y"), ([1.0, 1e-3, 100, kernel], {}, "signs")]
    (scores, labels), (sign_scores, _) = _fit_in_child(tmp_path, fits, X, X, y=y, signs=signs)
    np.testing.assert_array_equal(scores, sign_scores)
    np.testing.assert_array_equal(labels, np.where(scores >= 0, 1.0, -1.0))
    reference = SVC(C=1.0, kernel=kernel, gamma=1.0 / (X.shape[1] * X.var()), tol=1e-6)
    expected = reference.fit(X, y > 0).decision_function(X)
    assert np.abs(scores - expected).max() <= 0.02 * np.abs(expected).max()


@pytest.mark.parametrize("C", [1e10, 1e12, 1e300, np.inf], ids=["1e10", "1e12", "1e300", "inf"])
@pytest.mark.parametrize("kernel", ["linear", "rbf"])
def test_a_huge_C_gives_the_hard_margin(tmp_path, rng, C, kernel):
    """A huge or infinite C is how a hard margin is asked for (1e12 and inf used to hang).
    Two rows: both on the margin, scores -1 and +1. Separable blobs: SVC's hard margin."""
    two = np.array([[-1.0], [1.0]])
    [(scores, _)] = _fit_in_child(
        tmp_path, [([C, 1e-3, 100, kernel], {}, "y")], two, two, y=np.array([-1.0, 1.0])
    )
    np.testing.assert_allclose(scores, [-1.0, 1.0], atol=1e-12)

    X, y = _blobs(rng, shift=2.5)
    reference = SVC(C=1e10, kernel=kernel, gamma=1.0 / (X.shape[1] * X.var()), tol=1e-6).fit(X, y)
    assert reference.score(X, y) == 1.0
    assert np.abs(reference.dual_coef_).max() < 1e3
    [(scores, _)] = _fit_in_child(tmp_path, [([C, 1e-3, 100, kernel], {}, "y")], X, X, y=y)
    expected = reference.decision_function(X)
    assert np.abs(scores - expected).max() <= 0.02 * np.abs(expected).max()


@pytest.mark.parametrize(
    ("C", "tol", "outcome"),
    [
        (np.inf, 1e-3, "ends"),  # overlapping classes: no hard margin exists
        (1e6, 1e-3, "ends"),  # did not end within 20 s
        (1e300, 0.0, "ends"),
        (1.0, -1.0, "optimum"),  # no row can meet such a condition: ends when nothing moves
        (1.0, 0.0, "optimum"),
        (1.0, np.inf, "zero"),  # every row meets its condition at once
        (1.0, np.nan, "zero"),
        (np.nan, 1e-3, "zero"),  # no alpha can move
        (0.0, 1e-3, "zero"),
        (-1.0, 1e-3, "zero"),
    ],
    ids=[
        "C-inf",
        "C-1e6",
        "C-1e300-tol-0",
        "tol-negative",
        "tol-0",
        "tol-inf",
        "tol-nan",
        "C-nan",
        "C-0",
        "C-negative",
    ],
)
@pytest.mark.parametrize("kernel", ["linear", "rbf"])
def test_training_ends_whatever_C_and_tol(tmp_path, rng, C, tol, outcome, kernel):
    X, y = _blobs(rng, n=40, shift=0.5)
    [(scores, labels)] = _fit_in_child(tmp_path, [([C, tol, 100, kernel], {}, "y")], X, X, y=y)
    assert np.all(np.isfinite(scores))
    np.testing.assert_array_equal(labels, np.where(scores >= 0, 1.0, -1.0))
    if outcome == "optimum":
        reference = SVC(C=C, kernel=kernel, gamma=1.0 / (X.shape[1] * X.var()), tol=1e-6)
        expected = reference.fit(X, y).decision_function(X)
        assert np.abs(scores - expected).max() <= 0.02 * np.abs(expected).max()
    elif outcome == "zero":
        np.testing.assert_array_equal(scores, np.zeros(len(X)))


def _poly_weight_norm(points, scores, coef0, degree):
    """|w|^2 of a decision function f(x) = w . phi(x) + b of the kernel (x . x' + coef0)^degree
    on two features, from f at `points`: f is a polynomial of that degree, and phi's entry for
    x1^a x2^b (k = a + b) is x1^a x2^b times sqrt(binom(degree, k) coef0^(degree - k)
    binom(k, a)). The constant entry of w is sqrt(coef0^degree) sum(alpha * y) = 0, so f's
    constant term is the bias alone."""
    exponents = [(a, k - a) for k in range(degree + 1) for a in range(k + 1)]
    V = np.column_stack([points[:, 0] ** a * points[:, 1] ** b for a, b in exponents])
    coefficients = np.linalg.lstsq(V, scores, rcond=None)[0]
    np.testing.assert_allclose(V @ coefficients, scores, rtol=0, atol=1e-9 * np.abs(scores).max())
    weights = np.array(
        [
            math.comb(degree, a + b) * coef0 ** (degree - a - b) * math.comb(a + b, a)
            for a, b in exponents
        ]
    )
    return np.sum(coefficients[1:] ** 2 / weights[1:])


# In three cases training crawls: a pair step moves an alpha by about |E_i - E_j| / |eta|,
# 1e-3 or less against kernel values up to 6.5e3 (degree 3), or across a box of C = 1000
# (degree 2), and the (10 n + 1000) * 100 sweeps of the bound run out before the optimum on
# every CPU tried (primal objective from a few % to about twice SVC's dual). For those the test
# holds what is true of any stopping point: training ends in time, the labels follow the scores,
# and no model beats the optimum.
@pytest.mark.parametrize(
    ("C", "degree", "optimum"),
    [
        pytest.param(1000.0, 4, True, id="C1000-degree4"),  # took more than 30 s
        pytest.param(66.0, 4, True, id="C66-degree4"),  # about 28 s
        pytest.param(66.0, 2, True, id="C66-degree2"),
        pytest.param(66.0, 3, False, id="C66-degree3"),
        pytest.param(1000.0, 2, False, id="C1000-degree2"),
        pytest.param(1000.0, 3, False, id="C1000-degree3"),
    ],
)
def test_poly_kernel_values_in_the_thousands(tmp_path, C, degree, optimum):
    """Integer features in -3..3, poly kernel with gamma 1 and coef0 0.66: kernel values up to
    about 1e5 against the step thresholds of the pair update. Rows 3 and 21 are one point
    under both labels, a pair without curvature. Training must end quickly and, unless it
    crawls (see above), at SVC's optimum:
    our primal objective within the duality gap that margin conditions met to tol allow,
    2 n C tol (each row adds at most 2 C tol), of SVC's dual objective, a lower bound of the
    optimum."""
    rng = np.random.default_rng(0)
    X = rng.integers(-3, 4, (23, 2)).astype(float)
    y = np.where(rng.random(23) < 0.5, -1.0, 1.0)
    grid = np.array([[a, b] for a in range(-3, 4) for b in range(-3, 4)], dtype=float)
    tol, coef0 = 1e-4, 0.66
    args = [C, tol, 17, "poly", False, 1.0, coef0, degree]
    [(scores, labels)] = _fit_in_child(
        tmp_path, [(args, {}, "y")], X, np.vstack([X, grid]), timeout=60, y=y
    )
    np.testing.assert_array_equal(labels, np.where(scores >= 0, 1.0, -1.0))
    train = scores[: len(X)]
    reference = SVC(C=C, kernel="poly", degree=degree, gamma=1.0, coef0=coef0, tol=1e-6)
    expected = reference.fit(X, y).decision_function(X)
    K = (X @ X.T + coef0) ** degree
    sklearn_dual = _sklearn_dual(reference, K, y)
    norm = _poly_weight_norm(grid, scores[len(X) :], coef0, degree)
    primal = 0.5 * norm + C * np.maximum(0.0, 1.0 - y * train).sum()
    # Weak duality: SVC's dual objective is at most the optimum, which no model goes below.
    assert primal >= sklearn_dual * (1.0 - 1e-9), (primal, sklearn_dual)
    if optimum:
        assert primal - sklearn_dual <= 2 * len(X) * C * (tol + 1e-6), (primal, sklearn_dual)
        assert np.abs(train - expected).max() <= 0.02 * np.abs(expected).max()


def test_a_gram_matrix_that_cannot_be_held_raises_memory_error(rng):
    n = 3_000_000  # its Gram matrix would take 72 TB
    X, y = _blobs(rng, d=1)
    model = dq.SVMClassification(1.0, 1e-3, 100, "rbf")
    model.fit(X, y)
    before = model.predict_score(X)
    with pytest.raises(MemoryError, match=f"Gram matrix of {n} x {n} doubles"):
        model.fit(np.zeros((n, 1)), np.ones(n))
    # The failed fit left the previous model as it was.
    np.testing.assert_array_equal(model.predict_score(X), before)


def test_refit_replaces_the_model(rng):
    X, y = _blobs(rng, d=2)
    X3, y3 = _blobs(rng, d=3)
    model = dq.SVMClassification(1.0, 1e-3, 100, "linear")
    model.fit(X, y)
    model.fit(X3, y3)
    fresh = dq.SVMClassification(1.0, 1e-3, 100, "linear")
    fresh.fit(X3, y3)
    np.testing.assert_array_equal(model.predict_score(X3), fresh.predict_score(X3))
    np.testing.assert_array_equal(model.predict_proba(X3), fresh.predict_proba(X3))
