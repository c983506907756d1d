"""Feature tables of a bundled daily series with the window feature transformers.

examples/data/daily_sales.csv holds 280 days of sales and temperature. Every
four-week window (L = 28) of both columns becomes one row of features, with the
next day's sales as its target: summary statistics, higher-order statistics and
the union of all built-in window features (computed in the C++ feature kernel),
a caller's own feature function (computed window by window), and a randomly
drawn feature set over randomly drawn windows. A ridge model on the union's
rows then predicts the last 28 days.
"""
import os

import numpy as np
import pandas as pd
from sklearn.linear_model import Ridge

from quorin_ts_zove.vask.transformers.preprocessing.ferrowind import (
    PD_FUNC_LIST_SS, HigherOrderStatistics, NormalizedFlatten, RandomTimeSeriesFeatures,
    SummaryStatistics, TimeSeriesFeatureUnion, customTimeSeriesFeatures)

HERE = os.path.dirname(os.path.abspath(__file__))
L = 28
SALES, TEMPERATURE = 0, 1


def weekly_amplitude(column):
    """Mean of the largest minus the smallest value of every full week in the window."""
    values = np.asarray(column, dtype=float)
    weeks = values[len(values) % 7:].reshape(-1, 7)
    return float(np.mean(weeks.max(axis=1) - weeks.min(axis=1)))


def main():
    # tables print whole: every column, wrapped at the terminal's width rather than cut to "..."
    pd.set_option("display.width", 120)
    pd.set_option("display.max_columns", None)
    pd.set_option("display.precision", 2)
    np.set_printoptions(precision=2, suppress=True, linewidth=120)
    frame = pd.read_csv(os.path.join(HERE, "data", "daily_sales.csv"))
    X = frame[["sales", "temperature"]].values
    dates = frame["date"].iloc[L:].values
    print("table:", X.shape, "from", frame["date"].iloc[0], "to", frame["date"].iloc[-1])

    summary = SummaryStatistics([SALES, TEMPERATURE], [SALES], lookback_win=L).fit(X)
    features, targets = summary.transform(X)
    names = ["c{}_{}".format(c, g) for c in (0, 1) for g in PD_FUNC_LIST_SS]
    table = pd.DataFrame(features, columns=names, index=dates)
    table["target"] = targets[:, 0]
    print("\nSummaryStatistics over {}-day windows (c0 sales, c1 temperature): {} rows".format(
        L, len(table)))
    print(table.iloc[:5, :])

    higher, _ = HigherOrderStatistics([SALES], [SALES], lookback_win=L).fit(X).transform(X)
    print("\nHigherOrderStatistics of sales (q25, q75, range, sum, skew, kurt), first window:\n",
          np.round(higher[0], 2))

    union = TimeSeriesFeatureUnion([SALES, TEMPERATURE], [SALES], lookback_win=L).fit(X)
    rows, y = union.transform(X)
    print("\nTimeSeriesFeatureUnion: {} rows of {} features".format(*rows.shape))
    model = Ridge(alpha=10.0).fit(rows[:-L], y[:-L, 0])
    error = np.mean(np.abs(model.predict(rows[-L:]) - y[-L:, 0]))
    print("ridge on the union's rows, last {} days: mean absolute error {:.1f} (sales around "
          "{:.0f})".format(L, error, y[-L:, 0].mean()))

    custom = customTimeSeriesFeatures([SALES], [SALES], [weekly_amplitude, "trend_slop"], ["median"],
                                      lookback_win=L, n_jobs=1).fit(X)
    own, _ = custom.transform(X)
    print("\ncustomTimeSeriesFeatures (weekly amplitude, trend slope, median), first 3 windows:\n",
          np.round(own[:3], 2))

    np.random.seed(5)
    drawn = RandomTimeSeriesFeatures([SALES], [SALES], lookback_win=L, random_state=1,
                                     n_random_features=3).fit(X)
    sample, _ = drawn.transform(X)
    print("\nRandomTimeSeriesFeatures: drew {} and {} (+ baseline); {} random windows of {} "
          "features".format(drawn.pd_func_list, drawn.func_list[:-1], *sample.shape))

    normal = NormalizedFlatten([SALES], [SALES], lookback_win=L).fit(X)
    scaled, scaled_targets = normal.transform(X)
    back = normal.inverse_transform(scaled_targets)
    print("\nNormalizedFlatten: rows {} with mean {:.2f} and spread {:.2f}; inverse of the "
          "scaled targets gives the sales back: {}".format(
              scaled.shape, scaled.mean(), scaled.std(axis=1).mean(),
              bool(np.allclose(back[:, 0], X[L:, SALES]))))


if __name__ == "__main__":
    main()
