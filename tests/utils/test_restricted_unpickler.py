import collections
import copyreg
import datetime
import io
import pickle
import zoneinfo

import numpy as np
import pandas as pd
import pytest

from quorin_ts_zove.utils.restricted_unpickler import (
    CALL,
    FRAMES,
    NEW,
    NUMPY,
    OBJECT,
    PLAIN,
    Allowance,
    RefusedGlobal,
    RestrictedUnpickler,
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


def test_subclass_class_and_estimator_rule():
    from sklearn.preprocessing import StandardScaler

    data = pickle.dumps(StandardScaler().fit([[0.0], [2.0]]), protocol=5)
    with pytest.raises(RefusedGlobal, match="sklearn.preprocessing._data.StandardScaler"):
        restricted_loads(data, NUMPY)
    out = restricted_loads(data, NUMPY, estimator_packages=("sklearn",))
    assert out.mean_.tolist() == [1.0]
    # the rule admits estimator classes only, of the packages it names
    with pytest.raises(RefusedGlobal):
        restricted_loads(pickle.dumps(pd.DataFrame, protocol=5), NUMPY, estimator_packages=("pandas",))


def test_allowance_tables_combine():
    table = PLAIN | Allowance({"numpy": {"ndarray": OBJECT}})
    assert table.use("numpy", "ndarray") == OBJECT and table.use("builtins", "dict") == CALL
    assert table.use("numpy", "load") is None and PLAIN.use("numpy", "ndarray") is None
