"""Linear models: scikit-learn's ``sklearn.linear_model`` counterparts."""

from ._base import LinearRegression, Ridge
from ._coordinate_descent import ElasticNet, Lasso

__all__ = ["ElasticNet", "Lasso", "LinearRegression", "Ridge"]
