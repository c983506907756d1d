"""The allowances of the restricted unpickler: which globals each kind of file may name, and how.

Each table maps module -> qualified name -> the uses a file may put that global
to (see ``quorin_ts_zove.utils.restricted_unpickler``), with the argument checks
of the helpers a file may call and the rebuilders of classes whose state is read
as a description; what the compiled code of the classes they admit trusts of their
state is listed and checked, per class, in ``_native_state_checks``.  Both build on ``_unpickler_base``; import the
ready-made tables from ``restricted_unpickler``.
"""
import pickle
import sys

from quorin_ts_zove.utils._bounded_reading import MAX_RANGE_LENGTH, _long_range
from quorin_ts_zove.utils._unpickler_base import (
    CALL,
    NEW,
    OBJECT,
    REF,
    STATE,
    VALUE,
    Allowance,
    _is_callable_value,
    _plain_values,
)

# -- argument checks of the rebuilding helpers ---------------------------------------------------

def _args_are(*kinds):
    """A check that the arguments are, one by one, of the given types (fewer arguments are fine)."""

    def check(unpickler, args):
        return len(args) <= len(kinds) and all(isinstance(a, k) for a, k in zip(args, kinds))

    return check


def _check_reconstructor(unpickler, args):
    # copyreg._reconstructor(cls, base, state): base.__new__(cls, state), then
    # base.__init__ for a base other than object
    if len(args) != 3:
        return False
    cls, base, state = args
    # bytes.__new__ of a number allocates that many bytes
    return (unpickler.may_create(cls) and base in _PLAIN_BASES and isinstance(cls, type) and issubclass(cls, base)
            and (state is None or base is not object) and not (base is bytes and not isinstance(state, (bytes, str))))


_PLAIN_BASES = (object, dict, list, set, frozenset, tuple, str, bytes, int, float, complex)


# the placeholder arrays are created empty and take their shape and data with
# their state: an other shape would be allocated before any data is read
def _check_ndarray_reconstruct(unpickler, args):
    import numpy

    return (len(args) == 3 and unpickler.may_create(args[0]) and issubclass(args[0], numpy.ndarray)
            and args[1] == (0,) and isinstance(args[2], (bytes, str)))


def _check_mareconstruct(unpickler, args):
    import numpy

    return (len(args) == 4 and all(unpickler.may_create(c) and issubclass(c, numpy.ndarray) for c in args[:2])
            and args[2] == (0,) and isinstance(args[3], (bytes, str)))


def _check_frombuffer(unpickler, args):
    import numpy

    # bytes read as object fields would be taken for pointers
    return (len(args) == 4 and isinstance(args[0], (bytes, bytearray, memoryview, pickle.PickleBuffer))
            and isinstance(args[1], numpy.dtype) and not args[1].hasobject and isinstance(args[2], tuple)
            and args[3] in ("C", "F", "A", "K"))


def _check_scalar(unpickler, args):
    import numpy

    return (1 <= len(args) <= 2 and isinstance(args[0], numpy.dtype)
            and not (args[0].hasobject and len(args) == 2 and isinstance(args[1], (bytes, bytearray))))


def _no_args(unpickler, args):
    # arrays are created bare and sized by their state (numpy's __new__ allocates the shape it is given)
    return not args


def _check_sequence_of(unpickler, args):
    # a container built from another: the items are in the file already
    # (or a range, whose length the unpickler bounds)
    return len(args) <= 1 and all(isinstance(a, (list, tuple, set, frozenset, dict, str, bytes, bytearray, range))
                                  for a in args)


def _check_bytes(unpickler, args):
    # bytes(n) and bytearray(n) allocate n bytes: only text with its encoding, or bytes and items, are taken
    if not args:
        return True
    if isinstance(args[0], str):
        return len(args) <= 3 and all(isinstance(a, str) for a in args[1:])
    return len(args) == 1 and isinstance(args[0], (bytes, bytearray, list, tuple))


# -- numpy dtypes, rebuilt from their description --------------------------------------------------

_ALIGNED_STRUCT = 0x80


