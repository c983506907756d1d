"""The statistical-forecast demo's printed notes hold for the models it fitted."""
import contextlib
import importlib.util
import io
from pathlib import Path

import pandas as pd
import pytest

from quorin_ts_zove.tolmere.solvette import TolMereForecaster

ROOT = Path(__file__).resolve().parents[2]
DEMO = ROOT / "examples" / "statistical_forecast_demo.py"


@pytest.fixture(scope="module")
def demo():
    spec = importlib.util.spec_from_file_location("statistical_forecast_demo", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def printed(demo, tmp_path_factory):
    """The demo's lines, by the name each starts with (after its indent)."""
    out = io.StringIO()
    with pytest.MonkeyPatch.context() as mp, contextlib.redirect_stdout(out):
        mp.setenv("QTZ_DEMO_DIR", str(tmp_path_factory.mktemp("demo")))
        assert demo.main() == 0
    return out.getvalue().splitlines()


def _line(lines, name):
    found = [line for line in lines if line.startswith("  " + name + " ")]
    assert len(found) == 1, (name, lines)
    return found[0]


def _train():
    frame = pd.read_csv(ROOT / "examples" / "data" / "monthly_visitors.csv")
    return frame["visitors"].to_numpy(dtype=float).reshape(-1, 1)[:-12]


@pytest.mark.parametrize("name, settings", [
    ("arima", dict(algorithm="arima")),
    ("hw", dict(algorithm="hw", compute_seasonality=True)),
    ("bats", dict(algorithm="bats")),
    ("hw, defaults", dict(algorithm="hw")),
])
def test_each_note_holds_for_the_fitted_model(printed, name, settings):
    line = _line(printed, name)
    engine = TolMereForecaster(prediction_horizon=12, **settings).fit(_train()).model[0]._j_fm
    spec, bats = engine.arimaSpec(), engine.batsParameters()
    if spec is not None:
        assert "fitted ARIMA(%d,%d,%d)" % (spec["p"], spec["d"], spec["q"]) in line
        seasonal = spec["m"] > 1 and spec["P"] + spec["D"] + spec["Q"] > 0
        assert ("(%d,%d,%d)[%d]" % (spec["P"], spec["D"], spec["Q"], spec["m"]) in line) is seasonal
        seasons = [spec["m"]] if seasonal else []
    elif bats is not None:
        seasons = [m for m in bats["seasons"] if m > 1]
        assert "fitted BATS, seasons %s" % (seasons or "none") in line
    else:
        seasons = [engine.seasonLength()] if engine.seasonLength() > 1 else []
        assert "fitted Holt-Winters, season %d" % engine.seasonLength() in line
    # the yearly shape is called missed exactly when no fitted season is the 12-month year
    assert ("the yearly shape is missed" in line) is (12 not in seasons), line
    assert ("the yearly shape is modelled" in line) is (12 in seasons), line

