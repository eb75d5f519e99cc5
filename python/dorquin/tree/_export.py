"""scikit-learn's ``plot_tree``, ``export_text`` and ``export_graphviz`` for dorquin's trees as
well as scikit-learn's.

dorquin's tree is registered as a virtual subclass of scikit-learn's ``DecisionTreeClassifier``,
so scikit-learn's own functions take it. These versions give them, for one call, an unfitted
scikit-learn tree holding our tree's parameters and fitted attributes (they read only
``criterion``, ``classes_``, ``n_features_in_`` and the ``tree_`` arrays, laid out as in
scikit-learn's ``Tree``), so the output does not depend on what else of our class scikit-learn
might read in a later release.
"""

from sklearn import tree as sk_tree
from sklearn.utils.validation import check_is_fitted

from ._classes import DecisionTreeClassifier

__all__ = ["export_graphviz", "export_text", "plot_tree"]


def _exportable(decision_tree):
    """A scikit-learn tree holding a dorquin tree's parameters and fitted attributes; any
    other object unchanged, for scikit-learn to accept or refuse."""
    if not isinstance(decision_tree, DecisionTreeClassifier):
        return decision_tree
    check_is_fitted(decision_tree)
    params = decision_tree.get_params(deep=False)
    stand_in = sk_tree.DecisionTreeClassifier()
    stand_in.set_params(**{name: params[name] for name in stand_in.get_params() if name in params})
    stand_in.__dict__.update(
        (name, value)
        for name, value in vars(decision_tree).items()
        if name.endswith("_") and not name.startswith("_")
    )
    return stand_in


def plot_tree(decision_tree, *args, **kwargs):
    """:func:`sklearn.tree.plot_tree` for a dorquin or a scikit-learn decision tree.

    Takes scikit-learn's arguments and returns its annotations; a dorquin tree is drawn as
    scikit-learn draws its own tree of the same structure.
    """
    return sk_tree.plot_tree(_exportable(decision_tree), *args, **kwargs)


def export_text(decision_tree, *args, **kwargs):
    """:func:`sklearn.tree.export_text` for a dorquin or a scikit-learn decision tree.

    Takes scikit-learn's arguments; a dorquin tree gives the text scikit-learn gives for its
    own tree of the same structure.
    """
    return sk_tree.export_text(_exportable(decision_tree), *args, **kwargs)


def export_graphviz(decision_tree, *args, **kwargs):
    """:func:`sklearn.tree.export_graphviz` for a dorquin or a scikit-learn decision tree.

    Takes scikit-learn's arguments (``out_file`` may be positional); a dorquin tree gives the
    DOT source scikit-learn gives for its own tree of the same structure.
    """
    return sk_tree.export_graphviz(_exportable(decision_tree), *args, **kwargs)
