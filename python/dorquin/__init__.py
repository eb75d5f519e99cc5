"""dorquin: scikit-learn compatible estimators over a native oneTBB/BLAS engine.

The estimators take scikit-learn's parameters and give scikit-learn's results; they work in
``Pipeline``, ``GridSearchCV`` and with pickle. Native work runs with the interpreter lock
released, can be interrupted with Ctrl-C, and its threads follow ``n_jobs`` and
``threadpoolctl``.
"""

import warnings as _warnings

from . import _engine  # (loads the native module first, so a broken build fails at import)
from ._threadpool import register as _register_threadpool_controller
from ._version import __version__
from .cluster import KMeans
from .decomposition import PCA
from .ensemble import RandomForestClassifier
from .linear_model import ElasticNet, Lasso, LinearRegression, LogisticRegression, Ridge
from .svm import SVC, LinearSVC
from .tree import DecisionTreeClassifier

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
