"""RidgeRegression, LassoRegression and ElasticnetRegression: registration, validation,
failures, and the fitted coefficients against NumPy closed forms, scikit-learn with mapped
objectives and the optimality conditions of the objectives."""

import numpy as np
import pytest
from sklearn.linear_model import ElasticNet, Lasso

import c_dorquin_core as dq

FISTA_ADMM = [
    pytest.param(dq.LassoSolverMode.FISTA, dq.ElasticNetSolverMode.FISTA, id="FISTA"),
    pytest.param(dq.LassoSolverMode.ADMM, dq.ElasticNetSolverMode.ADMM, id="ADMM"),
]


def augmented(X):
    return np.c_[X, np.ones(X.shape[0])]


def theta_of(model):
    return np.r_[model.get_weights(), model.get_bias()]


def soft(v, threshold):
    return np.sign(v) * np.maximum(np.abs(v) - threshold, 0.0)


def stationarity_error(X, y, theta, l1, l2=0.0, penalize_bias=False):
    """Largest violation of the optimality conditions of
    1/2 ||y - A theta||^2 + l1 ||shrunk entries||_1 + 1/2 l2 ||theta||^2."""
    A = augmented(X)
    gradient = A.T @ (A @ theta - y) + l2 * theta
    shrunk = np.ones(theta.size, dtype=bool)
    shrunk[-1] = penalize_bias
    violation = np.where(
        ~shrunk,
        np.abs(gradient),
        np.where(
            theta != 0, np.abs(gradient + l1 * np.sign(theta)), np.maximum(np.abs(gradient) - l1, 0)
        ),
    )
    return violation.max()


@pytest.fixture(scope="module")
def sparse_problem():
    """Tall synthetic problem with 4 of 15 true weights nonzero."""
    rng = np.random.default_rng(7)
    X = rng.normal(size=(80, 15))
    w = np.zeros(15)
    w[[1, 4, 9, 13]] = [3.0, -2.0, 1.5, 4.0]
    y = X @ w + 2.5 + 0.1 * rng.normal(size=80)
    return X, y


# --- Python surface -------------------------------------------------------------------------


def test_enumerations_and_module_level_members():
    for enum in (dq.LassoSolverMode, dq.ElasticNetSolverMode):
        assert int(enum.FISTA) == 0
        assert int(enum.ADMM) == 1
        assert list(enum.__members__) == ["FISTA", "ADMM"]
    # ElasticNetSolverMode is registered after LassoSolverMode, so its export wins.
    assert dq.FISTA is dq.ElasticNetSolverMode.FISTA
    assert dq.ADMM is dq.ElasticNetSolverMode.ADMM
    assert dq.FISTA != dq.LassoSolverMode.FISTA
    assert repr(dq.LassoSolverMode.ADMM) == "<LassoSolverMode.ADMM: 1>"
    assert dq.LassoSolverMode(5).name == "???"


@pytest.mark.parametrize(
    ("cls", "signature"),
    [
        (
            "RidgeRegression",
            "(self: c_dorquin_core.RidgeRegression, lambda: float, penalize_bias: bool = False) "
            "-> None",
        ),
        (
            "LassoRegression",
            "(self: c_dorquin_core.LassoRegression, lambda: float, max_iter: int, tol: float, "
            "mode: c_dorquin_core.LassoSolverMode = <LassoSolverMode.FISTA: 0>, admm_rho: float "
            "= 1.0, "
            "penalize_bias: bool = False) -> None",
        ),
        (
            "ElasticnetRegression",
            "(self: c_dorquin_core.ElasticnetRegression, lambda1: float, lambda2: float, "
            "max_iter: int, "
            "tol: float, mode: c_dorquin_core.ElasticNetSolverMode = "
            "<ElasticNetSolverMode.FISTA: 0>, "
            "admm_rho: float = 1.0, penalize_bias: bool = False) -> None",
        ),
    ],
    ids=["ridge", "lasso", "elasticnet"],
)
def test_constructor_signatures_and_surface(cls, signature):
    klass = getattr(dq, cls)
    assert klass.__init__.__doc__.startswith("__init__" + signature)
    assert klass.__mro__[1] is dq.RegressionBase
    assert klass.get_weights.__doc__.startswith(
        f"get_weights(self: c_dorquin_core.{cls}) -> list[float]"
    )
    assert klass.get_bias.__doc__.startswith(f"get_bias(self: c_dorquin_core.{cls}) -> float")
    assert klass.fit.__doc__.startswith(
        "fit(self: c_dorquin_core.EstimatorBase, arg0: numpy.ndarray[numpy.float64], "
        "arg1: numpy.ndarray[numpy.float64]) -> None"
    )


