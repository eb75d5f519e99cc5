"""Export of dorquin estimators to ONNX with skl2onnx.

Importing this module registers every dorquin estimator with skl2onnx; from then on
``skl2onnx.to_onnx(model, X[:1])`` converts dorquin models, alone or inside a ``Pipeline``, with
the options of their scikit-learn namesakes (``zipmap``, ``raw_scores``, ``decision_path``...)::

    import dorquin.onnx  # noqa: F401  (registers the converters)
    from skl2onnx import to_onnx

    onx = to_onnx(model, X[:1].astype(np.float32))

``import dorquin`` alone never imports skl2onnx (a heavy import: onnx, protobuf and a converter
for every scikit-learn estimator), and skl2onnx has no hook through which it could find
dorquin's converters by itself, hence this explicit import.

Most estimators keep scikit-learn's fitted attributes exactly and reuse skl2onnx's own
converters. LogisticRegression, LinearSVC and SVC convert as a scikit-learn twin holding the
same fitted attributes, since skl2onnx picks the output transform (sigmoid or softmax), raw
scores and the SVM layout by the estimator's class. KMeans has its own converter: it takes
the distances from the differences to the centres, where skl2onnx's expansion
``|x|^2 - 2 x.c + |c|^2`` loses the small distances in float32 (and can take the square root of a
negative number).

Needs the optional dependencies: ``pip install dorquin[onnx]``.
"""

import warnings
from contextlib import contextmanager

try:
    import skl2onnx
except ModuleNotFoundError as error:  # pragma: no cover - depends on the environment
    raise ImportError(
        "dorquin.onnx needs skl2onnx: install it with `pip install dorquin[onnx]` "
        "(skl2onnx, onnxruntime)."
    ) from error
except ImportError as error:  # pragma: no cover - depends on the environment
    # skl2onnx imports names of scikit-learn that newer releases removed.
    import sklearn

    raise ImportError(
        f"dorquin.onnx needs a skl2onnx that works with scikit-learn {sklearn.__version__}; "
        f"the installed one does not import: {error}"
    ) from error

import numpy as np
import sklearn.cluster
import sklearn.decomposition
import sklearn.ensemble
import sklearn.linear_model
import sklearn.svm
import sklearn.tree
from skl2onnx import get_model_alias, update_registered_converter
from skl2onnx._parse import _parse_sklearn_classifier, _parse_sklearn_simple_model
from skl2onnx.algebra.onnx_ops import (
    OnnxArgMin,
    OnnxCast,
    OnnxReduceSumSquareApi18,
    OnnxReshape,
    OnnxSqrt,
    OnnxSub,
)
from skl2onnx.common._registration import get_converter, get_shape_calculator
from skl2onnx.common.data_types import Int64TensorType, guess_numpy_type

from . import (
    PCA,
    SVC,
    DecisionTreeClassifier,
    ElasticNet,
    KMeans,
    Lasso,
    LinearRegression,
    LinearSVC,
    LogisticRegression,
    RandomForestClassifier,
    Ridge,
)

__all__ = ["to_onnx"]

to_onnx = skl2onnx.to_onnx


def _twin(model, sk_class):
    """A scikit-learn ``sk_class`` holding model's parameters and fitted attributes (shared
    arrays, no copy)."""
    twin = sk_class.__new__(sk_class)
    twin.__dict__.update(vars(model))
    return twin


def _logistic_twin(model):
    twin = _twin(model, sklearn.linear_model.LogisticRegression)
    # Without multi_class skl2onnx takes the sigmoid for two classes and the softmax for more:
    # dorquin's model. (Its "ovr" branch would give one sigmoid per class.)
    twin.__dict__.pop("multi_class", None)
    return twin


@contextmanager
def _converting_as(operator, twin, *option_holders):
    """operator converts twin in the place of its model, with the model's options."""
    model = operator.raw_operator
    saved = [holder.options for holder in option_holders]
    if option_holders:
        options = option_holders[-1].get_options(model)
        for holder in option_holders:
            holder.options = {**(holder.options or {}), id(twin): options}
    operator.raw_operator = twin
    try:
        yield
    finally:
        operator.raw_operator = model
        for holder, options in zip(option_holders, saved, strict=True):
            holder.options = options


