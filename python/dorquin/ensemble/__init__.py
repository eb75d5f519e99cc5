"""Ensembles of trees: scikit-learn's ``sklearn.ensemble`` counterparts."""

from ._forest import RandomForestClassifier

__all__ = ["RandomForestClassifier"]