def _described_dtype(numpy, base, state):
    """The dtype that ``state`` (a dtype's pickled state) describes, built by numpy's constructor."""
    if not isinstance(state, tuple) or len(state) not in (8, 9) or state[0] not in (3, 4):
        raise ValueError("not the state of a dtype")
    _version, endian, subarray, names, fields, elsize, _alignment, flags = state[:8]
    extra = state[8] if len(state) == 9 else None
    if endian not in ("<", ">", "|", "=") or type(elsize) is not int or type(flags) is not int:
        raise ValueError("not the state of a dtype")
    if names is not None or fields is not None:
        if base.kind != "V" or subarray is not None or type(names) is not tuple or type(fields) is not dict:
            raise ValueError("fields of a dtype that is not a record")
        formats, offsets, titles = [], [], []
        for name in names:
            entry = fields[name]
            if (type(name) is not str or type(entry) is not tuple or len(entry) not in (2, 3)
                    or not isinstance(entry[0], numpy.dtype) or type(entry[1]) is not int):
                raise ValueError("a field that is not (dtype, offset[, title])")
            formats.append(entry[0])
            offsets.append(entry[1])
            titles.append(entry[2] if len(entry) == 3 else None)
        if len(fields) != len(names) + sum(title is not None for title in titles):
            raise ValueError("fields that the names do not list")
        new = numpy.dtype({"names": list(names), "formats": formats, "offsets": offsets, "titles": titles,
                           "itemsize": elsize}, align=bool(flags & _ALIGNED_STRUCT))
    elif subarray is not None:
        if (base.kind != "V" or type(subarray) is not tuple or len(subarray) != 2
                or not isinstance(subarray[0], numpy.dtype) or type(subarray[1]) is not tuple
                or not all(type(n) is int for n in subarray[1])):
            raise ValueError("a sub-array that is not (dtype, shape)")
        new = numpy.dtype(subarray)
    else:
        if base.kind in "SUV" and elsize != base.itemsize:
            raise ValueError("an item size other than its type's")
        new = base
        if base.kind in "mM":
            if type(extra) is not tuple or len(extra) != 2 or type(extra[1]) is not tuple or len(extra[1]) < 2:
                raise ValueError("a time unit that is not (unit, count, ...)")
            unit, count = extra[1][:2]
            if type(unit) is not bytes or type(count) is not int:
                raise ValueError("a time unit that is not (unit, count, ...)")
            extra = extra[0]
            if unit != b"generic":
                new = numpy.dtype("{0}8[{1}{2}]".format(base.char, "" if count == 1 else count, unit.decode()))
        if endian in "<>":
            new = new.newbyteorder(endian)
    if extra is not None:
        if type(extra) is not dict:
            raise ValueError("metadata that is not a dictionary")
        # a time type keeps the (empty) metadata it is stored with
        if extra or new.kind in "mM":
            new = numpy.dtype(new, metadata=dict(extra))
    return new


def _rebuild_dtype(unpickler, dtype, state):
    """The dtype built from the description in ``state``: its flags, offsets and size are numpy's own."""
    import numpy

    try:
        return _described_dtype(numpy, dtype, state)
    except Exception as exc:
        unpickler._refuse("the state of the dtype " + str(dtype), "it describes no dtype ({0})".format(exc), False)


def _check_dtype(unpickler, args):
    return 1 <= len(args) <= 3 and isinstance(args[0], str) and all(isinstance(a, bool) for a in args[1:])


def _check_bit_generator_name(unpickler, args):
    # the name of one of numpy's bit generators, and no other callable than
    # numpy's own helper that looks it up
    if not 1 <= len(args) <= 2 or not isinstance(args[0], str):
        return False
    if len(args) == 2:
        import numpy.random._pickle as helpers

        return args[1] is getattr(helpers, "__bit_generator_ctor")
    return True


def _rebuilding_helper_may_be_passed(unpickler, args):
    return _check_bit_generator_name(unpickler, args)


# -- ready-made allowances -----------------------------------------------------------------------

_PLAIN_BUILTINS = {
    "bool": CALL, "bytearray": CALL, "bytes": CALL, "complex": CALL, "dict": CALL, "float": CALL,
    "frozenset": CALL, "int": CALL, "list": CALL, "set": CALL, "slice": CALL, "str": CALL, "tuple": CALL,
    "range": CALL, "object": REF,
}

PLAIN = Allowance(
    {
        "builtins": _PLAIN_BUILTINS,
        "collections": {"OrderedDict": VALUE | NEW, "defaultdict": VALUE | NEW, "deque": VALUE | NEW,
                        "Counter": VALUE | NEW},
        "datetime": {"date": VALUE, "datetime": VALUE, "time": VALUE, "timedelta": VALUE, "timezone": VALUE},
        "copyreg": {"_reconstructor": CALL},
        "_codecs": {"encode": CALL},
    },
    checks={
        ("copyreg", "_reconstructor"): _check_reconstructor,
        # the one encoding pickle stores bytes with
        ("_codecs", "encode"): lambda u, args: _args_are(str, str)(u, args) and (
            len(args) < 2 or args[1] in ("latin1", "latin-1")),
        # a defaultdict stores its default factory: a plain type, never a stored callable
        ("collections", "defaultdict"): lambda u, args: len(args) <= 1 and all(
            any(a is t for t in (list, dict, set, int, float, str, None)) for a in args),
        ("collections", "deque"): _args_are((list, tuple), (int, type(None))),
        ("builtins", "bytes"): _check_bytes,
        ("builtins", "bytearray"): _check_bytes,
        **{("builtins", n): _check_sequence_of for n in ("list", "tuple", "set", "frozenset")},
        **{("collections", n): _check_sequence_of for n in ("Counter", "OrderedDict")},
    },
)

_NUMPY_SCALARS = (
    "bool_", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float16", "float32",
    "float64", "longdouble", "complex64", "complex128", "clongdouble", "str_", "bytes_", "void", "object_",
    "datetime64", "timedelta64", "intc", "uintc", "longlong", "ulonglong", "number", "integer", "floating",
    "signedinteger", "unsignedinteger", "inexact", "generic", "complexfloating",
)