def _through_twin(sk_class, make_twin):
    """skl2onnx's shape calculator and converter of sk_class, run on make_twin(model)."""
    alias = get_model_alias(sk_class)
    sk_calculator, sk_converter = get_shape_calculator(alias), get_converter(alias)

    def calculate(operator):
        with _converting_as(operator, make_twin(operator.raw_operator)):
            sk_calculator(operator)

    def convert(scope, operator, container):
        with (
            _converting_as(operator, make_twin(operator.raw_operator), scope, container),
            warnings.catch_warnings(),
        ):
            # scikit-learn 1.9 deprecated probA_ and probB_, which skl2onnx reads.
            warnings.filterwarnings(
                "ignore", message="Attribute `prob[AB]_`", category=FutureWarning
            )
            sk_converter(scope, operator, container)

    return calculate, convert, sk_converter.get_allowed_options()


def _as_is(sk_class):
    """skl2onnx's shape calculator and converter of sk_class, on dorquin's model itself."""
    alias = get_model_alias(sk_class)
    sk_calculator, sk_converter = get_shape_calculator(alias), get_converter(alias)

    def calculate(operator):
        sk_calculator(operator)

    def convert(scope, operator, container):
        sk_converter(scope, operator, container)

    return calculate, convert, sk_converter.get_allowed_options()


def _simple_parser(scope, model, inputs, custom_parsers=None):
    return _parse_sklearn_simple_model(scope, model, inputs, custom_parsers=custom_parsers)


def _svc_parser(scope, model, inputs, custom_parsers=None):
    # Without probabilities the second output holds decision values: no ZipMap, as skl2onnx
    # does for scikit-learn's SVC.
    if model.probability == "deprecated" or not model.probability:
        return _parse_sklearn_simple_model(scope, model, inputs, custom_parsers=custom_parsers)
    return _parse_sklearn_classifier(scope, model, inputs, custom_parsers=custom_parsers)


def _kmeans_shapes(operator):
    n_rows = operator.inputs[0].get_first_dimension()
    n_clusters = operator.raw_operator.cluster_centers_.shape[0]
    operator.outputs[0].type = Int64TensorType([n_rows])
    operator.outputs[1].type.shape = [n_rows, n_clusters]


def _convert_kmeans(scope, operator, container):
    """Labels and distances to the centres from the differences x - c (rows, clusters,
    features), accurate to the rounding of float32 even for points next to a centre."""
    X, outputs, opset = operator.inputs[0], operator.outputs, container.target_opset
    dtype = np.float64 if guess_numpy_type(X.type) == np.float64 else np.float32
    centres = operator.raw_operator.cluster_centers_.astype(dtype)
    inputs = X if guess_numpy_type(X.type) == dtype else OnnxCast(X, to=dtype, op_version=opset)
    shape = np.array([-1, 1, centres.shape[1]], dtype=np.int64)
    rows = OnnxReshape(inputs, shape, op_version=opset)
    differences = OnnxSub(rows, centres[np.newaxis], op_version=opset)
    squared = OnnxReduceSumSquareApi18(differences, axes=[2], keepdims=0, op_version=opset)
    labels = OnnxArgMin(squared, axis=1, keepdims=0, output_names=outputs[:1], op_version=opset)
    distances = OnnxSqrt(squared, output_names=outputs[1:], op_version=opset)
    labels.add_to(scope, container)
    distances.add_to(scope, container)


def _register():
    classifier_twins = {
        LogisticRegression: (sklearn.linear_model.LogisticRegression, _logistic_twin, None),
        LinearSVC: (
            sklearn.svm.LinearSVC,
            lambda model: _twin(model, sklearn.svm.LinearSVC),
            _simple_parser,
        ),
        SVC: (sklearn.svm.SVC, lambda model: _twin(model, sklearn.svm.SVC), _svc_parser),
    }
    for dorquin_class, (sk_class, make_twin, parser) in classifier_twins.items():
        calculate, convert, options = _through_twin(sk_class, make_twin)
        update_registered_converter(
            dorquin_class,
            f"Dorquin{dorquin_class.__name__}",
            calculate,
            convert,
            parser=parser,
            options=options,
        )

    as_is = {
        LinearRegression: sklearn.linear_model.LinearRegression,
        Ridge: sklearn.linear_model.Ridge,
        Lasso: sklearn.linear_model.Lasso,
        ElasticNet: sklearn.linear_model.ElasticNet,
        # dorquin's tree_ has the node arrays of scikit-learn's Tree that skl2onnx reads.
        DecisionTreeClassifier: sklearn.tree.DecisionTreeClassifier,
        RandomForestClassifier: sklearn.ensemble.RandomForestClassifier,
        PCA: sklearn.decomposition.PCA,
    }
    for dorquin_class, sk_class in as_is.items():
        calculate, convert, options = _as_is(sk_class)
        update_registered_converter(
            dorquin_class, f"Dorquin{dorquin_class.__name__}", calculate, convert, options=options
        )

    update_registered_converter(KMeans, "DorquinKMeans", _kmeans_shapes, _convert_kmeans)


_register()
