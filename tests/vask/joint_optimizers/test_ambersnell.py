"""The auto-regression searcher."""
import numpy as np
import pytest
from sklearn.exceptions import NotFittedError

from quorin_ts_zove.vask.joint_optimizers.auto.ambersnell import AutoRegression


def _ar2(n, seed=0):
    rng = np.random.default_rng(seed)
    x = np.zeros(n)
    for i in range(2, n):
        x[i] = 1.2 * x[i - 1] - 0.5 * x[i - 2] + rng.normal(scale=0.1)
    return x


def test_finds_the_order_and_forecasts():
    x = _ar2(400)
    model = AutoRegression(prediction_horizon=3, max_lookback=6).fit(x[:-3])
    assert model.lookback_ >= 2
    pred = model.predict()
    assert pred.shape == (3, 1)
    # the forecast from the true recursion, without noise
    w = list(x[-5:-3])
    truth = []
    for _ in range(3):
        w.append(1.2 * w[-1] - 0.5 * w[-2])
        truth.append(w[-1])
    np.testing.assert_allclose(pred[:, 0], truth, atol=0.03)
    bounds = model.predict_proba()
    assert bounds.shape == (3, 1, 2)
    assert (bounds[:, 0, 0] < pred[:, 0]).all() and (pred[:, 0] < bounds[:, 0, 1]).all()
    widths = bounds[:, 0, 1] - bounds[:, 0, 0]
    assert widths[0] < widths[2]
    np.testing.assert_allclose(model.predict(x[:50])[0, 0],
                               AutoRegression(prediction_horizon=1, max_lookback=6).fit(x[:-3]).predict(x[:50])[0, 0])


def test_errors():
    with pytest.raises(NotFittedError):
        AutoRegression().predict()
    with pytest.raises(ValueError, match="too few"):
        AutoRegression().fit(np.arange(3.0))
    with pytest.raises(ValueError, match="finite"):
        AutoRegression().fit([1.0, np.nan, 2.0, 3.0, 4.0, 5.0])
