"""ARIMA, ARMA and the ARIMAX family on degenerate series: a seeded generator of thousands.

Classes of series (each at levels 1e-12 to 1e12 of either sign):
  short             3 to 10 points of ordinary noise (1 % to 30 % of the level)
  short-constant    3 to 10 equal points
  near-constant     12 to 120 points, level * (1 + rel * N(0, 1)), rel 1e-15 to 1e-6
  just-outside      60 points, rel 1e-12 to 1e-8, levels 1 to 1e9 (just outside the
                    exact-fit tolerance)
  large-level       100 points, level 1e6 to 1e12 plus unit noise
Models: the engine's ``arima()``, ``arma()`` and the five ARIMAX factories (one
ordinary exogenous column, a random walk with a drift, continued for the forecast),
then ``TolMereForecaster`` with the algorithms "arima", "arma", "arimax" and
"arimax_rar", the log transform on and off.

The oracle, on the scale the model trains on (ln(v + 2) while the forecaster's log
transform holds): the model refuses (uninitialised, NaN forecasts; for the forecaster a
failed fit with its cause or an unfitted forecaster), or it forecasts finite values
within the training range widened by h times its width at step h, and never 0 for a
series whose range lies farther from 0 than its width. Per class and model: the counts
of refusals, sound forecasts and faults (zero forecasts among them), and the largest
distance of a 12-step forecast from the level, in units of the level, on the
nearly constant classes.

Options: ``--count N`` series per class (default 600; 3,000 series in all),
``--seed S``, ``--no-forecaster`` (the engine models only), ``--forecaster-count N``
(series per class through the forecaster, default 150). Exit status 1 when a fault is
counted.
"""
import argparse
import sys
import time
import warnings

import numpy as np

warnings.filterwarnings("ignore")

STEPS = np.array([1, 2, 5, 12])
ENGINE_SERIES = ("arima", "arma")
ENGINE_EXOGENOUS = ("arimax", "arimax_palr", "arimax_rar", "arimax_rsar", "arimax_dmlr")
FORECASTER = ("arima", "arma", "arimax", "arimax_rar")
NEAR_CONSTANT = ("short-constant", "near-constant", "just-outside", "large-level")


def signed_level(rng, lo=-12.0, hi=12.0):
    return (-1.0 if rng.uniform() < 0.3 else 1.0) * 10.0 ** rng.uniform(lo, hi)


def make_class(name, count, rng):
    out = []
    for _ in range(count):
        if name == "short":
            n = int(rng.integers(3, 11))
            y = signed_level(rng) * (1.0 + 10.0 ** rng.uniform(-2, np.log10(0.3)) * rng.normal(size=n))
        elif name == "short-constant":
            y = np.full(int(rng.integers(3, 11)), signed_level(rng))
        elif name == "near-constant":
            n = int(rng.integers(12, 121))
            y = signed_level(rng) * (1.0 + 10.0 ** rng.uniform(-15, -6) * rng.normal(size=n))
        elif name == "just-outside":
            y = 10.0 ** rng.uniform(0, 9) * (1.0 + 10.0 ** rng.uniform(-12, -8) * rng.normal(size=60))
        else:  # large-level
            y = 10.0 ** rng.uniform(6, 12) + rng.normal(size=100)
        out.append(y)
    return out


CLASSES = ("short", "short-constant", "near-constant", "just-outside", "large-level")


def drifting_walk(n, rng):
    return 10.0 + np.cumsum(0.5 + rng.normal(size=n))


def judge(y, forecasts, steps):
    """'sound', 'zero' (0 for a series far from 0) or 'fault'."""
    lo, hi = float(np.min(y)), float(np.max(y))
    width = max(hi - lo, 1e-12 * max(abs(lo), abs(hi)))
    f = np.asarray(forecasts, dtype=float)
    far = lo > width or hi < -width
    if far and (f == 0.0).any():
        return "zero"
    if not np.isfinite(f).all() or (f < lo - steps * width).any() or (f > hi + steps * width).any():
        return "fault"
    return "sound"


