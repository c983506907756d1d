"""Benchmarks of the missing-value imputers.

1. ``TolMereInterpolator.transform`` (linear, cubic, nearest and prev
   interpolators, a timestamp column and the appending layout) at several
   table sizes, beside the data-frame library's own column-wise linear
   interpolation of the same table.
2. ``PredictiveImputer`` fit and transform at several table sizes, with the
   default forest column models and with linear column models, beside
   scikit-learn's ``IterativeImputer`` with the same column model and the
   same iteration limit.
"""

import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestRegressor
from sklearn.experimental import enable_iterative_imputer  # noqa: F401
from sklearn.impute import IterativeImputer
from sklearn.linear_model import LinearRegression

from quorin_ts_zove.tolmere.lusterine import TolMereInterpolator
from quorin_ts_zove.vask.imputers.yarrowen import PredictiveImputer

from _common import best_time


def table(rows, cols, missing=0.1, seed=0):
    """A table of related noisy series (plus a timestamp column first) with holes."""
    rng = np.random.default_rng(seed)
    t = np.arange(rows, dtype=float)
    base = np.sin(2 * np.pi * t / 24)[:, None]
    values = base * rng.uniform(0.5, 2.0, cols) + rng.normal(0, 0.2, (rows, cols)) + np.arange(cols)
    values[rng.random(values.shape) < missing] = np.nan
    return np.column_stack([t * 60.0, values])


def bench_interpolator():
    print("TolMereInterpolator.transform, 8 value columns, 10% missing")
    print(f"{'rows':>8} {'type':>8} {'seconds':>10} {'pandas s':>10} {'ratio':>7}")
    for rows in (1_000, 10_000, 100_000):
        X = table(rows, 8)
        frame = pd.DataFrame(X[:, 1:])
        peer = best_time(lambda: frame.interpolate(method="linear", limit_direction="both"))
        for name in ("linear", "cubic", "nearest", "prev"):
            imputer = TolMereInterpolator(name, True, [0], [0])
            seconds = best_time(lambda: imputer.transform(X))
            ratio = f"{seconds / peer:7.2f}" if name == "linear" else ""
            print(f"{rows:>8} {name:>8} {seconds:10.4f} {peer:10.4f} {ratio:>7}")


def bench_predictive():
    print("PredictiveImputer fit + transform, 6 columns, 10% missing, max_iter 5")
    print(f"{'rows':>8} {'model':>8} {'seconds':>10} {'Iterative s':>12} {'ratio':>7}")
    for rows in (200, 1_000, 5_000):
        X = table(rows, 6)[:, 1:]
        for label, model in (
            ("linear", LinearRegression()),
            ("forest", RandomForestRegressor(n_estimators=10, n_jobs=-1, random_state=33)),
        ):
            ours = PredictiveImputer(max_iter=5, base_model=model)
            peer = IterativeImputer(estimator=model, max_iter=5, tol=1e-3, random_state=0)
            seconds = best_time(lambda: ours.fit(X).transform(X), repeat=2)
            peer_seconds = best_time(lambda: peer.fit(X).transform(X), repeat=2)
            print(f"{rows:>8} {label:>8} {seconds:10.4f} {peer_seconds:12.4f} {seconds / peer_seconds:7.2f}")


if __name__ == "__main__":
    bench_interpolator()
    bench_predictive()
