"""Long mutation campaign against the readers of the engine's stored bytes.

Every kind of model bytes (Holt-Winters, ARIMA, ARMA, BATS, dynamic selection, the five
ARIMAX variants, the anomaly detectors, VAR) is mutated with its checksum recomputed,
each case in a capped child process. Prints the cases tried and every bad outcome
(crash, hang, exhausted memory, accepted bytes that write what their reader refuses).
Usage: bench_model_bytes_fuzz.py [cases] [seed]
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _model_bytes_fuzz as fuzz  # noqa: E402


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    cases = int(argv[0]) if argv else 20000
    seed = int(argv[1]) if len(argv) > 1 else 1
    samples = fuzz.genuine_samples()
    start = time.perf_counter()

    def report(kind, outcome, data):
        print(f"  BAD {kind}: {outcome} ({len(data)} bytes: {data.hex()[:160]}...)", flush=True)

    tried, accepted, bad = fuzz.campaign(cases, seed, samples, report=report)
    seconds = time.perf_counter() - start
    kinds = sorted({k for k, _ in samples})
    print(f"model bytes fuzz: {tried} cases over {len(samples)} genuine models of {len(kinds)} "
          f"kinds, {accepted} accepted, {tried - accepted - len(bad)} refused, "
          f"{len(bad)} bad outcomes ({seconds:.0f} s)")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
