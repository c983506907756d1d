import collections
import copyreg
import datetime
import functools
import io
import pickle
import re
import zoneinfo

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import StandardScaler

from quorin_ts_zove.utils.restricted_unpickler import (
    CALL,
    FRAMES,
    NEW,
    NUMPY,
    OBJECT,
    PLAIN,
    STATE,
    Allowance,
    RefusedGlobal,
    RestrictedUnpickler,
    check_nesting,
    restricted_load,
    restricted_loads,
)


FRAME = pd.DataFrame(
    {
        "t": np.arange(4, dtype=np.int64),
        "x": [0.5, np.nan, 2.0, 3.0],
        "s": ["a", None, "c", "d"],
        "when": pd.date_range("2015-01-01", periods=4, tz="UTC"),
        "paris": pd.date_range("2015-01-01", periods=4, tz="Europe/Paris"),
        "cat": pd.Categorical(list("xyxy")),
        "n": pd.array([1, None, 3, 4], dtype="Int64"),
        "str": pd.array(["a", None, "b", "c"], dtype="string"),
        "td": pd.to_timedelta([1, 2, 3, 4], unit="s"),
        "per": pd.period_range("2015-01", periods=4, freq="M"),
        "iv": pd.interval_range(0, 4),
        "sparse": pd.arrays.SparseArray([0, 0, 1, 0]),
    },
    index=pd.Index([10, 11, 12, 13], name="k"),
)

PLAIN_OBJECT = {
    "list": [1, 2.5, "x", b"y", (1,), {3}, frozenset([4]), None, True, 1j, range(3), slice(1, 2), bytearray(b"z")],
    "od": collections.OrderedDict(a=1),
    "dd": collections.defaultdict(list, a=[1]),
    "dq": collections.deque([1, 2], 3),
    "cnt": collections.Counter("aab"),
    "when": datetime.datetime(2020, 1, 1, 12, tzinfo=datetime.timezone.utc),
    "day": datetime.date(2020, 1, 2),
    "span": datetime.timedelta(3),
}


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_each_allowance_loads_its_file_kind_at_every_protocol(protocol):
    assert restricted_loads(pickle.dumps(PLAIN_OBJECT, protocol=protocol), PLAIN) == PLAIN_OBJECT

    arrays = {
        "f": np.asfortranarray(np.arange(6.0).reshape(2, 3)),
        "obj": np.array(["a", None], dtype=object),
        "rec": np.zeros(2, dtype=[("a", "i4"), ("b", "f8")]),
        "when": np.array(["2020-01-01"], dtype="M8[ns]"),
        "masked": np.ma.masked_array([1, 2], [0, 1]),
        "scalars": [np.float64(1.5), np.int64(3), np.bool_(True), np.str_("a")],
        "rng": np.random.default_rng(7),
        "legacy": np.random.RandomState(7),
    }
    out = restricted_loads(pickle.dumps(arrays, protocol=protocol), NUMPY)
    assert out["f"].flags.f_contiguous and np.array_equal(out["f"], arrays["f"])
    assert out["obj"].tolist() == ["a", None] and out["rec"].dtype == arrays["rec"].dtype
    assert np.array_equal(out["when"], arrays["when"]) and out["masked"].mask.tolist() == [False, True]
    assert out["scalars"] == arrays["scalars"]
    assert out["rng"].random() == np.random.default_rng(7).random()
    assert out["legacy"].rand() == np.random.RandomState(7).rand()

    things = [FRAME, FRAME["per"], pd.MultiIndex.from_tuples([(1, "a")]), pd.Timestamp("2015-01-01", tz="UTC"),
              pd.Timestamp("2015", tz=zoneinfo.ZoneInfo("Europe/Paris")), pd.Period("2015-01", "M"),
              pd.Interval(0, 1), pd.Timedelta(3), pd.NA, pd.offsets.BusinessDay(2),
              pd.date_range("2015", periods=3, freq="h")]
    out = restricted_loads(pickle.dumps(things, protocol=protocol), FRAMES)
    pd.testing.assert_frame_equal(out[0], FRAME)
    pd.testing.assert_series_equal(out[1], FRAME["per"])
    assert out[2].equals(things[2]) and out[3:8] == things[3:8] and out[8] is pd.NA
    assert out[-2] == things[-2] and out[-1].equals(things[-1]) and out[-1].freq == things[-1].freq


