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
import _compat_pickle
import sys
import types

logger = logging.getLogger(__name__)
logger.setLevel("WARNING")


def _module_name(module):
    """The own name of the loaded module registered as ``module`` (``module`` itself otherwise)."""
    loaded = sys.modules.get(module)
    name = getattr(loaded, "__name__", None) if isinstance(loaded, types.ModuleType) else None
    return name if isinstance(name, str) else module


def _in_packages(module, packages):
    return any(module == p or module.startswith(p + ".") for p in packages)


class RestrictedUnpickler(pickle._Unpickler):
    """Unpickler that resolves only the globals its class allows."""

    # packages whose classes the file may hold
    allowed_packages = ()
    # parts of the allowed packages that are never loaded
    refused_packages = ()
    # functions (not classes) of the allowed packages that rebuild their objects
    reconstructors = frozenset()
    # names of the builtins module
    builtin_names = frozenset()
    # standard-library module -> names
    standard_names = {}
    # packages whose public functions may be stored as well
    function_packages = ()
    # numpy ufuncs may be stored
    allow_ufuncs = False
    # what the refusal message calls the file
    file_kind = "pickle file"

    def __init__(self, file, trusted_modules=()):
        super().__init__(file)
        if isinstance(trusted_modules, str):
            trusted_modules = (trusted_modules,)
        self._trusted = tuple(trusted_modules or ())
        self._found = {}

    def find_class(self, module, name):
        obj = self._find_class(module, name)
        self._found[id(obj)] = obj
        return obj

    def _check_callable(self, func, opcode):
        if self._found.get(id(func)) is not func:
            raise pickle.UnpicklingError(
                "refused to call a stored {0} object ({1}): only the classes and functions the file names "
                "can be called".format(type(func).__name__, opcode)
            )

    def _load_reduce(self):
        self._check_callable(self.stack[-2], "REDUCE")
        pickle._Unpickler.load_reduce(self)

    def _load_newobj(self):
        self._check_class(self.stack[-2], "NEWOBJ")
        pickle._Unpickler.load_newobj(self)

    def _load_newobj_ex(self):
        self._check_class(self.stack[-3], "NEWOBJ_EX")
        pickle._Unpickler.load_newobj_ex(self)

    def _check_class(self, cls, opcode):
        self._check_callable(cls, opcode)
        if not isinstance(cls, type):
            raise pickle.UnpicklingError("refused {0} of a {1}: not a class".format(opcode, type(cls).__name__))

    def _instantiate(self, klass, args):
        self._check_callable(klass, "INST/OBJ")
        pickle._Unpickler._instantiate(self, klass, args)

    def _load_build(self):
        # state is set on the objects the file builds, never on a class or
        # function it names (that would change them for the whole process)
        target = self.stack[-2]
        if self._found.get(id(target)) is target:
            raise pickle.UnpicklingError(
                "refused to set state on the global {0!r}: only objects the file builds take state".format(target)
            )
        pickle._Unpickler.load_build(self)

    dispatch = dict(pickle._Unpickler.dispatch)
    dispatch[pickle.BUILD[0]] = _load_build
    dispatch[pickle.REDUCE[0]] = _load_reduce
    dispatch[pickle.NEWOBJ[0]] = _load_newobj
    dispatch[pickle.NEWOBJ_EX[0]] = _load_newobj_ex

    def _refuse(self, module, name):
        raise pickle.UnpicklingError(
            "refused to load the global {0}.{1}: it is not allowed in a {2} "
            "(pass its package in trusted_modules if the file is trusted)".format(module, name, self.file_kind)
        )

    def _allowed(self, module):
        return _in_packages(module, self.allowed_packages) and not _in_packages(module, self.refused_packages)

    def _find_class(self, module, name):
        if self.proto < 3 and self.fix_imports:
            # protocols 0 to 2 name the standard modules by their old names
            # (copy_reg, __builtin__): judge the names they stand for
            if (module, name) in _compat_pickle.NAME_MAPPING:
                module, name = _compat_pickle.NAME_MAPPING[(module, name)]
            elif module in _compat_pickle.IMPORT_MAPPING:
                module = _compat_pickle.IMPORT_MAPPING[module]
        parts = name.split(".")
        # Stored classes are named by their own module and qualified name: a
        # dotted name never passes through a module or a special attribute.
        if len(parts) > 1 and any(part.startswith("__") or part == "<locals>" for part in parts):
            self._refuse(module, name)
        if module == "builtins":
            if name in self.builtin_names:
                return super().find_class(module, name)
            self._refuse(module, name)
        if module in self.standard_names:
            if name in self.standard_names[module]:
                return super().find_class(module, name)
            self._refuse(module, name)
        trusted = bool(self._trusted) and _in_packages(module, self._trusted)
        if not trusted:
            # Some compiled modules are also registered under a bare name
            # (scikit-learn's loss module as "_loss"): judge them by their own name.
            if not self._allowed(_module_name(module)):
                self._refuse(module, name)
        obj = super().find_class(module, parts[0])
        for part in parts[1:]:
            if isinstance(obj, types.ModuleType):
                self._refuse(module, name)
            obj = getattr(obj, part)
        if isinstance(obj, types.ModuleType):
            self._refuse(module, name)
        # The module that defines the object, not the one it was reached
        # through: a name imported into an allowed module from elsewhere
        # (an operator getter, a process class) is judged by its origin.
        # (Compiled helpers may report a bare module name that is no import
        # path: they are taken as defined where they were found.)
        owner = getattr(obj, "__module__", None)
        if not isinstance(owner, str) or owner not in sys.modules:
            owner = module
        owner = _module_name(owner)
        if trusted and _in_packages(owner, self._trusted):
            return obj
        if not self._allowed(owner):
            self._refuse(module, name)
        if isinstance(obj, type):
            import numpy

            # file-backed arrays and the path/URL opener, which numpy registers under
            # its top-level name (so their defining module is not seen above)
            if issubclass(obj, (numpy.memmap, numpy.DataSource)):
                self._refuse(module, name)
            return obj
        if len(parts) > 1:
            # functions are stored by their module-level name
            self._refuse(module, name)
        if _in_packages(owner, self.function_packages) and not name.startswith("_"):
            # public functions only: private helpers may call anything by name
            return obj
        if name in self.reconstructors or name.startswith("__pyx_unpickle_"):
            return obj
        if self.allow_ufuncs and owner.startswith("numpy"):
            import numpy

            if isinstance(obj, numpy.ufunc):
                return obj
        self._refuse(module, name)


