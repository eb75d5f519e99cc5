"""Module entry, base classes, the shared NumPy adapters and the enumeration conventions."""

import pickle

import numpy as np
import pytest

import c_dorquin_core as dq


def test_module_doc_and_bases():
    assert dq.__doc__ == "Dorquin core module with multiple ML algorithms"
    for base in ("RegressionBase", "ClassificationBase", "UnsupervisedEstimatorBase"):
        assert getattr(dq, base).__mro__[1] is dq.EstimatorBase
    model = dq.LinearRegression()
    assert isinstance(model, dq.RegressionBase)
    assert isinstance(model, dq.EstimatorBase)


@pytest.mark.parametrize(
    "base", ["EstimatorBase", "RegressionBase", "ClassificationBase", "UnsupervisedEstimatorBase"]
)
def test_abstract_bases_cannot_be_instantiated(base):
    with pytest.raises(TypeError, match="No constructor defined!"):
        getattr(dq, base)()


def test_module_has_no_free_functions():
    import types

    functions = [
        name for name, value in vars(dq).items() if isinstance(value, types.BuiltinFunctionType)
    ]
    assert functions == []


def test_adapter_signatures():
    assert dq.LinearRegression.fit.__doc__.startswith(
        "fit(self: c_dorquin_core.EstimatorBase, arg0: numpy.ndarray[numpy.float64], "
        "arg1: numpy.ndarray[numpy.float64]) -> None"
    )
    assert dq.LinearRegression.predict.__doc__.startswith(
        "predict(self: c_dorquin_core.EstimatorBase, arg0: numpy.ndarray[numpy.float64]) "
        "-> numpy.ndarray[numpy.float64]"
    )


def _exact_problem(rng, n=40):
    X = rng.normal(size=(n, 3))
    y = X @ np.array([1.5, -2.0, 0.25]) + 4.0
    return X, y


def _fit_predict(X, y, X_test):
    model = dq.LinearRegression(dq.QR)
    model.fit(X, y)
    return model.get_weights(), model.predict(X_test)


@pytest.mark.parametrize(("n_samples", "n_features"), [(40, 3), (150, 70)], ids=["narrow", "tiled"])
def test_memory_order_and_strides_do_not_change_results(rng, n_samples, n_features, layout):
    X = rng.normal(size=(n_samples, n_features))
    y = X @ rng.normal(size=n_features) + 4.0
    ref_w, ref_p = _fit_predict(X, y, X)
    variant = layout(X)
    w, p = _fit_predict(variant, y, variant)
    assert w == ref_w
    np.testing.assert_array_equal(p, ref_p)


def test_nested_int_lists_are_accepted():
    X = [[0, 1], [1, 0], [1, 1], [2, 3]]
    y = [5, 2, 4, 10]
    model = dq.LinearRegression(dq.SVD)
    model.fit(X, y)
    expected = np.linalg.lstsq(
        np.c_[np.array(X, float), np.ones(4)], np.array(y, float), rcond=None
    )[0]
    np.testing.assert_allclose(model.get_weights() + [model.get_bias()], expected, atol=1e-10)
    out = model.predict([[1, 2]])
    assert out.dtype == np.float64
    assert out.shape == (1,)


def test_y_shapes(rng):
    X, y = _exact_problem(rng)
    ref_w, _ = _fit_predict(X, y, X)
    assert _fit_predict(X, y.reshape(-1, 1), X)[0] == ref_w
    longer = np.concatenate([y, [1e9, -1e9]])
    assert _fit_predict(X, longer, X)[0] == ref_w
    assert _fit_predict(X, y[::-1].copy()[::-1], X)[0] == ref_w  # non-contiguous view


def test_short_y_is_refused_before_the_model_runs(rng):
    X, y = _exact_problem(rng)
    model = dq.LinearRegression()
    model.fit(X, y)
    before = model.get_weights()
    with pytest.raises(ValueError, match=r"fit: y has 39 values but X has 40 rows"):
        model.fit(X, y[:-1])
    assert model.get_weights() == before