class Tally:
    def __init__(self):
        self.counts = {}
        self.offset = {}
        self.examples = {}

    def add(self, cls, model, verdict, y=None, last=None):
        key = (cls, model)
        c = self.counts.setdefault(key, {"refused": 0, "sound": 0, "zero": 0, "fault": 0})
        c[verdict] += 1
        if verdict in ("zero", "fault") and key not in self.examples:
            self.examples[key] = (len(y), float(np.mean(y)), float(np.ptp(y)), last)
        if last is not None and cls in NEAR_CONSTANT and np.isfinite(last) and np.mean(y) != 0:
            self.offset[key] = max(self.offset.get(key, 0.0), abs(last / np.mean(y) - 1.0))

    def print(self, title):
        print(title)
        print(f"  {'class':<16}{'model':<22}{'series':>8}{'refused':>9}{'sound':>8}{'zero':>7}"
              f"{'fault':>7}{'max off level':>15}")
        faults = 0
        for (cls, model), c in self.counts.items():
            total = sum(c.values())
            off = self.offset.get((cls, model))
            print(f"  {cls:<16}{model:<22}{total:>8}{c['refused']:>9}{c['sound']:>8}{c['zero']:>7}"
                  f"{c['fault']:>7}{'' if off is None else f'{off:.1e}':>15}")
            faults += c["zero"] + c["fault"]
        for (cls, model), (n, mean, ptp, last) in self.examples.items():
            print(f"  first fault of {model} on {cls}: {n} points, mean {mean:.6g}, range {ptp:.3g}, "
                  f"12-step forecast {last!r}")
        return faults


def run_engine(series_by_class, seed):
    from quorin_ts_zove.deps.orlu import forecasters

    tally = Tally()
    rng = np.random.default_rng(seed + 1)
    for cls, series in series_by_class.items():
        for y in series:
            n = len(y)
            x = drifting_walk(n + STEPS.max(), rng)
            for name in ENGINE_SERIES + ENGINE_EXOGENOUS:
                model = getattr(forecasters, name)()
                if name in ENGINE_SERIES:
                    model.update_model(list(range(n)), y.tolist())
                    f = [model.forecast_at(n - 1 + int(h)) for h in STEPS]
                else:
                    model.update_model(y.tolist(), [[v] for v in x[:n]])
                    f = [model.forecast_ahead(int(h), [float(x[n - 1 + h])]) for h in STEPS]
                if not model.is_initialized():
                    tally.add(cls, name, "refused" if np.isnan(f).all() else "fault", y, f[-1])
                    continue
                tally.add(cls, name, judge(y, f, STEPS), y, f[-1])
    return tally


def run_forecaster(series_by_class, seed, horizon=4):
    import logging

    from quorin_ts_zove.tolmere.solvette import TolMereForecaster

    logging.disable(logging.WARNING)
    steps = np.arange(1, horizon + 1)
    tally = Tally()
    rng = np.random.default_rng(seed + 2)
    for cls, series in series_by_class.items():
        for y in series:
            n = len(y)
            x = drifting_walk(n + horizon, rng)
            for algorithm in FORECASTER:
                exogenous = algorithm.startswith("arimax")
                for log in (True, False):
                    label = f"tm-{algorithm}-{'log' if log else 'plain'}"
                    options = {"target_column_indices": [0], "feature_column_indices": [1]} if exogenous else {}
                    f = TolMereForecaster(algorithm=algorithm, prediction_horizon=horizon,
                                          log_transformed=log, **options)
                    try:
                        f.fit(np.c_[y, x[:n]] if exogenous else y.reshape(-1, 1))
                    except Exception as e:
                        verdict = "refused" if str(e).startswith("Failed to Fit Model.") else "fault"
                        tally.add(cls, label, verdict, y)
                        continue
                    if not hasattr(f, "is_fitted_"):
                        tally.add(cls, label, "refused", y)
                        continue
                    kwargs = {"supporting_features": x[n:].reshape(-1, 1)} if exogenous else {}
                    out = f.predict(**kwargs)[:, 0]
                    if f.log_transformed:
                        tally.add(cls, label, judge(np.log1p(1 + y), np.log1p(1 + out), steps), y, out[-1])
                    else:
                        tally.add(cls, label, judge(y, out, steps), y, out[-1])
    return tally


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=600)
    parser.add_argument("--forecaster-count", type=int, default=150)
    parser.add_argument("--seed", type=int, default=58)
    parser.add_argument("--no-forecaster", action="store_true")
    args = parser.parse_args(argv)
    rng = np.random.default_rng(args.seed)
    series = {cls: make_class(cls, args.count, rng) for cls in CLASSES}
    start = time.perf_counter()
    faults = run_engine(series, args.seed).print(
        f"Engine models, {args.count} series per class ({args.count * len(CLASSES)} in all), seed {args.seed}")
    print(f"  ({time.perf_counter() - start:.1f} s)")
    if not args.no_forecaster:
        k = min(args.forecaster_count, args.count)
        start = time.perf_counter()
        faults += run_forecaster({cls: s[:k] for cls, s in series.items()}, args.seed).print(
            f"TolMereForecaster, the first {k} series of each class, log transform on and off")
        print(f"  ({time.perf_counter() - start:.1f} s)")
    print(f"faults counted: {faults}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
