"""Cut and flatten a bundled daily series with the windowing transformers.

examples/data/daily_sales.csv holds 280 days of sales (trend, weekly season and
noise) and the day's temperature, an exogenous column whose forecast is known a
week ahead. Two weeks of history (L = 14) are cut into windows with a one-week
horizon (H = 7); the windows are flattened into model rows, a linear model is
fitted on all rows but the last and forecasts the final week, and the stacked
difference rows are mapped back to the sales scale.
"""
import os

import numpy as np
import pandas as pd
from sklearn.linear_model import Ridge

from quorin_ts_zove.vask.transformers.preprocessing.ferrowind import (
    DifferenceFlattenX, Flatten, TimeTensorTransformer)

HERE = os.path.dirname(os.path.abspath(__file__))
L, H = 14, 7
SALES, TEMPERATURE = 0, 1


def main():
    np.set_printoptions(precision=1, suppress=True, linewidth=100)
    frame = pd.read_csv(os.path.join(HERE, "data", "daily_sales.csv"))
    X = frame[["sales", "temperature"]]
    print("table:", X.shape, "from", frame["date"].iloc[0], "to", frame["date"].iloc[-1])

    blocks = TimeTensorTransformer(feature_col_index=[SALES, TEMPERATURE],
                                   target_col_index=[SALES], look_ahead_fcol_index=[TEMPERATURE],
                                   lookback_win=L, pred_win=H).fit(X).transform(X)
    print("\nTimeTensorTransformer: windows {}, targets {}, look-ahead {}".format(
        *[b.shape for b in blocks]))
    print("first window, oldest 3 days (sales, temperature):\n", blocks[0][0, :3])

    flatten = Flatten(feature_col_index=[SALES, TEMPERATURE], target_col_index=[SALES],
                      look_ahead_fcol_index=[TEMPERATURE], lookback_win=L, pred_win=H)
    rows, targets = flatten.fit(X).transform(X)
    print("\nFlatten: rows {}, targets {}".format(rows.shape, targets.shape))
    print("first row, its last 9 values (newest day, then 7 days of temperature ahead):\n",
          rows[0, -9:])
    print("first target row (the next 7 days of sales):\n", targets[0])

    model = Ridge(alpha=1.0).fit(rows[:-1], targets[:-1])
    forecast = model.predict(rows[-1:])[0]
    actual = targets[-1]
    print("\nlast week, forecast vs actual sales:\n", np.vstack([forecast, actual]))
    print("mean absolute error: {:.1f}".format(np.mean(np.abs(forecast - actual))))

    lags = Flatten(feature_col_index=[SALES, TEMPERATURE], target_col_index=[SALES],
                   lookback_win=[L, [1, 7]], pred_win=H)
    lag_rows, _ = lags.fit(X).transform(X)
    print("\nFlatten with lookback_win=[14, [1, 7]]: rows {} (14 sales values, temperature "
          "at lags 1 and 7)".format(lag_rows.shape))
    print("first row:\n", lag_rows[0])

    diff = DifferenceFlattenX(feature_col_index=[SALES, TEMPERATURE], target_col_index=[SALES],
                              look_ahead_fcol_index=[TEMPERATURE], lookback_win=L, pred_win=H)
    diff_rows, diff_targets = diff.fit(X).transform(X)
    print("\nDifferenceFlattenX: rows {} (13 differences + 7 temperatures ahead), targets {}"
          .format(diff_rows.shape, diff_targets.shape))
    print("first relative target row:\n", diff_targets[0])
    back = diff.inverse_transform(diff_targets)
    print("mapped back to sales:\n", back[0])
    assert np.allclose(back, targets)


if __name__ == "__main__":
    main()
