"""Linear models: scikit-learn's ``sklearn.linear_model`` counterparts."""

from ._base import LinearRegression

__all__ = ["LinearRegression"]
