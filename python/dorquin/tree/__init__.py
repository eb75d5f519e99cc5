"""Decision trees: scikit-learn's ``sklearn.tree`` counterparts, and its exporters for them."""

from ._classes import DecisionTreeClassifier
from ._export import export_graphviz, export_text, plot_tree

__all__ = ["DecisionTreeClassifier", "export_graphviz", "export_text", "plot_tree"]
