"""dorquin._engine's entry points refuse arguments that disagree with each other.

The package checks what it hands the engine, but the engine must not rely on it: a tampered
model file or a direct call reaches the native code with arrays of any shape and content.
Every case below starts from a valid call (from the engine's own fits where a model is
needed) and spoils one argument; the call must raise ValueError naming what was wrong.

The cases run in child processes, so one that crashes or hangs fails its test instead of the
run; a child that dies takes only the case it was running with it.
"""

import hashlib
import json
import subprocess
import sys
from functools import cache
from pathlib import Path

import numpy as np
import pytest

CHILD_TIMEOUT = 300

# Entry points that take no arrays: threads, vector levels and test support.
NO_ARRAYS = {
    "get_num_threads",
    "set_num_threads",
    "effective_num_threads",
    "simd_level",
    "simd_levels",
    "simd_level_request_problem",
    "_set_simd_level",
    "_poll_until_interrupted",
}


def _data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(30, 3))
    classes = (np.arange(30) % 3).astype(np.int32)
    return rng, X, classes


@cache
def baselines():
    """Valid keyword arguments of every entry point."""
    from dorquin import _engine

    rng, X, classes = _data()
    svc = dict(
        X=X,
        classes=classes,
        n_classes=3,
        sample_weight=None,
        class_C=np.ones(3),
        kernel="rbf",
        gamma=0.5,
        coef0=0.0,
        degree=3,
        precomputed=False,
        tol=1e-3,
        shrinking=True,
        max_iter=-1,
        cache_size=200.0,
        probability=True,
        seed=0,
    )
    fit = _engine.svc_fit(**svc)
    support = fit["support"]
    decision = dict(
        X=X,
        support_vectors=np.ascontiguousarray(X[support]),
        support=support,
        n_support=fit["n_support"],
        dual_coef=np.ascontiguousarray(fit["dual_coef"]),
        intercept=fit["intercept"],
        kernel="rbf",
        gamma=0.5,
        coef0=0.0,
        degree=3,
        precomputed=False,
    )
    gram = X @ X.T
    precomputed_fit = _engine.svc_fit(**{**svc, "X": gram, "kernel": "linear", "precomputed": True})
    precomputed = dict(
        decision,
        X=gram[:5].copy(),
        support_vectors=np.empty((0, 0)),
        support=precomputed_fit["support"],
        n_support=precomputed_fit["n_support"],
        dual_coef=np.ascontiguousarray(precomputed_fit["dual_coef"]),
        intercept=precomputed_fit["intercept"],
        kernel="linear",
        precomputed=True,
    )
    forest_fit = _engine.fit_forest(
        X,
        classes,
        3,
        seeds=np.arange(1, 4, dtype=np.uint64),
        criterion="gini",
        max_depth=-1,
        min_samples_split=2,
        min_samples_leaf=1,
        min_weight_fraction_leaf=0.0,
        max_features=0,
        max_leaf_nodes=0,
        min_impurity_decrease=0.0,
        max_bins=255,
        bootstrap=True,
        n_draws=30,
        balanced_subsample=False,
    )
    nodes = {
        name: forest_fit[name]
        for name in ("offsets", "children_left", "children_right", "feature", "threshold")
    }
    codes = classes.astype(np.float64)
    return {
        "kmeans_fit": dict(
            X=X,
            init_centres=X[:2].copy(),
            n_clusters=2,
            max_iter=5,
            tol=0.0,
            algorithm="lloyd",
        ),
        "kmeans_plusplus": dict(X=X, uniforms=rng.random((1, 3)), n_clusters=2, n_local_trials=2),
        "kmeans_predict": dict(X=X, centres=X[:2].copy(), sample_weight=np.ones(30)),
        "kmeans_transform": dict(X=X, centres=X[:2].copy()),
        "column_moments": dict(X=X),
        "pca_fit": dict(X=X, solver="full"),
        "pca_fit_randomized": dict(
            X=X,
            omega=rng.normal(size=(3, 3)),
            n_components=2,
            n_iter=2,
            power_iteration_normalizer="QR",
            transpose=False,
        ),
        "fit_least_squares": dict(X=X, y=X[:, 0].copy(), fit_intercept=True, tol=1e-12),
        "fit_ridge": dict(
            X=X, y=X[:, 0].copy(), alpha=np.ones(1), fit_intercept=True, solver="cholesky"
        ),
        "fit_elastic_net": dict(
            X=X,
            y=X[:, 0].copy(),
            coef_init=np.zeros((1, 3)),
            gram=None,
            l1=0.1,
            l2=0.1,
            positive=False,
            fit_intercept=True,
            max_iter=50,
            tol=1e-6,
        ),
        "predict_linear": dict(X=X, coef=np.ones((2, 3)), intercept=np.zeros(2)),
        "fit_logistic": dict(
            X=X,
            y=codes,
            n_classes=3,
            fit_intercept=True,
            C=1.0,
            tol=1e-4,
            max_iter=20,
            solver="lbfgs",
            coef_init=np.zeros(3 * 4),
        ),
        "predict_logistic": dict(X=X, coef=np.ones((3, 3)), intercept=np.zeros(3), output="proba"),
        "entry_variance": dict(X=X),
        "svc_fit": svc,
        "svc_decision": decision,
        "svc_decision_precomputed": precomputed,
        "svc_probabilities": dict(
            decision=_engine.svc_decision(**decision),
            prob_a=fit["prob_a"],
            prob_b=fit["prob_b"],
            n_classes=3,
        ),
        "linear_svc_fit": dict(
            X=X,
            classes=classes,
            n_classes=3,
            sample_weight=None,
            class_weight=np.ones(3),
            C=1.0,
            bias=1.0,
            squared_hinge=True,
            dual=True,
            tol=1e-4,
            max_iter=100,
            seed=0,
        ),
        "fit_forest": dict(
            X=X,
            classes=classes,
            n_classes=3,
            seeds=np.arange(1, 4, dtype=np.uint64),
            criterion="gini",
            max_depth=-1,
            min_samples_split=2,
            min_samples_leaf=1,
            min_weight_fraction_leaf=0.0,
            max_features=0,
            max_leaf_nodes=0,
            min_impurity_decrease=0.0,
            max_bins=255,
            bootstrap=True,
            n_draws=30,
            balanced_subsample=False,
        ),
        "apply_forest": dict(X=X, **nodes),
        "predict_forest_proba": dict(X=X, value=forest_fit["value"], **nodes),
        "predict_forest_classes": dict(X=X, value=forest_fit["value"], **nodes),
        "out_of_bag": dict(
            X=X,
            value=forest_fit["value"],
            seeds=np.arange(1, 4, dtype=np.uint64),
            n_draws=30,
            **nodes,
        ),
    }


