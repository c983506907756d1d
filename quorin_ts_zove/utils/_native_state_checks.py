"""Checks of fitted parts whose compiled code indexes memory with their state.

A restricted unpickler builds these objects from what a file gives them, and
their compiled code later trusts it: a tree's child and feature indices, a
predictor's bitset rows, a sparse matrix's indices, a neighbour tree's index
ranges.  Each ``_valid_*`` function here takes ``(unpickler, obj)`` once the
whole file is read and returns None for a sound object, or the reason of the
refusal.  The allowance tables (``_unpickler_allowances``) name them as
validators of the classes they check.
"""
import sys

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
    from quorin_ts_zove.utils.restricted_unpickler import _is_callable_value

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
