"""dorquin.onnx: onnxruntime on the exported graphs against dorquin's own predictions."""

import subprocess
import sys
import warnings

import numpy as np
import pytest
from sklearn import datasets
from sklearn import linear_model as sk_linear_model
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

try:
    import skl2onnx
except ImportError as error:  # absent, or not importable with this scikit-learn
    pytest.skip(f"skl2onnx does not import: {error}", allow_module_level=True)
onnxruntime = pytest.importorskip("onnxruntime")

import dorquin  # noqa: E402
import dorquin.onnx  # noqa: E402, F401

# ONNX computes in float32: probabilities to 1e-5, scores and transforms to 1e-5 of their scale.
PROBA_ATOL = 1e-5
RTOL = 1e-5


def _scaled(loader):
    X, y = loader(return_X_y=True)
    return StandardScaler().fit_transform(X), y


@pytest.fixture(scope="module", params=["binary", "multiclass"])
def classification(request):
    if request.param == "binary":
        return _scaled(datasets.load_breast_cancer)
    return _scaled(datasets.load_wine)


@pytest.fixture(scope="module")
def iris():
    return _scaled(datasets.load_iris)


@pytest.fixture(scope="module")
def diabetes():
    return datasets.load_diabetes(return_X_y=True)


def _run(model, X, options_of=None, **options):
    """onnxruntime's outputs for X through model's graph (input type from X[:1] in float32),
    and X as ONNX sees it, in float64 for dorquin. The options go to options_of (model when
    None)."""
    X32 = np.asarray(X, dtype=np.float32)
    target = model if options_of is None else options_of
    onx = skl2onnx.to_onnx(model, X32[:1], options={id(target): options} if options else None)
    session = onnxruntime.InferenceSession(
        onx.SerializeToString(), providers=["CPUExecutionProvider"]
    )
    return session.run(None, {session.get_inputs()[0].name: X32}), X32.astype(np.float64)


def _assert_scaled_close(actual, expected):
    expected = np.asarray(expected)
    np.testing.assert_allclose(actual, expected, rtol=RTOL, atol=RTOL * np.abs(expected).max())


def _svc(**params):
    with warnings.catch_warnings():
        # scikit-learn 1.9 deprecated probability=True, whose path is tested here.
        warnings.simplefilter("ignore", FutureWarning)
        return dorquin.SVC(**params)


def _fit(model, X, y):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        return model.fit(X, y)


def test_import_dorquin_leaves_skl2onnx_alone():
    code = "import sys, dorquin; print('skl2onnx' in sys.modules, 'onnx' in sys.modules)"
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True
    )
    assert result.stdout.split() == ["False", "False"]


@pytest.mark.parametrize(
    "model",
    [
        dorquin.LinearRegression(),
        dorquin.Ridge(alpha=0.5),
        dorquin.Lasso(alpha=0.05),
        dorquin.ElasticNet(alpha=0.01, l1_ratio=0.3),
    ],
    ids=lambda model: type(model).__name__,
)
def test_regressors(model, diabetes):
    X, y = diabetes
    model.fit(X, y)
    (prediction,), X32 = _run(model, X)
    assert prediction.shape == (len(X), 1)
    _assert_scaled_close(prediction[:, 0], model.predict(X32))


@pytest.mark.parametrize("model_class", [dorquin.LinearRegression, dorquin.Ridge])
def test_regressors_two_targets(model_class, diabetes):
    X, y = diabetes
    model = model_class().fit(X, np.c_[y, np.log(y)])
    (prediction,), X32 = _run(model, X)
    expected = model.predict(X32)
    for target in range(2):
        _assert_scaled_close(prediction[:, target], expected[:, target])


PROBABILISTIC = {
    "LogisticRegression": lambda: dorquin.LogisticRegression(C=0.5, max_iter=1000),
    "LogisticRegression-newton-cholesky": lambda: dorquin.LogisticRegression(
        solver="newton-cholesky"
    ),
    "SVC-rbf": lambda: _svc(probability=True, random_state=0),
    "SVC-poly": lambda: _svc(kernel="poly", degree=2, probability=True, random_state=0),
    "DecisionTreeClassifier": lambda: dorquin.DecisionTreeClassifier(max_depth=6),
    "RandomForestClassifier": lambda: dorquin.RandomForestClassifier(
        n_estimators=25, random_state=0
    ),
}


@pytest.mark.parametrize("name", PROBABILISTIC)
def test_classifier_probabilities(name, classification):
    X, y = classification
    model = _fit(PROBABILISTIC[name](), X, y)
    (labels, probabilities), X32 = _run(model, X, zipmap=False)
    np.testing.assert_array_equal(labels, model.predict(X32))
    np.testing.assert_allclose(probabilities, model.predict_proba(X32), atol=PROBA_ATOL, rtol=0)


