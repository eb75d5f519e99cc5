"""Decision trees: scikit-learn's ``sklearn.tree`` counterparts."""

from ._classes import DecisionTreeClassifier

__all__ = ["DecisionTreeClassifier"]
