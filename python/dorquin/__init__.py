"""dorquin: scikit-learn compatible estimators over a native oneTBB/BLAS engine.

The estimators take scikit-learn's parameters and give scikit-learn's results; they work in
``Pipeline``, ``GridSearchCV`` and with pickle. Native work runs with the interpreter lock
released, can be interrupted with Ctrl-C, and its threads follow ``n_jobs`` and
``threadpoolctl``.
"""

import importlib as _importlib
import warnings as _warnings

from . import _engine  # (loads the native module first, so a broken build fails at import)
from ._threadpool import register as _register_threadpool_controller
from ._version import __version__

# Each estimator's module is imported when first named: a worker process of a parallel search
# that unpickles one estimator does not pay for all of them and the scikit-learn modules they
# build on (the tree and the forest alone pull in all of sklearn.ensemble).
_ESTIMATOR_MODULES = {
    "DecisionTreeClassifier": "tree",
    "ElasticNet": "linear_model",
    "KMeans": "cluster",
    "Lasso": "linear_model",
    "LinearRegression": "linear_model",
    "LinearSVC": "svm",
    "LogisticRegression": "linear_model",
    "PCA": "decomposition",
    "RandomForestClassifier": "ensemble",
    "Ridge": "linear_model",
    "SVC": "svm",
}
_SUBMODULES = {"cluster", "decomposition", "ensemble", "exceptions", "linear_model", "svm", "tree"}

_register_threadpool_controller()

if _engine.simd_level_request_problem():
    _warnings.warn(_engine.simd_level_request_problem(), RuntimeWarning, stacklevel=2)

__all__ = [
    "PCA",
    "SVC",
    "DecisionTreeClassifier",
    "ElasticNet",
    "KMeans",
    "Lasso",
    "LinearRegression",
    "LinearSVC",
    "LogisticRegression",
    "RandomForestClassifier",
    "Ridge",
    "__version__",
]


def __getattr__(name):
    if name in _ESTIMATOR_MODULES:
        value = getattr(_importlib.import_module(f".{_ESTIMATOR_MODULES[name]}", __name__), name)
    elif name in _SUBMODULES:
        value = _importlib.import_module(f".{name}", __name__)
    else:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__) | _SUBMODULES)