# -- spoilt arguments -----------------------------------------------------------------------


def _strided(a):
    """The same values, every other element of a wider buffer: neither C- nor F-contiguous."""
    wide = np.zeros(a.shape[:-1] + (2 * a.shape[-1],), a.dtype)
    wide[..., ::2] = a
    return wide[..., ::2]


def _misaligned(a):
    """The same values at an odd byte offset."""
    buffer = np.zeros(a.nbytes + 1, np.uint8)
    view = buffer[1:].view(a.dtype).reshape(a.shape)
    view[...] = a
    return view


def _replaced(a, index, value):
    a = a.copy()
    a[index] = value
    return a


def _shared_child(left, right, offsets):
    """A node of the first tree takes as left child a later node that has a parent already."""
    left = left.copy()
    size = int(offsets[1])
    parent = {int(c): p for p in range(size) if left[p] >= 0 for c in (left[p], right[p])}
    for node in range(1, size):
        if left[node] >= 0:
            taken = [c for c, p in parent.items() if p != node and c > node]
            if taken:
                left[node] = taken[0]
                return left
    raise AssertionError("the first tree has no node to share a child with")


def _forest_cases():
    """Spoilt node arrays, as overrides of the forest entry points' arguments."""
    L, R, F, OFF = "children_left", "children_right", "feature", "offsets"
    int64_min = np.iinfo(np.int64).min
    return [
        ("offsets-start-late", lambda a: {OFF: _replaced(a[OFF], 0, 1)}, "offsets"),
        ("offsets-end-early", lambda a: {OFF: _replaced(a[OFF], -1, a[OFF][-1] - 1)}, "offsets"),
        ("offsets-end-late", lambda a: {OFF: _replaced(a[OFF], -1, a[OFF][-1] + 1)}, "offsets"),
        ("offsets-backwards", lambda a: {OFF: _replaced(a[OFF], 1, a[OFF][2] + 1)}, "tree "),
        ("offsets-empty-tree", lambda a: {OFF: _replaced(a[OFF], 1, 0)}, "tree 0"),
        ("offsets-overflow", lambda a: {OFF: _replaced(a[OFF], 2, int64_min)}, "tree 1"),
        ("offsets-one-value", lambda a: {OFF: a[OFF][:1].copy()}, "offsets"),
        ("offsets-int32", lambda a: {OFF: a[OFF].astype(np.int32)}, "offsets"),
        ("offsets-2d", lambda a: {OFF: a[OFF][None, :].copy()}, "offsets"),
        ("child-to-itself", lambda a: {L: _replaced(a[L], 0, 0)}, "node 0"),
        ("child-backwards", lambda a: {L: _replaced(a[L], a[L][0], 0)}, "tree 0"),
        ("child-past-tree", lambda a: {R: _replaced(a[R], 0, a[OFF][1])}, "node 0"),
        ("child-huge", lambda a: {R: _replaced(a[R], 0, 2**62)}, "node 0"),
        ("child-negative", lambda a: {L: _replaced(a[L], 0, -5)}, "node 0"),
        ("child-one-sided-leaf", lambda a: {R: _replaced(a[R], 0, -1)}, "node 0"),
        ("child-shared", lambda a: {L: _shared_child(a[L], a[R], a[OFF])}, "shared"),
        ("child-both-same", lambda a: {R: _replaced(a[R], 0, a[L][0])}, "node 0"),
        ("feature-too-large", lambda a: {F: _replaced(a[F], 0, 3)}, "feature 3"),
        ("feature-negative", lambda a: {F: _replaced(a[F], 0, -1)}, "feature -1"),
        ("feature-short", lambda a: {F: a[F][:-1].copy()}, "feature"),
        ("children-right-short", lambda a: {R: a[R][:-1].copy()}, "children_right"),
        ("children-left-float", lambda a: {L: a[L].astype(np.float64)}, "children_left"),
        ("children-left-strided", lambda a: {L: _strided(a[L])}, "children_left"),
        ("children-left-misaligned", lambda a: {L: _misaligned(a[L])}, "children_left"),
        ("threshold-float32", lambda a: {"threshold": a["threshold"].astype(np.float32)}, "thr"),
        ("X-too-narrow", lambda a: {"X": a["X"][:, :1].copy()}, "feature"),
    ]


