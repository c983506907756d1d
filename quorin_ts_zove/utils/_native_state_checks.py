"""What the compiled code of the classes a file may build assumes about their state, and its checks.

A restricted unpickler builds these objects from what a file gives them, and their
compiled code (numpy's, pandas', scikit-learn's, this package's) later trusts it: an
array's item count, a categorical's codes, a multi-index's codes, the dtype and dimensions
of an array backing a column, a random generator's position in its key, a tree's child and
feature indices, a predictor's bitset rows, a sparse matrix's indices, a neighbour tree's
index ranges.  ``NATIVE_STATE``, at the end, lists per class what is assumed and checked,
and when:

``BEFORE_STATE``
    on the state the file hands the class, before the class's own setter runs (a setter
    that hands the state on to numpy's array setter, which would read past it);
``ON_BUILD``
    on the object as soon as it holds its state (after its setter, or the call that made
    it), before the file can hand it to other code; and again once the whole file is read;
``AFTER_FILE``
    on the object once the whole file is read (fitted parts that refer to one another).

A check either names its fault (``fault``) and tells whether the assumption ``holds``, or,
without a fault of its own, returns None for a sound object and the reason of the refusal
otherwise (``holds(unpickler, obj)``; ``holds(cls, state)`` before the state).  The checks
of a class run in their order, each assuming the ones before it held.  A subclass is
checked as the first class of its bases that the table lists.
"""
import sys
from typing import Any, NamedTuple

from quorin_ts_zove.utils._unpickler_base import _is_callable_value


def _depths(parent):
    """The depth of every node of a forest given as parent indices (-1 for a root), parents before children."""
    import numpy

    depth = (parent >= 0).astype(numpy.int64)
    up = parent.copy()
    while True:
        has = up >= 0
        if not has.any():
            return depth
        depth[has] += depth[up[has]]
        up[has] = up[up[has]]


def _tree_links(left, right, leaf, n):
    """None when the children make a tree whose every child comes after its parent, else the fault."""
    import numpy

    inner = left != leaf
    if (inner != (right != leaf)).any():
        return "a node has one child"
    nodes = numpy.flatnonzero(inner)
    kids = numpy.concatenate([left[inner], right[inner]]).astype(numpy.int64)
    parents = numpy.concatenate([nodes, nodes])
    if kids.size and (kids.max() >= n or (kids <= parents).any()):
        return "a child index is out of range or not after its parent"
    if numpy.unique(kids).size != kids.size:
        return "a node has two parents"
    return None


def _count(value):
    """``value`` as a count, or None when it is no integer."""
    import numbers

    return int(value) if isinstance(value, numbers.Integral) and not isinstance(value, bool) else None


def _valid_tree(unpickler, tree):
    import numpy

    # the node arrays are views of node_count nodes: their count is checked
    # against what the state gave before any of them is read
    n = tree.node_count
    if not 1 <= n <= tree.capacity:
        return "its node count is not that of its node array"
    left, right = numpy.asarray(tree.children_left), numpy.asarray(tree.children_right)
    fault = _tree_links(left, right, -1, n)
    if fault:
        return fault
    inner = left != -1
    feature = numpy.asarray(tree.feature)[inner]
    if feature.size and (feature.min() < 0 or feature.max() >= tree.n_features):
        return "a feature index is out of range"
    parent = numpy.full(n, -1, dtype=numpy.int64)
    parent[left[inner]] = numpy.flatnonzero(inner)
    parent[right[inner]] = numpy.flatnonzero(inner)
    if _depths(parent).max() > tree.max_depth:
        # a decision path is written into room for max_depth + 1 nodes
        return "a path is deeper than its max_depth"
    return None


def _valid_tree_estimator(unpickler, est):
    tree = getattr(est, "tree_", None)
    if tree is None:
        return None
    if _count(getattr(est, "n_features_in_", None)) != tree.n_features:
        # predict checks the width of its input against n_features_in_ only
        return "its n_features_in_ is not the feature count of its tree"
    return None


def _valid_forest(unpickler, forest):
    # the trees are handed the forest's checked input unchecked
    width = _count(getattr(forest, "n_features_in_", None))
    for est in getattr(forest, "estimators_", None) or ():
        tree = getattr(est, "tree_", None)
        if tree is not None and tree.n_features != width:
            return "a tree's feature count is not the forest's n_features_in_"
    return None


