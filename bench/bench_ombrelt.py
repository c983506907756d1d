"""Benchmarks of the windowed transformed-target regressor.

A table of n rows (2 targets, 1 exogenous column), look-back 24, horizon 12, a pipeline of
the small-data window transformer, a mean imputer and linear regression:

- fit (training plus the stored forecast) at n = 10^3, 10^4, 10^5;
- plain rolling: a forecast after 50 new rows, and row-wise forecasts after m new rows
  (m = 10^2, 10^3, 10^4: one estimator call per step over all rows);
- rolling over raw-row windows with future exogenous values (exogenous regressor): a
  forecast, and row-wise forecasts after m = 10^2, 10^3, 10^4 new rows (the window rows of
  all windows are taken at once for this package's window transformer and row-wise
  scikit-learn steps; a caller's own window transformer runs once per window and step,
  timed at 10^2 rows for comparison);
- recursive row-mean-centred prediction (one linear regression over centred windows):
  fit and row-wise forecasts after m = 10^2, 10^3, 10^4 new rows.

The linear-algebra library runs on one thread (threadpoolctl), so that the figures show the
regressor's own cost rather than the start-up of a thread pool per least-squares call.
"""

import numpy as np
from threadpoolctl import threadpool_limits
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline

from quorin_ts_zove.sklearn.ombrelt import QuorinWindowTransformedTargetRegressor
from quorin_ts_zove.sklearn.tindrovel import SmallDataWindowTransformer

from _common import best_time

L, H = 24, 12


class _OwnWindow(SmallDataWindowTransformer):
    """A caller's own window transformer type: transformed window by window."""


def table(n, seed=3):
    rng = np.random.default_rng(seed)
    t = np.arange(n, dtype=float)
    exog = np.sin(t / 7) + 0.1 * rng.standard_normal(n)
    a = np.sin(t / 11) + 0.5 * exog + 0.05 * rng.standard_normal(n)
    b = np.cos(t / 5) + 0.05 * rng.standard_normal(n)
    return np.c_[a, b, exog]


def pipe(lookahead=0):
    kw = dict(lookahead_window=1, lookahead_columns=[2]) if lookahead else {}
    return Pipeline([("window", SmallDataWindowTransformer(lookback_window=L, **kw)),
                     ("impute", SimpleImputer()), ("est", LinearRegression())])


def model(kind):
    if kind == "plain":
        return QuorinWindowTransformedTargetRegressor(
            feature_columns=[0, 1], target_columns=[0, 1], regressor=pipe(),
            lookback_window=L, prediction_horizon=H)
    if kind == "exog":
        return QuorinWindowTransformedTargetRegressor(
            feature_columns=[0, 1, 2], target_columns=[0, 1], regressor=pipe(lookahead=1),
            lookback_window=L, prediction_horizon=H)
    return QuorinWindowTransformedTargetRegressor(
        feature_columns=[0, 1], target_columns=[0, 1], lookback_window=L,
        prediction_horizon=H, row_mean_center=True,
        regressor=Pipeline([("est", LinearRegression())]))


def report(label, seconds, count=None):
    extra = "" if count is None else f"  ({seconds / count * 1e6:8.1f} us per row)"
    print(f"{label:<58s} {seconds:9.4f} s{extra}", flush=True)


def main():
    for kind in ("plain", "exog", "recursive"):
        for n in (10 ** 3, 10 ** 4, 10 ** 5):
            X = table(n)
            report(f"{kind:9s} fit, n = {n}", best_time(lambda: model(kind).fit(X, None), 2))
        X = table(10 ** 4)
        m = model(kind).fit(X, None)
        new = table(10 ** 4 + 10 ** 4, seed=5)[10 ** 4:]
        future = np.zeros((H, 1))
        if kind == "exog":
            report(f"{kind:9s} forecast, 50 new rows, future exogenous",
                   best_time(lambda: m.predict(new[:50], supporting_features=future)))
        else:
            report(f"{kind:9s} forecast, 50 new rows", best_time(lambda: m.predict(new[:50])))
        for rows in (10 ** 2, 10 ** 3, 10 ** 4):
            part = new[:rows]
            report(f"{kind:9s} row-wise forecasts, {rows} new rows",
                   best_time(lambda: m.predict(part, prediction_type="rowwise"), 2), rows)
        if kind == "exog":
            slow = model(kind)
            slow.regressor.steps[0] = ("window", _OwnWindow(lookback_window=L, lookahead_window=1,
                                                            lookahead_columns=[2]))
            slow.fit(X, None)
            part = new[:100]
            report(f"{kind:9s} row-wise forecasts, 100 new rows, window by window",
                   best_time(lambda: slow.predict(part, prediction_type="rowwise"), 2), 100)
    return 0


if __name__ == "__main__":
    with threadpool_limits(limits=1, user_api="blas"):
        raise SystemExit(main())