def _value_cases():
    V = "value"
    return [
        ("value-short", lambda a: {V: a[V][:-1].copy()}, "value"),
        ("value-two-outputs", lambda a: {V: np.repeat(a[V], 2, axis=1)}, "value"),
        ("value-no-classes", lambda a: {V: a[V][:, :, :0].copy()}, "value"),
        ("value-1d", lambda a: {V: a[V][:, 0, 0].copy()}, "value"),
        ("value-F-order", lambda a: {V: np.asfortranarray(a[V][:, 0, :])}, "value"),
    ]


def _sv_cases():
    NS, DC, S = "n_support", "dual_coef", "support"
    return [
        ("n_support-negative", lambda a: {NS: _tampered_counts(a[NS])}, "n_support[0]"),
        ("n_support-sum-short", lambda a: {NS: _replaced(a[NS], 0, a[NS][0] - 1)}, "n_support"),
        ("n_support-sum-long", lambda a: {NS: _replaced(a[NS], 2, a[NS][2] + 1)}, "n_support"),
        ("n_support-count", lambda a: {NS: a[NS][:2].copy()}, "n_support"),
        ("n_support-int64", lambda a: {NS: a[NS].astype(np.int64)}, "n_support"),
        ("dual_coef-no-rows", lambda a: {DC: a[DC][:0].copy()}, "dual_coef"),
        ("dual_coef-F-order", lambda a: {DC: np.asfortranarray(a[DC])}, "dual_coef"),
        ("dual_coef-1d", lambda a: {DC: a[DC][0].copy()}, "dual_coef"),
        ("dual_coef-short", lambda a: {DC: a[DC][:, :-1].copy()}, "support"),
        ("support-short", lambda a: {S: a[S][:-1].copy()}, "support"),
        ("support-int64", lambda a: {S: a[S].astype(np.int64)}, "support"),
        ("intercept-short", lambda a: {"intercept": a["intercept"][:-1].copy()}, "intercept"),
        ("intercept-int", lambda a: {"intercept": a["intercept"].astype(np.int64)}, "intercept"),
    ]


