import io
import pickle

import numpy as np
import pandas as pd
import pytest

from quorin_ts_zove.utils.restricted_unpickler import DataUnpickler, load_data
from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.cobbrant import tes


FRAME = pd.DataFrame(
    {
        "t": np.arange(4, dtype=np.int64),
        "x": [0.5, np.nan, 2.0, 3.0],
        "s": ["a", None, "c", "d"],
        "when": pd.date_range("2015-01-01", periods=4, tz="UTC"),
        "cat": pd.Categorical(list("xyxy")),
    },
    index=pd.Index([10, 11, 12, 13]),
)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_data_objects_load_at_every_protocol(protocol):
    obj = {"frame": FRAME, "arr": np.arange(6.0).reshape(2, 3), "lst": [1, "a", 2.5], "n": np.int64(3)}
    out = load_data(io.BytesIO(pickle.dumps(obj, protocol=protocol)))
    pd.testing.assert_frame_equal(out["frame"], FRAME)
    assert out["arr"].tolist() == obj["arr"].tolist() and out["lst"] == obj["lst"] and out["n"] == 3


class Runs:
    def __init__(self, func, *args):
        self.func, self.args = func, args

    def __reduce__(self):
        return (self.func, self.args)


@pytest.mark.parametrize(
    "obj",
    [
        tes(),  # a class of this package: not a data container
        Runs(eval, "1+1"),
        Runs(__import__("os").system, "true"),
        Runs(np.load, "x.npy"),
        Runs(pd.read_pickle, "x.pkl"),
        Runs(np.memmap, "x.bin"),
        # the expression parser calls methods of the loader's own frame while it parses
        Runs(__import__("pandas.core.computation.expr").core.computation.expr.Expr, "@self.append(7)"),
        Runs(np.DataSource, "."),  # opens paths and URLs; registered under numpy's top level
    ],
)
def test_refused(obj):
    with pytest.raises(pickle.UnpicklingError, match="refused"):
        DataUnpickler(io.BytesIO(pickle.dumps(obj, protocol=2))).load()


def test_trusted_modules_widen_one_unpickler():
    data = pickle.dumps(tes())
    out = DataUnpickler(io.BytesIO(data), trusted_modules="quorin_ts_zove.deps").load()
    assert isinstance(out, tes)
    with pytest.raises(pickle.UnpicklingError):
        load_data(io.BytesIO(data))