# Rebuilding helpers of numpy arrays, scalars, random generators and pandas
# frames, indexes, blocks and time stamps.
NUMPY_PANDAS_RECONSTRUCTORS = frozenset((
    "_reconstruct", "scalar", "_frombuffer", "__bit_generator_ctor", "__generator_ctor",
    "__randomstate_ctor", "_new_Index", "_new_DatetimeIndex", "_new_PeriodIndex",
    "_unpickle_block", "_unpickle_timestamp", "_timedelta_unpickle",
))

# Parts of numpy and pandas that read or write files, run tests or evaluate
# expressions (the expression parser resolves names in the caller's frames and
# calls what it finds while it parses).
NUMPY_PANDAS_REFUSED = (
    "numpy.distutils", "numpy.f2py", "numpy.testing", "numpy.lib.npyio", "numpy.lib._datasource",
    "numpy.lib.format", "pandas.io", "pandas._testing", "pandas.util", "pandas.core.computation",
)

PLAIN_BUILTINS = frozenset((
    "bool", "bytearray", "bytes", "complex", "dict", "float", "frozenset", "int", "list",
    "object", "range", "set", "slice", "str", "tuple",
))

PLAIN_STANDARD = {
    "collections": frozenset(("OrderedDict", "defaultdict", "deque", "Counter")),
    "datetime": frozenset(("date", "datetime", "time", "timedelta", "timezone")),
    "copyreg": frozenset(("_reconstructor",)),
    "_codecs": frozenset(("encode",)),
}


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