def _tampered_counts(counts):
    # Still sums to the support vectors, but a negative count would wrap around.
    return np.array([counts.sum() + 2, -2] + [0] * (len(counts) - 2), np.int32)


def _plain_cases():
    """(entry, id, overrides, text the message contains)."""
    huge = 2**64 - 1
    return [
        # k-means
        ("kmeans_fit", "n_clusters-zero", lambda a: {"n_clusters": 0}, "n_clusters"),
        ("kmeans_fit", "n_clusters-above-samples", lambda a: {"n_clusters": 31}, "n_clusters"),
        ("kmeans_fit", "centres-columns", lambda a: {"init_centres": np.ones((2, 4))}, "init_c"),
        ("kmeans_fit", "centres-stack", lambda a: {"init_centres": np.ones((3, 3))}, "init_c"),
        ("kmeans_fit", "centres-list", lambda a: {"init_centres": [[0.0] * 3] * 2}, "init_c"),
        ("kmeans_fit", "centres-int", lambda a: {"init_centres": np.ones((2, 3), int)}, "init_c"),
        ("kmeans_fit", "uniforms-list", lambda a: _uniforms([0.5] * 2), "uniforms"),
        ("kmeans_fit", "uniforms-short", lambda a: _uniforms(np.full((2, 1), 0.5)), "uniforms"),
        ("kmeans_fit", "uniforms-F-order", lambda a: _uniforms(np.ones((2, 2)).T), "uniforms"),
        ("kmeans_fit", "uniforms-no-run", lambda a: _uniforms(np.ones((0, 2))), "uniforms"),
        (
            "kmeans_fit",
            "uniforms-count-wraps",
            lambda a: {**_uniforms(np.ones((1, 3))), "n_clusters": 3, "n_local_trials": 2**63},
            "n_local_trials",
        ),
        ("kmeans_fit", "max_iter-zero", lambda a: {"max_iter": 0}, "max_iter"),
        ("kmeans_fit", "max_iter-negative", lambda a: {"max_iter": -(2**31)}, "max_iter"),
        ("kmeans_fit", "no-start", lambda a: {"init_centres": None}, "init_centres or"),
        ("kmeans_fit", "weights-short", lambda a: {"sample_weight": np.ones(29)}, "sample_w"),
        ("kmeans_fit", "X-no-samples", lambda a: {"X": np.ones((0, 3))}, "0 samples"),
        ("kmeans_plusplus", "n_clusters-zero", lambda a: {"n_clusters": 0}, "n_clusters"),
        ("kmeans_plusplus", "n_clusters-huge", lambda a: {"n_clusters": huge}, "n_clusters"),
        ("kmeans_plusplus", "uniforms-short", lambda a: {"uniforms": np.ones(2)}, "uniforms"),
        ("kmeans_plusplus", "uniforms-int", lambda a: {"uniforms": np.ones(3, int)}, "uniforms"),
        (
            "kmeans_plusplus",
            "uniforms-count-wraps",
            lambda a: {"n_clusters": 3, "n_local_trials": 2**63},
            "n_local_trials",
        ),
        (
            "kmeans_plusplus",
            "distance-table-wraps",
            lambda a: {"uniforms": np.full(1, 0.5), "n_clusters": 1, "n_local_trials": 2**62},
            "n_local_trials",
        ),
        ("kmeans_predict", "centres-columns", lambda a: {"centres": np.ones((2, 4))}, "centres"),
        ("kmeans_predict", "centres-none", lambda a: {"centres": np.ones((0, 3))}, "centres"),
        ("kmeans_predict", "centres-3d", lambda a: {"centres": np.ones((2, 3, 1))}, "centres"),
        ("kmeans_predict", "centres-strided", lambda a: {"centres": _strided(a["X"])}, "centres"),
        ("kmeans_predict", "weights-long", lambda a: {"sample_weight": np.ones(31)}, "sample_w"),
        ("kmeans_predict", "weights-2d", lambda a: {"sample_weight": np.ones((30, 1))}, "sample"),
        ("kmeans_transform", "centres-columns", lambda a: {"centres": np.ones((1, 2))}, "centres"),
        ("kmeans_transform", "centres-none", lambda a: {"centres": np.ones((0, 3))}, "centres"),
        ("kmeans_transform", "X-misaligned", lambda a: {"X": _misaligned(a["X"])}, "X"),
        ("column_moments", "X-strided", lambda a: {"X": _strided(a["X"])}, "X"),
        ("column_moments", "X-int", lambda a: {"X": np.ones((3, 3), int)}, "X"),
        ("column_moments", "X-3d", lambda a: {"X": np.ones((3, 3, 1))}, "X"),
        # PCA
        ("pca_fit", "X-misaligned", lambda a: {"X": _misaligned(a["X"])}, "X"),
        ("pca_fit", "solver", lambda a: {"solver": "arpack"}, "solver"),
        ("pca_fit_randomized", "omega-rows", lambda a: {"omega": np.ones((4, 3))}, "omega"),
        ("pca_fit_randomized", "omega-1d", lambda a: {"omega": np.ones(3)}, "omega"),
        ("pca_fit_randomized", "omega-F", lambda a: {"omega": np.ones((2, 3)).T}, "omega"),
        ("pca_fit_randomized", "omega-no-draws", lambda a: {"omega": np.ones((3, 0))}, "omega"),
        ("pca_fit_randomized", "n_components-above", lambda a: {"n_components": 4}, "n_compon"),
        ("pca_fit_randomized", "n_components-huge", lambda a: {"n_components": huge}, "n_comp"),
        (
            "pca_fit_randomized",
            "omega-rows-transposed",
            lambda a: {"transpose": True},
            "omega",
        ),
        # linear models
        ("fit_least_squares", "y-rows", lambda a: {"y": np.ones(29)}, "y has 29 rows"),
        ("fit_least_squares", "y-3d", lambda a: {"y": np.ones((30, 1, 1))}, "y"),
        ("fit_least_squares", "weights", lambda a: {"sample_weight": np.ones(3)}, "sample_we"),
        ("fit_ridge", "alpha-long", lambda a: {"alpha": np.ones(2)}, "alpha"),
        ("fit_ridge", "alpha-2d", lambda a: {"alpha": np.ones((1, 1))}, "alpha"),
        ("fit_ridge", "alpha-int", lambda a: {"alpha": np.ones(1, int)}, "alpha"),
        ("fit_ridge", "y-rows", lambda a: {"y": np.ones((31, 2))}, "y has 31 rows"),
        ("fit_elastic_net", "coef_init", lambda a: {"coef_init": np.zeros((1, 4))}, "coef_init"),
        ("fit_elastic_net", "coef_init-1d", lambda a: {"coef_init": np.zeros(3)}, "coef_init"),
        ("fit_elastic_net", "gram-shape", lambda a: {"gram": np.eye(4)}, "gram"),
        ("fit_elastic_net", "gram-F", lambda a: {"gram": np.ones((3, 3)).T[::1, :]}, "gram"),
        ("fit_elastic_net", "y-rows", lambda a: {"y": np.ones(3)}, "y has 3 rows"),
        ("predict_linear", "X-columns", lambda a: {"coef": np.ones((2, 4))}, "X has 3 col"),
        ("predict_linear", "coef-F", lambda a: {"coef": np.ones((3, 2)).T}, "coef"),
        ("predict_linear", "coef-1d", lambda a: {"coef": np.ones(3)}, "coef"),
        ("predict_linear", "intercept", lambda a: {"intercept": np.zeros(3)}, "intercept"),
        ("predict_linear", "intercept-2d", lambda a: {"intercept": np.zeros((2, 1))}, "interc"),
        # logistic regression
        ("fit_logistic", "y-class-too-large", lambda a: _codes(a, 0, 3.0), "y[0]"),
        ("fit_logistic", "y-class-negative", lambda a: _codes(a, 1, -1.0), "y[1]"),
        ("fit_logistic", "y-class-fraction", lambda a: _codes(a, 2, 0.5), "y[2]"),
        ("fit_logistic", "y-class-nan", lambda a: _codes(a, 3, np.nan), "y[3]"),
        ("fit_logistic", "y-int", lambda a: {"y": a["y"].astype(np.int32)}, "y"),
        ("fit_logistic", "y-short", lambda a: {"y": a["y"][:-1].copy()}, "y"),
        ("fit_logistic", "n_classes-one", lambda a: {"n_classes": 1}, "n_classes"),
        ("fit_logistic", "n_classes-huge", lambda a: {"n_classes": 2**63}, "n_classes"),
        ("fit_logistic", "coef_init", lambda a: {"coef_init": np.zeros(3 * 3)}, "coef_init"),
        ("fit_logistic", "weights", lambda a: {"sample_weight": np.ones(2)}, "sample_weight"),
        ("predict_logistic", "X-columns", lambda a: {"coef": np.ones((3, 2))}, "X has 3 col"),
        ("predict_logistic", "intercept", lambda a: {"intercept": np.zeros(2)}, "intercept"),
        ("predict_logistic", "coef-F", lambda a: {"coef": np.ones((3, 3)).T[:, ::1]}, "coef"),
        (
            "predict_logistic",
            "no-scores",
            lambda a: {"coef": np.ones((0, 3)), "intercept": np.zeros(0)},
            "coef",
        ),
        ("predict_logistic", "output", lambda a: {"output": "log_proba"}, "output"),
        ("entry_variance", "X-strided", lambda a: {"X": _strided(a["X"])}, "X"),
        # SVMs
        ("svc_fit", "class-too-large", lambda a: _classes(a, 3), "classes[0]"),
        ("svc_fit", "class-negative", lambda a: _classes(a, -1), "classes[0]"),
        ("svc_fit", "classes-int64", lambda a: {"classes": a["classes"].astype(np.int64)}, "cla"),
        ("svc_fit", "classes-short", lambda a: {"classes": a["classes"][:-1].copy()}, "classes"),
        ("svc_fit", "n_classes-one", lambda a: {"n_classes": 1}, "n_classes"),
        ("svc_fit", "n_classes-pairs-wrap", lambda a: {"n_classes": 2**40}, "n_classes"),
        ("svc_fit", "class_C-short", lambda a: {"n_classes": 4}, "class_C"),
        ("svc_fit", "cache_size-zero", lambda a: {"cache_size": 0.0}, "cache_size"),
        ("svc_fit", "cache_size-negative", lambda a: {"cache_size": -1e300}, "cache_size"),
        ("svc_fit", "cache_size-nan", lambda a: {"cache_size": float("nan")}, "cache_size"),
        (
            "svc_fit",
            "precomputed-not-square",
            lambda a: {"precomputed": True, "X": np.ones((30, 29))},
            "precomputed kernel) has 29 columns",
        ),
        ("svc_fit", "weights", lambda a: {"sample_weight": np.ones(31)}, "sample_weight"),
        ("svc_probabilities", "n_classes-one", lambda a: {"n_classes": 1}, "n_classes"),
        ("svc_probabilities", "n_classes-zero", lambda a: {"n_classes": 0}, "n_classes"),
        ("svc_probabilities", "n_classes-wraps", lambda a: {"n_classes": huge}, "n_classes"),
        ("svc_probabilities", "n_classes-2^32+1", lambda a: {"n_classes": 2**32 + 1}, "n_clas"),
        ("svc_probabilities", "decision-columns", lambda a: {"n_classes": 2}, "decision"),
        ("svc_probabilities", "prob_a-short", lambda a: {"prob_a": np.ones(2)}, "prob_a"),
        ("svc_probabilities", "prob_b-2d", lambda a: {"prob_b": np.ones((3, 1))}, "prob_b"),
        ("linear_svc_fit", "class-too-large", lambda a: _classes(a, 3), "classes[0]"),
        ("linear_svc_fit", "n_classes-one", lambda a: {"n_classes": 1}, "n_classes"),
        ("linear_svc_fit", "class_weight", lambda a: {"class_weight": np.ones(2)}, "class_w"),
        # forests
        ("fit_forest", "class-too-large", lambda a: _classes(a, 3), "classes[0]"),
        ("fit_forest", "class-negative", lambda a: _classes(a, -7), "classes[0]"),
        ("fit_forest", "n_classes-zero", lambda a: {"n_classes": 0}, "n_classes"),
        ("fit_forest", "n_classes-huge", lambda a: {"n_classes": 2**40}, "n_classes"),
        ("fit_forest", "seeds-empty", lambda a: {"seeds": np.ones(0, np.uint64)}, "seeds"),
        ("fit_forest", "seeds-int64", lambda a: {"seeds": np.ones(2, np.int64)}, "seeds"),
        ("fit_forest", "seeds-2d", lambda a: {"seeds": np.ones((2, 1), np.uint64)}, "seeds"),
        ("out_of_bag", "seeds-short", lambda a: {"seeds": a["seeds"][:-1].copy()}, "seeds"),
        ("out_of_bag", "weights", lambda a: {"sample_weight": np.ones(29)}, "sample_weight"),
    ]


