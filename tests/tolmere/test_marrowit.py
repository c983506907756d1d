import logging
import math
import os
import sys
import types

import numpy as np
import pytest

from quorin_ts_zove.tolmere import marrowit
from quorin_ts_zove.tolmere.marrowit import TolMereUtils

NAN = float("nan")
LOGGER = "quorin_ts_zove.tolmere.marrowit"


def _same(a, b):
    if a is None or b is None:
        return a is b
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    return a == pytest.approx(b)


# ---------------------------------------------------------------- metrics

@pytest.mark.parametrize(
    "y_true, y_pred, expected",
    [
        ([1], [3], 100.0),
        ([0, 0], [0, 0], 0.0),
        ([1, NAN], [3, 5], 100.0),
        (np.array([[1.0], [2.0], [4.0]]), [3.0, 2.0, 4.0], 100.0 / 3),
        ([], [], NAN),
        ([NAN, NAN], [1, 2], NAN),
        ([1, np.inf], [3, 1], 100.0),
    ],
)
def test_adjusted_smape(y_true, y_pred, expected):
    assert _same(float(TolMereUtils.adjusted_smape(y_true, y_pred)), expected)


def test_adjusted_smape_unequal_lengths_logs_two_errors(caplog):
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert TolMereUtils.adjusted_smape([1, 2, 3], [1, 2, 3, 4]) is None
    assert [r.getMessage() for r in caplog.records] == [
        "adjusted_smape computation error",
        "Size of Ground Truth and Predicted Values do not match!, returning None.",
    ]


def test_adjusted_smape_non_numeric_reaches_caller():
    with pytest.raises(TypeError):
        TolMereUtils.adjusted_smape(["a"], ["b"])


@pytest.mark.parametrize(
    "y_true, y_pred, expected",
    [
        ([1], [3], 100.0),
        ([0, 1], [0, 3], NAN),
        ([1, 2], [1, 2, 3], None),
        # a single value is not broadcast against a longer series
        ([2], [1, 3], None),
        (np.array([[1.0], [3.0]]), [3.0, 1.0], 100.0),
        # values that are not numbers: no result, not a conversion to floats
        ([1, None], [1, 2], None),
        (["1"], ["3"], None),
    ],
)
def test_smape(y_true, y_pred, expected):
    result = TolMereUtils.smape(y_true, y_pred)
    assert _same(None if result is None else float(result), expected)


@pytest.mark.parametrize(
    "y_true, y_pred, expected",
    [
        ([100], [90], 10.0),
        ([0], [1], math.inf),
        ([0], [0], NAN),
        ([1, 2], [1, 2, 3], None),
        (["a"], ["b"], None),
        ([1, None], [1, 2], None),
        (["100"], ["90"], None),
        # a column against a flat series compares position by position
        (np.array([[100.0], [200.0]]), [90.0, 200.0], 5.0),
    ],
)
def test_mean_absolute_percentage_error(y_true, y_pred, expected):
    result = TolMereUtils.mean_absolute_percentage_error(y_true, y_pred)
    assert _same(None if result is None else float(result), expected)


def test_mape_failure_logs_debug_line(caplog):
    logging.getLogger(LOGGER).setLevel(logging.DEBUG)
    try:
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            TolMereUtils.mean_absolute_percentage_error([1, 2], [1])
            TolMereUtils.smape([1, 2], [1, 2, 3])
    finally:
        logging.getLogger(LOGGER).setLevel(logging.WARNING)
    assert [r.getMessage() for r in caplog.records] == [
        "== Error in computing mean_absolute_percentage_error",
        "== Error in computing smape",
    ]


def test_logger_level_is_warning():
    assert marrowit.logger.name == LOGGER
    assert marrowit.logger.level == logging.WARNING