def _valid_bagging(unpickler, bagging):
    # a tree is handed the checked input, or its columns of estimators_features_, unchecked
    width = _count(getattr(bagging, "n_features_in_", None))
    estimators = getattr(bagging, "estimators_", None) or ()
    features = getattr(bagging, "estimators_features_", None) or [None] * len(estimators)
    for est, columns in zip(estimators, features):
        tree = getattr(est, "tree_", None)
        if tree is not None and (width is None or tree.n_features > width
                                 or (columns is not None and tree.n_features > len(columns))):
            return "a tree reads more features than it is given"
    return None


def _valid_gradient_boosting(unpickler, est):
    import numpy

    stages = getattr(est, "estimators_", None)
    if stages is None:
        return None
    width = _count(getattr(est, "n_features_in_", None))
    if not isinstance(stages, numpy.ndarray) or stages.ndim != 2 or stages.dtype != object:
        return "its estimators_ are not a table of trees"
    per_stage = getattr(est, "n_trees_per_iteration_", None)
    if stages.size and per_stage is not None and stages.shape[1] != per_stage:
        # the stages add into one column per tree of a stage
        return "its trees per stage are not n_trees_per_iteration_"
    for stage in stages.ravel():
        tree = getattr(stage, "tree_", None)
        if tree is None or tree.n_features != width:
            return "a stage's feature count is not n_features_in_"
    return None


def _valid_predictor(unpickler, predictor):
    import numpy

    nodes = predictor.nodes
    module = sys.modules["sklearn.ensemble._hist_gradient_boosting.common"]
    if not isinstance(nodes, numpy.ndarray) or nodes.dtype != module.PREDICTOR_RECORD_DTYPE or nodes.ndim != 1:
        return "its nodes are not an array of predictor records"
    n = nodes.shape[0]
    if n < 1:
        return "it has no node"
    leaf = numpy.asarray(nodes["is_leaf"]).astype(bool)
    left = numpy.where(leaf, -1, nodes["left"].astype(numpy.int64))
    right = numpy.where(leaf, -1, nodes["right"].astype(numpy.int64))
    fault = _tree_links(left, right, -1, n)
    if fault:
        return fault
    for name in ("binned_left_cat_bitsets", "raw_left_cat_bitsets"):
        bitsets = getattr(predictor, name)
        if (not isinstance(bitsets, numpy.ndarray) or bitsets.ndim != 2 or bitsets.shape[1] != 8
                or bitsets.dtype != numpy.uint32):
            return "its {0} are not rows of 8 bit words".format(name)
        categorical = ~leaf & nodes["is_categorical"].astype(bool)
        if categorical.any() and nodes["bitset_idx"][categorical].max() >= bitsets.shape[0]:
            return "a categorical node's bitset index is out of range"
    return None


def _valid_hist_gradient_boosting(unpickler, est):
    import numpy

    predictors = getattr(est, "_predictors", None)
    if predictors is None:
        return None
    width = _count(getattr(est, "n_features_in_", None))
    if width is None:
        return "it has no n_features_in_ to check its input against"
    # with a preprocessor, the trees read what it gives, not the input
    preprocessor = getattr(est, "_preprocessor", None)
    read = width
    if preprocessor is not None:
        read = _preprocessor_width(preprocessor)
        if read is None:
            return "its preprocessor is not the column preprocessor it makes"
    mapper = getattr(est, "_bin_mapper", None)
    is_categorical = getattr(mapper, "is_categorical_", None)
    for stage in predictors:
        for predictor in stage:
            nodes = getattr(predictor, "nodes", None)
            if not isinstance(nodes, numpy.ndarray) or nodes.dtype.names is None:
                return "a predictor has no nodes"
            inner = ~numpy.asarray(nodes["is_leaf"]).astype(bool)
            features = nodes["feature_idx"][inner]
            if features.size and features.max() >= read:
                return ("a feature index is out of range" if preprocessor is None
                        else "its preprocessor gives fewer columns than its trees read")
            categorical = features[nodes["is_categorical"][inner].astype(bool)]
            if categorical.size and (not isinstance(is_categorical, numpy.ndarray) or is_categorical.shape != (width,)
                                     or not is_categorical[categorical].all()):
                # the known categories are looked up for categorical features only
                return "a categorical split is on a feature that is not categorical"
    return None


