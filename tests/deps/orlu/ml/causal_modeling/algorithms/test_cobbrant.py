import abc

import numpy as np
import pytest

from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms import cobbrant
from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.cobbrant import Inputdata, mts, tes


def test_fresh_objects_and_abc_root():
    assert cobbrant.ABC is abc.ABC
    assert type(Inputdata) is abc.ABCMeta
    assert Inputdata().get_datadict() == {"dm": None}
    assert mts().get_datadict() == {"dm": None}
    t = tes()
    assert list(t.get_datadict().items()) == [("dm", None), ("ts", None)]
    assert t.get_ts() is None and t.get_dm() is None
    with pytest.raises(KeyError, match="eid"):
        t.get_eid()


@pytest.mark.parametrize(
    "make, args, shape, dtype",
    [
        ("create_dm", (3, 2), (3, 2), np.float64),
        ("create_dm", (3, 2, 4), (3, 8), np.float64),
        ("create_dm3d", (3, 2), (3, 2, 1), np.float64),
        ("create_dm", (0, 5), (0, 5), np.float64),
        ("create_dm", (2, 2, 1, int), (2, 2), np.int64),
        ("create_eid", (4,), (4, 1), np.int64),
        ("create_ts", (4,), (4, 1), np.float64),
        ("create_ts", (4, int), (4, 1), np.int64),
    ],
)
def test_create(make, args, shape, dtype):
    t = tes()
    getattr(t, make)(*args)
    key = {"create_dm": "dm", "create_dm3d": "dm", "create_eid": "eid", "create_ts": "ts"}[make]
    arr = t.get_datadict()[key]
    assert arr.shape == shape and arr.dtype == dtype and not arr.any()


def test_create_with_bad_size_keeps_entry():
    t = tes()
    t.create_ts(2)
    before = t.get_ts()
    with pytest.raises(ValueError):
        t.create_ts(-1)
    with pytest.raises(TypeError):
        t.create_dm(1.5, 2)
    assert t.get_ts() is before and t.get_dm() is None


@pytest.mark.parametrize("setter, getter", [("set_ts", "get_ts"), ("set_eid", "get_eid")])
@pytest.mark.parametrize(
    "values, expected, kind",
    [([1, 2, 3], [[1], [2], [3]], "i"), ([1.5, 2], [[1.5], [2.0]], "f"), (["a", "b"], [["a"], ["b"]], "U")],
)
def test_set_column_from_list(setter, getter, values, expected, kind):
    t = tes()
    getattr(t, setter)(values)
    got = getattr(t, getter)()
    assert isinstance(got, np.ndarray) and got.dtype.kind == kind
    assert got.tolist() == expected


def test_set_column_of_array_is_a_row_major_view():
    t = tes()
    a = np.arange(6.0).reshape(2, 3)
    t.set_ts(a)
    assert t.get_ts().shape == (6, 1) and t.get_ts()[:, 0].tolist() == [0, 1, 2, 3, 4, 5]
    a[1, 2] = 99
    assert t.get_ts()[5, 0] == 99


def test_list_subclass_is_not_converted():
    class Seq(list):
        pass

    with pytest.raises(AttributeError):
        tes().set_ts(Seq([1, 2]))


def test_set_without_reshape_keeps_entry():
    t = tes()
    t.set_eid([7])
    before = t.get_eid()
    with pytest.raises(AttributeError):
        t.set_eid((1, 2))
    assert t.get_eid() is before


def test_references_not_copies():
    t = tes()
    t.set_dm("text")
    assert t.get_dm() == "text"
    m = np.zeros((2, 2))
    t.set_dm(m)
    assert t.get_dm() is m
    t.get_datadict()["dm"] = 5
    assert t.get_dm() == 5
    del t.get_datadict()["ts"]
    with pytest.raises(KeyError):
        t.get_ts()


def test_argument_errors():
    with pytest.raises(TypeError):
        tes().create_dm(3)
    with pytest.raises(TypeError):
        tes().set_ts([1], extra=2)