def _uniforms(values):
    return {"init_centres": None, "uniforms": values}


def _codes(args, i, value):
    return {"y": _replaced(args["y"], i, value)}


def _classes(args, value):
    return {"classes": _replaced(args["classes"], 0, value)}


@cache
def cases():
    """id -> (entry point, baseline name, overrides, text of the message)."""
    table = {}
    for entry, name, overrides, text in _plain_cases():
        table[f"{entry}:{name}"] = (entry, entry, overrides, text)
    forest_entries = ("apply_forest", "predict_forest_proba", "predict_forest_classes")
    for entry in forest_entries + ("out_of_bag",):
        for name, overrides, text in _forest_cases():
            table[f"{entry}:{name}"] = (entry, entry, overrides, text)
    for entry in forest_entries[1:] + ("out_of_bag",):
        for name, overrides, text in _value_cases():
            table[f"{entry}:{name}"] = (entry, entry, overrides, text)
    for baseline in ("svc_decision", "svc_decision_precomputed"):
        for name, overrides, text in _sv_cases():
            table[f"{baseline}:{name}"] = ("svc_decision", baseline, overrides, text)
    table["svc_decision:support_vectors-rows"] = (
        "svc_decision",
        "svc_decision",
        lambda a: {"support_vectors": a["support_vectors"][:-1].copy()},
        "support vectors",
    )
    table["svc_decision:support_vectors-columns"] = (
        "svc_decision",
        "svc_decision",
        lambda a: {"support_vectors": a["support_vectors"][:, :2].copy()},
        "support vectors",
    )
    for name, value in (("past", 30), ("far-past", 2**31 - 1), ("negative", -1)):
        table[f"svc_decision_precomputed:support-{name}"] = (
            "svc_decision",
            "svc_decision_precomputed",
            lambda a, value=value: {"support": _replaced(a["support"], -1, value)},
            "training row",
        )
    return table