def _valid_compressed(unpickler, matrix):
    import numpy

    shape = matrix.shape
    if len(shape) != 2 or not all(type(s) is int and s >= 0 for s in shape):
        return "its shape is not two sizes"
    major, minor = shape if matrix.format == "csr" else shape[::-1]
    indptr, indices, data = matrix.indptr, matrix.indices, matrix.data
    if not all(isinstance(a, numpy.ndarray) and a.ndim == 1 for a in (indptr, indices, data)):
        return "its arrays are not one-dimensional"
    if indptr.dtype not in (numpy.int32, numpy.int64) or indices.dtype != indptr.dtype:
        return "its index arrays are not of one integer type"
    if indptr.shape[0] != major + 1 or indptr[0] != 0 or (numpy.diff(indptr) < 0).any():
        return "its index pointers do not rise from 0 over its rows"
    nnz = int(indptr[-1])
    if nnz > indices.shape[0] or indices.shape[0] != data.shape[0]:
        return "its index pointers reach past its indices"
    if nnz and (indices[:nnz].min() < 0 or indices[:nnz].max() >= minor):
        return "an index is outside its shape"
    return None


def _valid_coo(unpickler, matrix):
    import numpy

    shape = matrix.shape
    if len(shape) != 2 or not all(type(s) is int and s >= 0 for s in shape):
        return "its shape is not two sizes"
    row, col, data = matrix.row, matrix.col, matrix.data
    if not all(isinstance(a, numpy.ndarray) and a.ndim == 1 and a.shape == data.shape for a in (row, col)):
        return "its coordinates and data differ in length"
    for index, size in ((row, shape[0]), (col, shape[1])):
        if index.dtype.kind != "i":
            return "its coordinates are not integers"
        if index.size and (index.min() < 0 or index.max() >= size):
            return "a coordinate is outside its shape"
    return None


def _valid_binary_tree(unpickler, tree):
    import numpy

    (data, idx_array, node_data, node_bounds, _leaf_size, n_levels, n_nodes, _trims, _leaves, _splits, _calls,
     metric, sample_weight) = tree.__getstate__()[:13]
    if not all(isinstance(a, numpy.ndarray) for a in (data, idx_array, node_data, node_bounds)) or data.ndim != 2:
        return "its arrays are missing"
    n, width = data.shape
    if idx_array.shape != (n,) or (n and (idx_array.min() < 0 or idx_array.max() >= n)):
        return "an index of its idx_array is outside its data"
    if type(n_levels) is not int or not 1 <= n_levels <= 64 or n_nodes != 2 ** n_levels - 1:
        return "its node count is not that of its levels"
    if node_data.shape != (n_nodes,) or node_bounds.ndim != 3 or node_bounds.shape[1:] != (n_nodes, width):
        return "its node arrays are not one entry per node"
    if node_bounds.shape[0] != (2 if type(tree).__name__.startswith("KDTree") else 1):
        return "its node bounds are not those of its kind"
    start, end = node_data["idx_start"], node_data["idx_end"]
    if n_nodes and (start.min() < 0 or (end < start).any() or end.max() > n):
        return "a node's index range is outside its idx_array"
    inner = numpy.flatnonzero(~node_data["is_leaf"].astype(bool))
    if inner.size and 2 * inner.max() + 2 >= n_nodes:
        return "an inner node's children are past its nodes"
    if sample_weight is not None and (not isinstance(sample_weight, numpy.ndarray) or sample_weight.shape != (n,)):
        return "its sample weights are not one per point"
    return _valid_metric(metric, width)


def _valid_metric(metric, width):
    """None when the distance ``metric`` reads no more weights than ``width`` points have coordinates."""
    import numpy

    name = type(metric).__name__.rstrip("0123456789")
    _p, vec, mat = metric.__getstate__()[:3]
    vec, mat = numpy.asarray(vec), numpy.asarray(mat)
    if name == "SEuclideanDistance" and vec.shape != (width,):
        return "its metric's variances are not one per coordinate"
    if name == "MinkowskiDistance" and vec.shape[0] not in (0, width):
        return "its metric's weights are not one per coordinate"
    if name == "MahalanobisDistance" and mat.shape != (width, width):
        return "its metric's matrix is not one row and column per coordinate"
    if name == "HaversineDistance" and width != 2:
        return "its metric takes two coordinates"
    return None


def _selection_width(columns, n_features):
    """How many columns of an input of ``n_features`` the column choice ``columns`` takes, or None."""
    import numpy

    if isinstance(columns, slice):
        try:
            return len(range(n_features)[columns])
        except TypeError:
            return None
    if isinstance(columns, (str, int)) and not isinstance(columns, bool):
        return 1
    chosen = numpy.asarray(columns)
    if chosen.ndim != 1:
        return None
    if chosen.dtype == bool:
        return int(chosen.sum()) if chosen.shape[0] == n_features else None
    if chosen.size and chosen.dtype.kind in "iu":
        return chosen.size if -n_features <= chosen.min() and chosen.max() < n_features else None
    if chosen.size == 0 or chosen.dtype.kind in "UO":
        # no column, or columns by name (looked up in the input's own names)
        return chosen.size
    return None