class Recorder:
    """A harmless callable class that records every call."""

    calls = []

    def __call__(self, *args):
        Recorder.calls.append(args)
        return "MT19937"


def newobj(cls, state=None, protocol=2):
    """A file that creates ``cls`` bare (NEWOBJ) and then hands it ``state`` (BUILD)."""
    data = b"\x80\x02c" + "{0}\n{1}\n".format(cls.__module__, cls.__qualname__).encode() + b")\x81"
    if state is not None:
        data += pickle.dumps(state, protocol=protocol)[2:-1] + b"b"
    return data + b"."


class Reduces:
    def __init__(self, func, *args, state=None):
        self.func, self.args, self.state = func, args, state

    def __reduce__(self):
        return (self.func, self.args) if self.state is None else (self.func, self.args, self.state)


RECORDING = NUMPY | Allowance({__name__: {"Recorder": OBJECT}})


@pytest.mark.parametrize(
    "obj, allowance, refused",
    [
        # a listed helper that calls what it is given is never given a stored callable
        (Reduces(getattr(np.random._pickle, "__randomstate_ctor"), "MT19937", Recorder()), RECORDING,
         "numpy.random._pickle.__randomstate_ctor"),
        (Reduces(getattr(np.random._pickle, "__generator_ctor"), "PCG64", Recorder()), RECORDING,
         "numpy.random._pickle.__generator_ctor"),
        # a stored object that happens to be callable is never called
        (Reduces(Recorder(), "x"), RECORDING, "to call a stored Recorder object"),
        # a class that may be created bare may not be called with arguments of the file's choice
        (Reduces(Recorder, "x"), RECORDING, "test_restricted_unpickler.Recorder"),
        # a class that may be called may not be created bare and handed state
        (newobj(set), NUMPY, "builtins.set"),
        (Reduces(copyreg._reconstructor, set, set, [1]), NUMPY, "copyreg._reconstructor"),
        (Reduces(collections.defaultdict, Recorder()), RECORDING, "collections.defaultdict"),
        (Reduces(np.dtype, Recorder()), RECORDING, "numpy.dtype"),
        # fetching attributes is allowed for the time-zone helper only
        (Reduces(getattr, pd.DataFrame, "to_pickle"), FRAMES, "builtins.getattr"),
        (pd.DataFrame, PLAIN, "pandas.core.frame.DataFrame"),
        (np.add, NUMPY, "numpy.core._multiarray_umath.add"),
        (pd.DataFrame({"a": [1]}), NUMPY, "pandas.core.frame.DataFrame"),
    ],
)
@pytest.mark.parametrize("protocol", [0, 2, 5])
def test_refused_uses_name_the_global_and_call_nothing(obj, allowance, refused, protocol):
    Recorder.calls.clear()
    with pytest.raises(RefusedGlobal, match="refused") as info:
        restricted_loads(obj if isinstance(obj, bytes) else pickle.dumps(obj, protocol=protocol), allowance)
    assert any(r in str(info.value) for r in ((refused,) if isinstance(refused, str) else refused))
    assert Recorder.calls == []


def _build_on_global(module, name, protocol=4):
    """A file that sets the slot state {"poisoned_by_file": True} on the global itself."""
    name_ops = pickle.dumps(getattr(__import__(module, fromlist=[name]), name), protocol=protocol)[:-1]
    return name_ops + b"N}X\x10\x00\x00\x00poisoned_by_file\x88s\x86b."


@pytest.mark.parametrize("module, name", [("collections", "OrderedDict"), ("numpy", "dtype")])
def test_state_is_never_set_on_a_global(module, name):
    with pytest.raises(RefusedGlobal, match="only objects the file builds take state"):
        restricted_loads(_build_on_global(module, name), FRAMES)
    assert not hasattr(getattr(__import__(module), name), "poisoned_by_file")


class WithSetattr:
    """Acts on every attribute set on it (as some option holders do)."""

    seen = []

    def __setattr__(self, key, value):
        WithSetattr.seen.append(key)
        object.__setattr__(self, key, value)