def make(cls, *args, **kwargs):
    return getattr(dq, cls)(*args, **kwargs)


UNFITTED = [
    pytest.param("RidgeRegression", (1.0,), id="ridge"),
    pytest.param("LassoRegression", (1.0, 10, 1e-6), id="lasso"),
    pytest.param("ElasticnetRegression", (1.0, 1.0, 10, 1e-6), id="elasticnet"),
]


@pytest.mark.parametrize(("cls", "args"), UNFITTED)
def test_unfitted_state_and_shape_errors(cls, args):
    model = make(cls, *args)
    assert model.get_weights() == []
    assert model.get_bias() == 0.0
    with pytest.raises(ValueError, match="^Feature dimension does not match the trained model$"):
        model.predict(np.ones((2, 3)))
    for shape in [(0, 3), (3, 0)]:
        with pytest.raises(ValueError, match="^Invalid dimensions for X$"):
            model.fit(np.ones(shape), np.ones(shape[0]))
        with pytest.raises(ValueError, match="^Invalid dimensions for X$"):
            model.predict(np.ones(shape))
    model.fit(np.arange(12.0).reshape(4, 3) ** 1.5, np.arange(4.0))
    with pytest.raises(ValueError, match="^Feature dimension does not match the trained model$"):
        model.predict(np.ones((2, 4)))
    assert model.predict(np.ones((2, 3))).shape == (2,)