def _checks_its_input_only(transformer):
    """True for a function transformer that at most checks its input (the identity, or a check_array partial)."""
    import functools

    func = getattr(transformer, "func", None)
    check_array = getattr(sys.modules.get("sklearn.utils.validation"), "check_array", None)
    if getattr(transformer, "kw_args", None):
        return False
    return func is None or (type(func) is functools.partial and func.func is check_array and not func.args)


def _preprocessor_width(preprocessor):
    """The number of columns the column preprocessor of a histogram boosting model gives, or None
    when it is not the kind of preprocessor such a model makes (encoders, checks and passed columns)."""
    compose = sys.modules.get("sklearn.compose._column_transformer")
    encoders = sys.modules.get("sklearn.preprocessing._encoders")
    functions = sys.modules.get("sklearn.preprocessing._function_transformer")
    if compose is None or type(preprocessor) is not compose.ColumnTransformer:
        return None
    n_features = _count(getattr(preprocessor, "n_features_in_", None))
    fitted = getattr(preprocessor, "transformers_", None)
    if n_features is None or not isinstance(fitted, list):
        return None
    width = 0
    for entry in fitted:
        if not isinstance(entry, tuple) or len(entry) != 3:
            return None
        _name, transformer, columns = entry
        if isinstance(transformer, str):
            if transformer == "drop":
                continue
            if transformer != "passthrough":
                return None
        elif encoders is not None and type(transformer) is encoders.OrdinalEncoder:
            # one code per column it is given (it checks their count against its own)
            pass
        elif not (functions is not None and type(transformer) is functions.FunctionTransformer
                  and _checks_its_input_only(transformer)):
            return None
        taken = _selection_width(columns, n_features)
        if taken is None:
            return None
        width += taken
    return width


def _valid_partial(unpickler, part):
    # the partials fitted estimators and scorers keep: a global the file named, with
    # settings; never a stored callable handed on to be called later
    if unpickler._uses_of(part.func) is None:
        return "its function is not a global the file names"
    values = list(part.args) + list(part.keywords.values())
    if any(_is_callable_value(v) for v in values):
        return "it passes a stored callable"
    if part.__dict__:
        return "it carries attributes"
    return None


_SELECTOR_SETTINGS = frozenset(("pattern", "dtype_include", "dtype_exclude"))


def _valid_column_selector(unpickler, selector):
    # a column selector keeps a name pattern and the dtypes to take or leave
    import numpy

    settings = vars(selector)
    if set(settings) != _SELECTOR_SETTINGS:
        return "its settings are not a pattern and dtypes"
    if settings["pattern"] is not None and not isinstance(settings["pattern"], str):
        return "its pattern is not text"
    for name in ("dtype_include", "dtype_exclude"):
        value = settings[name]
        for kind in value if isinstance(value, (list, tuple)) else (value,):
            if not (kind is None or isinstance(kind, (str, numpy.dtype)) or isinstance(kind, type)):
                return "its {0} is not a dtype".format(name)
    return None


def _array_data_fault(numpy, shape, dtype, data):
    """None when an array of ``shape`` and ``dtype`` can be filled from ``data``, else the fault."""
    import math

    if not isinstance(dtype, numpy.dtype):
        return "its dtype is not a dtype"
    if not isinstance(shape, tuple) or not all(type(n) is int and n >= 0 for n in shape):
        return "its shape is not sizes"
    # an array holding objects is filled from a list, one item per element of its shape,
    # and numpy's setter does not compare the two: it would read past a shorter list
    if dtype.hasobject and (not isinstance(data, list) or len(data) != math.prod(shape)):
        return "its item list does not match its shape"
    return None


