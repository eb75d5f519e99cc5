"""Linear models: scikit-learn's ``sklearn.linear_model`` counterparts."""

from ._base import LinearRegression
from ._logistic import LogisticRegression as LogisticRegression

__all__ = ["LinearRegression"]
