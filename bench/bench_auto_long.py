"""The dynamic selection's fit cost on long joined series (600-4,800 points), beside
Holt-Winters and AutoETS.

Series: real monthly series put end to end (the level shifts where one ends and the
next begins), cycled until the series has the length asked: the three sets of
``bench_hw_long.py`` (each cycle 850-1,450 points long) and three sets of short series
(a cycle of 216-470 points), whose repeats the season selector finds as a season once
the series holds two of them (a season of the cycle, or its multiple of 12). The last 12
points are held out.

For each series and length: the CPU time of one fit plus a 12-step forecast (best of
``--reps``, one thread; the lengths of a series take turns within each repetition, so
that a machine whose speed drifts weighs on all of them alike) of ``forecasters.auto(n)``,
of the additive Holt-Winters model (``forecasters.hws`` with season 12) and, where
statsforecast is installed, of ``AutoETS(season_length=12)``; the growth of each from the
shortest length; the sMAPE of each on the held-out points. With ``--profile`` each length also prints the CPU time of
each of the selection's candidates trained alone by its lean rule and the candidate the
selection chose (0 Holt-Winters, 1 BATS, 2 ARIMA), from bench_dynamic_selection_profile
when it is built.

Target: the selection's time grows about as the series does (at most 12x from 600 to
4,800 points, as Holt-Winters and AutoETS do). The growth from 1,200 points is printed as
well: the short sets' cycles become seasons there (a model of season 216 in place of one of
12), so from there on the growth is that of one model on a longer series.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
import warnings

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
    os.environ[var] = "1"

import numpy as np  # noqa: E402
from _common import load_real_series, smape  # noqa: E402
from bench_hw_long import JOINED  # noqa: E402

SEASON = 12
LENGTHS = (600, 1200, 2400, 4800)
TARGET = 12.0
SHORT_JOINED = [
    [("lung deaths female", "datasets", "fdeaths", "value", 12),
     ("us accidental deaths", "datasets", "USAccDeaths", "value", 12),
     ("lung deaths male", "datasets", "mdeaths", "value", 12)],
    [("wine sales", "forecast", "wineind", "value", 12),
     ("air passengers", "datasets", "AirPassengers", "value", 12),
     ("uk driver deaths", "datasets", "UKDriverDeaths", "value", 12)],
    [("lung deaths male", "datasets", "mdeaths", "value", 12),
     ("antidiabetic drugs", "fpp2", "a10", "value", 12),
     ("electrical equipment", "fpp2", "elecequip", "value", 12)],
]


def joined(parts, length):
    loaded = [y for _, y, _ in load_real_series(parts, report=lambda _: None)]
    if len(loaded) < len(parts):
        return None
    pieces, total = [], 0
    while total < length:
        pieces.append(loaded[len(pieces) % len(loaded)][: length - total])
        total += len(pieces[-1])
    return np.concatenate(pieces)


def cpu_best(fn, reps):
    best, out = float("inf"), None
    for _ in range(reps):
        start = time.process_time()
        out = fn()
        best = min(best, time.process_time() - start)
    return best, out


def run_auto(train):
    from quorin_ts_zove.deps.orlu import forecasters

    stamps = list(range(len(train)))
    values = train.tolist()

    def run():
        model = forecasters.auto(len(train))
        model.update_model(stamps, values)
        return np.array([model.forecast_at(len(train) + h) for h in range(SEASON)])

    return run


def run_hw(train):
    from quorin_ts_zove.deps.orlu import forecasters

    stamps = np.arange(len(train), dtype=np.int64)

    def run():
        model = forecasters.hws(samples_per_season=SEASON, initial_training_seasons=2)
        model.update_model(stamps, train)
        return np.array([model.forecast_at(len(train) + h) for h in range(SEASON)])

    return run


def run_ets(train):
    try:
        from statsforecast.models import AutoETS
    except ImportError:
        return None

    def run():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return np.asarray(AutoETS(season_length=SEASON).forecast(y=train, h=SEASON)["mean"])

    return run


def profile(rows):
    exe = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "bench",
                       "bench_dynamic_selection_profile")
    if not os.path.exists(exe):
        print("  (bench_dynamic_selection_profile is not built: no per-candidate times)")
        return
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as fh:
        for name, y in rows:
            fh.write("%s %d %s\n" % (name.replace(" ", "_"), SEASON, " ".join(repr(float(v)) for v in y)))
    try:
        print(subprocess.run([exe, fh.name, "1"], capture_output=True, text=True, check=True).stdout)
    finally:
        os.unlink(fh.name)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--reps", type=int, default=3, help="timing repetitions (best of)")
    ap.add_argument("--skip-peers", action="store_true", help="no AutoETS")
    ap.add_argument("--profile", action="store_true", help="per-candidate times as well")
    args = ap.parse_args(argv)
    print(f"Dynamic selection on joined monthly series, last {SEASON} points held out; CPU ms of a "
          "fit plus forecast, one thread (x: growth from the shortest length)")
    print(f"  {'series':<28}{'n':>6}{'auto ms':>10}{'x':>6}{'hw ms':>9}{'x':>6}{'ets ms':>9}{'x':>6}"
          f"{'auto sMAPE':>11}{'hw sMAPE':>9}{'ets sMAPE':>10}")
    growth, growth_found = [], []
    profiled = []
    for parts in JOINED + SHORT_JOINED:
        name = "+".join(p[2] for p in parts)
        series = {length: joined(parts, length) for length in LENGTHS}
        if any(y is None for y in series.values()):
            print(f"  (skipped {name}: a part is not installed)")
            continue
        runs, best = {}, {}
        for length, y in series.items():
            train = y[:-SEASON]
            profiled.append((name, y))
            for key, make in (("auto", run_auto), ("hw", run_hw), ("ets", None if args.skip_peers else run_ets)):
                run = make(train) if make else None
                if run is not None:
                    runs[length, key] = run
                    run()  # imports, first-call set-up
        # The lengths take turns within each repetition, so that a machine whose speed
        # drifts weighs on all of them alike.
        for rep in range(args.reps):
            for (length, key), run in runs.items():
                if key == "ets" and rep > 0:
                    continue
                t, out = cpu_best(run, 1)
                if (length, key) not in best or t < best[length, key][0]:
                    best[length, key] = (t, out)
        for length, y in series.items():
            test = y[-SEASON:]
            line = f"  {name:<28}{length:>6}"
            for key in ("auto", "hw", "ets"):
                if (length, key) not in best:
                    line += f"{'':>15}"
                else:
                    t = best[length, key][0]
                    line += f"{1000 * t:>{10 if key == 'auto' else 9}.1f}{t / best[LENGTHS[0], key][0]:>6.1f}"
            for key in ("auto", "hw", "ets"):
                width = 11 if key == "auto" else (9 if key == "hw" else 10)
                cell = best.get((length, key))
                line += f"{smape(test, cell[1]):>{width}.2f}" if cell else f"{'':>{width}}"
            print(line, flush=True)
        growth.append(best[LENGTHS[-1], "auto"][0] / best[LENGTHS[0], "auto"][0])
        growth_found.append(best[LENGTHS[-1], "auto"][0] / best[LENGTHS[1], "auto"][0])
    if growth:
        print(f"  largest growth of the selection's time from {LENGTHS[0]} to {LENGTHS[-1]} points: "
              f"{max(growth):.1f}x; target at most {TARGET:.0f}x: {'met' if max(growth) <= TARGET else 'MISSED'}")
        print(f"  largest growth from {LENGTHS[1]} points (where every set's cycle is a season the "
              f"selector can find) to {LENGTHS[-1]}: {max(growth_found):.1f}x (the series 4x as long)")
    if args.profile:
        profile(profiled)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