@pytest.mark.parametrize(
    "y_true, y_pred, warning",
    [
        (None, [1, 2], "== Error in computing metrics, y_pred or y_true is None"),
        ([1, 2], None, "== Error in computing metrics, y_pred or y_true is None"),
        ([1, 2, 3], [1, 2, 3, 4], "== Error in computing metrics, y_pred and y_true are not in the same dimension"),
    ],
)
def test_compute_metrics_refusals(y_true, y_pred, warning, caplog):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert TolMereUtils.compute_metrics(y_true, y_pred) == (None, None, None, None)
    assert [r.getMessage() for r in caplog.records] == [warning]


def test_compute_metrics_drops_nan_positions():
    assert TolMereUtils.compute_metrics([1, 2, NAN], [1, NAN, 3]) == (0.0, 0.0, 1.0, 0.0)


def test_compute_metrics_values_and_r2():
    y = [1.0, 2.0, 3.0, 4.0]
    assert TolMereUtils.compute_metrics(y, list(y))[2] == 1.0
    mae, mse, r2, smape = TolMereUtils.compute_metrics(y, [1.0, 2.0, 3.0, 5.0])
    assert (mae, mse) == (0.25, 0.25)
    assert r2 == pytest.approx(1 - 1 / 5.0)
    assert smape == pytest.approx(100 * (2 / 9) / 4)


@pytest.mark.parametrize("y_true, y_pred", [([NAN, NAN], [1, 2]), ([1, np.inf], [1, 2])])
def test_compute_metrics_error_is_printed(y_true, y_pred, capsys):
    assert TolMereUtils.compute_metrics(y_true, y_pred) == (None, None, None, None)
    assert capsys.readouterr().out.startswith("== Error in computing metrics:  ")


def test_compute_metrics_strings_raise():
    with pytest.raises(TypeError):
        TolMereUtils.compute_metrics(["a", "b"], ["c", "d"])


def test_compute_metrics_verbose_lines(capsys):
    TolMereUtils.compute_metrics([1.0, 2.0], [1.0, 3.0], verbose=True)
    lines = capsys.readouterr().out.split("\n")
    assert lines[:2] == ["", "=== Evaluation metrics:"]
    assert lines[2] == " " + "MAE".ljust(20) + " : " + "      0.50"
    assert [line[1:21].strip() for line in lines[2:6]] == ["MAE", "MSE", "R2", "SMAPE"]
    assert all(len(line) == 1 + 20 + 3 + 10 for line in lines[2:6])
    TolMereUtils.compute_metrics([1.0, 2.0], [1.0, 3.0])
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------- splits

@pytest.fixture
def timed_table():
    return np.column_stack((np.arange(100, 110), np.arange(10) * 2.0, np.arange(10) * 3.0))


def test_single_split_with_time_column(timed_table):
    X_train, X_test, y_train, y_test = TolMereUtils.ts_train_test_split(timed_table, None, ts_icol_loc=[0])
    np.testing.assert_array_equal(X_train, timed_table[:8])
    np.testing.assert_array_equal(y_train, timed_table[:8])
    assert y_train is not X_train
    assert X_test == [[108], [109]]
    np.testing.assert_array_equal(y_test, timed_table[8:, 1:])


def test_single_split_without_time_column_ignores_y_and_random_state(timed_table):
    first = TolMereUtils.ts_train_test_split(timed_table, None)
    second = TolMereUtils.ts_train_test_split(timed_table, np.zeros(3), random_state=7)
    assert first[1] == second[1] == [[8], [9]]
    np.testing.assert_array_equal(first[3], timed_table[8:])
    np.testing.assert_array_equal(first[3], second[3])


def test_single_split_rounds_test_part_up():
    X_train, X_test, _, _ = TolMereUtils.ts_train_test_split(np.arange(22).reshape(11, 2), None)
    assert len(X_train) == 8 and X_test == [[8], [9], [10]]


