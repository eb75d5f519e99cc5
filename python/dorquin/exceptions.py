"""Warnings and errors specific to dorquin."""


class InconsistentVersionWarning(UserWarning):
    """An estimator was unpickled under a dorquin version other than the one that saved it.

    scikit-learn's own version stamp covers only classes inside scikit-learn, so dorquin stamps
    its estimators itself. The model may still work, but nothing guarantees it: refit or save
    it again under the version in use.

    Attributes
    ----------
    estimator_name : str
        Class name of the unpickled estimator.
    current_dorquin_version : str
        The dorquin version in use.
    original_dorquin_version : str
        The dorquin version that pickled the estimator.
    """

    def __init__(self, *, estimator_name, current_dorquin_version, original_dorquin_version):
        self.estimator_name = estimator_name
        self.current_dorquin_version = current_dorquin_version
        self.original_dorquin_version = original_dorquin_version

    def __str__(self):
        return (
            f"Trying to unpickle estimator {self.estimator_name} from dorquin version "
            f"{self.original_dorquin_version} when using version "
            f"{self.current_dorquin_version}. This might lead to breaking code or invalid "
            "results. Use at your own risk."
        )


class UnreadableStateError(ValueError):
    """The saved state of an estimator (pickle, joblib, skops) cannot be loaded: its layout is
    one this dorquin version cannot read, or a fitted field breaks what the estimator needs of
    it (dtype, shape, an index out of range, counts that disagree, NaN where the model needs a
    number). The message names the field; nothing of the state is loaded."""


class UnsupportedParameterError(ValueError, NotImplementedError):
    """A scikit-learn parameter value that dorquin does not implement.

    Raised by ``fit`` instead of silently ignoring the value; the message names the parameter
    and what to use instead.
    """
