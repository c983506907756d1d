"""Forecast the bundled monthly series with the statistical forecaster.

The last 12 months of examples/data/monthly_visitors.csv are held out.
``TolMereForecaster`` is fitted on the months before with "hw", "arima" and
"bats" and forecasts the held-out year; each one's error (sMAPE) is printed,
then the best forecast beside the actual values.  The best forecaster is then
brought up to date with the held-out year (a second ``fit`` takes the new rows
into its models) and forecasts the year after.
"""
import os

import numpy as np
import pandas as pd

from quorin_ts_zove.deps.orlu import forecasters
from quorin_ts_zove.tolmere.solvette import TolMereForecaster

HERE = os.path.dirname(os.path.abspath(__file__))
HORIZON = 12
ALGORITHMS = {
    "hw": ("hws", dict(compute_seasonality=True)),
    "arima": ("arima", dict()),
    "bats": ("bats", dict()),
}


def smape(actual, predicted):
    actual, predicted = np.asarray(actual, float), np.asarray(predicted, float)
    return 100.0 * np.mean(2 * np.abs(actual - predicted) / (np.abs(actual) + np.abs(predicted)))


def main():
    frame = pd.read_csv(os.path.join(HERE, "data", "monthly_visitors.csv"))
    values = frame["visitors"].to_numpy(dtype=float).reshape(-1, 1)
    train, test = values[:-HORIZON], values[-HORIZON:, 0]
    print(f"{len(values)} months, training on {len(train)}, forecasting {HORIZON}")
    results = {}
    for algorithm, (factory, settings) in ALGORITHMS.items():
        if not hasattr(forecasters, factory):
            print(f"  {algorithm:<6} skipped: this build has no forecasters.{factory} yet")
            continue
        model = TolMereForecaster(algorithm=algorithm, prediction_horizon=HORIZON, **settings).fit(train)
        forecast = model.predict()[:, 0]
        results[algorithm] = (model, forecast)
        print(f"  {algorithm:<6} sMAPE on the held-out year {smape(test, forecast):6.2f}%")
    if not results:
        return 1

    best = min(results, key=lambda name: smape(test, results[name][1]))
    model, forecast = results[best]
    print(f"\nBest: {best}")
    print(f"  {'month':<8}{'actual':>10}{'forecast':>10}")
    for month, actual, predicted in zip(frame["month"][-HORIZON:], test, forecast):
        print(f"  {month:<8}{actual:>10.1f}{predicted:>10.1f}")

    model.fit(values[-HORIZON:])  # update with the held-out year, no retraining
    ahead = model.predict()[:, 0]
    print(f"\nNext year after an update with the held-out months: {np.round(ahead, 1).tolist()}")
    return 0 if np.isfinite(ahead).all() else 1


if __name__ == "__main__":
    raise SystemExit(main())
