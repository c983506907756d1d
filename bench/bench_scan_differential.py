"""Differential campaign of the bounded pickle readers: the scan-ahead path against the checking reader.

Genuine pickles (plain values at every protocol, numpy arrays holding objects, masked arrays,
frames of the kinds whose state compiled code trusts, random generators) are damaged at random:
bytes changed, inserted or cut, the text of numbers changed
(a NUL byte, a sign, a leading zero, a base prefix, ...), and the item lists of array states cut
or lengthened. Each damaged file is read from its bytes (scanned ahead; plain ones built by the
interpreter's own unpickler), from a file read ahead into a memory map (as a large file is read),
from a gzip file that goes on past what is read ahead (read on from the map, then from the
stream) and from a stream that cannot seek (the checking reader, opcode by opcode): one file
must get one verdict, the same value or the same refusal. Cases run in
batches in child processes with time and memory caps, so that a crash is counted, not fatal.

Prints the cases tried, how many both paths loaded alike and refused alike, and every
disagreement or crash. Exit status 1 when there is one.

    python bench/bench_scan_differential.py [--cases 20000] [--seed 1] [--workers 2]
"""
import argparse
import gzip
import io
import os
import pickle
import pickletools
import random
import re
import sys
import tempfile
import time

import numpy as np
import pandas as pd

from quorin_ts_zove.utils import _bounded_reading, _child_run
from quorin_ts_zove.utils.restricted_unpickler import FRAMES, PLAIN, open_compressed, restricted_load, restricted_loads

BATCH = 250
TRICKY_NUMBER_TEXT = (b"-0", b"+0", b"+1", b"010", b"00", b"01", b"0x1f", b"1_000", b" 7", b"7 ", b"12\x0034",
                      b"1\x00", b"1.5\x00e300", b"1e500", b"inf", b"-nan", b"Infinity", b"1.", b".5", b"", b"-",
                      b"9" * 30, b"9" * 30 + b"\x009")


def _corpus():
    """(allowance name, pickle) of the genuine files the mutants are made from."""
    plain = [
        [{"host": "h%d" % i, "severity": i % 5, "at": 1.5 * i, "ok": i % 2 == 0, "pair": (i, None), "raw": b"\x00\x01",
          "count": 10 ** 12 + i} for i in range(8)],
        [0, 1, -1, 7, 255, 65536, -2 ** 31, 2 ** 62, 10 ** 20, -(10 ** 30), 1.5, -2.5e-300, 1e300, float("inf"),
         True, False, None],
        {"a": [1, [2, [3, {"deep": ("t",)}]]], 5: {"set": {1, 2, "x"}, "frozen": frozenset(["p"])}},
        ["", "é" * 30, "x" * 300, b"y" * 30, ()],
    ]
    arrays = [
        np.array(["a", None, 3, 2.5], dtype=object),
        np.array([(1, 2.0), ("s", 3.0)], dtype=[("a", "O"), ("b", "f8")]),
        np.arange(6.0).reshape(2, 3),
        np.ma.array([1, "a", None], mask=[0, 1, 0], dtype=object),
        pd.DataFrame({"t": np.arange(3), "s": ["a", None, "c"], "x": [0.5, np.nan, 2.0]}),
        # kinds whose compiled code trusts their state: codes, datetime-like data, masks, sparse
        # points, block placements, generator positions
        pd.DataFrame({"c": pd.Categorical(list("abca")), "when": pd.date_range("2015", periods=4, tz="UTC"),
                      "n": pd.array([1, None, 3, 4]), "sp": pd.arrays.SparseArray([0, 1, 0, 0])},
                     index=pd.MultiIndex.from_product([[1, 2], ["a", "b"]])),
        pd.Series(pd.to_timedelta([1, 2], unit="s"), index=pd.CategoricalIndex(["x", "y"])),
        [np.random.RandomState(1), np.random.Generator(np.random.Philox(2)), np.random.MT19937(3)],
    ]
    files = [("PLAIN", pickle.dumps(v, protocol=p)) for v in plain for p in range(pickle.HIGHEST_PROTOCOL + 1)]
    files += [("FRAMES", pickle.dumps(v, protocol=p)) for v in arrays for p in (2, 3, 4, 5)]
    return files


def _bytes_mutant(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        if not data:
            break
        pos, kind = rng.randrange(len(data)), rng.random()
        if kind < 0.5:
            data[pos] = rng.randrange(256)
        elif kind < 0.7:
            del data[pos:pos + rng.randint(1, 8)]
        elif kind < 0.85:
            data[pos:pos] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 4)))
        else:
            del data[pos:]
    return bytes(data)


def _opcodes(data, names):
    try:
        return [(op, arg, pos) for op, arg, pos in pickletools.genops(data) if op.name in names]
    except Exception:  # noqa: BLE001 - a file cut before its end still has the opcodes before the cut
        return []


def _number_mutant(rng, data):
    lines = [(pos + 1, data.index(b"\n", pos)) for _, _, pos in _opcodes(data, ("INT", "LONG", "FLOAT"))]
    if not lines:
        return _bytes_mutant(rng, data)
    start, end = rng.choice(lines)
    text = data[start:end]
    if rng.random() < 0.4:
        text = rng.choice(TRICKY_NUMBER_TEXT)
    else:
        at = rng.randint(0, len(text))
        text = text[:at] + bytes([rng.choice(b"\x000-+_ xLe.\t5")]) + text[at + rng.randint(0, 1):]
    return data[:start] + text + data[end:]