class Plain:
    pass


def test_unlisted_state_methods_never_run():
    WithSetattr.seen.clear()
    new_only = NUMPY | Allowance({__name__: {"WithSetattr": CALL | NEW, "Plain": CALL | NEW}})
    with pytest.raises(RefusedGlobal, match="acts on its state"):
        restricted_loads(newobj(WithSetattr, (None, {"opt": 1})), new_only)
    assert WithSetattr.seen == []
    # a class without such methods takes a plain dictionary of state, but no slot state
    assert restricted_loads(newobj(Plain, {"a": 1}), new_only).__dict__ == {"a": 1}
    with pytest.raises(RefusedGlobal, match="slot state"):
        restricted_loads(newobj(Plain, (None, {"a": 1})), new_only)


@pytest.mark.parametrize(
    "data",
    [
        b"cbuiltins\neval\n(S'1'\ntR.",
        b"c__builtin__\neval\n(S'1'\ntR.",  # the old name of the builtins module
        b"(S'1'\nibuiltins\neval\n.",  # INST
        b"(cbuiltins\neval\nS'1'\no.",  # OBJ
        b"cnumpy\nndarray.__class__\n.",
        b"cnumpy\ncore.overrides.os.system\n.",
        b"cpandas.core.frame\nDataFrame.to_pickle\n.",
    ],
)
def test_protocol_0_opcodes_and_dotted_names_are_refused(data):
    with pytest.raises(RefusedGlobal, match="refused the global"):
        restricted_loads(data, FRAMES)


def test_trusted_modules_widen_one_unpickler():
    data = pickle.dumps(Reduces(Recorder), protocol=2)
    Recorder.calls.clear()
    out = RestrictedUnpickler(io.BytesIO(data), trusted_modules=__name__, allowance=NUMPY).load()
    assert isinstance(out, Recorder)
    with pytest.raises(RefusedGlobal):
        restricted_loads(data, NUMPY)


class OwnState(StandardScaler):
    """An estimator whose own __setstate__ acts on its state."""

    def __setstate__(self, state):
        OwnState.calls.append(state)
        super().__setstate__(state)

    calls = []


class InheritsOwnState(OwnState):
    pass


def test_estimator_rule():
    scaler = StandardScaler().fit([[0.0], [2.0]])
    data = pickle.dumps(scaler, protocol=5)
    with pytest.raises(RefusedGlobal, match="sklearn.preprocessing._data.StandardScaler"):
        restricted_loads(data, NUMPY)
    rule = NUMPY | Allowance(estimator_modules=("sklearn.preprocessing._data",),
                             estimator_packages=(__name__,))
    assert restricted_loads(data, rule).mean_.tolist() == [1.0]
    # estimator classes only, of the modules the allowance names for the rule
    with pytest.raises(RefusedGlobal):
        restricted_loads(pickle.dumps(pd.DataFrame, protocol=5), NUMPY | Allowance(
            estimator_modules=("pandas.core.frame",)))
    with pytest.raises(RefusedGlobal):
        restricted_loads(pickle.dumps(Recorder(), protocol=5), rule)
    # an own __setstate__ is used only once it is listed (judged): then its subclasses pass too
    for cls in (OwnState, InheritsOwnState):
        obj = cls().fit([[1.0]])
        with pytest.raises(RefusedGlobal, match=cls.__qualname__):
            restricted_loads(pickle.dumps(obj, protocol=5), rule)
    assert OwnState.calls == []
    judged = rule | Allowance({__name__: {"OwnState": STATE}})
    out = restricted_loads(pickle.dumps(InheritsOwnState().fit([[1.0]]), protocol=5), judged)
    assert type(out) is InheritsOwnState and len(OwnState.calls) == 1


def test_allowance_tables_combine():
    table = PLAIN | Allowance({"numpy": {"ndarray": OBJECT}})
    assert table.use("numpy", "ndarray") == OBJECT and table.use("builtins", "dict") == CALL
    assert table.use("numpy", "load") is None and PLAIN.use("numpy", "ndarray") is None


