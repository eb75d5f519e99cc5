"""dorquin: scikit-learn compatible estimators over a native oneTBB/BLAS engine.

The estimators take scikit-learn's parameters and give scikit-learn's results; they work in
``Pipeline``, ``GridSearchCV`` and with pickle. Native work runs with the interpreter lock
released, can be interrupted with Ctrl-C, and its threads follow ``n_jobs`` and
``threadpoolctl``.
"""

from . import _engine  # noqa: F401  (loads the native module first, so a broken build fails at import)
from ._threadpool import register as _register_threadpool_controller
from ._version import __version__
from .cluster import KMeans
from .decomposition import PCA
from .linear_model import ElasticNet, Lasso, LinearRegression, LogisticRegression, Ridge

_register_threadpool_controller()

__all__ = [
    "PCA",
    "ElasticNet",
    "KMeans",
    "Lasso",
    "LinearRegression",
    "LogisticRegression",
    "Ridge",
    "__version__",
]
