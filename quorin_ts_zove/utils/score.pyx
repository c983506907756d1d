# cython: boundscheck=True, wraparound=True
"""Final-estimator lookup, window settings, model type and the pipeline pickle file.

``Score`` finds the final estimator of any pipeline, reads its look-back,
horizon, target and feature columns whatever the forecaster family, classes
a pipeline as exogenous or not, and saves and loads fitted pipelines as
gzip-compressed pickle files.

Loading a pickle can run code chosen by whoever wrote the file.  ``Score.load``
therefore reads through a restricted unpickler that only builds classes of this
package, numpy, SciPy, pandas, scikit-learn and joblib, their reconstruction
helpers, numpy ufuncs, the metric functions of scikit-learn (held by its
scorers), and plain builtins and standard containers, and calls nothing but
those named globals while it builds the objects.  Load only files from
sources you trust; widen the allowance for your own estimator packages with
``trusted_modules``.
"""
import logging
import pickle
import os
import gzip
from quorin_ts_zove.utils.atomic_file import atomic_write

from quorin_ts_zove.utils.messages.messages import Messages
from sklearn.pipeline import Pipeline as sklearnPipeline
from quorin_ts_zove.sklearn.quorin_draymont import QuorinTSPipeline
from quorin_ts_zove.utils.oskerel import Oskerel
from quorin_ts_zove.utils.oskerel import _has_attribute as _present
from quorin_ts_zove.utils.restricted_unpickler import (
    NUMPY_PANDAS_RECONSTRUCTORS,
    NUMPY_PANDAS_REFUSED,
    PLAIN_BUILTINS,
    PLAIN_STANDARD,
    RestrictedUnpickler,
)

logger = logging.getLogger(__name__)
logger.setLevel("WARNING")


# Packages whose classes a pipeline pickle file may hold.
_ALLOWED_PACKAGES = ("quorin_ts_zove", "numpy", "scipy", "pandas", "sklearn", "joblib")

# Parts of those packages that read or write files, start processes or run
# tests: nothing stored in a pipeline needs them.
_REFUSED_PACKAGES = NUMPY_PANDAS_REFUSED + (
    "scipy.io", "scipy._lib",
    "sklearn.datasets", "sklearn.utils._testing", "joblib.memory", "joblib._store_backends",
    "joblib.externals", "joblib.pool", "joblib.executor", "joblib._memmapping_reducer",
    "joblib._parallel_backends", "joblib.numpy_pickle", "joblib.compressor",
)

_STANDARD = dict(PLAIN_STANDARD)
_STANDARD["functools"] = frozenset(("partial",))

# Packages whose public functions may be stored as well: the score functions
# that scikit-learn scorers hold (estimators keep a scorer among their settings).
_FUNCTION_PACKAGES = ("sklearn.metrics",)


class _RestrictedUnpickler(RestrictedUnpickler):
    """Unpickler that resolves only the globals a pipeline pickle file needs.

    It calls only what the file names as a global and this unpickler let
    through: a stored object that happens to be callable (a scorer, a getter)
    is never called while loading, whatever arguments the file gives it.
    """

    allowed_packages = _ALLOWED_PACKAGES
    refused_packages = _REFUSED_PACKAGES
    reconstructors = NUMPY_PANDAS_RECONSTRUCTORS
    builtin_names = PLAIN_BUILTINS
    standard_names = _STANDARD
    function_packages = _FUNCTION_PACKAGES
    allow_ufuncs = True
    file_kind = "pipeline pickle file"


def _read_setting(obj, last_step_name, names):
    """(True, value) of a window setting of the final estimator ``obj``, or (False, None).

    A ``QuorinTSPipeline`` answers with the attribute ``last_step_name`` of its
    last step's estimator (no fallback: a missing one raises); any other
    estimator with the first present attribute of ``names``.
    """
    if isinstance(obj, QuorinTSPipeline):
        return True, getattr(obj.steps[-1][-1], last_step_name)
    for name in names:
        if _present(obj, name):
            return True, getattr(obj, name)
    return False, None


def _load_failure(file_path, message_id):
    """The exception of a failed load, its catalogue text logged at error level."""
    text = Messages.get_message(file_path, message_id=message_id)
    logger.error(text)
    return Exception(text)


