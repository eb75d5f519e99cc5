"""Linear models: scikit-learn's ``sklearn.linear_model`` counterparts."""

from ._base import LinearRegression, Ridge
from ._coordinate_descent import ElasticNet, Lasso
from ._logistic import LogisticRegression

__all__ = ["ElasticNet", "Lasso", "LinearRegression", "LogisticRegression", "Ridge"]
