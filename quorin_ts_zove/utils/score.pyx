# cython: boundscheck=True, wraparound=True
"""Final-estimator lookup, window settings, model type and the pipeline pickle file.

``Score`` finds the final estimator of any pipeline, reads its look-back,
horizon, target and feature columns whatever the forecaster family, classes
a pipeline as exogenous or not, and saves and loads fitted pipelines as
gzip-compressed pickle files.

Loading a pickle can run code chosen by whoever wrote the file.  ``Score.load``
therefore reads through a restricted unpickler that resolves only an explicit
list of globals (``PIPELINE`` of ``quorin_ts_zove.utils.restricted_unpickler``):
the rebuilding helpers and classes of numpy arrays, pandas frames and indexes,
scikit-learn's estimators and their fitted parts, this package's estimators
and engine objects, plain builtins and standard containers.  It calls only the
listed helpers, with arguments of the kinds they take, and sets state only
through the methods of listed classes.  ``trusted_modules`` widens the
allowance to whole packages the caller names: load only files from trusted
sources that way.
"""
import logging
import pickle
import re
import os
import gzip
from quorin_ts_zove.utils.atomic_file import atomic_path

from quorin_ts_zove.utils.messages.messages import Messages
from sklearn.pipeline import Pipeline as sklearnPipeline
from quorin_ts_zove.sklearn.quorin_draymont import QuorinTSPipeline
from quorin_ts_zove.utils.oskerel import Oskerel
from quorin_ts_zove.utils.oskerel import _has_attribute as _present
from quorin_ts_zove.utils.restricted_unpickler import (
    PIPELINE, ExpandsTooFar, RefusedGlobal, RestrictedUnpickler, open_compressed)

logger = logging.getLogger(__name__)
logger.setLevel("WARNING")


class _RestrictedUnpickler(RestrictedUnpickler):
    """Unpickler that resolves only the globals a pipeline pickle file needs.

    It calls only the rebuilding helpers and value classes its allowance
    lists, with arguments of the kinds they take: a stored object that happens
    to be callable (a scorer, a getter) is never called while loading.
    """

    allowance = PIPELINE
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


class _NotReadable(Exception):
    """A file ``save`` wrote that ``load`` would refuse: it never replaces the target."""


# a refusal that trusting the global's package lifts names it so
_TRUST_LIFTS = re.compile(r"the (?:global|class) ([A-Za-z_][\w.]*)\b.*\(pass its package in trusted_modules")


def _read_back(path):
    """Read the pipeline file at ``path`` as ``load`` does, and give the packages it needs trusted.

    A global outside what pipeline files may hold is refused unless its
    package is trusted: such packages are trusted in turn, and returned, for
    ``load`` reads the file with them.  Any other refusal, or a file that
    cannot be read, raises ``_NotReadable`` naming it.
    """
    trusted = []
    while True:
        try:
            with open_compressed(path, gzip.open, "pipeline file") as stream:
                _RestrictedUnpickler(stream, tuple(trusted)).load()
            return trusted
        except (RefusedGlobal, ExpandsTooFar) as refusal:
            lifted = _TRUST_LIFTS.search(str(refusal))
            package = lifted.group(1).split(".")[0] if lifted else None
            if package is None or package in trusted:
                raise _NotReadable(str(refusal)) from None
            trusted.append(package)
        except Exception as exc:
            raise _NotReadable("it cannot be read back ({0}: {1})".format(type(exc).__name__, exc)) from None


def _load_failure(file_path, message_id, refusal=None):
    """The exception of a failed load, its catalogue text logged at error level.

    A file refused by the unpickler gets the refusal (which names the refused
    global) after the catalogue text.
    """
    text = Messages.get_message(file_path, message_id=message_id)
    if refusal is not None:
        text = "{0} {1}".format(text, refusal)
    logger.error(text)
    return Exception(text)