def test_binary_logistic_regression_is_a_sigmoid(classification):
    # skl2onnx's own rule for a class it does not know would take a softmax of (-z, z).
    X, y = classification
    model = dorquin.LogisticRegression().fit(X, y)
    (_, probabilities), X32 = _run(model, X, zipmap=False)
    expected = sk_linear_model.LogisticRegression().fit(X, y).predict_proba(X32)
    np.testing.assert_allclose(probabilities, expected, atol=1e-4, rtol=0)
    np.testing.assert_allclose(probabilities, model.predict_proba(X32), atol=PROBA_ATOL, rtol=0)


def test_logistic_regression_raw_scores(classification):
    X, y = classification
    model = dorquin.LogisticRegression().fit(X, y)
    (_, scores), X32 = _run(model, X, zipmap=False, raw_scores=True)
    expected = model.decision_function(X32)
    _assert_scaled_close(scores[:, -1] if expected.ndim == 1 else scores, expected)


@pytest.mark.parametrize(
    "model",
    [
        dorquin.LogisticRegression(),
        dorquin.DecisionTreeClassifier(max_depth=4),
        dorquin.RandomForestClassifier(n_estimators=10, random_state=0),
    ],
    ids=lambda model: type(model).__name__,
)
def test_string_labels_through_zipmap(model, iris):
    X, y = iris
    names = np.array(["setosa", "versicolor", "virginica"])[y]
    model.fit(X, names)
    (labels, probabilities), X32 = _run(model, X)
    np.testing.assert_array_equal(labels, model.predict(X32))
    expected = model.predict_proba(X32)
    assert set(probabilities[0]) == set(model.classes_)
    for row, row_expected in zip(probabilities, expected, strict=True):
        got = [row[label] for label in model.classes_]
        np.testing.assert_allclose(got, row_expected, atol=PROBA_ATOL, rtol=0)


@pytest.mark.parametrize("kernel", ["rbf", "linear", "sigmoid"])
def test_svc_decision_values(kernel, classification):
    X, y = classification
    model = _fit(_svc(kernel=kernel, gamma=0.05), X, y)
    (labels, scores), X32 = _run(model, X, zipmap=False, raw_scores=True)
    np.testing.assert_array_equal(labels, model.predict(X32))
    expected = model.decision_function(X32)
    # Two classes: skl2onnx gives (-d, d) with raw_scores; several: the 'ovr' values.
    _assert_scaled_close(scores[:, 1] if expected.ndim == 1 else scores, expected)


def test_linear_svc(classification):
    X, y = classification
    model = dorquin.LinearSVC(C=0.1).fit(X, y)
    (labels, scores), X32 = _run(model, X)
    np.testing.assert_array_equal(labels, model.predict(X32))
    expected = model.decision_function(X32)
    _assert_scaled_close(
        scores.reshape(len(X), -1)[:, -1] if expected.ndim == 1 else scores, expected
    )


def test_kmeans(iris):
    X, _ = iris
    model = dorquin.KMeans(n_clusters=4, n_init=3, random_state=0).fit(X)
    (labels, distances), X32 = _run(model, X)
    np.testing.assert_array_equal(labels, model.predict(X32))
    np.testing.assert_allclose(distances, model.transform(X32), rtol=RTOL)


def test_kmeans_at_the_centres(iris):
    X, _ = iris
    model = dorquin.KMeans(n_clusters=3, n_init=1, random_state=0).fit(X)
    centres = model.cluster_centers_.astype(np.float32)
    (labels, distances), centres64 = _run(model, centres)
    np.testing.assert_array_equal(labels, np.arange(3))
    np.testing.assert_allclose(distances, model.transform(centres64), atol=1e-6)


@pytest.mark.parametrize(
    "params", [{"n_components": 2}, {"n_components": 3, "whiten": True}, {"n_components": 0.95}]
)
def test_pca(params, diabetes):
    X, _ = diabetes
    model = dorquin.PCA(**params).fit(X)
    (projection,), X32 = _run(model, X)
    expected = model.transform(X32)
    assert projection.shape == expected.shape
    _assert_scaled_close(projection, expected)


def test_pipeline(iris):
    X, y = iris
    pipeline = make_pipeline(
        StandardScaler(), dorquin.PCA(n_components=3), dorquin.LogisticRegression()
    ).fit(X * 10.0, y)
    (labels, probabilities), X32 = _run(pipeline, X * 10.0, pipeline[-1], zipmap=False)
    np.testing.assert_array_equal(labels, pipeline.predict(X32))
    np.testing.assert_allclose(probabilities, pipeline.predict_proba(X32), atol=PROBA_ATOL, rtol=0)