@pytest.mark.parametrize("shape", [(6,), (2, 3, 1), ()], ids=["1-D", "3-D", "0-D"])
@pytest.mark.parametrize("method", ["fit", "predict"])
def test_non_2d_x_raises_runtime_error(method, shape):
    model = dq.LinearRegression()
    X = np.ones(shape)
    args = (X, np.ones(6)) if method == "fit" else (X,)
    with pytest.raises(RuntimeError, match=f"^{method}: X must be a 2-dimensional array$"):
        getattr(model, method)(*args)


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.fit("abc", [1.0]),
        lambda m: m.fit(np.ones((2, 2))),
        lambda m: m.predict(X=np.ones((2, 2))),
        lambda m: m.predict(np.ones((2, 2)), np.ones(2)),
    ],
    ids=["string", "too-few", "keyword", "too-many"],
)
def test_wrong_argument_kinds_raise_type_error(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(dq.LinearRegression())


def test_zero_extents_reach_the_model():
    with pytest.raises(ValueError, match="X の次元が不正です"):
        dq.LinearRegression().fit(np.ones((0, 3)), np.ones(0))
    with pytest.raises(ValueError, match="X の次元が不正です"):
        dq.LinearRegression().fit(np.ones((3, 0)), np.ones(3))


def test_results_are_fresh_arrays(rng):
    X, y = _exact_problem(rng)
    model = dq.LinearRegression()
    model.fit(X, y)
    first = model.predict(X)
    assert first.flags["C_CONTIGUOUS"]
    assert first.dtype == np.float64
    first[:] = 0
    np.testing.assert_allclose(model.predict(X), y, atol=1e-9)


# Every enumeration of the module with its members in registration order.
ENUMERATIONS = {
    "LinearDecompositionMode": ["LU", "QR", "SVD"],
    "LassoSolverMode": ["FISTA", "ADMM"],
    "ElasticNetSolverMode": ["FISTA", "ADMM"],
    "LogisticRegressionSolverType": ["LBFGS", "NEWTON", "CD"],
    "Criterion": ["Entropy", "Gini", "Logloss"],
    "SplitAlgorithm": ["Standard", "Histogram"],
    "KMeansAlgorithm": ["STANDARD", "ELKAN", "HAMERLY"],
}


@pytest.mark.parametrize(("type_name", "members"), ENUMERATIONS.items(), ids=list(ENUMERATIONS))
class TestEnumerationConventions:
    def test_members_values_and_docs(self, type_name, members):
        enum = getattr(dq, type_name)
        assert list(enum.__members__) == members
        assert [int(m) for m in enum.__members__.values()] == list(range(len(members)))
        assert enum.__doc__.startswith("Members:")
        assert enum.__init__.__doc__.startswith(
            f"__init__(self: c_dorquin_core.{type_name}, value: int) -> None"
        )

    def test_text_forms(self, type_name, members):
        enum = getattr(dq, type_name)
        last = len(members) - 1
        assert repr(enum(last)) == f"<{type_name}.{members[last]}: {last}>"
        assert str(enum(0)) == f"{type_name}.{members[0]}"
        assert enum(7).name == "???"
        assert int(enum(7)) == 7

    def test_equality_hash_and_no_ordering(self, type_name, members):
        enum = getattr(dq, type_name)
        first = enum(0)
        assert first == getattr(enum, members[0])
        assert hash(first) == hash(0)
        assert first != 0
        assert not (first == 0)
        other = dq.KMeansAlgorithm if type_name != "KMeansAlgorithm" else dq.Criterion
        assert first != other(0)
        assert enum.__index__(enum(1)) == 1
        with pytest.raises(TypeError):
            _ = first < enum(1)
        with pytest.raises(TypeError):
            first + 1

    def test_pickling_by_value(self, type_name, members):
        enum = getattr(dq, type_name)
        for member in (enum(1), enum(9)):
            restored = pickle.loads(pickle.dumps(member))
            assert type(restored) is enum
            assert restored == member
            assert int(restored) == int(member)


def test_members_are_exported_and_the_later_registration_wins():
    for type_name, members in ENUMERATIONS.items():
        if type_name == "LassoSolverMode":
            continue
        enum = getattr(dq, type_name)
        for name in members:
            assert getattr(dq, name) is getattr(enum, name), name
    assert type(dq.FISTA) is dq.ElasticNetSolverMode
    assert type(dq.ADMM) is dq.ElasticNetSolverMode


def test_models_cannot_be_pickled():
    with pytest.raises(TypeError):
        pickle.dumps(dq.LinearRegression())


def test_predict_proba_adapter_shapes(rng):
    X = rng.normal(size=(30, 3))
    y = (X[:, 0] > 0).astype(float)
    model = dq.LogisticRegression()
    model.fit(X, y)
    proba = model.predict_proba(np.asfortranarray(X[:7]))
    assert proba.shape == (7, 2)
    assert proba.flags["C_CONTIGUOUS"]
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    assert model.predict_proba(np.ones((0, 3))).shape == (0, 0)
    with pytest.raises(RuntimeError, match="^predict_proba: X must be a 2-dimensional array$"):
        model.predict_proba(np.ones(3))