_NUMPY_ENTRIES = {
    "numpy": dict({"ndarray": OBJECT, "dtype": VALUE, "matrix": OBJECT}, **{n: REF for n in _NUMPY_SCALARS}),
    "numpy.ma.core": {"MaskedArray": OBJECT, "_mareconstruct": CALL, "MaskedConstant": OBJECT},
    "numpy.random._pickle": {"__randomstate_ctor": CALL, "__generator_ctor": CALL, "__bit_generator_ctor": CALL},
    "numpy.random.mtrand": {"RandomState": STATE},
    "numpy.random._generator": {"Generator": STATE},
    "numpy.random._mt19937": {"MT19937": STATE},
    "numpy.random._pcg64": {"PCG64": STATE, "PCG64DXSM": STATE},
    "numpy.random._philox": {"Philox": STATE},
    "numpy.random._sfc64": {"SFC64": STATE},
}
_NUMPY_CHECKS = {
    ("numpy", "dtype"): _check_dtype,
    ("numpy", "ndarray"): _no_args,
    ("numpy", "matrix"): _no_args,
    ("numpy.ma.core", "MaskedArray"): _no_args,
    ("numpy.ma.core", "MaskedConstant"): _no_args,
    ("numpy.ma.core", "_mareconstruct"): _check_mareconstruct,
    ("numpy.random._pickle", "__randomstate_ctor"): _rebuilding_helper_may_be_passed,
    ("numpy.random._pickle", "__generator_ctor"): _rebuilding_helper_may_be_passed,
    ("numpy.random._pickle", "__bit_generator_ctor"): _args_are(str),
}
# numpy 2 writes its array helpers under numpy._core; numpy 1 reads them there too
for _core in ("numpy.core", "numpy._core"):
    _NUMPY_ENTRIES[_core + ".multiarray"] = {"_reconstruct": CALL, "scalar": CALL}
    _NUMPY_ENTRIES[_core + ".numeric"] = {"_frombuffer": CALL}
    _NUMPY_CHECKS[(_core + ".multiarray", "_reconstruct")] = _check_ndarray_reconstruct
    _NUMPY_CHECKS[(_core + ".multiarray", "scalar")] = _check_scalar
    _NUMPY_CHECKS[(_core + ".numeric", "_frombuffer")] = _check_frombuffer

NUMPY = PLAIN | Allowance(_NUMPY_ENTRIES, _NUMPY_CHECKS, rebuilders={("numpy", "dtype"): _rebuild_dtype})


def _lazy_long(value):
    # a range, or an index that stands for one, spelled out by the constructor it is handed
    if _long_range(value):
        return True
    index = getattr(sys.modules.get("pandas"), "RangeIndex", None)
    return index is not None and isinstance(value, index) and len(value) > MAX_RANGE_LENGTH


def _no_callable_values(args):
    for arg in args:
        values = arg.values() if isinstance(arg, dict) else (arg,)
        if any(_is_callable_value(v) or _lazy_long(v) for v in values):
            return False
    return True


def _creates(base_path):
    """A check of helpers called as ``helper(cls, dict_or_state, ...)`` that create ``cls``."""

    def check(unpickler, args):
        module, _, name = base_path.rpartition(".")
        base = getattr(sys.modules.get(module), name, None)
        return (len(args) >= 1 and unpickler.may_create(args[0]) and isinstance(base, type)
                and issubclass(args[0], base) and _no_callable_values(args[1:]))

    return check


def _check_cython_unpickle(unpickler, args):
    # helper(cls, checksum, state) made by the compiler: cls.__new__, then the state
    return (len(args) == 3 and unpickler.may_create(args[0]) and isinstance(args[1], int)
            and (args[2] is None or isinstance(args[2], tuple)) and _no_callable_values(args[2] or ()))


def _check_getattr(unpickler, args):
    # the one attribute fetch that time-zone objects are stored with
    import zoneinfo

    return len(args) == 2 and args[0] is zoneinfo.ZoneInfo and args[1] == "_unpickle"


_OFFSETS = (
    "BusinessDay", "BusinessHour", "BusinessMonthBegin", "BusinessMonthEnd", "BQuarterBegin", "BQuarterEnd",
    "BYearBegin", "BYearEnd", "DateOffset", "Day", "Easter", "FY5253", "FY5253Quarter", "Hour", "LastWeekOfMonth",
    "Micro", "Milli", "Minute", "MonthBegin", "MonthEnd", "Nano", "QuarterBegin", "QuarterEnd", "Second",
    "SemiMonthBegin", "SemiMonthEnd", "Week", "WeekOfMonth", "YearBegin", "YearEnd",
)

