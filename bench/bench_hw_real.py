"""Holt-Winters accuracy on real seasonal series, beside statsmodels and statsforecast.

Series shipped with the installed packages: the monthly airline passengers
(statsforecast), CO2 at Mauna Loa resampled to months (statsmodels) and the
monthly El Nino sea-surface temperatures (statsmodels). The last season (12
months) is held out; every model trains on the months before it.

Forms: additive, multiplicative and damped additive trend, all with an
additive trend and season 12. For each series, form and method the table shows
the MAPE and sMAPE on the held-out year and the time per fit (fit + forecast).
Methods: the engine through ``forecasters.hws(samples_per_season=12,
initial_training_seasons=2, ...)`` as a user calls it, statsmodels'
``ExponentialSmoothing``, statsforecast's ``HoltWinters`` (``AutoETS(model="AAA",
damped=True)`` for the damped form) and statsforecast's ``AutoETS`` (its own
model choice, the same in every row of a series).

Targets: the engine's MAPE at most 10% above statsmodels' on every series and
form, and at least 50x faster than statsmodels per fit.
"""
import os
import sys
import warnings

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
    os.environ[var] = "1"

import numpy as np  # noqa: E402
from _common import best_time, mape, smape  # noqa: E402

SEASON = 12
FORMS = ("additive", "multiplicative", "damped")


def load_series():
    out = {}
    try:
        from statsforecast.utils import AirPassengers

        out["air passengers"] = np.asarray(AirPassengers, dtype=float)
    except ImportError:
        pass
    try:
        import statsmodels.datasets as datasets

        co2 = datasets.co2.load_pandas().data["co2"]
        out["co2 monthly"] = co2.resample("MS").mean().interpolate().to_numpy(dtype=float)
        nino = datasets.elnino.load_pandas().data
        out["el nino"] = nino.drop(columns="YEAR").to_numpy(dtype=float).ravel()
    except ImportError:
        pass
    return out


def engine(train, form):
    from quorin_ts_zove.deps.orlu import forecasters

    options = dict(samples_per_season=SEASON, initial_training_seasons=2,
                   algorithm_type="multiplicative" if form == "multiplicative" else "additive")
    if form == "damped":
        options["damp"] = True
    timestamps = np.arange(len(train), dtype=np.int64)

    def run():
        model = forecasters.hws(**options)
        model.update_model(timestamps, train)
        return np.array([model.forecast_at(len(train) + h) for h in range(SEASON)])

    return run


def statsmodels(train, form):
    from statsmodels.tsa.holtwinters import ExponentialSmoothing

    def run():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fit = ExponentialSmoothing(train, trend="add", seasonal="mul" if form == "multiplicative" else "add",
                                       seasonal_periods=SEASON, damped_trend=form == "damped").fit()
            return np.asarray(fit.forecast(SEASON))

    return run


def statsforecast_hw(train, form):
    from statsforecast.models import AutoETS, HoltWinters

    def run():
        if form == "damped":
            model = AutoETS(season_length=SEASON, model="AAA", damped=True)
        else:
            model = HoltWinters(season_length=SEASON, error_type="M" if form == "multiplicative" else "A")
        return np.asarray(model.forecast(y=train, h=SEASON)["mean"])

    return run


def statsforecast_auto(train, form):
    from statsforecast.models import AutoETS

    def run():
        return np.asarray(AutoETS(season_length=SEASON).forecast(y=train, h=SEASON)["mean"])

    return run


METHODS = (("engine", engine, 20), ("statsmodels", statsmodels, 3),
           ("statsforecast HW", statsforecast_hw, 3), ("statsforecast AutoETS", statsforecast_auto, 2))


def main(argv=None):
    series = load_series()
    if not series:
        print("no real series available (statsmodels / statsforecast not installed)")
        return 0
    print(f"Holt-Winters on real series, last {SEASON} months held out, season {SEASON}")
    print(f"  {'series':<16}{'form':<16}{'method':<24}{'MAPE %':>9}{'sMAPE %':>9}{'ms/fit':>10}")
    missed = []
    ratios, speedups = [], []
    for name, y in series.items():
        train, test = y[:-SEASON], y[-SEASON:]
        for form in FORMS:
            row = {}
            for label, make, reps in METHODS:
                try:
                    run = make(train, form)
                    run()  # warm-up (compilation, imports) outside the timing
                    seconds, forecast = best_time(run, reps, keep_result=True)
                except ImportError:
                    continue
                row[label] = (mape(test, forecast), seconds)
                print(f"  {name:<16}{form:<16}{label:<24}{mape(test, forecast):>9.3f}"
                      f"{smape(test, forecast):>9.3f}{1000 * seconds:>10.3f}")
            if "statsmodels" in row:
                ratio = row["engine"][0] / row["statsmodels"][0]
                speed = row["statsmodels"][1] / row["engine"][1]
                ratios.append(ratio)
                speedups.append(speed)
                print(f"  {'':<32}engine / statsmodels: MAPE ratio {ratio:.3f}, {speed:.0f}x faster")
                if ratio > 1.10:
                    missed.append(f"{name} {form}: MAPE {ratio:.2f}x statsmodels'")
                if speed < 50:
                    missed.append(f"{name} {form}: only {speed:.0f}x faster than statsmodels")
    if ratios:
        print(f"  worst MAPE ratio to statsmodels {max(ratios):.3f}; slowest speed-up {min(speedups):.0f}x")
        print(f"  target MAPE at most 10% above statsmodels on every series and form: "
              f"{'met' if max(ratios) <= 1.10 else 'MISSED'}")
        print(f"  target at least 50x faster than statsmodels per fit: {'met' if min(speedups) >= 50 else 'MISSED'}")
        for line in missed:
            print(f"    missed: {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
