"""Fuzz campaign of the files the alert tools read: feature files, package configs, task files and
incident workbooks, each case read in a child process with a time cap and a memory cap; then
forced packaging (``caskivel -f``) killed at random moments, the package checked after each kill.

Prints, per kind, the cases tried, the outcome counts and every bad outcome (crash, hang, giant
allocation or an unexpected traceback). Exit status 1 when any case went bad.

    python bench/bench_fuzz_alert_readers.py [--scale 1.0] [--seed 1] [--workers 2]
"""
import argparse
import sys
import time

from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import _fuzz

COUNTS = {"feature": 400, "config": 600, "tasks": 400, "workbook": 120}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies the number of cases of every kind")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds per case")
    parser.add_argument("--memory", type=float, default=2.0, help="GiB of memory per child")
    parser.add_argument("--workers", type=int, default=2, help="cases read at a time")
    args = parser.parse_args()
    total_bad = 0
    print("%-9s %7s %9s  %s" % ("kind", "cases", "seconds", "outcomes"))
    for kind, count in COUNTS.items():
        n = max(1, int(count * args.scale))
        start = time.perf_counter()
        counts, bad = _fuzz.campaign(kind, n, seed=args.seed, timeout=args.timeout,
                                     memory_cap=int(args.memory * (1 << 30)), workers=args.workers)
        took = time.perf_counter() - start
        print("%-9s %7d %9.1f  %s" % (kind, n, took, ", ".join("%s %d" % kv for kv in sorted(counts.items()))),
              flush=True)
        for path, descr, outcome in bad:
            print("    BAD %s: %s (%s)" % (outcome, descr, path))
        total_bad += len(bad)
    kills = max(1, int(40 * args.scale))
    start = time.perf_counter()
    states, counts, leftovers = _fuzz.package_kill_campaign(kills, seed=args.seed)
    print("%-9s %7d %9.1f  %s; temporaries left after the next run: %d"
          % ("caskivel", kills, time.perf_counter() - start, ", ".join("%s %d" % kv for kv in sorted(counts.items())),
             len(leftovers)))
    for s in states:
        if s not in ("old", "new"):
            print("    BAD package after a kill: " + s)
    total_bad += counts.get("broken", 0) + len(leftovers)
    print("bad outcomes: %d" % total_bad)
    return 1 if total_bad else 0


if __name__ == "__main__":
    sys.exit(main())
