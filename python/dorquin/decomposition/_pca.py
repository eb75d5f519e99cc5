"""Principal component analysis on the native covariance, blocked-QR SVD and randomized
solvers."""

from math import lgamma, log
from numbers import Integral, Real

import numpy as np
import threadpoolctl
from scipy import linalg
from sklearn.base import BaseEstimator, ClassNamePrefixFeaturesOutMixin, TransformerMixin
from sklearn.utils import check_array, check_random_state
from sklearn.utils.validation import check_is_fitted

from .. import _engine
from .._base import INT64_MAX, DorquinMixin, engine_int, require_finite_model
from .._compat import Interval, RealNotInt, StrOptions, _fit_context
from ..exceptions import UnsupportedParameterError

# Fitted arrays that overflow in a fit on finite X would otherwise come out silently.
_CHECKED_ATTRIBUTES = ("components_", "mean_", "explained_variance_", "singular_values_")

# Rows per chunk of score_samples: its temporaries stay a few MiB.
_SCORE_CHUNK_ROWS = 4096


def _minka_log_likelihood(spectrum, rank, n_samples):
    """Log-likelihood of a rank-``rank`` model for the eigenvalue spectrum (Minka, "Automatic
    choice of dimensionality for PCA", NIPS 2000), as scikit-learn's _assess_dimension."""
    n_features = spectrum.shape[0]
    eps = 1e-15
    if spectrum[rank - 1] < eps:
        return -np.inf
    pu = -rank * log(2.0)
    for i in range(1, rank + 1):
        pu += lgamma((n_features - i + 1) / 2.0) - log(np.pi) * (n_features - i + 1) / 2.0
    pl = -np.sum(np.log(spectrum[:rank])) * n_samples / 2.0
    v = max(eps, np.sum(spectrum[rank:]) / (n_features - rank))
    pv = -log(v) * n_samples * (n_features - rank) / 2.0
    m = n_features * rank - rank * (rank + 1.0) / 2.0
    pp = log(2.0 * np.pi) * (m + rank) / 2.0
    kept = np.array(spectrum, dtype=np.float64)
    kept[rank:] = v
    i, j = np.triu_indices(n_features, k=1)
    pairs = i < rank
    i, j = i[pairs], j[pairs]
    pa = np.sum(np.log((spectrum[i] - spectrum[j]) * (1.0 / kept[j] - 1.0 / kept[i])))
    pa += len(i) * log(n_samples)
    return pu + pl + pv + pp - pa / 2.0 - rank * log(n_samples) / 2.0


def _minka_dimension(spectrum, n_samples):
    """Rank in [1, n_features - 1] of largest Minka log-likelihood."""
    ll = np.full(spectrum.shape[0], -np.inf)
    for rank in range(1, spectrum.shape[0]):
        ll[rank] = _minka_log_likelihood(spectrum, rank, n_samples)
    return int(np.argmax(ll))