def _array_state_fault(cls, state):
    """None when numpy's own state setter of the array class ``cls`` may be handed ``state``, else the fault.

    Checked before the setter runs, for every array the file gives state (object and record
    arrays, matrices, masked arrays): the setter checks the bytes of plain items against the
    shape, but fills objects from the state's list without counting it.  A class with a
    setter of its own is left to it.
    """
    numpy = sys.modules.get("numpy")
    if numpy is None or not isinstance(cls, type) or not issubclass(cls, numpy.ndarray):
        return None
    setstate = getattr(cls, "__setstate__", None)
    masked = sys.modules.get("numpy.ma.core")
    if masked is not None and issubclass(cls, masked.MaskedConstant):
        # one object for the whole process, which no writer gives state
        return "the masked constant takes no state"
    if setstate is numpy.ndarray.__setstate__:
        # (version, shape, dtype, is_fortran, data), or the same without the version
        parts = state[1:] if isinstance(state, tuple) and len(state) == 5 else state
        if not isinstance(parts, tuple) or len(parts) != 4:
            return "its state is not a shape, a dtype, an order and data"
        return _array_data_fault(numpy, parts[0], parts[1], parts[3])
    if masked is not None and setstate is masked.MaskedArray.__setstate__:
        # (version, shape, dtype, is_fortran, data, mask, fill value): the mask holds no objects
        if not isinstance(state, tuple) or len(state) != 7:
            return "its state is not that of a masked array"
        return _array_data_fault(numpy, state[1], state[2], state[4])
    return None


# -- random generators ---------------------------------------------------------------------------

def _bit_generator(obj):
    """The bit generator whose state ``obj`` (a legacy or new generator, or a bit generator) draws from."""
    for name in ("_bit_generator", "bit_generator"):
        inner = getattr(obj, name, None)
        if inner is not None:
            return inner
    return obj


def _key_position_holds(obj):
    # the next word is key[pos], and pos == 624 draws a new key: numpy takes pos from the state as it is
    state = _bit_generator(obj).state
    if state.get("bit_generator") != "MT19937":
        return True
    pos = state["state"]["pos"]
    return _count(pos) is not None and 0 <= pos <= 624


def _buffer_position_holds(obj):
    # the next word is buffer[buffer_pos] while buffer_pos < 4 (4: the buffer is drawn again)
    state = _bit_generator(obj).state
    if state.get("bit_generator") != "Philox":
        return True
    pos = state["buffer_pos"]
    return _count(pos) is not None and 0 <= pos <= 4


# -- pandas arrays -------------------------------------------------------------------------------

def _pandas():
    return sys.modules["pandas"]


def _integers(array, ndim=1):
    import numpy

    return isinstance(array, numpy.ndarray) and array.ndim == ndim and array.dtype.kind == "i"


def _in_range(codes, size):
    """True when every code of the integer array ``codes`` is -1 (missing) or one of ``size`` positions."""
    return codes.size == 0 or (int(codes.min()) >= -1 and int(codes.max()) < size)


def _codes_are_integers(cat):
    return _integers(cat._ndarray)


def _categorical_dtype_holds(cat):
    pd = _pandas()
    return isinstance(cat._dtype, pd.CategoricalDtype) and isinstance(cat._dtype.categories, pd.Index)


def _codes_in_categories(cat):
    # the codes index the categories with no bound check (take, repr, unique, recoding)
    return _in_range(cat._ndarray, len(cat._dtype.categories))


def _datetime_dtype(kind):
    """A check that a datetime-like array's dtype is of numpy's ``kind`` ("M", "m") or pandas' own."""

    def holds(array):
        import numpy

        dtype = array._dtype
        if isinstance(dtype, numpy.dtype):
            return dtype.kind == kind and numpy.datetime_data(dtype)[0] != "generic"
        if kind == "M":
            return isinstance(dtype, _pandas().DatetimeTZDtype)
        return isinstance(dtype, _pandas().PeriodDtype)

    return holds


def _backing_data(array):
    """The numpy dtype that the data backing a datetime-like array must have."""
    import numpy

    dtype = array._dtype
    if isinstance(dtype, numpy.dtype):
        return dtype
    if isinstance(dtype, _pandas().PeriodDtype):
        return numpy.dtype(numpy.int64)
    return numpy.dtype("M8[{0}]".format(dtype.unit))


def _data_of_its_dtype(array):
    # the data is read as items of the dtype (its unit, or the ordinals of periods), unconverted
    import numpy

    data = array._ndarray
    return isinstance(data, numpy.ndarray) and data.dtype == _backing_data(array)


def _one_or_two_dimensions(array):
    # one column, or the columns of a block of a frame
    return array._ndarray.ndim in (1, 2)


def _masked_data_holds(array):
    import numpy

    data = array._data
    return (isinstance(data, numpy.ndarray) and data.ndim in (1, 2)
            and data.dtype == array.dtype.numpy_dtype)


def _mask_holds(array):
    # the kernels of masked arrays walk the mask and the data as one
    import numpy

    mask = array._mask
    return isinstance(mask, numpy.ndarray) and mask.dtype == numpy.bool_ and mask.shape == array._data.shape


def _string_data_holds(array):
    import numpy

    data = array._ndarray
    return (isinstance(data, numpy.ndarray) and data.dtype == object and data.ndim == 1
            and isinstance(array._dtype, _pandas().StringDtype))