def test_splits_without_time_column(timed_table):
    X_tr, X_te, y_tr, y_te = TolMereUtils.ts_train_test_splits(timed_table, n_splits=2)
    assert [len(a) for a in (X_tr, X_te, y_tr, y_te)] == [2, 2, 2, 2]
    np.testing.assert_array_equal(X_tr[0], timed_table[:4])
    np.testing.assert_array_equal(X_tr[1], timed_table[:7])
    assert X_te == [[[4], [5], [6]], [[7], [8], [9]]]
    np.testing.assert_array_equal(y_te[1], timed_table[7:])


def test_splits_with_time_column_and_targets(timed_table):
    y = timed_table * 10
    _, X_te, y_tr, y_te = TolMereUtils.ts_train_test_splits(timed_table, y, ts_icol_loc=[0])
    assert X_te[0] == [[104], [105], [106]]
    np.testing.assert_array_equal(y_tr[0], y[:4])
    assert y_te[0] == y[4:7, 1:].tolist()


def test_splits_debug_lines(timed_table, capsys, monkeypatch):
    TolMereUtils.ts_train_test_splits(timed_table)
    assert capsys.readouterr().out == ""
    monkeypatch.setattr(TolMereUtils, "debug", True)
    TolMereUtils.ts_train_test_splits(timed_table)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 2
    assert lines[1].startswith("TRAIN: ") and "TEST: [7 8 9]" in lines[1]


# ---------------------------------------------------------------- sizing heuristics

@pytest.mark.parametrize(
    "n, seasons, expected",
    [
        (900, None, 900),
        (5000, None, 1000),
        (1500, [12, 24], 1000),
        (1500, [12], 1500),
        (2500, [12], 2200),
        (3000, [24, 1000], 1374),
        (5000, [24, 168], 1000),
        (100000, [7], 2200),
        (100000, [24, 2000], 2200),
        (100000, [5000], 10000),
        (10000000, [200000], 300000),
        (2000, [], 2000),
        (5000, [], 2200),
    ],
)
def test_bats_init_samples(n, seasons, expected):
    assert TolMereUtils.get_bats_init_samples(n, seasons) == expected


def test_bats_init_samples_sorts_in_place():
    seasons = [168, 24]
    TolMereUtils.get_bats_init_samples(5000, seasons)
    assert seasons == [24, 168]


@pytest.mark.parametrize(
    "n, detected, kwargs, expected",
    [
        (1000, (-1, None), {}, (250, 125, 1000, -1)),
        (1000, (12, [12]), dict(upper_limit=200, lower_limit=8), (24, 12, 1000, 12)),
        (100, (24, [24]), dict(upper_limit=200, lower_limit=8), (48, 24, 100, 24)),
        (20, (-1, None), dict(upper_limit=200, lower_limit=8), (8, 4, 20, -1)),
        (5000, (-1, None), dict(upper_limit=200, lower_limit=8), (200, 100, 1000, -1)),
        (3000, (400, [400]), dict(upper_limit=200, lower_limit=8), (800, 400, 2200, 400)),
        (1000, (12.7, [12.7]), {}, (24, 12, 1000, 12.7)),
        (10, (-1, None), dict(upper_limit=300, lower_limit=400), (300, 150, 10, -1)),
        (5, (-1, None), {}, (10, 5, 8, -1)),
    ],
)
def test_init_samples(n, detected, kwargs, expected, monkeypatch):
    calls = []

    def fake(cls, X, tm_context=None, sub_season_percent_delta=0.0, max_num_seasons=2):
        calls.append((len(X), tm_context))
        return detected

    monkeypatch.setattr(TolMereUtils, "get_regular_season_periodicity", classmethod(fake))
    context = object()
    assert TolMereUtils.get_init_samples(list(range(n)), tm_context=context, **kwargs) == expected
    assert calls == [(n, context)]


