"""Benchmark of the bounded pickle readers beside the interpreter's own unpicklers.

Alert files of 10^4, 10^5 and 10^6 generated alerts (plain values: built by the interpreter's
own unpickler once the scan ahead has followed their opcodes), a file of one-element tuples, and
the same with one global first (checked use by use, opcode by opcode), each read from a file on
disk: the bounded reader (``restricted_load``) beside the C unpickler of ``pickle`` and its pure
Python one. Best of 3; the last column is the bounded reader over the C unpickler.

Then the time to refuse compressed files that expand past their limit (256 MiB for small files):
512 MiB of NONE POP and 512 MiB of one list's APPENDs, as gzip and bz2 files of repeated members,
and a gzip file of one value longer than the limit; each read as pipeline and dataset files are.

    python bench/bench_pickle_readers.py
"""
import os
import pickle
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import best_time  # noqa: E402

from quorin_ts_zove.utils.restricted_unpickler import (  # noqa: E402
    PIPELINE,
    PLAIN,
    open_compressed,
    restricted_load,
)


def alerts(n, seed=0):
    rng = np.random.default_rng(seed)
    times = np.sort(rng.uniform(0, 30 * 86400.0, size=n)) + 1.7e9
    out = []
    for i in range(n):
        k = int(rng.integers(0, 300))
        out.append({"id": "a%d" % i, "region": "r%d" % (k % 3), "service": ["svc%d" % (k % 20)],
                    "event": "ev%d" % k, "severity": k % 4, "resource": "host%d.nic%d" % (k % 50, k % 6),
                    "lastReceiveTime": {"epoch_time": float(times[i])}})
    return out


def cases():
    for n in (10 ** 4, 10 ** 5, 10 ** 6):
        yield "alerts n=%d" % n, pickle.dumps(alerts(n), protocol=4)
        if n == 10 ** 5:
            yield "  the same after a global", b"\x80\x04cbuiltins\nset\n)R0" + pickle.dumps(alerts(n), protocol=4)[2:]
    tuples = b"\x80\x04](" + b"N\x85" * 10 ** 6 + b"e."
    yield "10^6 one-element tuples", tuples
    yield "  the same after a global", b"\x80\x04cbuiltins\nset\n)R0" + tuples[2:]


def read_with(path, reader):
    with open(path, "rb") as fh:
        return reader(fh)


def past_the_limit():
    """(name, opener, path writer) of compressed files that expand past their limit."""
    import bz2
    import gzip

    piece = 64 << 20

    def members(compress, head, body, tail, total=512 << 20):
        def write(path):
            repeated = compress(body * (piece // len(body)))
            with open(path, "wb") as fh:
                fh.write(compress(head))
                for _ in range(total // piece):
                    fh.write(repeated)
                fh.write(compress(tail))
        return write

    for name, compress, opener in (("gzip", gzip.compress, gzip.open), ("bz2", bz2.compress, bz2.open)):
        yield "%s, 512 MiB of NONE POP" % name, opener, members(compress, b"\x80\x04", b"N0", b"N.")
        yield "%s, 512 MiB of APPENDs" % name, opener, members(compress, b"\x80\x04]", b"Na", b".")
    yield "gzip, one value of 512 MiB", gzip.open, members(gzip.compress, b"\x80\x04\x8e" + (512 << 20).to_bytes(
        8, "little"), bytes(1 << 20), b".")


def refusal_time(path, opener):
    start = time.perf_counter()
    try:
        with open_compressed(path, opener) as stream:
            restricted_load(stream, PIPELINE, file_kind="pipeline pickle file")
        verdict = "loaded"
    except pickle.UnpicklingError as exc:
        verdict = str(exc).split(":")[0][:60]
    return time.perf_counter() - start, verdict


def main():
    readers = {"bounded": lambda fh: restricted_load(fh, PLAIN, file_kind="alert file"),
               "C pickle": lambda fh: pickle.Unpickler(fh).load(),
               "Python pickle": lambda fh: pickle._Unpickler(fh).load()}
    print("%-28s %9s" % ("file", "MB") + "".join("%15s" % name for name in readers) + "%12s" % "bounded/C")
    with tempfile.TemporaryDirectory() as folder:
        for name, data in cases():
            path = os.path.join(folder, "case.pkl")
            with open(path, "wb") as fh:
                fh.write(data)
            times = {reader: best_time(lambda: read_with(path, fn)) for reader, fn in readers.items()}
            print("%-28s %9.1f" % (name, len(data) / 2 ** 20) + "".join("%14.3fs" % t for t in times.values())
                  + "%11.1fx" % (times["bounded"] / times["C pickle"]), flush=True)
        print("\n%-28s %9s %10s  %s" % ("file past its limit", "MB", "refused in", "verdict"))
        for name, opener, write in past_the_limit():
            path = os.path.join(folder, "past")
            write(path)
            seconds, verdict = refusal_time(path, opener)
            print("%-28s %9.2f %9.1fs  %s" % (name, os.path.getsize(path) / 2 ** 20, seconds, verdict), flush=True)


if __name__ == "__main__":
    main()