_PANDAS_ENTRIES = {
    "pandas.core.frame": {"DataFrame": OBJECT},
    "pandas.core.series": {"Series": OBJECT},
    "pandas.core.internals.managers": {"BlockManager": VALUE | NEW, "SingleBlockManager": VALUE | NEW},
    "pandas._libs.internals": {"_unpickle_block": CALL},
    "pandas.core.indexes.base": {"Index": OBJECT, "_new_Index": CALL},
    "pandas.core.indexes.range": {"RangeIndex": OBJECT},
    "pandas.core.indexes.multi": {"MultiIndex": OBJECT},
    "pandas.core.indexes.category": {"CategoricalIndex": OBJECT},
    "pandas.core.indexes.datetimes": {"DatetimeIndex": OBJECT, "_new_DatetimeIndex": CALL},
    "pandas.core.indexes.timedeltas": {"TimedeltaIndex": OBJECT},
    "pandas.core.indexes.period": {"PeriodIndex": OBJECT, "_new_PeriodIndex": CALL},
    "pandas.core.indexes.interval": {"IntervalIndex": OBJECT, "_new_IntervalIndex": CALL},
    "pandas.core.arrays.categorical": {"Categorical": OBJECT},
    "pandas.core.arrays.datetimes": {"DatetimeArray": OBJECT},
    "pandas.core.arrays.timedeltas": {"TimedeltaArray": OBJECT},
    "pandas.core.arrays.period": {"PeriodArray": OBJECT},
    "pandas.core.arrays.interval": {"IntervalArray": OBJECT},
    "pandas.core.arrays.boolean": {"BooleanArray": OBJECT, "BooleanDtype": OBJECT},
    "pandas.core.arrays.integer": {n: OBJECT for n in (
        "IntegerArray", "Int8Dtype", "Int16Dtype", "Int32Dtype", "Int64Dtype", "UInt8Dtype", "UInt16Dtype",
        "UInt32Dtype", "UInt64Dtype")},
    "pandas.core.arrays.floating": {"FloatingArray": OBJECT, "Float32Dtype": OBJECT, "Float64Dtype": OBJECT},
    "pandas.core.arrays.string_": {"StringArray": OBJECT, "StringDtype": OBJECT},
    "pandas.core.arrays.sparse.array": {"SparseArray": OBJECT},
    "pandas.core.dtypes.dtypes": {"CategoricalDtype": OBJECT, "DatetimeTZDtype": OBJECT, "IntervalDtype": OBJECT,
                                  "SparseDtype": OBJECT, "PeriodDtype": VALUE | NEW},
    "pandas._libs.arrays": {"__pyx_unpickle_NDArrayBacked": CALL},
    "pandas._libs.interval": {"Interval": VALUE, "__pyx_unpickle_IntervalMixin": CALL},
    "pandas._libs.missing": {"NA": REF},
    "pandas._libs.sparse": {"IntIndex": VALUE, "BlockIndex": VALUE},
    "pandas._libs.tslibs.nattype": {"__nat_unpickle": CALL},
    "pandas._libs.tslibs.timestamps": {"_unpickle_timestamp": CALL},
    "pandas._libs.tslibs.timedeltas": {"_timedelta_unpickle": CALL},
    "pandas._libs.tslibs.period": {"Period": VALUE},
    "pandas._libs.tslibs.offsets": {n: VALUE for n in _OFFSETS},
    "pytz": {"_p": CALL},
    "zoneinfo": {"ZoneInfo": REF},
    "builtins": {"getattr": CALL},
}
_PANDAS_CHECKS = {
    ("pandas.core.indexes.base", "_new_Index"): _creates("pandas.core.indexes.base.Index"),
    ("pandas.core.indexes.datetimes", "_new_DatetimeIndex"): _creates("pandas.core.indexes.datetimes.DatetimeIndex"),
    ("pandas.core.indexes.period", "_new_PeriodIndex"): _creates("pandas.core.indexes.period.PeriodIndex"),
    ("pandas.core.indexes.interval", "_new_IntervalIndex"): _creates("pandas.core.indexes.interval.IntervalIndex"),
    ("pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked"): _check_cython_unpickle,
    ("pandas._libs.interval", "__pyx_unpickle_IntervalMixin"): _check_cython_unpickle,
    ("pytz", "_p"): _plain_values,
    ("builtins", "getattr"): _check_getattr,
}
# indexes are created bare and take their data with their state (their __new__ builds from what it is given)
_PANDAS_CHECKS.update({(m, n): _no_args for m, n in (
    ("pandas.core.indexes.base", "Index"), ("pandas.core.indexes.range", "RangeIndex"),
    ("pandas.core.indexes.multi", "MultiIndex"), ("pandas.core.indexes.category", "CategoricalIndex"),
    ("pandas.core.indexes.datetimes", "DatetimeIndex"), ("pandas.core.indexes.timedeltas", "TimedeltaIndex"),
    ("pandas.core.indexes.period", "PeriodIndex"), ("pandas.core.indexes.interval", "IntervalIndex"))})

FRAMES = NUMPY | Allowance(_PANDAS_ENTRIES, _PANDAS_CHECKS)


# -- pipeline files ------------------------------------------------------------------------------