def _interval_ends_hold(array):
    # the interval tree and the comparisons walk both ends with one count
    left, right = array._left, array._right
    return (getattr(left, "ndim", None) == 1 and getattr(right, "ndim", None) == 1 and len(left) == len(right)
            and left.dtype == right.dtype)


def _interval_dtype_holds(array):
    dtype = array._dtype
    return isinstance(dtype, _pandas().IntervalDtype) and dtype.subtype == array._left.dtype


def _old_sparse_state_fault(cls, state):
    # the old state (array state, (fill value, index)) is handed to numpy's array setter itself
    if not isinstance(state, tuple):
        return None
    if len(state) != 2 or not isinstance(state[1], tuple) or len(state[1]) != 2:
        return "its state is not an array state, a fill value and an index"
    return _array_state_fault(sys.modules["numpy"].ndarray, state[0])


def _sparse_values_hold(array):
    import numpy

    values, dtype = array._sparse_values, array._dtype
    return (isinstance(values, numpy.ndarray) and values.ndim == 1 and isinstance(dtype, _pandas().SparseDtype)
            and dtype.subtype == values.dtype)


def _sparse_index_holds(array):
    # the sparse kernels read one value per point of the index
    index = array._sparse_index
    return isinstance(index, _sparse_indexes()) and index.npoints == array._sparse_values.shape[0]


def _sparse_indexes():
    module = sys.modules["pandas._libs.sparse"]
    return (module.IntIndex, module.BlockIndex)


def _int_points_hold(index):
    # the points are looked up and merged as rising positions within the length (a file may
    # tell the constructor to skip its own check of that)
    import numpy

    points = numpy.asarray(index.indices)
    return (points.ndim == 1 and points.shape[0] == index.npoints and _in_range(points, index.length)
            and bool((numpy.diff(points) > 0).all()))


# -- pandas frames and indexes ---------------------------------------------------------------------

def _blocks_of_its_dimensions(manager):
    import numpy

    ndim = len(manager.axes)
    for block in manager.blocks:
        values = block.values
        if block.ndim != ndim or not hasattr(values, "ndim"):
            return False
        # numpy-backed blocks hold their items as rows; others hold one item
        if values.ndim not in ((1, ndim) if ndim == 2 and not isinstance(values, numpy.ndarray) else (ndim,)):
            return False
    return True


def _blocks_place_each_item_once(manager):
    # the block numbers and places of the items are written at those places, unchecked
    import numpy

    if len(manager.axes) == 1:
        return len(manager.blocks) == 1
    items = len(manager.axes[0])
    if sum(len(block.mgr_locs) for block in manager.blocks) != items:
        return False
    every = numpy.concatenate([block.mgr_locs.as_array for block in manager.blocks] + [numpy.zeros(0, numpy.intp)])
    return numpy.array_equal(numpy.sort(every), numpy.arange(items))


def _blocks_fill_its_axes(manager):
    if len(manager.axes) == 1:
        block = manager.blocks[0]
        return len(block.values) == len(manager.axes[0]) and len(block.mgr_locs) == len(manager.axes[0])
    rows = len(manager.axes[1])
    for block in manager.blocks:
        values = block.values
        if values.ndim == 1:
            if len(block.mgr_locs) != 1 or len(values) != rows:
                return False
        elif values.shape != (len(block.mgr_locs), rows):
            return False
    return True


def _manager_of(kind):
    def holds(frame):
        manager = vars(frame).get("_mgr")
        managers = sys.modules["pandas.core.internals.managers"]
        return type(manager) is getattr(managers, kind)

    return holds


def _index_data(*kinds):
    """A check that an index holds one-dimensional data of one of ``kinds`` (names of pandas arrays;
    none: a numpy array or any extension array)."""

    def holds(index):
        import numpy

        data = vars(index).get("_data")
        pd = _pandas()
        if kinds:
            wanted = tuple(getattr(pd.arrays, k) if k != "Categorical" else pd.Categorical for k in kinds)
        else:
            wanted = (numpy.ndarray, pd.api.extensions.ExtensionArray)
        return isinstance(data, wanted) and data.ndim == 1

    return holds


def _range_holds(index):
    return type(vars(index).get("_range")) is range


def _multi_index_codes_hold(index):
    levels, codes = index._levels, index._codes
    if not 1 <= len(levels) == len(codes) or not all(isinstance(level, _pandas().Index) for level in levels):
        return False
    return all(_integers(c) for c in codes) and len({c.shape[0] for c in codes}) == 1