# -- the child process ----------------------------------------------------------------------


def _digest(result):
    """A short fingerprint of an entry point's result (arrays, scalars, dicts, tuples)."""
    parts = []

    def walk(value):
        if isinstance(value, dict):
            for key in sorted(value):
                parts.append(key.encode())
                walk(value[key])
        elif isinstance(value, (tuple, list)):
            for item in value:
                walk(item)
        else:
            array = np.asarray(value)
            parts.append(str(array.dtype).encode() + repr(array.shape).encode())
            parts.append(np.ascontiguousarray(array).tobytes())

    walk(result)
    return hashlib.sha256(b"|".join(parts)).hexdigest()


def run_case(case_id):
    """Runs one case (or "baseline:<name>", or "cache:<value>") and describes its outcome."""
    from dorquin import _engine

    if case_id.startswith("baseline:"):
        name = case_id.split(":", 1)[1]
        entry = "svc_decision" if name == "svc_decision_precomputed" else name
        call, args = getattr(_engine, entry), baselines()[name]
    elif case_id.startswith("cache:"):
        call = _engine.svc_fit
        args = {**baselines()["svc_fit"], "cache_size": float(case_id.split(":", 1)[1])}
    else:
        entry, baseline, overrides, _ = cases()[case_id]
        base = baselines()[baseline]
        call, args = getattr(_engine, entry), {**base, **overrides(base)}
    try:
        result = call(**args)
    except Exception as error:  # the outcome is reported, whatever it is
        return {"outcome": type(error).__name__, "message": str(error)}
    return {"outcome": "ok", "digest": _digest(result)}


