"""LogisticRegression: objective against scikit-learn and SciPy, solver settings, predictions,
refusals and the Newton solver's warning line."""

import numpy as np
import pytest

import c_dorquin_core as dq

SOLVERS = [dq.LogisticRegressionSolverType.LBFGS, dq.LogisticRegressionSolverType.NEWTON]
SOLVER_IDS = ["lbfgs", "newton"]


@pytest.fixture(scope="session")
def cancer():
    """scikit-learn's breast-cancer data, standardised: 569 x 30, labels 0/1."""
    from sklearn.datasets import load_breast_cancer

    X, y = load_breast_cancer(return_X_y=True)
    X = (X - X.mean(axis=0)) / X.std(axis=0)
    return X, y.astype(np.float64)


@pytest.fixture
def small(rng):
    """40 x 3 with overlapping classes, so the optimum is finite even at a tiny penalty."""
    X = rng.normal(size=(40, 3))
    y = (X @ np.array([1.0, -2.0, 0.5]) + 0.3 + rng.normal(size=40) > 0).astype(np.float64)
    return X, y


def objective(X, y, theta, lam):
    """The summed loss with its two offsets plus (lam / 2) ||theta||^2, bias last in theta."""
    A = np.c_[X, np.ones(len(X))]
    p = 1.0 / (np.exp(-A @ theta) + 1.0)
    loss = np.sum((y - 1.0) * np.log((1.0 + 1e-15) - p) - y * np.log(p + 1e-15))
    return loss + 0.5 * lam * theta @ theta


def gradient(X, y, theta, lam):
    A = np.c_[X, np.ones(len(X))]
    p = 1.0 / (np.exp(-A @ theta) + 1.0)
    return A.T @ (p - y) + lam * theta


def hessian(X, theta, lam):
    A = np.c_[X, np.ones(len(X))]
    p = 1.0 / (np.exp(-A @ theta) + 1.0)
    return A.T @ (A * (p * (1.0 - p))[:, None]) + lam * np.eye(A.shape[1])


def theta_of(model):
    return np.r_[model.get_weights(), model.get_bias()]


def fit(X, y, **settings):
    model = dq.LogisticRegression(**settings)
    model.fit(X, y)
    return model


def sklearn_optimum(X, y, lam):
    """Same objective: C = 1 / lambda on X with a ones column and no separate intercept."""
    from sklearn.linear_model import LogisticRegression

    A = np.c_[X, np.ones(len(X))]
    ref = LogisticRegression(
        C=1.0 / lam, fit_intercept=False, solver="newton-cholesky", tol=1e-12, max_iter=1000
    ).fit(A, y)
    return ref.coef_[0]


# ------------------------------------------------------------------------- reference checks


@pytest.mark.parametrize("lam", [0.1, 1.0, 10.0], ids=["lambda0.1", "lambda1", "lambda10"])
@pytest.mark.parametrize("solver", SOLVERS, ids=SOLVER_IDS)
def test_matches_sklearn_optimum_on_breast_cancer(cancer, solver, lam):
    X, y = cancer
    reference = sklearn_optimum(X, y, lam)
    model = fit(X, y, solver=solver, **{"lambda": lam}, tol=1e-7, maxIter=300)
    theta = theta_of(model)
    # L-BFGS drops correction pairs once s.y falls under its absolute 1e-10 guard, which slows
    # its last digits; Newton converges quadratically down to the gradient tolerance.
    coef_tol = 1e-5 if solver == dq.LogisticRegressionSolverType.LBFGS else 5e-7
    np.testing.assert_allclose(theta, reference, atol=coef_tol * max(1.0, np.abs(reference).max()))
    f_ours, f_ref = objective(X, y, theta, lam), objective(X, y, reference, lam)
    assert f_ours - f_ref <= 1e-12 * f_ref
    np.testing.assert_array_equal(model.predict(X), (np.c_[X, np.ones(len(X))] @ reference >= 0))


@pytest.mark.parametrize("solver", SOLVERS, ids=SOLVER_IDS)
def test_default_settings_land_near_the_optimum(cancer, solver):
    X, y = cancer
    reference = sklearn_optimum(X, y, 1.0)
    theta = theta_of(fit(X, y, solver=solver))
    np.testing.assert_allclose(theta, reference, atol=1e-5)