@functools.lru_cache(maxsize=None)
def _fitted_parts():
    from scipy import sparse
    from sklearn.ensemble import (GradientBoostingClassifier, HistGradientBoostingRegressor, IsolationForest,
                                  RandomForestRegressor)
    from sklearn.linear_model import LogisticRegression
    from sklearn.neighbors import KernelDensity, KNeighborsClassifier, KNeighborsRegressor
    from sklearn.tree import DecisionTreeClassifier

    X = np.random.default_rng(0).normal(size=(80, 3))
    y = X[:, 0] + X[:, 1] ** 2
    label = np.digitize(y, [0.0, 1.0])
    matrix = sparse.random(5, 7, density=0.3, random_state=0, format="csr")
    return X, {
        "tree": (DecisionTreeClassifier(random_state=0).fit(X, label), "predict_proba"),
        "forest": (RandomForestRegressor(4, random_state=0).fit(X, y), "predict"),
        "boosting": (GradientBoostingClassifier(n_estimators=3, random_state=0).fit(X, label), "predict_proba"),
        "histogram boosting": (HistGradientBoostingRegressor(max_iter=4).fit(X, y), "predict"),
        "isolation forest": (IsolationForest(n_estimators=3, random_state=0).fit(X), "score_samples"),
        "kd tree": (KNeighborsRegressor(3, algorithm="kd_tree").fit(X, y), "predict"),
        "ball tree": (KNeighborsClassifier(3, algorithm="ball_tree", metric="seuclidean",
                                           metric_params={"V": np.ones(3)}).fit(X, label), "predict_proba"),
        "density": (KernelDensity(algorithm="kd_tree").fit(X), "score_samples"),
        "sparse coefficients": (LogisticRegression().fit(X, label).sparsify(), "predict_proba"),
        "sparse matrices": ([matrix, matrix.tocsc(), matrix.tocoo(), sparse.csr_array(matrix)], None),
    }


@pytest.mark.parametrize("name", ["tree", "forest", "boosting", "histogram boosting", "isolation forest", "kd tree",
                                  "ball tree", "density", "sparse coefficients", "sparse matrices"])
def test_fitted_parts_whose_state_is_checked_load_and_predict_alike(name):
    from quorin_ts_zove.utils.restricted_unpickler import PIPELINE

    X, parts = _fitted_parts()
    obj, method = parts[name]
    for protocol in (2, 5):
        out = restricted_loads(pickle.dumps(obj, protocol=protocol), PIPELINE)
        if method is None:
            assert all((a != b).nnz == 0 and type(a) is type(b) for a, b in zip(out, obj))
        else:
            np.testing.assert_array_equal(getattr(out, method)(X), getattr(obj, method)(X))


@pytest.mark.parametrize("description", [
    ">f8", "U3", "S2", "V5", "M8[ns]", "m8[10s]", "M8", ("f8", (2, 3)),
    [("a", "<i4"), ("b", "O")],
    [("a", "i1"), ("b", [("c", ">f8"), ("d", "O")])],
    {"names": ["a"], "formats": ["i4"], "offsets": [4], "itemsize": 12},
    {"names": ["a"], "formats": ["i4"], "titles": ["The a"]},
    np.dtype([("a", "i1"), ("b", "<f8")], align=True),
    np.dtype("i4", metadata={"unit": "m"}),
])
@pytest.mark.parametrize("protocol", [0, 2, 5])
def test_dtypes_are_rebuilt_from_their_description(description, protocol):
    dtype = np.dtype(description)
    # two arrays share the dtype through the memo: both get the rebuilt one
    data = pickle.dumps([dtype, np.zeros(2, dtype), np.zeros(3, dtype)], protocol=protocol)
    out, expected = restricted_loads(data, NUMPY), pickle.loads(data)
    for got, want in zip((out[0], out[1].dtype, out[2].dtype), (expected[0], expected[1].dtype, expected[2].dtype)):
        assert got == want and got.flags == want.flags and got.isalignedstruct == want.isalignedstruct
        assert got.fields == want.fields and got.metadata == want.metadata and got.str == want.str
    assert out[0].descr == dtype.descr and out[1].tolist() == expected[1].tolist()


def _dtype_file(base, state):
    return pickle.dumps(Reduces(np.dtype, base, False, True, state=state), protocol=2)