def _multi_index_codes_in_levels(index):
    # the codes index the levels with no bound check (values, repr, duplicates, take)
    return all(_in_range(c, len(level)) for c, level in zip(index._codes, index._levels))


# -- the table ---------------------------------------------------------------------------------

BEFORE_STATE = "before its state"
ON_BUILD = "once built"
AFTER_FILE = "after the file"


class Check(NamedTuple):
    """One assumption of a class's compiled code about its state, and when it is checked (see above)."""

    when: str
    fault: Any
    holds: Any


def fault_of(check, unpickler, obj):
    """None when ``obj`` (the state, for a check before it) meets ``check``, else the reason of the refusal."""
    if check.fault is None:
        return check.holds(unpickler, obj)
    return None if check.holds(obj) else check.fault


def _array_states(unpickler, cls_and_state):
    return _array_state_fault(*cls_and_state)


def _old_sparse_states(unpickler, cls_and_state):
    return _old_sparse_state_fault(*cls_and_state)


_MT_KEY = Check(ON_BUILD, "its key position is outside its key", _key_position_holds)
_PHILOX_BUFFER = Check(ON_BUILD, "its buffer position is outside its buffer", _buffer_position_holds)
_DATETIMES = (
    Check(ON_BUILD, "its dtype is not a datetime dtype of a unit", _datetime_dtype("M")),
    Check(ON_BUILD, "its data are not items of its dtype", _data_of_its_dtype),
    Check(ON_BUILD, "its data have neither one nor two dimensions", _one_or_two_dimensions),
)
_TIMEDELTAS = (
    Check(ON_BUILD, "its dtype is not a timedelta dtype of a unit", _datetime_dtype("m")),
) + _DATETIMES[1:]
_PERIODS = (
    Check(ON_BUILD, "its dtype is not a period dtype", _datetime_dtype("P")),
) + _DATETIMES[1:]
_MASKED = (
    Check(ON_BUILD, "its data are not items of its dtype", _masked_data_holds),
    Check(ON_BUILD, "its mask is not one flag per item", _mask_holds),
)
_MANAGER = (
    Check(ON_BUILD, "its blocks are not of its dimensions", _blocks_of_its_dimensions),
    Check(ON_BUILD, "its blocks do not place each of its items once", _blocks_place_each_item_once),
    Check(ON_BUILD, "its blocks do not fill its axes", _blocks_fill_its_axes),
)
_INDEX_DATA = "its data are not one-dimensional data of its kind"