@pytest.mark.parametrize("solver", SOLVERS, ids=SOLVER_IDS)
def test_labels_are_used_as_given(small, solver):
    # Labels 0/2 are neither refused nor mapped: the loss simply uses them. SciPy minimises the
    # same formula as the reference.
    from scipy.optimize import minimize

    X, y01 = small
    y = 2.0 * y01
    reference = minimize(
        lambda t: objective(X, y, t, 1.0),
        np.zeros(4),
        jac=lambda t: gradient(X, y, t, 1.0),
        hess=lambda t: hessian(X, t, 1.0),
        method="trust-exact",
        options={"gtol": 1e-12},
    ).x
    theta = theta_of(fit(X, y, solver=solver, tol=1e-10, maxIter=500))
    np.testing.assert_allclose(theta, reference, atol=1e-6)
    assert not np.allclose(theta, theta_of(fit(X, y01, solver=solver)))


def test_bias_is_penalised_like_the_weights(rng):
    # All labels 1: without a penalty on the bias it would run off to infinity. At the optimum
    # the bias coordinate of the gradient vanishes: lambda * bias = sum(1 - p).
    X = rng.normal(size=(30, 2))
    y = np.ones(30)
    for solver in SOLVERS:
        model = fit(X, y, solver=solver, **{"lambda": 2.0}, tol=1e-10, maxIter=500)
        p = model.predict_proba(X)[:, 1]
        assert np.isfinite(model.get_bias())
        assert 2.0 * model.get_bias() == pytest.approx(np.sum(1.0 - p), abs=1e-8)


# ------------------------------------------------------------------------- solver settings


def test_cd_trains_exactly_like_lbfgs(cancer):
    X, y = cancer
    settings = dict(tol=1e-8, maxIter=60, history_size=5)
    cd = fit(X, y, solver=dq.LogisticRegressionSolverType.CD, **settings)
    lbfgs = fit(X, y, solver=dq.LogisticRegressionSolverType.LBFGS, **settings)
    assert cd.get_weights() == lbfgs.get_weights()
    assert cd.get_bias() == lbfgs.get_bias()


@pytest.mark.parametrize("solver", SOLVERS, ids=SOLVER_IDS)
def test_lbfgs_k_has_no_effect(small, solver):
    X, y = small
    models = [fit(X, y, solver=solver, lbfgs_k=k) for k in (-5, 1, 100)]
    assert all(m.get_weights() == models[0].get_weights() for m in models)


@pytest.mark.parametrize("solver", SOLVERS, ids=SOLVER_IDS)
@pytest.mark.parametrize(
    "settings",
    [dict(maxIter=0), dict(maxIter=-4), dict(tol=1e6)],
    ids=["maxIter0", "maxIter-negative", "tol-above-start-gradient"],
)
def test_no_iteration_leaves_theta_zero(small, solver, settings):
    X, y = small
    model = fit(X, y, solver=solver, **settings)
    assert model.get_weights() == [0.0, 0.0, 0.0]
    assert model.get_bias() == 0.0
    np.testing.assert_array_equal(model.predict_proba(X), np.full((40, 2), 0.5))
    np.testing.assert_array_equal(model.predict(X), np.ones(40))  # a score of exactly 0 is 1.0


@pytest.mark.parametrize("history_size", [0, 1, -1], ids=["zero", "one", "negative"])
def test_unusual_history_sizes_still_converge(small, history_size):
    # 0 keeps no correction pair (steepest descent); a negative size caps nothing.
    X, y = small
    model = fit(X, y, history_size=history_size, tol=1e-7, maxIter=5000)
    assert np.linalg.norm(gradient(X, y, theta_of(model), 1.0)) <= 1.01e-7
    np.testing.assert_allclose(theta_of(model), sklearn_optimum(X, y, 1.0), atol=1e-6)


