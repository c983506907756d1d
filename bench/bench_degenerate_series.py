"""Nearly degenerate series against every forecasting model: counts per model and family.

The generator and the oracle are those of the test table
(``tests/deps/orlu/_degenerate_class.py``): short series (3-10 points), near-constant ones
(relative noise 1e-15 to 1e-6, levels 1e-12 to 1e12 of either sign), exact series with one
outlier, lines with a final jump, steps and repeated integers, run over every engine model
and every ``TolMereForecaster`` algorithm (log transform on and off). A model refuses clearly,
or it forecasts finite values that stay, on the scale it trains on, within the training
range widened by h times that range at step h, and never 0 for a series far from 0.

For each model and family the table gives refused / sound / unsound counts; below it, the
worst unsound cases of each model (how far outside its band, in training ranges), each
named family#index, which ``series(family, index)`` draws again.

    .venv/bin/python bench/bench_degenerate_series.py              # 500 series a family
    .venv/bin/python bench/bench_degenerate_series.py --per-family 50 --models arima,TolMere-arima
"""
import argparse
import collections
import importlib.util
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
_SPEC = importlib.util.spec_from_file_location(
    "degenerate_class", os.path.join(HERE, "..", "tests", "deps", "orlu", "_degenerate_class.py"))
degenerate = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(degenerate)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--per-family", type=int, default=500, help="series drawn per family")
    ap.add_argument("--first", type=int, default=0, help="index of the first series of each family")
    ap.add_argument("--models", default="", help="comma-separated names or prefixes (default: all)")
    ap.add_argument("--families", default=",".join(degenerate.FAMILIES), help="comma-separated families")
    ap.add_argument("--worst", type=int, default=3, help="worst unsound cases shown per model")
    args = ap.parse_args(argv)
    wanted = [w for w in args.models.split(",") if w]
    models = [m for m in degenerate.MODELS if not wanted or any(m == w or m.startswith(w) for w in wanted)]
    families = [f for f in args.families.split(",") if f]
    unknown = [f for f in families if f not in degenerate.FAMILIES]
    if unknown or not models:
        print("unknown family %s" % unknown[0] if unknown else "no model named %s" % args.models)
        return 2

    counts = collections.Counter()
    bad = collections.defaultdict(list)
    seconds = collections.Counter()
    start = time.perf_counter()
    for family in families:
        for index in range(args.first, args.first + args.per_family):
            case = degenerate.series(family, index)
            for model in models:
                t = time.perf_counter()
                verdict = degenerate.run(model, case)
                seconds[model] += time.perf_counter() - t
                counts[model, family, verdict.outcome] += 1
                if verdict.outcome == "unsound":
                    bad[model].append((verdict.excess, case, verdict.reason))

    n = args.per_family
    print("Degenerate series: %d a family (indices %d-%d), horizon %d; refused/sound/unsound per cell"
          % (n, args.first, args.first + n - 1, degenerate.H))
    width = max(len(m) for m in models) + 2
    print("  " + "model".ljust(width) + "".join(f.rjust(15) for f in families) + "unsound".rjust(9) + "s".rjust(7))
    for model in models:
        cells = ["%d/%d/%d" % tuple(counts[model, f, o] for o in ("refused", "sound", "unsound")) for f in families]
        total = sum(counts[model, f, "unsound"] for f in families)
        print("  " + model.ljust(width) + "".join(c.rjust(15) for c in cells)
              + str(total).rjust(9) + ("%.1f" % seconds[model]).rjust(7))
    all_unsound = sum(counts[m, f, "unsound"] for m in models for f in families)
    print("  %d of %d runs unsound, %.0f s" % (all_unsound, len(models) * len(families) * n,
                                                time.perf_counter() - start))
    if args.worst > 0 and bad:
        print("Worst unsound cases (excess: how far outside the band, in training ranges):")
        for model in models:
            cases = sorted(bad[model], key=lambda item: -item[0])[:args.worst]
            for excess, case, reason in cases:
                print("  %-*s %-18s %-9s %s; %s" % (width, model, case.name,
                                                    "inf" if excess == float("inf") else "%.3g" % excess,
                                                    case.note, reason))
    return 0


if __name__ == "__main__":
    sys.exit(main())
