"""k-means clustering on the native blocked Lloyd, Elkan and Hamerly iterations."""

import warnings
from numbers import Integral, Real

import numpy as np
from sklearn.base import (
    BaseEstimator,
    ClassNamePrefixFeaturesOutMixin,
    ClusterMixin,
    TransformerMixin,
)
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils import check_array, check_random_state

from .. import _engine
from .._base import DorquinMixin, engine_int, rescaled_weights
from .._compat import Interval, StrOptions, _fit_context, _is_arraylike_not_scalar


def _nearest_with_finite_flag(X, centres, n_threads):
    """Labels and whether every sample's squared norm is finite: a NaN or an infinity in a
    sample makes it non-finite, so the labelling pass doubles as the check."""
    return _engine.kmeans_predict(X, centres, return_finite=True, n_threads=n_threads)


def _print_runs(result):
    for run, inertia in enumerate(result["run_inertias"]):
        print(f"Initialization {run} complete; run ended with inertia {inertia}")
    how = "strict convergence" if result["converged_strictly"] else "center shift"
    print(f"Kept run converged at iteration {result['n_iter'] - 1}: {how}.")


class KMeans(
    DorquinMixin, ClassNamePrefixFeaturesOutMixin, TransformerMixin, ClusterMixin, BaseEstimator
):
    """K-means clustering, a drop-in for :class:`sklearn.cluster.KMeans`.

    Runs scikit-learn's iteration: the same initialisations (greedy k-means++ takes the same
    random draws, so a given ``random_state`` picks the same initial centres), Lloyd updates
    with empty clusters moved to the farthest samples, convergence when the labels stop
    changing or the squared centre shifts sum to at most ``tol`` times the mean feature
    variance, a final relabelling so that ``labels_`` belong to ``cluster_centers_``, and of
    ``n_init`` runs the one of least inertia.

    How it differs from scikit-learn's: X is read where it lies (C or Fortran order, never
    centred in a copy); distances come from blocked BLAS products around the column means,
    and wherever rounding could change the nearest centre the candidates are compared in exact
    arithmetic. A sample therefore always goes to its nearest centre, the lowest index among
    centres at exactly the same distance; scikit-learn lets rounding decide such ties, so on
    data with exact ties (values on a grid, duplicated centres) the two can part ways. The
    centre sums are formed over fixed blocks in a fixed order: the same fit whatever the thread
    count. ``algorithm="hamerly"`` is an extension. All three algorithms give the same labels
    and centres for the same initial centres; Elkan and Hamerly compute fewer distances
    (``n_distances_``). A callable ``init`` receives X as given (scikit-learn passes X minus
    its column means). Negative sample weights are refused. ``verbose`` prints one summary per
    run, not per iteration.

    Parameters
    ----------
    n_clusters : int, default=8
        The number of clusters and centres.
    init : {'k-means++', 'random'}, callable or array-like of shape (n_clusters, n_features), \
            default='k-means++'
        'k-means++': greedy k-means++ with ``2 + int(log(n_clusters))`` candidates per centre,
        weighted by ``sample_weight``. 'random': ``n_clusters`` distinct samples drawn with
        probabilities proportional to ``sample_weight``. An array: the initial centres. A
        callable: ``init(X, n_clusters, random_state=...)`` returning the centres.
    n_init : 'auto' or int, default='auto'
        Number of runs from different initialisations; 'auto' is 1 for 'k-means++' and an
        array, 10 for 'random' and a callable.
    max_iter : int, default=300
        Maximum number of iterations of one run.
    tol : float, default=1e-4
        A run stops when the squared shifts of the centres in one update sum to at most
        ``tol`` times the mean of the feature variances of X.
    verbose : int, default=0
        When non-zero, prints how each run ended.
    random_state : int, RandomState instance or None, default=None
        Randomness of the initialisation.
    copy_x : bool, default=True
        Accepted for compatibility: X is never modified or copied whatever its value.
    algorithm : {'lloyd', 'elkan', 'hamerly'}, default='lloyd'
        'lloyd': every distance by blocked products. 'elkan': one lower bound per sample and
        centre (n_samples x n_clusters doubles of memory) and the centre-to-centre distances
        prune most distances. 'hamerly' (extension): one lower bound per sample, less memory
        than Elkan, prunes fewer distances per sample but costs less per test.

    Attributes
    ----------
    cluster_centers_ : ndarray of shape (n_clusters, n_features)
        Coordinates of the centres.
    labels_ : ndarray of shape (n_samples,), dtype int32
        Nearest centre of each training sample.
    inertia_ : float
        Sum of the weighted squared distances of the samples to their centres.
    n_iter_ : int
        Iterations of the kept run.
    n_distances_ : int
        Sample-to-centre distances the kept run computed (extension): n_samples x n_clusters
        per iteration for Lloyd with up to 32 clusters, fewer for Elkan and Hamerly, and for
        Lloyd with more clusters, whose passes skip the samples their bounds settle.
    n_centre_distances_ : int
        Centre-to-centre distances the kept run computed for its bounds (extension).
    n_features_in_ : int
        Number of features seen during fit.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Feature names, when X had string column names.

    Examples
    --------
    >>> import numpy as np
    >>> from dorquin import KMeans
    >>> X = np.array([[1, 2], [1, 4], [1, 0], [10, 2], [10, 4], [10, 0]])
    >>> kmeans = KMeans(n_clusters=2, random_state=0).fit(X)
    >>> kmeans.labels_
    array([1, 1, 1, 0, 0, 0], dtype=int32)
    >>> kmeans.predict([[0, 0], [12, 3]])
    array([1, 0], dtype=int32)
    >>> kmeans.cluster_centers_
    array([[10.,  2.],
           [ 1.,  2.]])
    """

    _dorquin_state_format = 1

    _parameter_constraints: dict = {
        "n_clusters": [Interval(Integral, 1, None, closed="left")],
        "init": [StrOptions({"k-means++", "random"}), callable, "array-like"],
        "n_init": [StrOptions({"auto"}), Interval(Integral, 1, None, closed="left")],
        "max_iter": [Interval(Integral, 1, None, closed="left")],
        "tol": [Interval(Real, 0, None, closed="left")],
        "verbose": ["verbose"],
        "random_state": ["random_state"],
        "copy_x": ["boolean"],
        "algorithm": [StrOptions({"lloyd", "elkan", "hamerly"})],
    }

    def __init__(
        self,
        n_clusters=8,
        *,
        init="k-means++",
        n_init="auto",
        max_iter=300,
        tol=1e-4,
        verbose=0,
        random_state=None,
        copy_x=True,
        algorithm="lloyd",
    ):
        self.n_clusters = n_clusters
        self.init = init
        self.n_init = n_init
        self.max_iter = max_iter
        self.tol = tol
        self.verbose = verbose
        self.random_state = random_state
        self.copy_x = copy_x
        self.algorithm = algorithm

    @property
    def _n_features_out(self):
        return self.cluster_centers_.shape[0]

    def _check_fitted_state(self, state):
        n_features = state.features()
        # Not n_clusters: set_params may change it before the next fit; methods read the centres.
        centres = state.array("cluster_centers_", "float", 2, shape=(None, n_features), finite=True)
        k = len(centres)
        if k < 1:
            state.fail("cluster_centers_", "holds no centre")
        # A dask KMeans keeps its labels as a lazy array over the training data, and leaves
        # them out of the in-memory model it ships to the workers; no method reads them.
        labels = state.state.get("labels_")
        if labels is not None and not hasattr(labels, "__dask_graph__"):
            state.within("labels_", state.array("labels_", "int", 1), 0, k)
        # inf where the squared distances overflow, as scikit-learn's fit gives it.
        state.real("inertia_", finite=False, low=0.0)
        for name in ("n_iter_", "n_distances_", "n_centre_distances_"):
            state.integer(name, high=None)

    def _resolved_n_init(self):
        init = self.init
        if self.n_init != "auto":
            # A bool or NumPy integer passes scikit-learn's Integral check; shapes need an int.
            n_init = int(self.n_init)
        elif isinstance(init, str) and init == "random" or callable(init):
            n_init = 10
        else:
            n_init = 1
        if _is_arraylike_not_scalar(init) and n_init != 1:
            warnings.warn(
                "Explicit initial center position passed: performing only one init in "
                f"{type(self).__name__} instead of n_init={n_init}.",
                RuntimeWarning,
                stacklevel=3,
            )
            n_init = 1
        return n_init

    def _checked_centres(self, centres, n_features):
        centres = check_array(centres, dtype=np.float64, copy=True, order="C")
        if centres.shape[0] != self.n_clusters:
            raise ValueError(
                f"The shape of the initial centers {centres.shape} does not match the number "
                f"of clusters {self.n_clusters}."
            )
        if centres.shape[1] != n_features:
            raise ValueError(
                f"The shape of the initial centers {centres.shape} does not match the number "
                f"of features of the data {n_features}."
            )
        return centres

    def _starts(self, X, sample_weight, n_init, random_state):
        """Engine keywords for the initialisations of the n_init runs, drawn from
        random_state in the order scikit-learn draws them (runs take no random numbers)."""
        k = self.n_clusters
        init = self.init
        if isinstance(init, str) and init == "k-means++":
            n_local_trials = 2 + int(np.log(k))
            uniforms = random_state.random_sample((n_init, 1 + (k - 1) * n_local_trials))
            return {"uniforms": uniforms, "n_local_trials": n_local_trials}
        if isinstance(init, str) and init == "random":
            weights = np.ones(X.shape[0]) if sample_weight is None else sample_weight
            sets = [
                X[random_state.choice(X.shape[0], size=k, replace=False, p=weights / weights.sum())]
                for _ in range(n_init)
            ]
        elif callable(init):
            sets = [
                self._checked_centres(init(X, k, random_state=random_state), X.shape[1])
                for _ in range(n_init)
            ]
        else:
            sets = [self._checked_centres(init, X.shape[1])]
        return {"init_centres": np.ascontiguousarray(np.concatenate(sets), dtype=np.float64)}

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y=None, sample_weight=None):
        """Compute k-means clustering.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training samples; float64 C- or F-ordered arrays are read in place.
        y : Ignored
            Not used, present for API consistency.
        sample_weight : array-like of shape (n_samples,), default=None
            Non-negative weight of each sample (also in the 'k-means++' and 'random'
            initialisations).

        Returns
        -------
        self : object
            Fitted estimator.
        """
        # NaN and infinity show in the column moments, which the tolerance needs anyway.
        data = self._validate_fit_data(X, ensure_all_finite=False)
        X = data.X
        means, variances = self._call_engine(_engine.column_moments, X)
        if not (np.isfinite(means).all() and np.isfinite(variances).all()):
            check_array(X, estimator=self, input_name="X")
        if X.shape[0] < self.n_clusters:
            raise ValueError(f"n_samples={X.shape[0]} should be >= n_clusters={self.n_clusters}.")
        sample_weight = self._validate_sample_weight(sample_weight, X)
        sample_weight, weight_exponent = rescaled_weights(sample_weight)
        algorithm = self._resolved_algorithm()
        random_state = check_random_state(self.random_state)
        n_init = self._resolved_n_init()
        tol = float(np.mean(variances)) * self.tol if self.tol != 0 else 0.0
        result = self._call_engine(
            _engine.kmeans_fit,
            X,
            sample_weight,
            n_clusters=self.n_clusters,
            max_iter=engine_int(self.max_iter, "max_iter"),
            tol=tol,
            algorithm=algorithm,
            **self._starts(X, sample_weight, n_init, random_state),
        )
        if self.verbose:
            _print_runs(result)
        labels = result["labels"]
        if not np.isfinite(result["centres"]).all():
            raise ValueError(
                "KMeans found non-finite cluster centres; the data or the sample weights may "
                "hold values too large for their sums and need to be preprocessed."
            )
        self._warn_fewer_clusters(len(np.unique(labels)))
        return self._set_fitted(
            data.features,
            cluster_centers_=result["centres"],
            labels_=labels,
            inertia_=float(np.ldexp(result["inertia"], weight_exponent)),
            n_iter_=int(result["n_iter"]),
            n_distances_=int(result["sample_distances"]),
            n_centre_distances_=int(result["centre_distances"]),
        )

    def _resolved_algorithm(self):
        if self.algorithm == "elkan" and self.n_clusters == 1:
            warnings.warn(
                "algorithm='elkan' doesn't make sense for a single cluster. Using 'lloyd' instead.",
                RuntimeWarning,
                stacklevel=3,
            )
            return "lloyd"
        return self.algorithm

    def _warn_fewer_clusters(self, distinct):
        if distinct < self.n_clusters:
            warnings.warn(
                f"Number of distinct clusters ({distinct}) found smaller than n_clusters "
                f"({self.n_clusters}). Possibly due to duplicate points in X.",
                ConvergenceWarning,
                stacklevel=3,
            )

    def fit_predict(self, X, y=None, sample_weight=None):
        """Compute the clustering and return the label of each training sample."""
        return self.fit(X, sample_weight=sample_weight).labels_

    def fit_transform(self, X, y=None, sample_weight=None):
        """Compute the clustering and return the distances of X to the centres."""
        return self.fit(X, sample_weight=sample_weight).transform(X)

    def predict(self, X):
        """Nearest centre of each sample.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples; float64 C- or F-ordered arrays are read in place.

        Returns
        -------
        labels : ndarray of shape (n_samples,), dtype int32
            Index of the nearest centre (the lowest among exactly equidistant ones).
        """
        X = self._validate_predict_data(X, ensure_all_finite=False)
        return self._checked_pass(_nearest_with_finite_flag, X, self.cluster_centers_)

    def transform(self, X):
        """Euclidean distances of each sample to every centre.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples; float64 C- or F-ordered arrays are read in place.

        Returns
        -------
        X_new : ndarray of shape (n_samples, n_clusters)
            Distances to the centres.
        """
        X = self._validate_predict_data(X, ensure_all_finite=False)
        distances = self._checked_pass(_engine.kmeans_transform, X, self.cluster_centers_)
        if not np.isfinite(self.cluster_centers_).all():
            # scikit-learn's distance function refuses such centres.
            check_array(self.cluster_centers_)
        return distances

    def score(self, X, y=None, sample_weight=None):
        """Opposite of the k-means objective of X: minus the weighted sum of the squared
        distances of the samples to their nearest centres.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples.
        y : Ignored
            Not used, present for API consistency.
        sample_weight : array-like of shape (n_samples,), default=None
            Weight of each sample.

        Returns
        -------
        score : float
        """
        X = self._validate_predict_data(X)
        sample_weight = self._validate_sample_weight(sample_weight, X, non_negative=False)
        _, inertia = self._call_engine(
            _engine.kmeans_predict, X, self.cluster_centers_, sample_weight, return_inertia=True
        )
        return -float(inertia)