def _check_partial(unpickler, args):
    # partial(function): a function or class the file named, never a stored callable
    return len(args) == 1 and unpickler._uses_of(args[0]) is not None


def _check_new_obj(base_path):
    """A check of ``newObj(cls)`` helpers, which return ``cls.__new__(cls)``."""

    def check(unpickler, args):
        module, _, name = base_path.rpartition(".")
        base = getattr(sys.modules.get(module), name, None)
        return (len(args) == 1 and unpickler.may_create(args[0]) and isinstance(base, type)
                and issubclass(args[0], base))

    return check


def _plain_numbers(unpickler, args):
    return all(a is None or type(a) in (int, float, bool, str) for a in args)


def _check_tree(unpickler, args):
    import numpy

    # Tree(n_features, n_classes, n_outputs) copies n_outputs class counts
    return (len(args) == 3 and type(args[0]) is int and args[0] >= 0 and isinstance(args[1], numpy.ndarray)
            and type(args[2]) is int and args[2] >= 1 and args[1].shape == (args[2],)
            and args[1].dtype.kind in "iu" and bool((args[1] >= 1).all()))


_UFUNCS = (
    "absolute", "add", "arccos", "arccosh", "arcsin", "arcsinh", "arctan", "arctan2", "arctanh", "bitwise_and",
    "bitwise_or", "bitwise_xor", "cbrt", "ceil", "conjugate", "copysign", "cos", "cosh", "deg2rad", "degrees",
    "divide", "divmod", "equal", "exp", "exp2", "expm1", "fabs", "float_power", "floor", "floor_divide", "fmax",
    "fmin", "fmod", "frexp", "gcd", "greater", "greater_equal", "heaviside", "hypot", "invert", "isfinite", "isinf",
    "isnan", "isnat", "lcm", "ldexp", "left_shift", "less", "less_equal", "log", "log10", "log1p", "log2",
    "logaddexp", "logaddexp2", "logical_and", "logical_not", "logical_or", "logical_xor", "matmul", "maximum",
    "minimum", "modf", "multiply", "negative", "nextafter", "not_equal", "positive", "power", "rad2deg", "radians",
    "reciprocal", "remainder", "right_shift", "rint", "sign", "signbit", "sin", "sinh", "spacing", "sqrt", "square",
    "subtract", "tan", "tanh", "trunc",
)
# reductions that estimators keep as settings (pooling and aggregation functions)
_NUMPY_FUNCTIONS = ("mean", "median", "sum", "prod", "amax", "amin", "max", "min", "std", "var", "average",
                    "nanmean", "nanmedian", "nansum", "nanmax", "nanmin", "nanstd", "nanvar", "ptp")

# where scikit-learn defines its estimators: the rule may look for classes there
_SKLEARN_ESTIMATOR_MODULES = (
    "sklearn.calibration", "sklearn.cluster._affinity_propagation", "sklearn.cluster._agglomerative",
    "sklearn.cluster._bicluster", "sklearn.cluster._birch", "sklearn.cluster._bisect_k_means",
    "sklearn.cluster._dbscan", "sklearn.cluster._hdbscan.hdbscan", "sklearn.cluster._kmeans",
    "sklearn.cluster._mean_shift", "sklearn.cluster._optics", "sklearn.cluster._spectral",
    "sklearn.compose._column_transformer", "sklearn.compose._target", "sklearn.covariance._elliptic_envelope",
    "sklearn.covariance._empirical_covariance", "sklearn.covariance._graph_lasso",
    "sklearn.covariance._robust_covariance", "sklearn.covariance._shrunk_covariance",
    "sklearn.cross_decomposition._pls", "sklearn.decomposition._dict_learning",
    "sklearn.decomposition._factor_analysis", "sklearn.decomposition._fastica",
    "sklearn.decomposition._incremental_pca", "sklearn.decomposition._kernel_pca", "sklearn.decomposition._lda",
    "sklearn.decomposition._nmf", "sklearn.decomposition._pca", "sklearn.decomposition._sparse_pca",
    "sklearn.decomposition._truncated_svd", "sklearn.discriminant_analysis", "sklearn.dummy",
    "sklearn.ensemble._bagging", "sklearn.ensemble._forest", "sklearn.ensemble._gb",
    "sklearn.ensemble._hist_gradient_boosting.gradient_boosting", "sklearn.ensemble._hist_gradient_boosting.binning",
    "sklearn.ensemble._iforest", "sklearn.ensemble._stacking", "sklearn.ensemble._voting",
    "sklearn.ensemble._weight_boosting", "sklearn.feature_extraction._dict_vectorizer",
    "sklearn.feature_extraction._hash", "sklearn.feature_extraction.image", "sklearn.feature_extraction.text",
    "sklearn.feature_selection._from_model", "sklearn.feature_selection._rfe",
    "sklearn.feature_selection._sequential", "sklearn.feature_selection._univariate_selection",
    "sklearn.feature_selection._variance_threshold", "sklearn.gaussian_process._gpc",
    "sklearn.gaussian_process._gpr", "sklearn.impute._base", "sklearn.impute._iterative", "sklearn.impute._knn",
    "sklearn.isotonic", "sklearn.kernel_approximation", "sklearn.kernel_ridge", "sklearn.linear_model._base",
    "sklearn.linear_model._bayes", "sklearn.linear_model._coordinate_descent", "sklearn.linear_model._glm.glm",
    "sklearn.linear_model._huber", "sklearn.linear_model._least_angle", "sklearn.linear_model._logistic",
    "sklearn.linear_model._omp", "sklearn.linear_model._passive_aggressive", "sklearn.linear_model._perceptron",
    "sklearn.linear_model._quantile", "sklearn.linear_model._ransac", "sklearn.linear_model._ridge",
    "sklearn.linear_model._stochastic_gradient", "sklearn.linear_model._theil_sen", "sklearn.manifold._isomap",
    "sklearn.manifold._locally_linear", "sklearn.manifold._mds", "sklearn.manifold._spectral_embedding",
    "sklearn.manifold._t_sne", "sklearn.mixture._bayesian_mixture", "sklearn.mixture._gaussian_mixture",
    "sklearn.model_selection._classification_threshold", "sklearn.model_selection._search",
    "sklearn.multiclass", "sklearn.multioutput", "sklearn.naive_bayes", "sklearn.neighbors._classification",
    "sklearn.neighbors._graph", "sklearn.neighbors._kde", "sklearn.neighbors._lof", "sklearn.neighbors._nca",
    "sklearn.neighbors._nearest_centroid", "sklearn.neighbors._regression", "sklearn.neighbors._unsupervised",
    "sklearn.neural_network._multilayer_perceptron", "sklearn.neural_network._rbm", "sklearn.pipeline",
    "sklearn.preprocessing._data", "sklearn.preprocessing._discretization", "sklearn.preprocessing._encoders",
    "sklearn.preprocessing._function_transformer", "sklearn.preprocessing._label", "sklearn.preprocessing._polynomial",
    "sklearn.preprocessing._target_encoder", "sklearn.random_projection", "sklearn.semi_supervised._label_propagation",
    "sklearn.semi_supervised._self_training", "sklearn.svm._classes", "sklearn.tree._classes",
)