@pytest.mark.parametrize(
    ("cls", "args", "message"),
    [
        ("RidgeRegression", (0.0,), "lambda must be > 0"),
        ("RidgeRegression", (-1.0, True), "lambda must be > 0"),
        ("RidgeRegression", (float("nan"),), "lambda must be > 0"),
        ("LassoRegression", (-1.0, 0, 0.0), "lambda must be >= 0"),
        ("LassoRegression", (0.0, 0, 0.0), "max_iter must be > 0"),
        ("LassoRegression", (0.0, 1, 0.0), "tol must be > 0"),
        ("LassoRegression", (0.0, 1, -1e-3), "tol must be > 0"),
        ("ElasticnetRegression", (-1.0, -1.0, 0, 0.0), "max_iter must be > 0"),
        ("ElasticnetRegression", (1.0, 1.0, -3, 1.0), "max_iter must be > 0"),
        ("ElasticnetRegression", (-1.0, -1.0, 1, 0.0), "tol must be > 0"),
    ],
    ids=[
        "ridge-zero",
        "ridge-negative",
        "ridge-nan",
        "lasso-lambda-first",
        "lasso-max-iter-second",
        "lasso-tol-zero",
        "lasso-tol-negative",
        "enet-max-iter-first",
        "enet-max-iter-negative",
        "enet-tol",
    ],
)
def test_constructor_validation_and_order(cls, args, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        make(cls, *args)


def test_constructors_accept_what_they_do_not_check():
    dq.LassoRegression(0.0, 1, 1e-300, dq.LassoSolverMode.ADMM, -4.0)
    dq.ElasticnetRegression(-1.0, -2.0, 1, 1e-9, dq.ADMM, 0.0, True)
    dq.LassoRegression(1.0, 5, 1e-6, admm_rho=2.0, penalize_bias=True)
    dq.RidgeRegression(**{"lambda": 0.5, "penalize_bias": True})


@pytest.mark.parametrize(
    ("cls", "args"),
    [
        ("LassoRegression", (1.0, 10, 1e-6, dq.LassoSolverMode(2))),
        ("ElasticnetRegression", (1.0, 1.0, 10, 1e-6, dq.ElasticNetSolverMode(-1))),
    ],
    ids=["lasso", "elasticnet"],
)
def test_unknown_mode_fails_at_fit_after_the_size_checks(cls, args):
    model = make(cls, *args)
    with pytest.raises(ValueError, match="^Invalid dimensions for X$"):
        model.fit(np.ones((0, 2)), np.ones(0))
    with pytest.raises(RuntimeError, match="^Unsupported solver mode$"):
        model.fit(np.eye(3), np.ones(3))
    assert model.get_weights() == []


# --- failures leave the previous fit in place --------------------------------------------------


@pytest.mark.parametrize("n_rows", [442, 5], ids=["tall", "wide"])
def test_failed_ridge_fit_keeps_previous_fit(diabetes, n_rows):
    X, y = diabetes[0][:n_rows], diabetes[1][:n_rows]
    model = dq.RidgeRegression(1.0)
    model.fit(X, y)
    before = (model.get_weights(), model.get_bias())
    bad = X.copy()
    bad[0, 0] = np.nan
    with pytest.raises(RuntimeError, match="^Cholesky factorization failed in ridge regression$"):
        model.fit(bad, y)
    with pytest.raises(ValueError, match="^Invalid dimensions for X$"):
        model.fit(X[:, :0], y)
    assert (model.get_weights(), model.get_bias()) == before


@pytest.mark.parametrize(
    ("cls", "args"),
    [
        ("LassoRegression", (1.0, 50, 1e-8, dq.LassoSolverMode.ADMM, -0.5)),
        ("ElasticnetRegression", (1.0, 0.25, 50, 1e-8, dq.ElasticNetSolverMode.ADMM, -0.5)),
    ],
    ids=["lasso", "elasticnet"],
)
def test_indefinite_admm_system_fails_and_keeps_previous_fit(cls, args):
    # A^T A + (lambda2 + rho) I is positive definite for large-scale data and not for tiny data.
    rng = np.random.default_rng(3)
    X = 10.0 * rng.normal(size=(30, 3))
    y = X @ [1.0, -2.0, 3.0] + 1.0
    model = make(cls, *args)
    model.fit(X, y)
    before = (model.get_weights(), model.get_bias())
    predicted = model.predict(X)
    with pytest.raises(RuntimeError, match="^Cholesky factorization failed in ADMM$"):
        model.fit(1e-3 * X, y)
    assert (model.get_weights(), model.get_bias()) == before
    np.testing.assert_array_equal(model.predict(X), predicted)


@pytest.mark.parametrize(("cls", "args"), UNFITTED[1:])
def test_non_finite_input_fails_in_the_eigenvalue_solver(cls, args):
    model = make(cls, *args)
    model.fit(np.eye(3), np.ones(3))
    before = (model.get_weights(), model.get_bias())
    X = np.eye(3)
    X[1, 1] = np.nan
    with pytest.raises(
        RuntimeError, match="^Eigenvalue computation failed in computeLipschitzConstant$"
    ):
        model.fit(X, np.ones(3))
    assert (model.get_weights(), model.get_bias()) == before


# --- ridge ---------------------------------------------------------------------------------------


def ridge_closed_form(X, y, lam, penalize_bias):
    A = augmented(X)
    penalty = lam * np.ones(A.shape[1])
    penalty[-1] = lam if penalize_bias else 0.0
    return np.linalg.solve(A.T @ A + np.diag(penalty), A.T @ y)


@pytest.mark.parametrize("penalize_bias", [False, True], ids=["bias-free", "bias-penalised"])
@pytest.mark.parametrize("lam", [1e-3, 0.1, 10.0])
def test_ridge_matches_numpy_closed_form(diabetes, penalize_bias, lam):
    X, y = diabetes
    model = dq.RidgeRegression(lam, penalize_bias)
    model.fit(X, y)
    expected = ridge_closed_form(X, y, lam, penalize_bias)
    np.testing.assert_allclose(
        theta_of(model), expected, rtol=1e-9, atol=1e-8 * np.abs(expected).max()
    )
    np.testing.assert_allclose(model.predict(X[:7]), augmented(X[:7]) @ expected, rtol=1e-9)


@pytest.mark.parametrize("penalize_bias", [False, True], ids=["bias-free", "bias-penalised"])
@pytest.mark.parametrize("shape", [(5, 12), (12, 11), (30, 4)], ids=["wide", "square", "tall"])
def test_ridge_any_shape_and_constant_feature(rng, shape, penalize_bias):
    # More columns than rows goes through the n x n kernel system: same minimiser.
    X = rng.normal(loc=1.0, size=shape)
    X[:, 3] = 2.0  # constant feature: shrunk, the bias absorbs the mean
    y = rng.normal(loc=5.0, size=shape[0])
    model = dq.RidgeRegression(0.3, penalize_bias)
    model.fit(X, y)
    expected = ridge_closed_form(X, y, 0.3, penalize_bias)
    np.testing.assert_allclose(theta_of(model), expected, rtol=1e-9, atol=1e-11)
    np.testing.assert_allclose(model.predict(X[:2]), augmented(X[:2]) @ expected, rtol=1e-9)


@pytest.mark.parametrize("n_samples", [4, 1], ids=["tall", "wide"])
def test_ridge_constant_target_and_shrunk_bias(n_samples):
    X = np.array([[1.0, 2.0], [3.0, -1.0], [0.5, 4.0], [2.0, 2.0]])[:n_samples]
    model = dq.RidgeRegression(2.0)
    model.fit(X, np.full(n_samples, 7.0))
    np.testing.assert_allclose(model.get_weights(), [0.0, 0.0], atol=1e-12)
    assert model.get_bias() == pytest.approx(7.0, rel=1e-12)
    # One all-zero feature, y = c: the penalised bias is n c / (n + lambda).
    model = dq.RidgeRegression(2.0, True)
    model.fit(np.zeros((n_samples, 1 if n_samples > 1 else 3)), np.full(n_samples, 3.0))
    assert np.all(np.array(model.get_weights()) == 0.0)
    assert model.get_bias() == pytest.approx(n_samples * 3.0 / (n_samples + 2.0), rel=1e-12)


# --- lasso and elastic net against independent references --------------------------------------


@pytest.mark.parametrize(("lasso_mode", "_"), FISTA_ADMM)
@pytest.mark.parametrize("lam", [0.5, 20.0, 300.0])
def test_lasso_matches_scikit_learn_on_diabetes(diabetes, lasso_mode, _, lam):
    # scikit-learn's Lasso minimises 1/(2n) ||.||^2 + alpha ||w||_1 with a free intercept.
    X, y = diabetes
    reference = Lasso(alpha=lam / len(y), tol=1e-14, max_iter=10**6).fit(X, y)
    model = dq.LassoRegression(lam, 10**6, 1e-14, lasso_mode)
    model.fit(X, y)
    # The weights are in the hundreds: 1e-6 is a relative agreement of about 1e-9.
    np.testing.assert_allclose(model.get_weights(), reference.coef_, atol=1e-6)
    assert model.get_bias() == pytest.approx(reference.intercept_, rel=1e-9)
    zero = reference.coef_ == 0
    assert np.all(np.array(model.get_weights())[zero] == 0.0)


@pytest.mark.parametrize(("lasso_mode", "_"), FISTA_ADMM)
def test_lasso_recovers_sparse_support(sparse_problem, lasso_mode, _):
    X, y = sparse_problem
    lam = 15.0
    reference = Lasso(alpha=lam / len(y), tol=1e-14, max_iter=10**6).fit(X, y)
    model = dq.LassoRegression(lam, 100000, 1e-12, lasso_mode)
    model.fit(X, y)
    weights = np.array(model.get_weights())
    np.testing.assert_allclose(weights, reference.coef_, atol=1e-8)
    assert set(np.flatnonzero(weights)) == {1, 4, 9, 13}
    assert stationarity_error(X, y, theta_of(model), lam) < 1e-7


@pytest.mark.parametrize(("_", "enet_mode"), FISTA_ADMM)
def test_elastic_net_with_penalised_bias_matches_scikit_learn(sparse_problem, _, enet_mode):
    # With the bias penalised our objective is scikit-learn's ElasticNet on A = [X | 1] without
    # intercept: n alpha l1_ratio = lambda1 and n alpha (1 - l1_ratio) = lambda2.
    X, y = sparse_problem
    n = len(y)
    l1, l2 = 12.0, 6.0
    reference = ElasticNet(
        alpha=(l1 + l2) / n, l1_ratio=l1 / (l1 + l2), fit_intercept=False, tol=1e-14, max_iter=10**6
    ).fit(augmented(X), y)
    model = dq.ElasticnetRegression(l1, l2, 100000, 1e-12, enet_mode, 1.0, True)
    model.fit(X, y)
    np.testing.assert_allclose(theta_of(model), reference.coef_, atol=1e-8)


@pytest.mark.parametrize("penalize_bias", [False, True], ids=["bias-free", "bias-penalised"])
def test_elastic_net_solvers_reach_the_same_minimiser(diabetes, penalize_bias):
    X, y = diabetes
    fits = []
    for mode in (dq.FISTA, dq.ADMM):
        model = dq.ElasticnetRegression(15.0, 4.0, 200000, 1e-13, mode, 1.0, penalize_bias)
        model.fit(X, y)
        theta = theta_of(model)
        assert stationarity_error(X, y, theta, 15.0, 4.0, penalize_bias) < 1e-7
        fits.append(theta)
    np.testing.assert_allclose(fits[0], fits[1], rtol=1e-9, atol=1e-9)
    # Both solvers end on a soft-thresholded vector: the same weights are exact zeros.
    assert np.array_equal(fits[0][:-1] == 0, fits[1][:-1] == 0)


def test_admm_does_not_stop_on_the_primal_residual_alone(diabetes):
    # lambda1 = 15, lambda2 = 4, rho = 1: x = z holds after three iterations, far from the
    # optimum (stationarity error about 6). The fit must keep going to FISTA's answer.
    X, y = diabetes
    admm = dq.ElasticnetRegression(15.0, 4.0, 100000, 1e-13, dq.ADMM, 1.0)
    admm.fit(X, y)
    assert stationarity_error(X, y, theta_of(admm), 15.0, 4.0) < 1e-8
    fista = dq.ElasticnetRegression(15.0, 4.0, 100000, 1e-13, dq.FISTA, 1.0)
    fista.fit(X, y)
    np.testing.assert_allclose(theta_of(admm), theta_of(fista), rtol=1e-10, atol=1e-9)


@pytest.mark.parametrize("rho", [0.1, 1.0, 25.0])
def test_admm_rho_changes_the_path_not_the_minimiser(sparse_problem, rho):
    X, y = sparse_problem
    model = dq.LassoRegression(15.0, 100000, 1e-12, dq.LassoSolverMode.ADMM, rho)
    model.fit(X, y)
    assert stationarity_error(X, y, theta_of(model), 15.0) < 1e-7


@pytest.mark.parametrize(("lasso_mode", "enet_mode"), FISTA_ADMM)
@pytest.mark.parametrize("penalize_bias", [False, True], ids=["bias-free", "bias-penalised"])
def test_elastic_net_without_l2_is_exactly_the_lasso(
    sparse_problem, lasso_mode, enet_mode, penalize_bias
):
    X, y = sparse_problem
    lasso = dq.LassoRegression(9.0, 37, 1e-9, lasso_mode, 0.7, penalize_bias)
    enet = dq.ElasticnetRegression(9.0, 0.0, 37, 1e-9, enet_mode, 0.7, penalize_bias)
    lasso.fit(X, y)
    enet.fit(X, y)
    assert lasso.get_weights() == enet.get_weights()
    assert lasso.get_bias() == enet.get_bias()


@pytest.mark.parametrize(("lasso_mode", "_"), FISTA_ADMM)
def test_zero_lambda_approaches_least_squares(sparse_problem, lasso_mode, _):
    X, y = sparse_problem
    expected = np.linalg.lstsq(augmented(X), y, rcond=None)[0]
    model = dq.LassoRegression(0.0, 100000, 1e-12, lasso_mode)
    model.fit(X, y)
    np.testing.assert_allclose(theta_of(model), expected, rtol=1e-8, atol=1e-9)


@pytest.mark.parametrize(("lasso_mode", "_"), FISTA_ADMM)
def test_huge_lambda_gives_zero_weights_and_mean_bias(sparse_problem, lasso_mode, _):
    X, y = sparse_problem
    model = dq.LassoRegression(1e9, 100000, 1e-12, lasso_mode)
    model.fit(X, y)
    assert model.get_weights() == [0.0] * X.shape[1]
    assert model.get_bias() == pytest.approx(y.mean(), rel=1e-10)
    np.testing.assert_allclose(model.predict(X[:3]), np.full(3, model.get_bias()))


# --- the first iterations, step by step -----------------------------------------------------------


def fista_reference(X, y, l1, l2, penalize_bias, iterations):
    """Plain NumPy FISTA from zero, following the textbook update, for a few iterations."""
    A = augmented(X)
    L = np.linalg.eigvalsh(A.T @ A + l2 * np.eye(A.shape[1])).max()
    step = 1.0 / L
    shrink = np.ones(A.shape[1], dtype=bool)
    shrink[-1] = penalize_bias
    x_prev = np.zeros(A.shape[1])
    z = x_prev.copy()
    t = 1.0
    for _ in range(iterations):
        v = z - step * (A.T @ (A @ z - y) + l2 * z)
        x_new = np.where(shrink, soft(v, l1 * step), v)
        t_new = (1 + np.sqrt(4 * t * t + 1)) / 2
        z = x_new + (t - 1) / t_new * (x_new - x_prev)
        x_prev, t = x_new, t_new
    return x_prev


@pytest.mark.parametrize("penalize_bias", [False, True], ids=["bias-free", "bias-penalised"])
@pytest.mark.parametrize("iterations", [1, 2, 7])
def test_fista_iterates_follow_the_textbook_update(diabetes, penalize_bias, iterations):
    X, y = diabetes
    X, y = X[:60], y[:60]
    for model, l2 in [
        (
            dq.LassoRegression(
                0.4, iterations, 1e-300, dq.LassoSolverMode.FISTA, 1.0, penalize_bias
            ),
            0.0,
        ),
        (dq.ElasticnetRegression(0.4, 0.3, iterations, 1e-300, dq.FISTA, 1.0, penalize_bias), 0.3),
    ]:
        model.fit(X, y)
        expected = fista_reference(X, y, 0.4, l2, penalize_bias, iterations)
        np.testing.assert_allclose(theta_of(model), expected, rtol=1e-9, atol=1e-12)


def test_fista_single_step_is_one_proximal_step_from_zero(sparse_problem):
    X, y = sparse_problem
    A = augmented(X)
    L = np.linalg.eigvalsh(A.T @ A).max()
    target = A.T @ y / L
    model = dq.LassoRegression(40.0, 1, 1.0)
    model.fit(X, y)
    np.testing.assert_allclose(
        model.get_weights(), soft(target[:-1], 40.0 / L), rtol=1e-10, atol=1e-14
    )
    assert model.get_bias() == pytest.approx(target[-1], rel=1e-10)
    assert 0.0 in model.get_weights()


@pytest.fixture(scope="module")
def wide_problem():
    """Fewer rows than columns: 25 x 60 with 5 true weights nonzero."""
    rng = np.random.default_rng(11)
    X = rng.normal(size=(25, 60))
    w = np.zeros(60)
    w[[3, 17, 29, 44, 58]] = [4.0, -3.0, 2.0, -5.0, 3.5]
    return X, X @ w - 1.5 + 0.05 * rng.normal(size=25)


@pytest.mark.parametrize("shape", ["tall", "wide"])
@pytest.mark.parametrize("penalize_bias", [False, True], ids=["bias-free", "bias-penalised"])
def test_admm_single_iteration_is_soft_threshold_of_the_ridge_step(
    sparse_problem, wide_problem, shape, penalize_bias
):
    X, y = sparse_problem if shape == "tall" else wide_problem
    A = augmented(X)
    rho, l1, l2 = 2.0, 30.0, 0.5
    for model, shift in [
        (dq.LassoRegression(l1, 1, 1e-3, dq.LassoSolverMode.ADMM, rho, penalize_bias), rho),
        (dq.ElasticnetRegression(l1, l2, 1, 1e-3, dq.ADMM, rho, penalize_bias), l2 + rho),
    ]:
        model.fit(X, y)
        x = np.linalg.solve(A.T @ A + shift * np.eye(A.shape[1]), A.T @ y)
        expected = soft(x, l1 / rho)
        if not penalize_bias:
            expected[-1] = x[-1]
        np.testing.assert_allclose(theta_of(model), expected, rtol=1e-9, atol=1e-11)
        assert 0.0 in model.get_weights()


@pytest.mark.parametrize(("lasso_mode", "_"), FISTA_ADMM)
def test_wide_lasso_matches_scikit_learn(wide_problem, lasso_mode, _):
    X, y = wide_problem
    lam = 2.0
    reference = Lasso(alpha=lam / len(y), tol=1e-14, max_iter=10**6).fit(X, y)
    model = dq.LassoRegression(lam, 10**6, 1e-13, lasso_mode, 10.0)
    model.fit(X, y)
    np.testing.assert_allclose(model.get_weights(), reference.coef_, atol=1e-7)
    assert model.get_bias() == pytest.approx(reference.intercept_, rel=1e-7)
    assert stationarity_error(X, y, theta_of(model), lam) < 1e-6
    assert np.count_nonzero(model.get_weights()) < 25


@pytest.mark.parametrize(
    ("l2", "rho", "fails"),
    [(0.0, -1.0, True), (1.0, -1.0, True), (1.5, -1.0, False), (0.0, 1e-3, False)],
    ids=["negative", "zero-shift", "positive-shift", "small-rho"],
)
def test_wide_admm_needs_a_positive_definite_system(wide_problem, l2, rho, fails):
    # With fewer rows than columns A^T A is singular: A^T A + (lambda2 + rho) I is positive
    # definite exactly when lambda2 + rho > 0.
    X, y = wide_problem
    model = dq.ElasticnetRegression(1.0, l2, 5, 1e-6, dq.ADMM, rho)
    if fails:
        with pytest.raises(RuntimeError, match="^Cholesky factorization failed in ADMM$"):
            model.fit(X, y)
        assert model.get_weights() == []
    else:
        model.fit(X, y)
        assert np.all(np.isfinite(model.get_weights()))


@pytest.mark.parametrize(("lasso_mode", "_"), FISTA_ADMM)
def test_refit_starts_from_zero(sparse_problem, lasso_mode, _):
    X, y = sparse_problem
    model = dq.LassoRegression(5.0, 3, 1e-300, lasso_mode)
    model.fit(X, y)
    first = theta_of(model)
    model.fit(X * 2.0, y + 1.0)
    model.fit(X, y)
    np.testing.assert_array_equal(theta_of(model), first)