def _child_main(ids):
    for case_id in ids:
        print(json.dumps({"id": case_id, **run_case(case_id)}), flush=True)


def _run_in_children(ids):
    """Outcomes of the cases, each child running the ones left; a case that kills or hangs its
    child is recorded as such and the next child starts after it."""
    outcomes, left = {}, list(ids)
    code = (
        "import importlib.util, json, sys\n"
        f"spec = importlib.util.spec_from_file_location('entry_cases', {str(Path(__file__))!r})\n"
        "module = importlib.util.module_from_spec(spec)\n"
        "spec.loader.exec_module(module)\n"
        "module._child_main(json.loads(sys.stdin.read()))\n"
    )
    while left:
        try:
            child = subprocess.run(
                [sys.executable, "-c", code],
                input=json.dumps(left),
                capture_output=True,
                text=True,
                timeout=CHILD_TIMEOUT,
            )
            stdout, failure = child.stdout, f"exit {child.returncode}: {child.stderr[-2000:]}"
        except subprocess.TimeoutExpired as timeout:
            stdout = timeout.stdout.decode() if isinstance(timeout.stdout, bytes) else ""
            failure = f"no result within {CHILD_TIMEOUT} s"
        for line in (stdout or "").splitlines():
            record = json.loads(line)
            outcomes[record.pop("id")] = record
        left = [case_id for case_id in left if case_id not in outcomes]
        if left:
            outcomes[left.pop(0)] = {"outcome": "crashed", "message": failure}
    return outcomes