@pytest.mark.parametrize("base, state", [
    # fields on a type that is not a record; names that the fields do not hold
    ("f8", (3, "<", None, ("a",), {"a": (np.dtype("i4"), 0)}, 8, 1, 0)),
    ("V8", (3, "|", None, ("a", "b"), {"a": (np.dtype("i4"), 0)}, 8, 1, 0)),
    # a field past the end of its item; an item size other than the text type's own
    ("V8", (3, "|", None, ("a",), {"a": (np.dtype("f8"), 4)}, 8, 1, 0)),
    ("U3", (3, "<", None, None, None, 1 << 20, 4, 8)),
    ("V8", (3, "|", None, ("a",), {"a": ("O", 0)}, 8, 1, 0)),
    ("V8", "not a state"),
])
def test_a_dtype_takes_no_state_that_describes_none(base, state):
    with pytest.raises(RefusedGlobal, match="describes no dtype"):
        restricted_loads(_dtype_file(base, state), NUMPY)


def _nested_opcodes(kind, depth):
    opening, item, closing = {
        "tuple": (b"", b"N", b"\x85"), "list": (b"(", b"N", b"l"), "dict": (b"(K\x01", b"N", b"d"),
        "frozenset": (b"(", b"N", b"\x91"),
    }[kind]
    return b"\x80\x04" + opening * depth + item + closing * depth + b"."


@pytest.mark.parametrize("kind", ["tuple", "list", "dict", "frozenset"])
def test_nesting_is_bounded_at_what_the_pickler_writes(kind):
    from quorin_ts_zove.utils.restricted_unpickler import MAX_DEPTH

    value = None
    for _ in range(150):
        value = {"tuple": lambda v: (v,), "list": lambda v: [v], "dict": lambda v: {1: v},
                 "frozenset": lambda v: frozenset([v])}[kind](value)
    assert restricted_loads(pickle.dumps(value, protocol=4), PLAIN) == value
    assert restricted_loads(_nested_opcodes(kind, MAX_DEPTH - 1), PLAIN) is not None
    with pytest.raises(RefusedGlobal, match="nested 1001 levels deep"):
        restricted_loads(_nested_opcodes(kind, MAX_DEPTH + 1), PLAIN)
    # the same bound on the opcodes alone, for files another reader builds
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        check_nesting(pickle.dumps(value, protocol=protocol))
    check_nesting(_nested_opcodes(kind, MAX_DEPTH - 1))
    with pytest.raises(RefusedGlobal, match="nested 1001 levels deep in a node model file"):
        check_nesting(_nested_opcodes(kind, MAX_DEPTH + 1), "node model file")


def _filled_chain(depth):
    """Lists each put inside the one before it while still empty, then filled: ``depth`` levels in all."""
    data = [b"\x80\x04]\x94"]
    for level in range(depth):
        data.append(b"h" + bytes([level]) if level < 256 else b"j" + level.to_bytes(4, "little"))
        data.append(b"]\x94a0")
    return b"".join(data) + b"h\x00."


def _filled_dicts(depth):
    # the same with dictionaries, each set under key 1 of the one before
    data = [b"\x80\x04}\x94"]
    for level in range(depth):
        data.append(b"h" + bytes([level]) if level < 256 else b"j" + level.to_bytes(4, "little"))
        data.append(b"K\x01}\x94s0")
    return b"".join(data) + b"h\x00."


@pytest.mark.parametrize("chain", [_filled_chain, _filled_dicts])
def test_nesting_is_bounded_for_containers_filled_after_they_were_nested(chain):
    from quorin_ts_zove.utils.restricted_unpickler import MAX_DEPTH

    assert restricted_loads(chain(MAX_DEPTH), PLAIN) is not None
    with pytest.raises(RefusedGlobal, match="more than 1000 levels deep.*once filled"):
        restricted_loads(chain(MAX_DEPTH + 1), PLAIN)
    with pytest.raises(RefusedGlobal, match="filled after it was nested"):
        check_nesting(chain(MAX_DEPTH + 1), "node model file")


