"""Peak memory of the bounded pickle readers: a file read ahead (scanned, then built) beside the
same file read as it streams (opcode by opcode, never held whole).

Files: a gzip pipeline file of arrays of 1 MiB (some 250 KB of zeros expanding to 240 MiB;
with ``--large``, some 20 MB of sparse bytes expanding to 1 GiB), gzip pipeline files of one
240 MiB array (as bytes, protocol 4, and as a bytearray, protocol 5), a gzip file of plain values
(a list of floats), the same plain file uncompressed, and a plain file of one 240 MiB bytes
value. Each read runs in a fresh interpreter, which reports the growth of its peak resident
memory over what it held before the read; the last column is read ahead over streamed.

    python bench/bench_pickle_read_memory.py [--large]
"""
import argparse
import gzip
import os
import pickle
import subprocess
import sys
import tempfile
import time

import numpy as np

# run in the child: the peak resident memory is reset once the modules are loaded, so that
# only the read is measured
_CHILD = r"""
import gzip, io, os, sys, time
from quorin_ts_zove.utils.restricted_unpickler import PIPELINE, PLAIN, open_compressed, restricted_load
from quorin_ts_zove.utils.score import Score

def status(key):
    with open("/proc/self/status") as fh:
        return next(int(line.split()[1]) << 10 for line in fh if line.startswith(key + ":"))

class Streamed:
    # a stream that cannot seek, of the file's size: read opcode by opcode, never ahead
    def __init__(self, stream):
        self.read, self.readline = stream.read, stream.readline
        self.input_size = os.path.getsize(path)

path, kind, mode = sys.argv[1:4]
with open("/proc/self/clear_refs", "w") as fh:
    fh.write("5")
before = status("VmRSS")
start = time.perf_counter()
if kind == "pipeline" and mode == "ahead":
    obj = Score.load(path)
elif kind == "plain file":
    with open(path, "rb") as fh:
        obj = restricted_load(fh if mode == "ahead" else Streamed(fh), PLAIN)
else:
    allowance = PIPELINE if kind == "pipeline" else PLAIN
    with open_compressed(path, gzip.open) as stream:
        obj = restricted_load(stream if mode == "ahead" else Streamed(stream), allowance)
took = time.perf_counter() - start
print(status("VmHWM") - before, took)
"""


def measure(path, kind, mode):
    done = subprocess.run([sys.executable, "-c", _CHILD, path, kind, mode], capture_output=True, text=True)
    if done.returncode:
        raise SystemExit("%s, %s: %s" % (kind, mode, done.stderr.strip().splitlines()[-1]))
    out = done.stdout.split()
    return int(out[0]) / 2 ** 20, float(out[1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--large", action="store_true", help="a pipeline file expanding to 1 GiB")
    args = parser.parse_args()
    expanded = (1 << 30) if args.large else (240 << 20)
    print("%-32s %9s %9s %14s %14s %8s" % ("file", "stored MB", "expanded", "read ahead", "streamed",
                                           "ahead/streamed"))
    with tempfile.TemporaryDirectory() as folder:
        files = []
        pipeline = os.path.join(folder, "pipeline.gz")
        with gzip.open(pipeline, "wb", compresslevel=6) as fh:
            # arrays of 1 MiB, as a model's weights: what they build is held either way
            rng = np.random.default_rng(0)
            weights = []
            for _ in range(expanded >> 20):
                part = np.zeros(1 << 20, dtype=np.uint8)
                if args.large:
                    # one byte in 64 random: it expands some 50 times, within what a file may
                    part[::64] = rng.integers(0, 256, size=(1 << 20) // 64)
                weights.append(part)
            pickle.dump({"weights": weights, "lookback_win": 8}, fh, protocol=4)
            del weights
        files.append(("gzip pipeline file, 1 MiB arrays", pipeline, "pipeline", expanded))
        # one large array: its bytes are one value of the file (one byte in 64 random, as above)
        array = np.zeros(240 << 20, dtype=np.uint8)
        array[::64] = rng.integers(0, 256, size=array.size // 64)
        for protocol in (4, 5):
            one = os.path.join(folder, "one-array-%d.gz" % protocol)
            with gzip.open(one, "wb", compresslevel=1) as fh:
                pickle.dump({"weights": [array], "lookback_win": 8}, fh, protocol=protocol)
            files.append(("gzip pipeline, one array, proto %d" % protocol, one, "pipeline", array.nbytes))
        one_bytes = os.path.join(folder, "one-bytes.pkl")
        with open(one_bytes, "wb") as fh:
            pickle.dump(array.tobytes(), fh, protocol=4)
        files.append(("plain file, one bytes value", one_bytes, "plain file", array.nbytes))
        del array
        values = np.random.default_rng(0).normal(size=8 * 10 ** 6).tolist()
        data = pickle.dumps(values, protocol=4)
        del values
        plain_gz = os.path.join(folder, "plain.gz")
        with gzip.open(plain_gz, "wb", compresslevel=1) as fh:
            fh.write(data)
        files.append(("gzip file of 8e6 floats", plain_gz, "plain gzip", len(data)))
        plain = os.path.join(folder, "plain.pkl")
        with open(plain, "wb") as fh:
            fh.write(data)
        files.append(("plain file of 8e6 floats", plain, "plain file", len(data)))
        del data
        for name, path, kind, size in files:
            ahead, ahead_s = measure(path, kind, "ahead")
            streamed, streamed_s = measure(path, kind, "streamed")
            print("%-32s %9.2f %8.0fM %8.0f MB %4.1fs %8.0f MB %4.1fs %8.2fx" % (
                name, os.path.getsize(path) / 2 ** 20, size / 2 ** 20, ahead, ahead_s, streamed, streamed_s,
                ahead / max(streamed, 1.0)), flush=True)


if __name__ == "__main__":
    t0 = time.perf_counter()
    main()
    print("(%.0f s)" % (time.perf_counter() - t0))