@pytest.fixture(scope="module")
def outcomes():
    baseline_ids = [f"baseline:{name}" for name in baselines()]
    cache_ids = [f"cache:{value!r}" for value in CACHE_SIZES]
    return _run_in_children(baseline_ids + cache_ids + sorted(cases()))


# -- the tests ------------------------------------------------------------------------------


@pytest.mark.parametrize("name", sorted(baselines()))
def test_the_unspoilt_call_runs(outcomes, name):
    # Each case spoils one argument of this call, so it must run as it stands.
    assert outcomes[f"baseline:{name}"]["outcome"] == "ok", outcomes[f"baseline:{name}"]


@pytest.mark.parametrize("case_id", sorted(cases()))
def test_inconsistent_arguments_are_refused(outcomes, case_id):
    outcome = outcomes[case_id]
    assert outcome["outcome"] == "ValueError", outcome
    assert cases()[case_id][3] in outcome["message"], outcome


def test_every_entry_point_taking_arrays_has_cases():
    from dorquin import _engine

    entries = {
        name
        for name in dir(_engine)
        if callable(getattr(_engine, name))
        and not isinstance(getattr(_engine, name), type)
        and not name.startswith("__")
    }
    covered = {entry for entry, *_ in cases().values()}
    assert entries - NO_ARRAYS == covered


# Any positive cache size is taken, as scikit-learn takes it: beyond the machine's memory it
# cannot change the fit, so the result is the default size's bit for bit.
CACHE_SIZES = [1e-300, 0.5, 1e12, 1e300, float("inf")]


@pytest.mark.parametrize("cache_size", CACHE_SIZES)
def test_any_positive_cache_size_fits_as_the_default(outcomes, cache_size):
    outcome = outcomes[f"cache:{cache_size!r}"]
    assert outcome["outcome"] == "ok", outcome
    assert outcome["digest"] == outcomes["baseline:svc_fit"]["digest"]
