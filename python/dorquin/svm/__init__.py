"""Support vector machines: scikit-learn's ``sklearn.svm`` counterparts."""

from ._classes import SVC, LinearSVC

__all__ = ["SVC", "LinearSVC"]