def _items_mutant(rng, data):
    # an item list of an array state one item short or long: drop or repeat an APPEND(S) item
    appends = [pos for _, _, pos in _opcodes(data, ("APPENDS", "APPEND"))]
    if not appends:
        return _bytes_mutant(rng, data)
    pos = rng.choice(appends)
    if rng.random() < 0.5:
        # an item that is a short text just before the opcode: cut it (or the opcode itself)
        return data[:pos] + data[pos + 1:] if data[pos:pos + 1] == b"a" else data[:pos] + b"0" + data[pos:]
    return data[:pos] + b"N" + data[pos:]


MUTANTS = {"bytes": _bytes_mutant, "number text": _number_mutant, "array items": _items_mutant}


class _Unseekable:
    def __init__(self, data):
        stream = io.BytesIO(data)
        self.read, self.readline = stream.read, stream.readline


def _outcome(read):
    try:
        # (objects without a value's repr, such as generators, are shown without their address)
        return "loaded", re.sub(r" at 0x[0-9a-fA-F]+", "", repr(read()))
    except Exception as exc:  # noqa: BLE001 - the campaign compares them
        return type(exc).__name__, str(exc)


def _case(seed, corpus):
    rng = random.Random(seed)
    allowance, data = rng.choice(corpus)
    kind = rng.choice(sorted(MUTANTS))
    return kind, allowance, MUTANTS[kind](rng, data)


def _batch(first, count, corpus):
    """(counts, disagreements) of the cases first .. first + count - 1."""
    counts, bad = {}, []
    # (this child reads every file it reads ahead from a memory map, as a large one is read)
    _bounded_reading._READ_FROM_MEMORY = 0
    with tempfile.TemporaryDirectory() as folder:
        path, compressed = os.path.join(folder, "case.pkl"), os.path.join(folder, "case.gz")
        limit = _bounded_reading._READ_AHEAD_LIMIT
        for seed in range(first, first + count):
            kind, name, data = _case(seed, corpus)
            allowance = PLAIN if name == "PLAIN" else FRAMES
            scanned = _outcome(lambda: restricted_loads(data, allowance))
            with open(path, "wb") as fh:
                fh.write(data)
            with open(path, "rb") as fh:
                mapped = _outcome(lambda: restricted_load(fh, allowance))
            with gzip.open(compressed, "wb", compresslevel=1) as fh:
                fh.write(data)
            # (past 64 bytes, the rest is read from the stream)
            _bounded_reading._READ_AHEAD_LIMIT = 64
            try:
                with open_compressed(compressed, gzip.open) as stream:
                    passed = _outcome(lambda: restricted_load(stream, allowance))
            finally:
                _bounded_reading._READ_AHEAD_LIMIT = limit
            # (a file's refusal names the file first)
            mapped = (mapped[0], mapped[1].replace(path + ": ", "", 1))
            passed = (passed[0], passed[1].replace(compressed + ": ", "", 1))
            checked = _outcome(lambda: restricted_load(_Unseekable(data), allowance))
            if scanned != checked or mapped != checked or passed != checked:
                key = "disagree"
                bad.append((seed, kind, data.hex(), scanned[:2], mapped[:2], passed[:2], checked[:2]))
            else:
                key = "both loaded" if scanned[0] == "loaded" else "both refused"
            counts[key] = counts.get(key, 0) + 1
            counts[kind] = counts.get(kind, 0) + 1
    return counts, bad[:20]


def _one(seed, corpus):
    return _batch(seed, 1, corpus)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", type=int, default=20000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--workers", type=int, default=2, help="batches run at a time")
    args = parser.parse_args(argv)
    corpus = _corpus()
    start = time.perf_counter()
    first = args.seed * 10 ** 9
    batches = [(first + i, min(BATCH, args.cases - (i - 0))) for i in range(0, args.cases, BATCH)]
    counts, bad, crashed = {}, [], []
    calls = [(_batch, (b, n, corpus)) for b, n in batches]
    for (b, n), outcome in zip(batches, _child_run.run_all(calls, workers=args.workers, seconds=600,
                                                           memory=2 << 30)):
        if outcome.status != _child_run.RETURNED:
            # the batch is read again case by case, to name the case that crashed
            for seed, single in zip(range(b, b + n), _child_run.run_all(
                    [(_one, (s, corpus)) for s in range(b, b + n)], workers=args.workers, seconds=60,
                    memory=2 << 30)):
                if single.status != _child_run.RETURNED:
                    crashed.append((seed, str(single), _case(seed, corpus)[2].hex()))
                    continue
                for key, value in single.value[0].items():
                    counts[key] = counts.get(key, 0) + value
                bad.extend(single.value[1])
            continue
        for key, value in outcome.value[0].items():
            counts[key] = counts.get(key, 0) + value
        bad.extend(outcome.value[1])
    seconds = time.perf_counter() - start
    alike = counts.get("both loaded", 0) + counts.get("both refused", 0)
    print("scan differential: %d cases (%s) from %d genuine files in %.0f s, %d workers" % (
        args.cases, ", ".join("%s %d" % (k, counts.get(k, 0)) for k in sorted(MUTANTS)), len(corpus), seconds,
        args.workers))
    print("  both loaded alike %d, both refused alike %d, disagreements %d, crashes %d (%d of %d alike)" % (
        counts.get("both loaded", 0), counts.get("both refused", 0), counts.get("disagree", 0), len(crashed),
        alike, args.cases))
    for seed, kind, data, scanned, mapped, passed, checked in bad:
        print("  DISAGREE case %d (%s): scanned %r, from a map %r, past the read-ahead %r, checked %r: %s" % (
            seed, kind, scanned, mapped, passed, checked, data))
    for seed, outcome, data in crashed:
        print("  CRASH case %d: %s: %s" % (seed, outcome, data))
    return 1 if bad or crashed or counts.get("disagree") else 0


if __name__ == "__main__":
    sys.exit(main())