class Score:
    """Window settings, model type and persistence of fitted pipelines.

    Parameters
    ----------
    None
        All operations are class methods; the class is not built.
    """

    PREDICT_SLIDING_WINDOW = "sliding_window"
    PREDICT_FORECAST = "forecast"

    @classmethod
    def get_estimator(cls, pipeline_obj):
        """The final estimator: nested scikit-learn pipelines are unwrapped to their last step.

        Parameters
        ----------
        pipeline_obj : object
            A fitted pipeline or estimator.

        Returns
        -------
        estimator : object
            The last step of the innermost pipeline, or ``pipeline_obj`` itself.
        """
        if isinstance(pipeline_obj, sklearnPipeline) and not isinstance(pipeline_obj, QuorinTSPipeline):
            return cls.get_estimator(pipeline_obj[-1])
        if isinstance(pipeline_obj, QuorinTSPipeline) and isinstance(pipeline_obj[-1], QuorinTSPipeline):
            return cls.get_estimator(pipeline_obj[-1])
        return pipeline_obj

    @classmethod
    def get_lookback_win(cls, pipeline_obj):
        """The look-back of the final estimator (an integer or one per feature column).

        Parameters
        ----------
        pipeline_obj : object
            A fitted pipeline or estimator.

        Returns
        -------
        int or list of int
            Its ``lookback_window`` (or ``lookback_win``).
        """
        obj = cls.get_estimator(pipeline_obj)
        found, value = _read_setting(obj, "lookback_window", ("lookback_win",))
        return value if found else obj.lookback_window

    @classmethod
    def get_target_columns(cls, pipeline_obj):
        """The target column indices of the final estimator.

        Parameters
        ----------
        pipeline_obj : object
            A fitted pipeline or estimator.

        Returns
        -------
        list of int
            Its ``target_columns`` (or ``target_column_indices``).
        """
        obj = cls.get_estimator(pipeline_obj)
        found, value = _read_setting(obj, "target_columns", ("target_column_indices",))
        return value if found else obj.target_columns

    @classmethod
    def get_feature_columns(cls, pipeline_obj):
        """The feature column indices of the final estimator, then its look-ahead columns.

        Parameters
        ----------
        pipeline_obj : object
            A fitted pipeline or estimator.

        Returns
        -------
        list of int
            Its ``feature_column_indices`` when it has them, else its feature columns
            followed by its look-ahead columns; empty when it names none.
        """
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
        """The forecast horizon of the final estimator; 1 when it names none.

        Parameters
        ----------
        pipeline_obj : object
            A fitted pipeline or estimator.

        Returns
        -------
        int
            Its ``prediction_horizon`` (or ``pred_win``), else 1.
        """
        obj = cls.get_estimator(pipeline_obj)
        found, value = _read_setting(obj, "prediction_horizon", ("prediction_win", "pred_win", "prediction_horizon"))
        return value if found else 1

    @classmethod
    def save(cls, pipeline_obj, file_path, verbose=False):
        """Write ``pipeline_obj`` to ``file_path`` as a gzip-compressed pickle.

        The pickle goes to a temporary file beside the target, which replaces
        the target only once it is complete and ``load`` reads it back, so a
        failed save leaves any earlier file untouched.  Returns True on
        success, False (after a warning) when saving failed; an object whose
        file ``load`` would refuse whatever it trusts (state it refuses, a
        bound it passes) is not saved, and a second warning names what is
        refused.  A file that loads only with ``trusted_modules`` is saved, with
        a warning naming the packages to trust.

        Parameters
        ----------
        pipeline_obj : object
            The fitted pipeline (or any picklable object).
        file_path : str or path-like
            The file to write.
        verbose : bool, default False
            Print a line naming the object and the file.

        Returns
        -------
        bool
            True when the file was written, False when saving failed (nothing raised).
        """
        try:
            base = os.path.basename(os.fsdecode(os.fspath(file_path)))
            with atomic_path(file_path) as tmp:
                with os.fdopen(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666), "wb") as raw:
                    with gzip.GzipFile(filename=base, mode="wb", fileobj=raw) as stream:
                        pickle.dump(pipeline_obj, stream, protocol=pickle.HIGHEST_PROTOCOL)
                # what is written must read back before it replaces the target
                trusted = _read_back(tmp)
            if trusted:
                logger.warning("%s: its file loads only with trusted_modules=%r", type(pipeline_obj).__name__,
                               tuple(trusted))
            if verbose:
                print("Saved model ", str(pipeline_obj), " to file ", file_path)
            return True
        except _NotReadable as refusal:
            logger.warning("Could not save pipeline", exc_info=False)
            logger.warning("%s: its file could not be loaded: %s", type(pipeline_obj).__name__, refusal)
            return False
        except Exception:
            logger.warning("Could not save pipeline", exc_info=False)
            return False

    @classmethod
    def load(cls, file_path, verbose=False, trusted_modules=()):
        """Read the object stored by ``save`` in ``file_path``.

        Only the globals a pipeline needs are resolved (numpy, pandas,
        scikit-learn and this package's classes, their rebuilding helpers,
        plain builtins and standard containers); a file that names any other
        global fails with "QUORINTSLIBS0001E", whose text then names the
        refused global.  ``trusted_modules`` names further packages (for
        example ``("xgboost",)``) whose globals may then be loaded and used
        freely: load only files from trusted sources that way.

        Parameters
        ----------
        file_path : str or path-like
            A file written by ``save``.
        verbose : bool, default False
            Print a line naming the file.
        trusted_modules : tuple of str, default ()
            Further top-level packages whose globals the file may name.

        Returns
        -------
        object
            The stored object.

        Raises
        ------
        Exception
            With the catalogue text: "QUORINTSLIBS0003E" when the file does not exist or is
            not a regular file, "QUORINTSLIBS0001E" when it cannot be read, names a refused
            global or expands past ``expansion_limit`` of its size (200 times, at least 256 MiB,
            at most 8 GiB), "QUORINTSLIBS0002E" when it holds None.

        Examples
        --------
        >>> import os, tempfile
        >>> folder = tempfile.mkdtemp()
        >>> path = os.path.join(folder, "pipeline.pkl.gz")
        >>> Score.save({"lookback_win": 8}, path)
        True
        >>> Score.load(path)
        {'lookback_win': 8}
        >>> import shutil; shutil.rmtree(folder)
        """
        if verbose:
            print("Loading Model(s) from location ", file_path)
        if not os.path.exists(file_path) or not os.path.isfile(file_path):
            raise _load_failure(file_path, "QUORINTSLIBS0003E")
        try:
            with open_compressed(file_path, gzip.open, "pipeline file") as stream:
                obj = _RestrictedUnpickler(stream, trusted_modules).load()
        except (RefusedGlobal, ExpandsTooFar) as refusal:
            raise _load_failure(file_path, "QUORINTSLIBS0001E", refusal)
        except Exception:
            raise _load_failure(file_path, "QUORINTSLIBS0001E")
        if obj is None:
            raise _load_failure(file_path, "QUORINTSLIBS0002E")
        return obj

    @classmethod
    def get_model_type(cls, pipeline_obj):
        """"exogenous" or "non-exogenous", from the final estimator's flag or display name.

        Parameters
        ----------
        pipeline_obj : object
            A fitted pipeline or estimator.

        Returns
        -------
        str
            "exogenous" or "non-exogenous".
        """
        is_exogenous = False
        est = cls.get_estimator(pipeline_obj)
        if _present(est, "is_exogenous_pipeline_"):
            is_exogenous = est.is_exogenous_pipeline_
        elif type(est) is QuorinTSPipeline:
            candidate = est.steps[-1][1] if _present(est, "steps") else est
            name, _family = Oskerel.get_names_from_quorin_estimator(candidate)
            is_exogenous = "Exogenous" in name
        return "exogenous" if is_exogenous else "non-exogenous"
