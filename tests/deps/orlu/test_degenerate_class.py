"""Nearly degenerate series against every engine model and every forecaster algorithm (log
transform on and off), with one oracle (``_degenerate_class.judge``): a model refuses
clearly, or forecasts finite values within the training range widened by h ranges at step
h, on the scale it trains on, and never 0 for a series far from 0.

A small table of the generator's families; ``bench/bench_degenerate_series.py`` runs the
generator on thousands of series.
"""
import importlib.util
import os

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
_SPEC = importlib.util.spec_from_file_location("degenerate_class", os.path.join(HERE, "_degenerate_class.py"))
degenerate = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(degenerate)


def _case(name, y):
    y = np.asarray(y, dtype=float)
    x = np.cumsum(0.5 + np.random.default_rng(11).normal(0, 1, len(y) + degenerate.H))
    return degenerate.Case(name, y, x, name)


def _line_with_final_jump():
    y = 2 + 0.5 * np.arange(60.0)
    y[-1] += 10
    return y


# series of the families: named ones, and draws of the generator (family, index)
SERIES = {
    "four-equal-points": lambda: _case("four-equal-points", [4.0] * 4),
    "five-ordinary-points": lambda: _case("five-ordinary-points", [9.0, 11.0, 10.0, 12.0, 10.0]),
    "three-points": lambda: _case("three-points", [1.0, 2.0, 1.5]),
    "1e9-relative-noise-1e-11": lambda: _case(
        "1e9-relative-noise-1e-11", 1e9 * (1 + 1e-11 * np.random.default_rng(5).normal(0, 1, 60))),
    "line-with-final-jump": lambda: _case("line-with-final-jump", _line_with_final_jump()),
    "short#8": lambda: degenerate.series("short", 8),
    "near-constant#24": lambda: degenerate.series("near-constant", 24),
    "near-constant#70": lambda: degenerate.series("near-constant", 70),
    "near-constant#0": lambda: degenerate.series("near-constant", 0),
    "outlier#0": lambda: degenerate.series("outlier", 0),
    "jump#2": lambda: degenerate.series("jump", 2),
    "jump#111": lambda: degenerate.series("jump", 111),
    "jump#0": lambda: degenerate.series("jump", 0),
    "step#0": lambda: degenerate.series("step", 0),
    "integers#0": lambda: degenerate.series("integers", 0),
}


@pytest.mark.parametrize("name", SERIES)
def test_every_model_refuses_clearly_or_forecasts_within_the_widened_range(name):
    case = SERIES[name]()
    verdicts = {model: degenerate.run(model, case) for model in degenerate.MODELS}
    unsound = {model: v.reason for model, v in verdicts.items() if v.outcome == "unsound"}
    assert not unsound, "\n".join("%s: %s" % item for item in unsound.items())


H = degenerate.H


@pytest.mark.parametrize("z, forecast, outcome", [
    ([5.0, 6.0, 5.5], [5.5] * H, "sound"),
    ([5.0, 6.0, 5.5], 6.0 + np.arange(1.0, H + 1), "sound"),  # a trend of one range a step
    ([5.0, 6.0, 5.5], 7.5 + np.arange(1.0, H + 1), "unsound"),  # half a range past it
    ([5.0, 6.0, 5.5], [5.5] * (H - 1) + [np.nan], "unsound"),
    ([5.0, 6.0, 5.5], [5.5] * (H - 1) + [np.inf], "unsound"),
    ([5.0, 6.0, 5.5], [0.0] * H, "unsound"),  # 0 for a series far from 0
    ([-3.0, -1.0, 2.0], [0.0] * H, "sound"),  # 0 inside the values
    ([4.0] * 5, [4.0] * H, "sound"),  # a constant forecasts itself, to the last bits
    ([4.0] * 5, [4.0 * (1 + 1e-15)] * H, "sound"),
    ([4.0] * 5, [4.0 * (1 + 1e-9)] * H, "unsound"),
    ([1e9 * (1 + 1e-11), 1e9], [0.0] * H, "unsound"),
])
def test_the_oracle(z, forecast, outcome):
    assert degenerate.judge(z, forecast).outcome == outcome


@pytest.mark.parametrize("family", degenerate.FAMILIES)
def test_the_generator_draws_the_same_series_of_its_family_again(family):
    draws = [degenerate.series(family, i) for i in range(40)]
    again = degenerate.series(family, 7)
    np.testing.assert_array_equal(again.y, draws[7].y)
    np.testing.assert_array_equal(again.x, draws[7].x)
    for case in draws:
        n = len(case.y)
        assert np.isfinite(case.y).all() and len(case.x) == n + H
        if family == "short":
            assert 3 <= n <= 10
        else:
            assert 12 <= n <= 80
        if family == "near-constant":
            level = np.median(case.y)
            assert 1e-12 <= abs(level) <= 1e12 and np.ptp(case.y) <= 1e-5 * abs(level)
        if family == "integers":
            np.testing.assert_array_equal(case.y, np.round(case.y))
            assert len(np.unique(case.y)) <= 4
    assert len({case.name for case in draws}) == 40
