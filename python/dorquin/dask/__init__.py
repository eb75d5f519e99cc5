"""dorquin estimators that fit on Dask collections partitioned by rows.

Each class takes the parameters of its :mod:`dorquin` namesake and leaves the same NumPy fitted
attributes. ``fit`` accepts a ``dask.array.Array`` or a dask DataFrame and runs on the current
``dask.distributed`` client or, without one, on Dask's local scheduler; X is never gathered on
one process. In-memory input is fitted by the :mod:`dorquin` estimator itself. ``predict``,
``transform`` and the like return a lazy dask array for dask input, computed partition by
partition with the fitted model shipped once, and delegate to :mod:`dorquin` for in-memory
input. A fitted model is a :mod:`dorquin` estimator too: pickled, it predicts without Dask.

Needs the optional ``dask`` dependencies: ``pip install ".[dask]"`` in the dorquin source folder,
or ``pip install "dorquin[dask]"`` from a package index that has dorquin.
"""

try:
    import dask  # noqa: F401
    import dask.array  # noqa: F401
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError(
        "dorquin.dask needs Dask: install dorquin's dask extra (dask[array,dataframe], "
        'distributed, dask-ml) with `pip install ".[dask]"` in the dorquin source folder, '
        'or `pip install "dorquin[dask]"` from a package index that has dorquin.'
    ) from error

from ._cluster import KMeans
from ._decomposition import PCA
from ._ensemble import RandomForestClassifier
from ._in_memory_fit import SVC, DecisionTreeClassifier
from ._linear import ElasticNet, Lasso, LinearRegression, Ridge
from ._logistic import LogisticRegression

__all__ = [
    "PCA",
    "SVC",
    "DecisionTreeClassifier",
    "ElasticNet",
    "KMeans",
    "Lasso",
    "LinearRegression",
    "LogisticRegression",
    "RandomForestClassifier",
    "Ridge",
]