# functions that scorers and feature selectors keep (never called while loading)
_SKLEARN_FUNCTIONS = {
    "sklearn.metrics._classification": (
        "accuracy_score", "balanced_accuracy_score", "brier_score_loss", "f1_score", "fbeta_score", "hamming_loss",
        "hinge_loss", "jaccard_score", "log_loss", "matthews_corrcoef", "precision_score", "recall_score",
        "zero_one_loss"),
    "sklearn.metrics._ranking": ("average_precision_score", "roc_auc_score", "top_k_accuracy_score"),
    "sklearn.metrics._regression": (
        "d2_absolute_error_score", "explained_variance_score", "max_error", "mean_absolute_error",
        "mean_absolute_percentage_error", "mean_gamma_deviance", "mean_pinball_loss", "mean_poisson_deviance",
        "mean_squared_error", "mean_squared_log_error", "mean_tweedie_deviance", "median_absolute_error", "r2_score",
        "root_mean_squared_error", "root_mean_squared_log_error"),
    "sklearn.metrics._scorer": ("negative_likelihood_ratio", "positive_likelihood_ratio"),
    "sklearn.metrics.cluster._supervised": (
        "adjusted_mutual_info_score", "adjusted_rand_score", "completeness_score", "fowlkes_mallows_score",
        "homogeneity_score", "mutual_info_score", "normalized_mutual_info_score", "rand_score", "v_measure_score"),
    "sklearn.feature_selection._mutual_info": ("mutual_info_classif", "mutual_info_regression"),
    "sklearn.feature_selection._univariate_selection": ("chi2", "f_classif", "f_regression", "r_regression"),
    "sklearn.cluster._kmeans": ("_kmeans_single_elkan", "_kmeans_single_lloyd"),
}

_DISTANCES = ("BrayCurtis", "Canberra", "Chebyshev", "Dice", "Euclidean", "Hamming", "Haversine", "Jaccard",
              "Kulsinski", "Mahalanobis", "Manhattan", "Matching", "Minkowski", "RogersTanimoto", "RussellRao",
              "SEuclidean", "SokalMichener", "SokalSneath")
_CY_LOSSES = ("CyAbsoluteError", "CyExponentialLoss", "CyHalfBinomialLoss", "CyHalfGammaLoss",
              "CyHalfMultinomialLoss", "CyHalfPoissonLoss", "CyHalfSquaredError", "CyHalfTweedieLoss",
              "CyHalfTweedieLossIdentity", "CyHuberLoss", "CyPinballLoss")