def test_newton_warns_once_per_failed_line_search(small, capfd):
    # ls_c = 2 demands twice the linear decrease, which no step of a convex objective gives:
    # every search rejects all 50 trials, and the iterations still run to maxIter.
    X, y = small
    model = fit(X, y, solver=dq.LogisticRegressionSolverType.NEWTON, ls_c=2.0, maxIter=3)
    out, err = capfd.readouterr()
    assert out == ""
    assert err == "Warning: Line search did not converge after 50 iterations.\n" * 3
    # The model ends on a point the search evaluated: finite and off zero, not a shrunk step
    # that was never looked at.
    theta = theta_of(model)
    assert np.all(np.isfinite(theta))
    assert np.any(theta != 0.0)


@pytest.mark.parametrize("solver", SOLVERS, ids=SOLVER_IDS)
def test_converging_fits_print_nothing(cancer, solver, capfd):
    fit(*cancer, solver=solver, maxIter=3)
    assert capfd.readouterr() == ("", "")


def test_lbfgs_failed_line_search_is_silent_and_stays_finite(small, capfd):
    # ls_c = 2 again: every L-BFGS search ends at its 1e-10 floor.
    X, y = small
    model = fit(X, y, ls_c=2.0, maxIter=4)
    assert capfd.readouterr() == ("", "")
    assert np.all(np.isfinite(theta_of(model)))


@pytest.mark.parametrize("rho", [1.0, 3.0], ids=["rho1", "rho3"])
def test_step_factor_that_does_not_shrink_terminates(small, rho):
    X, y = small
    model = fit(X, y, ls_rho=rho, ls_c=2.0, maxIter=5)
    assert np.all(np.isfinite(theta_of(model)))


@pytest.mark.parametrize("lam", [0.0, -1.0], ids=["lambda0", "lambda-negative"])
def test_newton_with_non_positive_penalty_stays_finite(rng, lam):
    # Separable data and no (or a negative) penalty: the Hessian loses positive curvature and
    # the inner solve must end without dividing by zero.
    X = np.r_[rng.normal(size=(10, 2)) + 3.0, rng.normal(size=(10, 2)) - 3.0]
    y = np.r_[np.ones(10), np.zeros(10)]
    model = fit(X, y, solver=dq.LogisticRegressionSolverType.NEWTON, **{"lambda": lam}, maxIter=5)
    assert np.all(np.isfinite(theta_of(model)))
    np.testing.assert_array_equal(model.predict(X), y)


def test_zero_samples_fit_to_zero():
    model = fit(np.empty((0, 3)), np.empty(0))
    assert model.get_weights() == [0.0, 0.0, 0.0]
    assert model.get_bias() == 0.0


def test_zero_features_fit_the_bias_alone():
    # Only the bias: sum(p - y) + lambda * b = 0 with p = sigmoid(b), solved by bisection.
    y = np.array([1.0, 1.0, 1.0, 0.0])
    model = fit(np.empty((4, 0)), y, tol=1e-12)
    lo, hi = -10.0, 10.0
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if 4 / (1 + np.exp(-mid)) - 3 + mid < 0 else (lo, mid)
    assert model.get_weights() == []
    assert model.get_bias() == pytest.approx(lo, abs=1e-10)
    np.testing.assert_array_equal(model.predict(np.empty((2, 0))), [1.0, 1.0])


# ------------------------------------------------------------------------- prediction


@pytest.mark.parametrize("solver", SOLVERS, ids=SOLVER_IDS)
def test_predictions_follow_the_fitted_scores(small, solver):
    X, y = small
    model = fit(X, y, solver=solver)
    scores = X @ np.array(model.get_weights()) + model.get_bias()
    proba = model.predict_proba(X)
    assert proba.shape == (40, 2)
    np.testing.assert_allclose(proba[:, 1], 1.0 / (1.0 + np.exp(-scores)), rtol=1e-14)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-15)
    np.testing.assert_array_equal(model.predict(X), (scores >= 0).astype(float))


def test_memory_order_does_not_change_results(small, layout):
    X, y = small
    reference = fit(X, y)
    model = fit(layout(X), y)
    assert model.get_weights() == reference.get_weights()
    np.testing.assert_array_equal(model.predict_proba(layout(X)), reference.predict_proba(X))


# ------------------------------------------------------------------------- refusals and state


