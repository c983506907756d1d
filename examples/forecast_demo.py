"""Forecast a week of daily sales with known future temperatures.

examples/data/daily_sales.csv holds 280 days of sales and the day's
temperature, whose forecast is known a week ahead. A ``TSPipeline`` whose last
step is a ``FlattenAutoEnsembler`` (two weeks of history, a one-week horizon,
temperature as a look-ahead column, look-back history kept) is fitted on all
days but the last week, saved and loaded again, and asked for the last week
with no rows of data at all: only the week's temperatures are passed as
future exogenous values. The forecast, its prediction intervals and its error
are printed beside the actual sales. The saved pipeline file stays in the demo's output
folder (path printed).
"""
import os

import numpy as np
import pandas as pd

from quorin_ts_zove.utils.draymont import TSPipeline
from quorin_ts_zove.utils.score import Score
from quorin_ts_zove.vask.estimators.time_series.models.brackenell import FlattenAutoEnsembler

HERE = os.path.dirname(os.path.abspath(__file__))
L, H = 14, 7
SALES, TEMPERATURE = 0, 1


def output_dir():
    """``demo_output/<example name>`` under ``$QTZ_DEMO_DIR`` or the current directory (created, kept)."""
    root = os.environ.get("QTZ_DEMO_DIR") or os.path.join(os.getcwd(), "demo_output")
    path = os.path.abspath(os.path.join(root, os.path.splitext(os.path.basename(__file__))[0]))
    os.makedirs(path, exist_ok=True)
    return path


def main():
    np.set_printoptions(precision=1, suppress=True, linewidth=100)
    out = output_dir()
    print(f"Output folder: {out}")
    frame = pd.read_csv(os.path.join(HERE, "data", "daily_sales.csv"))
    X = frame[["sales", "temperature"]].to_numpy(dtype=float)
    train, last_week = X[:-H], X[-H:]
    print("training days:", len(train), "| forecast days:", frame["date"].iloc[-H], "to", frame["date"].iloc[-1])

    model = FlattenAutoEnsembler(feature_columns=[SALES], target_columns=[SALES], lookback_win=L,
                                 pred_win=H, look_ahead_fcolumns=[TEMPERATURE],
                                 store_lookback_history=True)
    pipeline = TSPipeline([("model", model)], feature_columns=[SALES, TEMPERATURE],
                          target_columns=[SALES], prediction_horizon=H)
    pipeline.fit(train)
    print("ensemble of", model.estimator.leader_names_)

    path = os.path.join(out, "sales_pipeline.pkl.gz")
    Score.save(pipeline, path)
    pipeline = Score.load(path)
    print("saved and loaded again:", path)

    forecast = pipeline.predict(None, supporting_features=last_week[:, [TEMPERATURE]])
    # Intervals are computed on given rows: the last two weeks of training, then the
    # week to forecast with its known temperatures (its sales are not read).
    final = pipeline.steps[-1][1]
    week = last_week.copy()
    week[:, SALES] = 0.0
    bounds = final.predict_proba(np.vstack([train[-L:], week]))[:, 0, :]  # first window: the week
    print("\nday  actual  forecast   95% interval")
    for day in range(H):
        print(f"{day + 1:>3}  {last_week[day, SALES]:6.1f}  {forecast[day, 0]:8.1f}   "
              f"[{bounds[day, 0]:6.1f}, {bounds[day, 1]:6.1f}]")
    mae = np.mean(np.abs(forecast[:, 0] - last_week[:, SALES]))
    naive = np.mean(np.abs(train[-H:, SALES] - last_week[:, SALES]))
    print(f"\nmean absolute error {mae:.2f} (the previous week repeated: {naive:.2f})")
    print(f"Summary: a week forecast through a saved and loaded pipeline; pipeline file in {out}")


if __name__ == "__main__":
    main()