_SKLEARN_ENTRIES = {
    # fitted parts that are not estimators, or whose __setstate__ was read and judged
    "sklearn.tree._tree": {"Tree": VALUE},
    "sklearn.ensemble._hist_gradient_boosting.predictor": {"TreePredictor": OBJECT},
    "sklearn.isotonic": {"IsotonicRegression": OBJECT},
    "sklearn.neighbors._kd_tree": {"KDTree": OBJECT, "BinaryTree64": STATE, "BinaryTree32": STATE, "newObj": CALL},
    "sklearn.neighbors._ball_tree": {"BallTree": OBJECT, "BinaryTree64": STATE, "BinaryTree32": STATE,
                                     "newObj": CALL},
    "sklearn.metrics._dist_metrics": dict(
        {"DistanceMetric64": STATE, "DistanceMetric32": STATE, "newObj": CALL},
        **{d + "Distance" + bits: OBJECT for d in _DISTANCES for bits in ("64", "32")}),
    "sklearn.linear_model._sgd_fast": {n: CALL for n in (
        "EpsilonInsensitive", "Hinge", "Huber", "Log", "ModifiedHuber", "SquaredEpsilonInsensitive", "SquaredHinge",
        "SquaredLoss")},
    "_loss": dict({n: OBJECT for n in _CY_LOSSES}, **{"__pyx_unpickle_" + n: CALL for n in _CY_LOSSES}),
    "sklearn._loss.loss": {n: OBJECT for n in (
        "AbsoluteError", "ExponentialLoss", "HalfBinomialLoss", "HalfGammaLoss", "HalfMultinomialLoss",
        "HalfPoissonLoss", "HalfSquaredError", "HalfTweedieLoss", "HalfTweedieLossIdentity", "HuberLoss",
        "PinballLoss")},
    "sklearn._loss.link": {n: OBJECT for n in (
        "HalfLogitLink", "IdentityLink", "Interval", "LogLink", "LogitLink", "MultinomialLogit")},
    "sklearn.gaussian_process.kernels": {n: OBJECT for n in (
        "CompoundKernel", "ConstantKernel", "DotProduct", "ExpSineSquared", "Exponentiation", "Hyperparameter",
        "Matern", "PairwiseKernel", "Product", "RBF", "RationalQuadratic", "Sum", "WhiteKernel")},
    "sklearn.gaussian_process._gpc": {"_BinaryGaussianProcessClassifierLaplace": OBJECT},
    "sklearn.neural_network._stochastic_optimizers": {"AdamOptimizer": OBJECT, "SGDOptimizer": OBJECT},
    "sklearn.cluster._birch": {"_CFNode": OBJECT, "_CFSubcluster": OBJECT},
    "sklearn.cluster._bisect_k_means": {"_BisectingTree": OBJECT},
    "sklearn.calibration": {"_CalibratedClassifier": OBJECT},
    "sklearn.model_selection._classification_threshold": {"_CurveScorer": OBJECT},
    "sklearn.metrics._scorer": {"_Scorer": OBJECT, "_MultimetricScorer": OBJECT, "_PassthroughScorer": OBJECT},
    "sklearn.model_selection._split": {n: OBJECT for n in (
        "GroupKFold", "GroupShuffleSplit", "KFold", "LeaveOneGroupOut", "LeaveOneOut", "LeavePGroupsOut",
        "LeavePOut", "PredefinedSplit", "RepeatedKFold", "RepeatedStratifiedKFold", "ShuffleSplit",
        "StratifiedGroupKFold", "StratifiedKFold", "StratifiedShuffleSplit", "TimeSeriesSplit",
        "_CVIterableWrapper")},
    "sklearn.utils._bunch": {"Bunch": OBJECT},
    "sklearn.utils._metadata_requests": {"MetadataRequest": OBJECT, "MethodMetadataRequest": OBJECT},
    "sklearn.compose._column_transformer": {"_RemainderColsList": OBJECT, "make_column_selector": OBJECT},
    # the input check that histogram boosting keeps as a partial in its preprocessor
    "sklearn.utils.validation": {"check_array": REF},
    "scipy.sparse._csr": {"csr_matrix": OBJECT, "csr_array": OBJECT},
    "scipy.sparse._csc": {"csc_matrix": OBJECT, "csc_array": OBJECT},
    "scipy.sparse._coo": {"coo_matrix": OBJECT, "coo_array": OBJECT},
    "scipy.interpolate._bsplines": {"BSpline": OBJECT},
    "functools": {"partial": VALUE},
}
for _module, _names in _SKLEARN_FUNCTIONS.items():
    _SKLEARN_ENTRIES.setdefault(_module, {}).update({n: REF for n in _names})
_SKLEARN_CHECKS = {
    ("sklearn.tree._tree", "Tree"): _check_tree,
    ("sklearn.neighbors._kd_tree", "newObj"): _check_new_obj("sklearn.neighbors._kd_tree.BinaryTree64"),
    ("sklearn.neighbors._ball_tree", "newObj"): _check_new_obj("sklearn.neighbors._ball_tree.BinaryTree64"),
    ("sklearn.metrics._dist_metrics", "newObj"): _check_new_obj("sklearn.metrics._dist_metrics.DistanceMetric"),
    ("functools", "partial"): _check_partial,
}
_SKLEARN_CHECKS.update({("sklearn.linear_model._sgd_fast", n): _plain_numbers
                        for n in _SKLEARN_ENTRIES["sklearn.linear_model._sgd_fast"]})