def test_unfitted_model_has_empty_weights_and_refuses_to_predict():
    model = dq.LogisticRegression()
    assert model.get_weights() == []
    assert model.get_bias() == 0.0
    for method in ("predict", "predict_proba"):
        with pytest.raises(
            ValueError, match=f"^{method}: this LogisticRegression is not fitted yet"
        ):
            getattr(model, method)(np.zeros((2, 0)))


@pytest.mark.parametrize("method", ["predict", "predict_proba"])
@pytest.mark.parametrize("n_features", [2, 4, 0], ids=["fewer", "more", "none"])
def test_other_feature_count_is_refused(small, method, n_features):
    X, y = small
    model = fit(X, y)
    with pytest.raises(
        ValueError,
        match=f"^{method}: X has {n_features} features, but the model was fitted with 3$",
    ):
        getattr(model, method)(np.ones((5, n_features)))


@pytest.mark.parametrize("solver", SOLVERS, ids=SOLVER_IDS)
def test_failed_fit_keeps_previous_coefficients(small, solver):
    X, y = small
    model = fit(X, y, solver=solver)
    before = theta_of(model)
    with pytest.raises(ValueError, match="^fit: y has .* values but X has .* rows$"):
        model.fit(X, y[:-1])
    np.testing.assert_array_equal(theta_of(model), before)
    np.testing.assert_array_equal(model.predict(X), fit(X, y, solver=solver).predict(X))


def test_unknown_solver_value_is_refused_and_keeps_coefficients(small):
    X, y = small
    model = dq.LogisticRegression(solver=dq.LogisticRegressionSolverType(7))
    with pytest.raises(RuntimeError, match=r"^Unknown solver type\.$"):
        model.fit(X, y)
    assert model.get_weights() == []
    assert model.get_bias() == 0.0


def test_refit_starts_from_scratch(small, cancer):
    X, y = small
    model = fit(*cancer)
    model.fit(X, y)
    assert model.get_weights() == fit(X, y).get_weights()


# ------------------------------------------------------------------------- Python surface


def test_enumeration_members_and_exports():
    T = dq.LogisticRegressionSolverType
    assert {name: int(member) for name, member in T.__members__.items()} == {
        "LBFGS": 0,
        "NEWTON": 1,
        "CD": 2,
    }
    assert dq.LBFGS is T.LBFGS
    assert dq.NEWTON is T.NEWTON
    assert dq.CD is T.CD
    assert repr(T.NEWTON) == "<LogisticRegressionSolverType.NEWTON: 1>"
    assert T(1) == T.NEWTON
    assert T.NEWTON != 1


def test_signatures_and_class_tree():
    assert issubclass(dq.LogisticRegression, dq.ClassificationBase)
    assert dq.LogisticRegression.__init__.__doc__.startswith(
        "__init__(self: c_dorquin_core.LogisticRegression, "
        "solver: c_dorquin_core.LogisticRegressionSolverType = "
        "<LogisticRegressionSolverType.LBFGS: 0>, "
        "lambda: float = 1.0, tol: float = 1e-06, maxIter: int = 100, ls_alpha_init: float = 1.0, "
        "ls_rho: float = 0.5, ls_c: float = 0.0001, history_size: int = 10, lbfgs_k: int = 1) -> "
        "None"
    )
    assert dq.LogisticRegression.get_weights.__doc__.startswith(
        "get_weights(self: c_dorquin_core.LogisticRegression) -> list[float]"
    )
    assert dq.LogisticRegression.get_bias.__doc__.startswith(
        "get_bias(self: c_dorquin_core.LogisticRegression) -> float"
    )
    assert dq.LogisticRegression.predict_proba.__doc__.startswith(
        "predict_proba(self: c_dorquin_core.ClassificationBase, arg0: "
        "numpy.ndarray[numpy.float64]) "
        "-> numpy.ndarray[numpy.float64]"
    )


def test_keyword_construction_matches_positional(small):
    X, y = small
    positional = dq.LogisticRegression(dq.NEWTON, 0.5, 1e-8, 50, 1.0, 0.5, 1e-4, 10, 1)
    positional.fit(X, y)
    keywords = fit(X, y, solver=dq.NEWTON, **{"lambda": 0.5}, tol=1e-8, maxIter=50)
    assert positional.get_weights() == keywords.get_weights()