# What each class a file may build assumes about its state, by (module, qualified name).
# Classes the allowances admit that are not listed take no position, count, index range,
# dtype or dimension from a file that their compiled code would trust (the other bit
# generators, the dtypes, scalars, offsets and time zones, the sparse block index, which
# their constructors or setters check, and estimators whose fitted parts are listed here).
NATIVE_STATE = {
    # numpy: arrays fill objects from the state's list without counting it
    ("numpy", "ndarray"): (Check(BEFORE_STATE, None, _array_states),),
    ("numpy.random.mtrand", "RandomState"): (_MT_KEY, _PHILOX_BUFFER),
    ("numpy.random._generator", "Generator"): (_MT_KEY, _PHILOX_BUFFER),
    ("numpy.random._mt19937", "MT19937"): (_MT_KEY,),
    ("numpy.random._philox", "Philox"): (_PHILOX_BUFFER,),
    # pandas arrays
    ("pandas.core.arrays.categorical", "Categorical"): (
        Check(ON_BUILD, "its codes are not integers of one dimension", _codes_are_integers),
        Check(ON_BUILD, "its dtype is not a categorical dtype of an index", _categorical_dtype_holds),
        Check(ON_BUILD, "a code is outside its categories", _codes_in_categories),
    ),
    ("pandas.core.arrays.datetimes", "DatetimeArray"): _DATETIMES,
    ("pandas.core.arrays.timedeltas", "TimedeltaArray"): _TIMEDELTAS,
    ("pandas.core.arrays.period", "PeriodArray"): _PERIODS,
    ("pandas.core.arrays.masked", "BaseMaskedArray"): _MASKED,
    ("pandas.core.arrays.string_", "StringArray"): (
        Check(ON_BUILD, "its data are not one-dimensional objects", _string_data_holds),
    ),
    ("pandas.core.arrays.interval", "IntervalArray"): (
        Check(ON_BUILD, "its ends are not two arrays of one length and dtype", _interval_ends_hold),
        Check(ON_BUILD, "its dtype is not the interval dtype of its ends", _interval_dtype_holds),
    ),
    ("pandas.core.arrays.sparse.array", "SparseArray"): (
        Check(BEFORE_STATE, None, _old_sparse_states),
        Check(ON_BUILD, "its values are not one-dimensional values of its dtype", _sparse_values_hold),
        Check(ON_BUILD, "its index does not point at each of its values", _sparse_index_holds),
    ),
    ("pandas._libs.sparse", "IntIndex"): (
        Check(ON_BUILD, "its points are not rising positions within its length", _int_points_hold),),
    # pandas frames and indexes
    ("pandas.core.internals.managers", "BlockManager"): _MANAGER,
    ("pandas.core.internals.managers", "SingleBlockManager"): _MANAGER,
    ("pandas.core.frame", "DataFrame"): (
        Check(ON_BUILD, "its manager is not that of a frame", _manager_of("BlockManager")),),
    ("pandas.core.series", "Series"): (
        Check(ON_BUILD, "its manager is not that of a series", _manager_of("SingleBlockManager")),),
    ("pandas.core.indexes.base", "Index"): (Check(ON_BUILD, _INDEX_DATA, _index_data()),),
    ("pandas.core.indexes.range", "RangeIndex"): (Check(ON_BUILD, "its range is not a range", _range_holds),),
    ("pandas.core.indexes.category", "CategoricalIndex"): (
        Check(ON_BUILD, _INDEX_DATA, _index_data("Categorical")),),
    ("pandas.core.indexes.datetimes", "DatetimeIndex"): (
        Check(ON_BUILD, _INDEX_DATA, _index_data("DatetimeArray")),),
    ("pandas.core.indexes.timedeltas", "TimedeltaIndex"): (
        Check(ON_BUILD, _INDEX_DATA, _index_data("TimedeltaArray")),),
    ("pandas.core.indexes.period", "PeriodIndex"): (Check(ON_BUILD, _INDEX_DATA, _index_data("PeriodArray")),),
    ("pandas.core.indexes.interval", "IntervalIndex"): (
        Check(ON_BUILD, _INDEX_DATA, _index_data("IntervalArray")),),
    ("pandas.core.indexes.multi", "MultiIndex"): (
        Check(ON_BUILD, "its codes are not one integer array of one length per level", _multi_index_codes_hold),
        Check(ON_BUILD, "a code is outside its level", _multi_index_codes_in_levels),
    ),
    # scikit-learn's fitted parts, and the partials and selectors its estimators keep
    ("sklearn.tree._tree", "Tree"): (Check(AFTER_FILE, None, _valid_tree),),
    ("sklearn.tree._classes", "BaseDecisionTree"): (Check(AFTER_FILE, None, _valid_tree_estimator),),
    ("sklearn.ensemble._forest", "BaseForest"): (Check(AFTER_FILE, None, _valid_forest),),
    ("sklearn.ensemble._bagging", "BaseBagging"): (Check(AFTER_FILE, None, _valid_bagging),),
    ("sklearn.ensemble._gb", "BaseGradientBoosting"): (Check(AFTER_FILE, None, _valid_gradient_boosting),),
    ("sklearn.ensemble._hist_gradient_boosting.predictor", "TreePredictor"): (
        Check(AFTER_FILE, None, _valid_predictor),),
    ("sklearn.ensemble._hist_gradient_boosting.gradient_boosting", "BaseHistGradientBoosting"): (
        Check(AFTER_FILE, None, _valid_hist_gradient_boosting),),
    ("scipy.sparse._compressed", "_cs_matrix"): (Check(AFTER_FILE, None, _valid_compressed),),
    ("scipy.sparse._coo", "_coo_base"): (Check(AFTER_FILE, None, _valid_coo),),
    ("functools", "partial"): (Check(AFTER_FILE, None, _valid_partial),),
    ("sklearn.compose._column_transformer", "make_column_selector"): (
        Check(AFTER_FILE, None, _valid_column_selector),),
}
NATIVE_STATE.update({(m, "BinaryTree" + bits): (Check(AFTER_FILE, None, _valid_binary_tree),)
                     for m in ("sklearn.neighbors._kd_tree", "sklearn.neighbors._ball_tree") for bits in ("64", "32")})


def made_bare(func, args):
    """True when the call ``func(*args)`` makes an object that takes its state afterwards (BUILD):
    the object pickle's own helper makes, and the compiled classes' helpers given no state."""
    import copyreg

    if func is copyreg._reconstructor:
        return True
    name = getattr(func, "__name__", "")
    return name.startswith("__pyx_unpickle_") and len(args) == 3 and args[2] is None