@pytest.mark.parametrize(
    "length, sizes",
    [
        (1000, [1000, 750, 500, 250, -1]),
        (7, [7, 6, 4, 2, -1]),
        (300000, [300000, 225000, 150000, 75000, -1]),
        (1000000, [300000, 225000, 150000, 75000, -1]),
    ],
)
def test_arima_init_size(length, sizes):
    assert [TolMereUtils.get_arima_init_size(t, length) for t in range(5)] == sizes


class _RecordingContext:
    """Stands in for the time-series core: records the calls of the season search."""

    def __init__(self, result=None, error=None):
        self.calls = []
        self.forecasters = self
        self._result = result
        self._error = error

    def season_selector(self, *args, **kwargs):
        self.calls.append(("season_selector", args, kwargs))
        return self

    def get_multi_season_length(self, *args, **kwargs):
        self.calls.append(("get_multi_season_length", args, kwargs))
        if self._error is not None:
            raise self._error
        return self._result


def test_season_periodicity_calls_the_selector_and_sorts():
    ctx = _RecordingContext(result=[168, 24])
    series = [1.0, 2.0, 3.0]
    assert TolMereUtils.get_regular_season_periodicity(series, ctx, 0.5, 3) == (168, [24, 168])
    assert ctx.calls == [
        ("season_selector", (0.5,), {}),
        ("get_multi_season_length", (3, series), {}),
    ]


@pytest.mark.parametrize(
    "ctx, expected",
    [
        (_RecordingContext(error=RuntimeError("no seasons")), (-1, None)),
        (_RecordingContext(result=[]), (-1, [])),
        (object(), (-1, None)),
    ],
)
def test_season_periodicity_failures_warn(ctx, expected, caplog):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert TolMereUtils.get_regular_season_periodicity([1.0], tm_context=ctx) == expected
    assert [r.getMessage() for r in caplog.records] == ["Cannot find seasons"]


def test_season_periodicity_lets_interrupts_through():
    with pytest.raises(KeyboardInterrupt):
        TolMereUtils.get_regular_season_periodicity([1.0], _RecordingContext(error=KeyboardInterrupt()))


def test_season_periodicity_import_failure(monkeypatch, capsys, caplog):
    # a None entry in the module cache makes every import of the core fail
    monkeypatch.setitem(sys.modules, "quorin_ts_zove.deps.orlu", None)
    monkeypatch.delenv("ORLU_LAZY_JVM", raising=False)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert TolMereUtils.get_regular_season_periodicity([1.0]) == (-1, None)
    assert os.environ["ORLU_LAZY_JVM"] == "true"
    assert capsys.readouterr().out == "Exception importing orlu\nException importing orlu twice\n"
    assert [r.getMessage() for r in caplog.records] == ["Cannot find seasons"]


def test_season_periodicity_uses_the_imported_core(monkeypatch):
    ctx = _RecordingContext(result=[7, 30])
    core = types.ModuleType("quorin_ts_zove.deps.orlu")
    core.forecasters = ctx
    monkeypatch.setitem(sys.modules, "quorin_ts_zove.deps.orlu", core)
    monkeypatch.delenv("ORLU_LAZY_JVM", raising=False)
    assert TolMereUtils.get_regular_season_periodicity([1.0, 2.0]) == (30, [7, 30])
    assert os.environ["ORLU_LAZY_JVM"] == "true"
    assert ctx.calls[0] == ("season_selector", (0.0,), {})


def test_season_periodicity_with_the_core_season_selector():
    pytest.importorskip("quorin_ts_zove.deps.orlu.forecasters")
    t = np.arange(600)
    series = (np.sin(2 * np.pi * t / 12) + 0.5 * np.sin(2 * np.pi * t / 50)).tolist()
    period, seasons = TolMereUtils.get_regular_season_periodicity(series)
    assert period == 50 and seasons[-1] == 50 and 12 in seasons and seasons == sorted(seasons)
    assert TolMereUtils.get_init_samples(series, upper_limit=200, lower_limit=8) == (100, 50, 600, 50)