class Score:
    """Window settings, model type and persistence of fitted pipelines."""

    PREDICT_SLIDING_WINDOW = "sliding_window"
    PREDICT_FORECAST = "forecast"

    @classmethod
    def get_estimator(cls, pipeline_obj):
        """The final estimator: nested scikit-learn pipelines are unwrapped to their last step."""
        if isinstance(pipeline_obj, sklearnPipeline) and not isinstance(pipeline_obj, QuorinTSPipeline):
            return cls.get_estimator(pipeline_obj[-1])
        if isinstance(pipeline_obj, QuorinTSPipeline) and isinstance(pipeline_obj[-1], QuorinTSPipeline):
            return cls.get_estimator(pipeline_obj[-1])
        return pipeline_obj

    @classmethod
    def get_lookback_win(cls, pipeline_obj):
        """The look-back of the final estimator (an integer or one per feature column)."""
        obj = cls.get_estimator(pipeline_obj)
        found, value = _read_setting(obj, "lookback_window", ("lookback_win",))
        return value if found else obj.lookback_window

    @classmethod
    def get_target_columns(cls, pipeline_obj):
        """The target column indices of the final estimator."""
        obj = cls.get_estimator(pipeline_obj)
        found, value = _read_setting(obj, "target_columns", ("target_column_indices",))
        return value if found else obj.target_columns

    @classmethod
    def get_feature_columns(cls, pipeline_obj):
        """The feature column indices of the final estimator, then its look-ahead columns."""
        obj = cls.get_estimator(pipeline_obj)
        found, value = _read_setting(obj, "feature_columns", ("feature_column_indices",))
        if found:
            return value
        if _present(obj, "feature_columns") and _present(obj, "look_ahead_fcolumns"):
            if obj.look_ahead_fcolumns is None:
                return obj.feature_columns
            return obj.feature_columns + obj.look_ahead_fcolumns
        if _present(obj, "feature_columns"):
            return obj.feature_columns
        return []

    @classmethod
    def get_prediction_win(cls, pipeline_obj):
        """The forecast horizon of the final estimator; 1 when it names none."""
        obj = cls.get_estimator(pipeline_obj)
        found, value = _read_setting(obj, "prediction_horizon", ("prediction_win", "pred_win", "prediction_horizon"))
        return value if found else 1

    @classmethod
    def save(cls, pipeline_obj, file_path, verbose=False):
        """Write ``pipeline_obj`` to ``file_path`` as a gzip-compressed pickle.

        The pickle goes to a temporary file beside the target, which replaces
        the target only once it is complete, so a failed save leaves any
        earlier file untouched.  Returns True on success, False (after a
        warning) when saving failed.
        """
        try:
            base = os.path.basename(os.fsdecode(os.fspath(file_path)))
            with atomic_write(file_path, "wb") as raw:
                with gzip.GzipFile(filename=base, mode="wb", fileobj=raw) as stream:
                    pickle.dump(pipeline_obj, stream, protocol=pickle.HIGHEST_PROTOCOL)
            if verbose:
                print("Saved model ", str(pipeline_obj), " to file ", file_path)
            return True
        except Exception:
            logger.warning("Could not save pipeline", exc_info=False)
            return False

    @classmethod
    def load(cls, file_path, verbose=False, trusted_modules=()):
        """Read the object stored by ``save`` in ``file_path``.

        Only classes of this package, numpy, SciPy, pandas, scikit-learn and
        joblib (and plain builtins and standard containers) are built; other
        globals are refused.  ``trusted_modules`` names further packages
        (for example ``("xgboost",)``) whose classes and functions may be
        loaded.  Load only files that come from a trusted source.
        """
        if verbose:
            print("Loading Model(s) from location ", file_path)
        if not os.path.exists(file_path) or not os.path.isfile(file_path):
            raise _load_failure(file_path, "QUORINTSLIBS0003E")
        try:
            with gzip.open(file_path, "rb") as stream:
                obj = _RestrictedUnpickler(stream, trusted_modules).load()
        except Exception:
            raise _load_failure(file_path, "QUORINTSLIBS0001E")
        if obj is None:
            raise _load_failure(file_path, "QUORINTSLIBS0002E")
        return obj

    @classmethod
    def get_model_type(cls, pipeline_obj):
        """"exogenous" or "non-exogenous", from the final estimator's flag or display name."""
        is_exogenous = False
        est = cls.get_estimator(pipeline_obj)
        if _present(est, "is_exogenous_pipeline_"):
            is_exogenous = est.is_exogenous_pipeline_
        elif type(est) is QuorinTSPipeline:
            candidate = est.steps[-1][1] if _present(est, "steps") else est
            name, _family = Oskerel.get_names_from_quorin_estimator(candidate)
            is_exogenous = "Exogenous" in name
        return "exogenous" if is_exogenous else "non-exogenous"
