"""Clustering: scikit-learn's ``sklearn.cluster`` counterparts."""

from ._kmeans import KMeans

__all__ = ["KMeans"]