def test_values_that_hold_themselves_still_load():
    # the pickler writes a cycle by filling a container after a reference to it is nested
    a, b = [], {}
    a.extend([b, a, (a,)])
    b["back"] = [a, b]
    loaded = restricted_loads(pickle.dumps(a, protocol=4), PLAIN)
    assert loaded[1] is loaded and loaded[0]["back"][0] is loaded and loaded[2][0] is loaded


_MODULUS = __import__("sys").hash_info.modulus
_COLLIDING = [1 + k * _MODULUS for k in range(40)]


@pytest.mark.parametrize("value", [
    pytest.param({k: 0 for k in _COLLIDING}, id="dict"),
    pytest.param(set(_COLLIDING), id="set"),
    pytest.param(frozenset(_COLLIDING), id="frozenset"),
    pytest.param(collections.OrderedDict((k, 0) for k in _COLLIDING), id="OrderedDict"),
    pytest.param(collections.Counter(_COLLIDING), id="Counter"),
    pytest.param({(k, 0): 0 for k in _COLLIDING}, id="tuple keys"),
    pytest.param(Reduces(set, _COLLIDING), id="set of a list"),
    pytest.param(Reduces(dict, [(k, 0) for k in _COLLIDING]), id="dict of pairs"),
])
@pytest.mark.parametrize("protocol", [0, 2, 5])
def test_keys_that_share_one_hash_are_bounded(value, protocol):
    data = pickle.dumps(value, protocol=protocol)
    with pytest.raises(RefusedGlobal, match="more than 32 keys of one hash"):
        restricted_loads(data, PLAIN)
    # keys that merely share low bits, and numbers of every size, still load
    spread = {k * (1 << 40) + j: j for j, k in enumerate(range(-2, 3000))}
    assert restricted_loads(pickle.dumps(spread, protocol=protocol), PLAIN) == spread


def test_short_ranges_may_still_be_spelled_out():
    assert restricted_loads(pickle.dumps(Reduces(list, range(5)), protocol=2), PLAIN) == [0, 1, 2, 3, 4]
    assert restricted_loads(pickle.dumps(Reduces(collections.Counter, "aab"), protocol=2), PLAIN) == {"a": 2, "b": 1}
    with pytest.raises(RefusedGlobal, match="range of 100000 items"):
        restricted_loads(pickle.dumps(Reduces(set, range(100_000)), protocol=2), PLAIN)
    # the bound holds for a file, not for each call
    with pytest.raises(RefusedGlobal, match="65536 items in all"):
        restricted_loads(pickle.dumps([Reduces(list, range(40_000)) for _ in range(2)], protocol=2), PLAIN)


@pytest.mark.parametrize("content, detail", [
    (b'[{"a": 1}]', "invalid load key"),
    (b"", "EOFError"),
    (b"\x80\x05\x95\x10\x00\x00", "truncated|unpack"),
    (b"\x80\x02]q\x00(K\x01", "EOFError"),
    (b"K\x01K\x02e.", "empty list"),
])
def test_a_file_that_is_no_pickle_is_named_once(tmp_path, content, detail):
    path = tmp_path / "dicts.JSON"
    path.write_bytes(content)
    with open(path, "rb") as fh, pytest.raises(pickle.UnpicklingError) as info:
        restricted_load(fh, PLAIN, file_kind="encoder dictionaries file")
    text = str(info.value)
    assert text.count(str(path)) == 1 and "not a readable encoder dictionaries file" in text
    assert re.search(detail, text, re.IGNORECASE) and not isinstance(info.value, RefusedGlobal)
    # an error of the code a sound file calls reaches the caller as it was raised
    with pytest.raises(ValueError, match="month must be in 1..12"):
        restricted_loads(pickle.dumps(Reduces(datetime.date, 2020, 13, 1), protocol=2), PLAIN)


class _Placeholder:
    """Pickles as numpy's array placeholder of ``cls`` (or the masked one) handed ``state``."""

    def __init__(self, state, cls=np.ndarray):
        self.state, self.cls = state, cls

    def __reduce__(self):
        if issubclass(self.cls, np.ma.MaskedArray):
            return np.ma.core._mareconstruct, (self.cls, np.ndarray, (0,), "b"), self.state
        return np.core.multiarray._reconstruct, (self.cls, (0,), b"b"), self.state


_RECORD = np.dtype([("a", "O"), ("b", "f8")])


