"""Long mutation campaign against the readers of the engine's stored bytes.

Every kind of model bytes (Holt-Winters, ARIMA, ARMA, BATS, dynamic selection, the five
ARIMAX variants, the anomaly detectors, VAR) is mutated with its checksum recomputed,
each case in a capped child process; then models of every kind are trained and updated
on series holding extreme finite values (1e200, -1e200, 1e-300, ...) and their bytes read
back. Prints the cases tried and every bad outcome (crash, hang, exhausted memory,
accepted bytes that write what their reader refuses, a model's own bytes refused).
Usage: bench_model_bytes_fuzz.py [cases] [seed] [-j workers] [--extreme cases]
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _model_bytes_fuzz as fuzz  # noqa: E402


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("cases", type=int, nargs="?", default=20000)
    parser.add_argument("seed", type=int, nargs="?", default=1)
    parser.add_argument("-j", "--workers", type=int, default=2, help="cases run at a time")
    parser.add_argument("--extreme", type=int, default=400, help="extreme-value round trips")
    args = parser.parse_args(argv)
    samples = fuzz.genuine_samples()
    start = time.perf_counter()

    def report(kind, outcome, data):
        print(f"  BAD {kind}: {outcome} ({len(data)} bytes: {data.hex()})", flush=True)

    tried, accepted, bad = fuzz.campaign(args.cases, args.seed, samples, report=report, workers=args.workers)
    seconds = time.perf_counter() - start
    kinds = sorted({k for k, _ in samples})
    print(f"model bytes fuzz: {tried} cases over {len(samples)} genuine models of {len(kinds)} "
          f"kinds, {accepted} accepted, {tried - accepted - len(bad)} refused, "
          f"{len(bad)} bad outcomes ({seconds:.0f} s, {args.workers} workers)")

    def report_extreme(kind, outcome, values):
        extreme = [v for v in values if abs(v) >= 1e100 or 0 < abs(v) <= 1e-100]
        print(f"  BAD {kind}: {outcome} ({len(values)} values, extreme ones {extreme})", flush=True)

    start = time.perf_counter()
    tried_x, bad_x = fuzz.extreme_campaign(args.extreme, args.seed, report=report_extreme,
                                           workers=args.workers)
    seconds = time.perf_counter() - start
    print(f"extreme-value round trips: {tried_x} cases over {len(fuzz.EXTREME_KINDS)} kinds, "
          f"{len(bad_x)} bad outcomes ({seconds:.0f} s, {args.workers} workers)")
    return 1 if bad or bad_x else 0


if __name__ == "__main__":
    sys.exit(main())