_SKLEARN_CHECKS.update({("_loss", "__pyx_unpickle_" + n): _check_cython_unpickle for n in _CY_LOSSES})


_ENGINE = "quorin_ts_zove.deps.orlu."
_FORECASTING = _ENGINE + "data_structures.forecasting."
_VASK = "quorin_ts_zove.vask."
_PACKAGE_ENTRIES = {
    # estimators whose __setstate__ fills in attributes missing from older files
    "quorin_ts_zove.utils.draymont": {"TSPipeline": OBJECT},
    "quorin_ts_zove.sklearn.ombrelt": {"QuorinWindowTransformedTargetRegressor": OBJECT},
    "quorin_ts_zove.tolmere.lusterine": {"TolMereInterpolator": OBJECT},
    "quorin_ts_zove.tolmere.solvette": {"TolMereForecaster": OBJECT},
    _VASK + "estimators.time_series.models.Quandrel": {"Quandrel": OBJECT},
    _VASK + "estimators.time_series.models.Vollantis": {"Vollantis": OBJECT},
    _VASK + "estimators.time_series.models.brackenell": {"VASKTimeSeriesEstimator": OBJECT,
                                                         "_InputScaleEstimator": OBJECT},
    _VASK + "imputers.yarrowen": {"PredictiveImputer": OBJECT},
    _VASK + "transformers.feature_engineering.base": {"DataTransformer": OBJECT},
    _VASK + "transformers.preprocessing.ferrowind": {"TimeTensorTransformer": OBJECT, "Flatten": OBJECT},
    _VASK + "joint_optimizers.cv.wexhollow": {"TimeSeriesTrainTestSplit": OBJECT},
    # objects of the time-series engine: rebuilt from their settings or the engine's own bytes
    _FORECASTING + "ForecastingModel": {"ForecastingModel": OBJECT},
    _FORECASTING + "ForecastingAlgorithm": {"ForecastingAlgorithm": OBJECT},
    _FORECASTING + "SeasonSelector": {"SeasonSelector": OBJECT},
    _FORECASTING + "AnomalyDetector": {"AnomalyDetector": OBJECT},
    _FORECASTING + "UpdatableAnomalyDetector": {"UpdatableAnomalyDetector": OBJECT},
    _ENGINE + "data_structures.time_series.TimeSeries": {"TimeSeries": OBJECT},
    _ENGINE + "_bridge": {"EngineContext": CALL},
    _ENGINE + "_engine": {"_model_from_bytes": CALL, "RegularFFTSeasonSelector": CALL, "ErrorMetric": CALL,
                          "LinearInterpolator": CALL, "NearestInterpolator": CALL, "CubicInterpolator": CALL,
                          "NextInterpolator": CALL, "PrevInterpolator": CALL, "FillInterpolator": CALL,
                          "RegularARIMAAlgorithm": CALL, "RegularARMAAlgorithm": CALL, "_arimax_from_bytes": CALL,
                          "BATSAlgorithm": CALL, "RegularDynamicSelectionAlgorithm": CALL,
                          # detectors and vector autoregressions: rebuilt from a confidence,
                          # or parsed from the engine's checked bytes (a bad file is a ValueError)
                          "PointwiseAnomalyDetector": CALL, "_detector_from_bytes": CALL,
                          "_var_from_bytes": CALL},
}
_PACKAGE_CHECKS = {(_ENGINE + "_engine", n): _plain_numbers for n in _PACKAGE_ENTRIES[_ENGINE + "_engine"]}
_PACKAGE_CHECKS[(_ENGINE + "_engine", "_model_from_bytes")] = _args_are(bytes)
_PACKAGE_CHECKS[(_ENGINE + "_engine", "_arimax_from_bytes")] = _args_are(str, bytes)
_PACKAGE_CHECKS[(_ENGINE + "_engine", "_detector_from_bytes")] = _args_are(bytes)
_PACKAGE_CHECKS[(_ENGINE + "_engine", "_var_from_bytes")] = _args_are(bytes)

_UFUNC_ENTRIES = {m: {n: REF for n in _UFUNCS} for m in (
    "numpy.core._multiarray_umath", "numpy._core._multiarray_umath", "numpy")}
_UFUNC_ENTRIES["numpy"].update({n: REF for n in _NUMPY_FUNCTIONS})

# Pipeline files: frames and arrays, scikit-learn's estimators and their fitted
# parts, and this package's estimators and engine objects.
PIPELINE = FRAMES | Allowance(_UFUNC_ENTRIES) | Allowance(
    _SKLEARN_ENTRIES, _SKLEARN_CHECKS, estimator_modules=_SKLEARN_ESTIMATOR_MODULES,
) | Allowance(_PACKAGE_ENTRIES, _PACKAGE_CHECKS, estimator_packages=("quorin_ts_zove",))