def _read_crafted(data, path):
    """The loads of ``data`` (refusal texts, or the value's type) by each path that reads bytes."""
    import gzip

    from quorin_ts_zove.utils.restricted_unpickler import open_compressed

    class Unseekable:
        def __init__(self, data):
            stream = io.BytesIO(data)
            self.read, self.readline = stream.read, stream.readline

    path.write_bytes(gzip.compress(data))
    readers = {"bytes": lambda: restricted_loads(data, FRAMES),
               "stream": lambda: restricted_load(Unseekable(data), FRAMES),
               "gzip file": lambda: _read_compressed(path, gzip.open, open_compressed)}
    outcomes = {}
    for name, read in readers.items():
        try:
            outcomes[name] = type(read()).__name__
        except RefusedGlobal as exc:
            outcomes[name] = str(exc)
    return outcomes


def _read_compressed(path, opener, open_compressed):
    with open_compressed(path, opener) as stream:
        return restricted_load(stream, FRAMES)


@pytest.mark.parametrize("state, cls", [
    pytest.param((1, (1, 20), np.dtype("O"), False, ["a"] * 14), np.ndarray, id="fewer objects"),
    pytest.param((1, (2,), np.dtype("O"), False, ["a"] * 3), np.ndarray, id="more objects"),
    pytest.param(((4, 5), np.dtype("O"), True, ["a"] * 3), np.ndarray, id="no version, Fortran order"),
    pytest.param((1, (), np.dtype("O"), False, []), np.ndarray, id="no item for a scalar"),
    pytest.param((1, (10 ** 10,), np.dtype("O"), False, ["a"]), np.ndarray, id="a shape past memory"),
    pytest.param((1, (5,), _RECORD, False, [(1, 2.0)]), np.ndarray, id="record with an object field"),
    pytest.param((1, (3,), np.dtype(("O", (2,))), False, ["a"]), np.ndarray, id="object sub-array"),
    pytest.param((1, (2, 2), np.dtype("O"), False, ["a"]), np.matrix, id="matrix"),
    pytest.param((1, (3,), np.dtype("O"), False, ["a"], b"\x00" * 3, None), np.ma.MaskedArray, id="masked"),
    pytest.param((1, (3,), _RECORD, False, [(1, 2.0)], b"\x00" * 6, None), np.ma.MaskedArray,
                 id="masked record"),
    pytest.param((1, (2,), np.dtype("O"), False, b"\x00" * 16), np.ndarray, id="bytes for objects"),
])
@pytest.mark.parametrize("protocol", [2, 5])
def test_array_states_that_numpy_would_read_past_are_refused_by_every_path(tmp_path, state, cls, protocol):
    from quorin_ts_zove.utils import _child_run

    data = pickle.dumps(_Placeholder(state, cls), protocol=protocol)
    outcome = _child_run.run(_read_crafted, data, tmp_path / "crafted.gz", seconds=30)
    assert outcome.status == _child_run.RETURNED, outcome
    # one verdict, with its reason, whatever path reads the bytes
    assert set(outcome.value) == {"bytes", "stream", "gzip file"}
    for text in outcome.value.values():
        assert re.match(r"refused the state of a numpy\.(ma\.core\.)?\w+ object in a pickle file: its item list "
                        "does not match its shape", text), text


@pytest.mark.parametrize("value", [
    np.array(["a", None, 3], dtype=object),
    np.array([[1, "x"], [None, 2.5]], dtype=object, order="F"),
    np.array(7, dtype=object),
    np.array([], dtype=object),
    np.array([(1, 2.0), ("s", 3.0)], dtype=_RECORD),
    np.zeros(3, dtype=[("a", "O", (2,))]),
    np.matrix([[1, "a"]], dtype=object),
    np.ma.array([1, "a", None], mask=[0, 1, 0], dtype=object),
    np.ma.array([(1, 2.0)], mask=[(0, 1)], dtype=_RECORD),
])
@pytest.mark.parametrize("protocol", [2, 5])
def test_arrays_holding_objects_still_load(value, protocol):
    loaded = restricted_loads(pickle.dumps(value, protocol=protocol), FRAMES)
    assert type(loaded) is type(value) and loaded.shape == value.shape and loaded.dtype == value.dtype
    # items, mask and order as they were written
    assert repr(np.ma.getdata(loaded)) == repr(np.ma.getdata(value))
    assert repr(np.ma.getmaskarray(loaded)) == repr(np.ma.getmaskarray(value))
    assert loaded.flags.f_contiguous == value.flags.f_contiguous


