"""Matrix decompositions: scikit-learn's ``sklearn.decomposition`` counterparts."""

from ._pca import PCA

__all__ = ["PCA"]