class PCA(DorquinMixin, ClassNamePrefixFeaturesOutMixin, TransformerMixin, BaseEstimator):
    """Principal component analysis, a drop-in for :class:`sklearn.decomposition.PCA`.

    Centres X and projects it on its principal axes, with scikit-learn's solvers, attributes
    and sign convention (each component's entry of largest magnitude is positive), so
    ``components_`` equal scikit-learn's, not only up to sign.

    How it differs from scikit-learn's: X is read where it lies and never copied (except the
    centred copy of wide X that 'full' decomposes). 'covariance_eigh' sums the covariance
    matrix over centred row blocks (DSYRK), where scikit-learn forms X^T X - n mean mean^T.
    'full' on tall X decomposes the triangular factor of the centred X, formed block by block
    by Householder QR, instead of X itself: the same singular values and vectors.
    'randomized' takes the same Gaussian draws from ``random_state`` as scikit-learn and runs
    its algorithm, multiplying by X in place and correcting for the mean afterwards. 'arpack'
    is not supported. Results are float64 whatever the input dtype; ``fit_transform`` returns
    the projection of X (scikit-learn's U S, up to rounding) in C order.

    Parameters
    ----------
    n_components : int, float or 'mle', default=None
        Components to keep: an int; None for min(n_samples, n_features); a float in (0, 1)
        for the fewest components explaining more than that fraction of the variance (solvers
        'full', 'covariance_eigh'); 'mle' for Minka's estimate.
    copy : bool, default=True
        Accepted for compatibility: X is never modified whatever its value.
    whiten : bool, default=False
        Scale the projections to unit variance.
    svd_solver : {'auto', 'full', 'covariance_eigh', 'randomized'}, default='auto'
        'auto' resolves as scikit-learn 1.9 does: 'covariance_eigh' for at most 1000 features
        and at least 10 times more samples, else 'full' for data of at most 500 rows and
        columns or 'mle', else 'randomized' when n_components < 0.8 min(n_samples,
        n_features), else 'full'. 'arpack' raises
        :class:`~dorquin.exceptions.UnsupportedParameterError`.
    tol : float, default=0.0
        Only used by 'arpack' in scikit-learn; accepted and unused.
    iterated_power : int or 'auto', default='auto'
        Power iterations of 'randomized' ('auto': 7 when n_components < 0.1 min(n_samples,
        n_features), else 4).
    n_oversamples : int, default=10
        Extra random vectors of 'randomized'.
    power_iteration_normalizer : {'auto', 'QR', 'LU', 'none'}, default='auto'
        Normalisation of the power iterations of 'randomized' ('auto': 'none' for at most 2
        iterations, else 'LU').
    random_state : int, RandomState instance or None, default=None
        Randomness of 'randomized'.

    Attributes
    ----------
    components_ : ndarray of shape (n_components_, n_features)
        Principal axes, by decreasing explained variance.
    explained_variance_ : ndarray of shape (n_components_,)
        Variance along each component (ddof = 1).
    explained_variance_ratio_ : ndarray of shape (n_components_,)
        Fraction of the total variance along each component.
    singular_values_ : ndarray of shape (n_components_,)
        Singular values of the centred X for the components.
    mean_ : ndarray of shape (n_features,)
        Column means of X.
    n_components_ : int
        Number of components kept.
    n_samples_ : int
        Number of training samples.
    noise_variance_ : float
        Mean variance of the discarded directions (probabilistic PCA).
    n_features_in_ : int
        Number of features seen during fit.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Feature names, when X had string column names.

    Examples
    --------
    >>> import numpy as np
    >>> from dorquin import PCA
    >>> X = np.array([[-1, -1], [-2, -1], [-3, -2], [1, 1], [2, 1], [3, 2]])
    >>> pca = PCA(n_components=2).fit(X)
    >>> pca.explained_variance_ratio_.round(5)
    array([0.99244, 0.00756])
    >>> pca.singular_values_.round(5)
    array([6.30061, 0.5498 ])
    """

    _dorquin_state_format = 1

    _parameter_constraints: dict = {
        "n_components": [
            Interval(Integral, 0, None, closed="left"),
            Interval(RealNotInt, 0, 1, closed="neither"),
            StrOptions({"mle"}),
            None,
        ],
        "copy": ["boolean"],
        "whiten": ["boolean"],
        "svd_solver": [StrOptions({"auto", "full", "covariance_eigh", "arpack", "randomized"})],
        "tol": [Interval(Real, 0, None, closed="left")],
        "iterated_power": [StrOptions({"auto"}), Interval(Integral, 0, None, closed="left")],
        "n_oversamples": [Interval(Integral, 1, None, closed="left")],
        "power_iteration_normalizer": [StrOptions({"auto", "QR", "LU", "none"})],
        "random_state": ["random_state"],
    }

    def __init__(
        self,
        n_components=None,
        *,
        copy=True,
        whiten=False,
        svd_solver="auto",
        tol=0.0,
        iterated_power="auto",
        n_oversamples=10,
        power_iteration_normalizer="auto",
        random_state=None,
    ):
        self.n_components = n_components
        self.copy = copy
        self.whiten = whiten
        self.svd_solver = svd_solver
        self.tol = tol
        self.iterated_power = iterated_power
        self.n_oversamples = n_oversamples
        self.power_iteration_normalizer = power_iteration_normalizer
        self.random_state = random_state

    @property
    def _n_features_out(self):
        return self.components_.shape[0]

    def _check_fitted_state(self, state):
        n_features = state.features()
        n_samples = state.integer("n_samples_", low=1)
        k = state.integer("n_components_", high=min(n_features, n_samples))
        state.array("mean_", "float", 1, shape=(n_features,), finite=True)
        state.array("components_", "float", 2, shape=(k, n_features), finite=True)
        for name in ("explained_variance_", "explained_variance_ratio_", "singular_values_"):
            # Data without variance leaves the ratios 0 / 0, as scikit-learn's do.
            ratio = name == "explained_variance_ratio_"
            values = state.array(name, "float", 1, shape=(k,), finite=not ratio)
            if ratio and np.isinf(values).any():
                state.fail(name, "holds infinity")
            if (values < 0).any():
                state.fail(name, "holds negative values")
        state.real("noise_variance_", low=0.0)
        state.string("_fit_svd_solver", {"full", "covariance_eigh", "randomized"})

    def _resolved_solver(self, shape, n_components):
        solver = self.svd_solver
        if solver == "arpack":
            raise UnsupportedParameterError(
                "PCA(svd_solver='arpack') is not supported by dorquin; use 'randomized' "
                "(truncated, fast) or 'full' / 'covariance_eigh' (exact)."
            )
        if solver != "auto":
            return solver
        n_samples, n_features = shape
        if n_features <= 1_000 and n_samples >= 10 * n_features:
            return "covariance_eigh"
        if max(shape) <= 500 or n_components == "mle":
            return "full"
        if 1 <= n_components < 0.8 * min(shape):
            return "randomized"
        return "full"

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y=None):
        """Fit the model with X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training data; float64 C- or F-ordered arrays are read in place.
        y : Ignored
            Not used, present for API consistency.

        Returns
        -------
        self : object
            Fitted estimator.
        """
        # The covariance pass finds NaN and infinity itself; the other solvers get
        # scikit-learn's check.
        data = self._validate_fit_data(X, ensure_all_finite=False)
        X = data.X
        n_samples, n_features = X.shape
        n_components = min(X.shape) if self.n_components is None else self.n_components
        solver = self._resolved_solver(X.shape, n_components)
        if solver != "covariance_eigh":
            check_array(X, estimator=self, input_name="X")
        if solver == "randomized":
            fitted = self._fit_randomized(X, n_components)
        else:
            fitted = self._fit_exact(X, n_components, solver)
        fitted["n_samples_"] = n_samples
        require_finite_model(
            self, **{name: fitted[name] for name in _CHECKED_ATTRIBUTES if name in fitted}
        )
        self._fit_svd_solver = solver
        return self._set_fitted(data.features, **fitted)

    def _fit_exact(self, X, n_components, solver):
        n_samples, n_features = X.shape
        if n_components == "mle":
            if n_samples < n_features:
                raise ValueError("n_components='mle' is only supported if n_samples >= n_features")
        elif not 0 <= n_components <= min(n_samples, n_features):
            raise ValueError(
                f"n_components={n_components} must be between 0 and "
                f"min(n_samples, n_features)={min(n_samples, n_features)} with "
                f"svd_solver={solver!r}"
            )
        try:
            result = self._checked_fit(_engine.pca_fit, X, solver=solver)
        except _engine.NonFiniteInputError as error:
            # Finite X whose covariance overflows: scikit-learn's eigh says LinAlgError there.
            if solver == "covariance_eigh":
                raise np.linalg.LinAlgError(str(error)) from error
            raise
        explained_variance = result["explained_variance"]
        ratio = explained_variance / np.sum(explained_variance)
        if n_components == "mle":
            n_components = _minka_dimension(explained_variance, n_samples)
        elif 0 < n_components < 1.0:
            ratio_cumsum = np.cumsum(ratio)
            n_components = int(np.searchsorted(ratio_cumsum, n_components, side="right") + 1)
        if n_components < min(n_features, n_samples):
            noise_variance = float(np.mean(explained_variance[n_components:]))
        else:
            noise_variance = 0.0
        return self._fitted_attributes(result, n_components, ratio, noise_variance)

    def _fit_randomized(self, X, n_components):
        n_samples, n_features = X.shape
        if isinstance(n_components, str):
            raise ValueError(
                f"n_components={n_components!r} cannot be a string with svd_solver='randomized'"
            )
        if not 1 <= n_components <= min(n_samples, n_features):
            raise ValueError(
                f"n_components={n_components!r} must be between 1 and "
                f"min(n_samples, n_features)={min(n_samples, n_features)!r} with "
                "svd_solver='randomized'"
            )
        random_state = check_random_state(self.random_state)
        n_random = n_components + self.n_oversamples
        n_iter = self.iterated_power
        if n_iter == "auto":
            n_iter = 7 if n_components < 0.1 * min(X.shape) else 4
        normalizer = self.power_iteration_normalizer
        if normalizer == "auto":
            normalizer = "none" if n_iter <= 2 else "LU"
        transpose = n_samples < n_features
        omega = random_state.normal(size=(n_samples if transpose else n_features, n_random))
        result = self._call_engine(
            _engine.pca_fit_randomized,
            X,
            omega,
            n_components=n_components,
            n_iter=engine_int(n_iter, "iterated_power", upper=INT64_MAX),
            power_iteration_normalizer=normalizer,
            transpose=transpose,
        )
        total_variance = result["total_variance"]
        explained_variance = result["explained_variance"]
        ratio = explained_variance / total_variance
        if n_components < min(n_features, n_samples):
            noise_variance = (total_variance - np.sum(explained_variance)) / (
                min(n_features, n_samples) - n_components
            )
        else:
            noise_variance = 0.0
        return self._fitted_attributes(result, n_components, ratio, float(noise_variance))

    @staticmethod
    def _fitted_attributes(result, n_components, ratio, noise_variance):
        k = int(n_components)
        return {
            "mean_": result["mean"],
            "components_": np.ascontiguousarray(result["components"][:k]),
            "explained_variance_": result["explained_variance"][:k].copy(),
            "explained_variance_ratio_": ratio[:k].copy(),
            "singular_values_": result["singular_values"][:k].copy(),
            "n_components_": k,
            "noise_variance_": noise_variance,
        }

    def _projection(self):
        """Coefficients and offset of the affine map X -> transform(X)."""
        components = self.components_
        offset = -(self.mean_ @ components.T)
        if self.whiten:
            scale = np.sqrt(self.explained_variance_)
            scale[scale < np.finfo(scale.dtype).eps] = np.finfo(scale.dtype).eps
            components = components / scale[:, np.newaxis]
            offset = offset / scale
        return np.ascontiguousarray(components), np.ascontiguousarray(offset)

    def transform(self, X):
        """Project X on the principal components: X C^T - mean C^T (divided by the square roots
        of the explained variances when whitening).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples; float64 C- or F-ordered arrays are read in place.

        Returns
        -------
        X_new : ndarray of shape (n_samples, n_components_)
        """
        X = self._validate_predict_data(X, ensure_all_finite=False)
        coef, offset = self._projection()
        return self._checked_pass(_engine.predict_linear, X, coef, offset)

    def fit_transform(self, X, y=None):
        """Fit the model with X and return its projection (see :meth:`transform`)."""
        return self.fit(X).transform(X)

    def inverse_transform(self, X):
        """Map projections back to the original space (undoing whitening).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_components_)
            Projections.

        Returns
        -------
        X_original : ndarray of shape (n_samples, n_features)
        """
        check_is_fitted(self)
        X = check_array(X, input_name="X", dtype=np.float64)
        components = self.components_
        if self.whiten:
            components = np.sqrt(self.explained_variance_[:, np.newaxis]) * components
        values, _ = self._call_engine(
            _engine.predict_linear,
            np.ascontiguousarray(X),
            np.ascontiguousarray(components.T),
            np.ascontiguousarray(self.mean_),
        )
        return values

    def _model_parts(self):
        """Components (scaled back when whitening) and the variances above the noise."""
        components = self.components_
        explained = self.explained_variance_
        if self.whiten:
            components = components * np.sqrt(explained[:, np.newaxis])
        difference = np.where(
            explained > self.noise_variance_, explained - self.noise_variance_, 0.0
        )
        return components, difference

    def get_covariance(self):
        """Covariance of the data under the probabilistic PCA model,
        ``components_.T * S**2 * components_ + noise_variance_ * I``."""
        components, difference = self._model_parts()
        covariance = (components.T * difference) @ components
        covariance.flat[:: covariance.shape[0] + 1] += self.noise_variance_
        return covariance

    def get_precision(self):
        """Inverse of :meth:`get_covariance`, by the matrix inversion lemma."""
        n_features = self.components_.shape[1]
        if self.n_components_ == 0:
            return np.eye(n_features) / self.noise_variance_
        if self.noise_variance_ == 0.0:
            return linalg.inv(self.get_covariance())
        components, difference = self._model_parts()
        # A NumPy float, as scikit-learn's: its square overflows to inf, a Python float's raises.
        noise_variance = np.float64(self.noise_variance_)
        precision = components @ components.T / noise_variance
        precision.flat[:: precision.shape[0] + 1] += 1.0 / difference
        precision = components.T @ linalg.inv(precision) @ components
        precision /= -(noise_variance**2)
        precision.flat[:: precision.shape[0] + 1] += 1.0 / noise_variance
        return precision

    def score_samples(self, X):
        """Log-likelihood of each sample under the probabilistic PCA model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        ll : ndarray of shape (n_samples,)
        """
        X = self._validate_predict_data(X)
        # NumPy's BLAS on one thread: the same bits in a worker process as in the parent.
        with threadpoolctl.threadpool_limits(1, user_api="blas"):
            return self._score_samples(X)

    def _score_samples(self, X):
        precision = self.get_precision()
        n_features = X.shape[1]
        log_det = np.linalg.slogdet(precision)
        constant = 0.5 * (
            n_features * log(2.0 * np.pi) - (log_det[1] if log_det[0] > 0 else -np.inf)
        )
        log_like = np.empty(X.shape[0])
        for first in range(0, X.shape[0], _SCORE_CHUNK_ROWS):
            centred = X[first : first + _SCORE_CHUNK_ROWS] - self.mean_
            log_like[first : first + len(centred)] = -0.5 * np.sum(
                centred * (centred @ precision), axis=1
            )
        return log_like - constant

    def score(self, X, y=None):
        """Average log-likelihood of the samples under the probabilistic PCA model."""
        return float(np.mean(self.score_samples(X)))