def _drawn(generator, n):
    generator.random(n) if hasattr(generator, "random") else generator.random_raw(n)
    return generator


def _genuine_kinds():
    """Objects of every kind whose state the table of native state checks, as pandas and numpy write them."""
    many = pd.Categorical(["c%d" % (i % 300) for i in range(600)])
    return {
        "multi-index": pd.DataFrame({"x": np.arange(6.0)}, index=pd.MultiIndex.from_product([[1, 2], list("abc")])),
        "categorical index": pd.Series([1, 2, 3], index=pd.CategoricalIndex(["a", "b", None])),
        "indexes": [pd.interval_range(0, 3), pd.period_range("2015", periods=3, freq="D"),
                    pd.timedelta_range("1s", periods=3), pd.date_range("2015", periods=3),
                    pd.date_range("2015", periods=3, tz="Europe/Paris"), pd.RangeIndex(2, 9, 3), pd.Index([], "O")],
        "blocks": pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0], "c": [1, 2], "d": ["x", None],
                                "e": pd.to_datetime(["2015", "2016"]),
                                "f": pd.to_datetime(["2015", "2016"]).as_unit("s"),
                                "g": pd.to_timedelta([1, 2], unit="ms"), "h": pd.array([True, None])}),
        "masked": pd.DataFrame({"i": pd.array([1, None], "Int8"), "f": pd.array([None, 1.5], "Float32"),
                                "u": pd.array([7, 8], "UInt64")}),
        "categoricals": pd.DataFrame({"many": many, "ordered": pd.Categorical(["b", "a"] * 300, ["b", "a"], True),
                                      "missing": pd.Categorical([None, "a"] * 300)}),
        "sparse": pd.DataFrame({"int": pd.arrays.SparseArray([0, 3, 0, 0], kind="integer"),
                                "block": pd.arrays.SparseArray([0, 3, 4, 0], kind="block"),
                                "nan": pd.arrays.SparseArray([np.nan, 1.0, np.nan, np.nan])}),
        "empty": [pd.DataFrame(), pd.Series([], dtype="category"), pd.DataFrame({"c": pd.Categorical([])})],
        "strings and intervals": pd.DataFrame({"s": pd.array(["a", None], "string"),
                                               "iv": pd.arrays.IntervalArray.from_breaks([0.5, 1, 2])}),
        "generators": [np.random.RandomState(3), _drawn(np.random.default_rng(1), 624), np.random.MT19937(2),
                       _drawn(np.random.Generator(np.random.Philox(4)), 3), np.random.Philox(5),
                       np.random.PCG64(6), np.random.PCG64DXSM(7), np.random.SFC64(8),
                       _drawn(np.random.RandomState(np.random.Philox(9)), 1)],
    }


def _alike(got, expected):
    if isinstance(expected, list):
        return all(_alike(a, b) for a, b in zip(got, expected)) and len(got) == len(expected)
    if isinstance(expected, (pd.DataFrame, pd.Series, pd.Index)):
        return type(got) is type(expected) and got.equals(expected) and repr(got) == repr(expected)
    # a generator draws on as the one written did
    draw = "rand" if isinstance(expected, np.random.RandomState) else "random" if hasattr(expected, "random") \
        else "random_raw"
    return type(got) is type(expected) and np.array_equal(getattr(got, draw)(5), getattr(expected, draw)(5))


@pytest.mark.parametrize("kind", list(_genuine_kinds()))
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_every_kind_whose_native_state_is_checked_still_loads_alike(kind, protocol):
    from quorin_ts_zove.utils.restricted_unpickler import PIPELINE

    value = _genuine_kinds()[kind]
    data = pickle.dumps(value, protocol=protocol)
    for allowance in (FRAMES, PIPELINE):
        assert _alike(restricted_loads(data, allowance), pickle.loads(data)), allowance
