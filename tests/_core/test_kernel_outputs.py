"""Window kernels refuse an output buffer too short for what they write, and write nothing."""
import numpy as np
import pytest

from quorin_ts_zove._core import _window_kernels as wk

GUARD = -12345.0
NONE = np.empty(0, dtype=np.int64)


def _cols(*c):
    return np.asarray(c, dtype=np.int64)


# A table of 100 rows by 2 columns, windows of 5 rows, horizon 1: 95 windows.
# (kernel, leading arguments after the table, sizes of its outputs in order)
KERNELS = {
    "cut": (wk._k_cut, (_cols(0, 1), _cols(1), _cols(0), 5, 1, 0), (950, 95, 95)),
    "flatten_windows": (wk._k_flatten_windows, (_cols(0, 1), NONE, 5, 1, 0), (950,)),
    "flatten_lags": (wk._k_flatten_lags, (_cols(0, 1), _cols(1, 2), NONE, 5, 1, 0), (190,)),
    "localized": (wk._k_localized, (_cols(0, 1), _cols(1), 5, 1, 0), (950, 95)),
    "difference": (wk._k_difference, (_cols(0, 1), 5, 1, 0), (760, 190, 190)),
}
CASES = [(name, k) for name, (_, _, sizes) in KERNELS.items() for k in range(len(sizes))]


@pytest.fixture
def table():
    return np.arange(200, dtype=np.float64).reshape(100, 2)


@pytest.mark.parametrize("name, short", CASES)
def test_a_short_output_is_refused_before_anything_is_written(table, name, short):
    kernel, args, sizes = KERNELS[name]
    guard = np.full(2000, GUARD)
    outputs = [np.empty(n) for n in sizes]
    outputs[short] = guard[:10]  # a view of 10 values inside a larger buffer
    with pytest.raises(ValueError, match="cannot hold"):
        kernel(table, *args, *outputs)
    assert (guard == GUARD).all()
