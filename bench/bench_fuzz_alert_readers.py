"""Fuzz campaign of the files the alert tools read: feature files, package configs, task files and
incident workbooks, each case read in a child process with a time cap and a memory cap; then
forced packaging (``caskivel -f``) killed at random moments, the package checked after each kill;
then the pickle readers (alert files, pipeline files, dataset files) handed pickles that build far
more than their size (one-element tuples, copies of one list), keys that share one hash, lists
filled after they were nested, arrays whose item lists do not match their shapes, and genuine
frames, indexes and generators with one part's state changed where compiled code trusts it
(codes, the data behind datetimes, masks, sparse points, block placements, generator
positions), at random sizes and protocols.

Prints, per kind, the cases tried, the outcome counts and every bad outcome (crash, hang, giant
allocation or an unexpected traceback). Exit status 1 when any case went bad.

    python bench/bench_fuzz_alert_readers.py [--scale 1.0] [--seed 1] [--workers 2]
"""
import argparse
import bz2
import gzip
import os
import pickle
import random
import shutil
import sys
import tempfile
import time

from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import _fuzz
from quorin_ts_zove.utils import _child_run

COUNTS = {"feature": 400, "config": 600, "tasks": 400, "workbook": 120}
PICKLE_CASES = 120


# -- pickles that build out of proportion to their size --------------------------------------------

def _one_element_tuples(rng, protocol):
    return b"\x80\x04](" + b"N\x85" * rng.choice((10 ** 5, 10 ** 6, 10 ** 7, 3 * 10 ** 7)) + b"e."


def _copies_of_one_list(rng, protocol):
    items, copies = rng.choice((1000, 20_000, 60_000)), rng.choice((100, 2000, 20_000))
    data = b"\x80\x04cbuiltins\ntuple\n\x94]\x94(" + b"K\x01" * items + b"e"
    return data + b"0](" + b"h\x00h\x01\x85R" * copies + b"e."


def _keys_of_one_hash(rng, protocol):
    keys, step = rng.choice((100, 3000, 30_000)), sys.hash_info.modulus * rng.choice((1, 2, 7))
    value = {1 + k * step: k for k in range(keys)}
    if rng.random() < 0.3:
        value = set(value)
    return pickle.dumps([value] if rng.random() < 0.5 else value, protocol=protocol)


def _filled_after_nesting(rng, protocol):
    depth = rng.choice((500, 1200, 20_000, 200_000))
    opening, item = (b"]", b"a0") if rng.random() < 0.5 else (b"}", b"s0")
    data = [b"\x80\x04" + opening + b"\x94"]
    for level in range(depth):
        data.append(b"h" + bytes([level]) if level < 256 else b"j" + level.to_bytes(4, "little"))
        data.append((b"K\x01" if opening == b"}" else b"") + opening + b"\x94" + item)
    return b"".join(data) + b"h\x00."


class _ArrayState:
    """Pickles as numpy's array placeholder of ``cls`` handed ``state``."""

    def __init__(self, cls, state):
        self.cls, self.state = cls, state

    def __reduce__(self):
        import numpy as np

        if issubclass(self.cls, np.ma.MaskedArray):
            return np.ma.core._mareconstruct, (self.cls, np.ndarray, (0,), "b"), self.state
        return np.core.multiarray._reconstruct, (self.cls, (0,), b"b"), self.state


def _array_item_lists(rng, protocol):
    # an array holding objects whose item list does not match its shape (numpy's setter reads
    # past a short one), as an object, record, masked or matrix array
    import numpy as np

    n = rng.choice((1, 20, 1000))
    have = rng.choice((0, n // 2, n - 1, n + 1))
    record = rng.random() < 0.3
    dtype = np.dtype([("a", "O"), ("b", "f8")]) if record else np.dtype("O")
    items = [("x", 1.0) if record else "x"] * have
    cls = rng.choice((np.ndarray, np.ma.MaskedArray) + (() if record else (np.matrix,)))
    shape = (1, n) if cls is np.matrix else (n,)
    state = (1, shape, dtype, False, items)
    if cls is np.ma.MaskedArray:
        state += (b"\x00" * (n * (2 if record else 1)), None)
    return pickle.dumps([_ArrayState(cls, state)], protocol=protocol)


class _Swapping(pickle.Pickler):
    """Writes every object of type ``kind`` as ``reduce(obj)``: a genuine object with one part's state changed."""

    def __init__(self, file, protocol, kind, reduce):
        super().__init__(file, protocol=protocol)
        self.kind, self.reduce = kind, reduce

    def reducer_override(self, obj):
        return self.reduce(obj) if type(obj) is self.kind else NotImplemented


def _swapped(genuine, kind, reduce, protocol):
    import io

    out = io.BytesIO()
    _Swapping(out, protocol, kind, reduce).dump(genuine)
    return out.getvalue()


class _Call:
    def __init__(self, func, *args, state=None):
        self.func, self.args, self.state = func, args, state

    def __reduce__(self):
        return (self.func, self.args) if self.state is None else (self.func, self.args, self.state)


def _index(rng, n):
    # mostly in range, sometimes just past either end, sometimes far past
    return rng.choice((rng.randrange(max(n, 1)), -1, n, n + 1, -2, 10 ** rng.randint(2, 8), -10 ** rng.randint(2, 8)))


def _native_states(rng, protocol):
    """A genuine frame, index or generator with one part given a state whose compiled code trusts it:
    categorical and multi-index codes, the data behind datetimes and timedeltas, masks, sparse
    points, block placements, generator positions (at random, in range as often as not)."""
    import numpy as np
    import pandas as pd

    n = rng.choice((1, 4, 50))
    family = rng.choice(("categorical", "multi-index", "datetimes", "timedeltas", "mask", "sparse", "blocks",
                         "generator", "bit generator"))
    if family == "categorical":
        frame = pd.DataFrame({"c": pd.Categorical(["a", "b"] * n)})
        codes = np.array([_index(rng, 2) for _ in range(2 * n)], dtype=rng.choice(("i1", "i8", "f8")))
        helper = pd._libs.arrays.__pyx_unpickle_NDArrayBacked
        checksum = pd.Categorical(["a"]).__reduce_ex__(2)[1][1]
        return _swapped(frame, pd.Categorical, lambda obj: (helper, (pd.Categorical, checksum, (
            obj.dtype, codes.astype(obj.codes.dtype) if codes.dtype.kind == "i" else codes, {}))), protocol)
    if family == "multi-index":
        index = pd.MultiIndex.from_product([range(n), ["a", "b"]])
        codes = [[_index(rng, n) for _ in range(2 * n)], [_index(rng, 2) for _ in range(2 * n - rng.randint(0, 1))]]
        new = pd.core.indexes.base._new_Index
        return _swapped(pd.DataFrame({"x": np.zeros(2 * n)}, index=index), pd.MultiIndex, lambda obj: (new, (
            pd.MultiIndex, {"levels": list(obj.levels), "codes": codes, "sortorder": None,
                            "names": [None, None]})), protocol)
    if family in ("datetimes", "timedeltas"):
        genuine = pd.Series(pd.date_range("2015", periods=n, tz="UTC") if family == "datetimes"
                            else pd.to_timedelta(np.arange(n), unit="s"))
        kind = type(genuine.array)
        data = rng.choice((np.arange(n, dtype=np.int64), np.arange(n, dtype=np.float64), np.zeros((1, 1, n), "M8[ns]"),
                           np.zeros((2, n), np.int64), np.arange(n).astype("M8[ns]"), np.arange(n).astype("m8[ns]")))
        helper = pd._libs.arrays.__pyx_unpickle_NDArrayBacked
        checksum = pd.Categorical(["a"]).__reduce_ex__(2)[1][1]
        return _swapped(genuine, kind, lambda obj: (helper, (kind, checksum, (obj.dtype, data, {}))), protocol)
    if family == "mask":
        genuine = pd.Series(pd.array([1, None] * n))
        mask = np.zeros(2 * n + rng.choice((-1, 0, 1, 1000)), dtype=rng.choice((bool, np.uint8)))
        return _swapped(genuine, pd.arrays.IntegerArray, lambda obj: (
            obj.__reduce_ex__(2)[0], obj.__reduce_ex__(2)[1], {"_data": obj._data, "_mask": mask}), protocol)
    if family == "sparse":
        genuine = pd.Series(pd.arrays.SparseArray([0, 1] * n))
        points = np.array(sorted(_index(rng, 2 * n) for _ in range(n)), dtype=np.int32)
        IntIndex = pd._libs.sparse.IntIndex
        return _swapped(genuine, IntIndex, lambda obj: (IntIndex, (2 * n, points, False)), protocol)
    if family == "blocks":
        items = rng.randint(1, 3)
        places = np.array([_index(rng, items) for _ in range(items)])
        block = _Call(pd._libs.internals._unpickle_block, np.zeros((items, n)), places, 2)
        manager = _Call(pd.core.internals.managers.BlockManager, (block,),
                        [pd.Index(["c%d" % i for i in range(items)]), pd.RangeIndex(n + rng.choice((0, 0, 1)))], False)
        return pickle.dumps([manager], protocol=protocol)
    pickled = np.random._pickle
    name = rng.choice(("MT19937", "Philox"))
    state = getattr(np.random, name)(rng.randrange(1000)).state
    if name == "MT19937":
        state["state"]["pos"] = _index(rng, 625)
    else:
        state["buffer_pos"] = _index(rng, 5)
    if family == "bit generator":
        return pickle.dumps([_Call(getattr(pickled, "__bit_generator_ctor"), name, state=state)], protocol=protocol)
    return pickle.dumps([_Call(getattr(pickled, "__generator_ctor"), name, state=state)], protocol=protocol)


MUTATIONS = {"object count": _one_element_tuples, "copies": _copies_of_one_list,
             "colliding keys": _keys_of_one_hash, "filled after nesting": _filled_after_nesting,
             "array item lists": _array_item_lists, "native states": _native_states}


def _write_alert_file(folder, data):
    path = os.path.join(folder, "alerts.pkl")
    with open(path, "wb") as fh:
        fh.write(data)
    return path


def _read_alert_file(folder):
    from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.fallowmere import (
        read_alert_files,
    )

    return read_alert_files([os.path.join(folder, "alerts.pkl")])


def _write_pipeline_file(folder, data):
    path = os.path.join(folder, "pipeline")
    with open(path, "wb") as fh:
        fh.write(gzip.compress(data))
    return path


def _read_pipeline_file(folder):
    from quorin_ts_zove.utils.score import Score

    return Score.load(os.path.join(folder, "pipeline"))


def _write_dataset_file(folder, data):
    path = os.path.join(folder, "Sparse5.pickle.bz2")
    with open(path, "wb") as fh:
        fh.write(bz2.compress(data))
    return path


def _read_dataset_file(folder):
    from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.pindrake import Sparse5Dataset, _load_file

    # The bounded read is what is judged; a pickle it lets through that holds no list of records
    # ends in the adapter's own error of a record without its fields (TypeError, KeyError,
    # AttributeError), which refuses the file as a dataset.
    _load_file(os.path.join(folder, "Sparse5.pickle.bz2"))
    try:
        return Sparse5Dataset(folder)
    except (TypeError, KeyError, AttributeError) as exc:
        raise Exception("not a dataset: %s: %s" % (type(exc).__name__, exc)) from exc


READERS = {"alert": (_write_alert_file, _read_alert_file), "pipeline": (_write_pipeline_file, _read_pipeline_file),
           "dataset": (_write_dataset_file, _read_dataset_file)}


def _judged_read(read, folder):
    """What a reader did with a crafted pickle: "refused", or "loaded" with a value that every
    deep operation of the interpreter can still handle."""
    try:
        value = read(folder)
    except Exception as exc:  # noqa: BLE001 - the campaign judges it
        return "refused" if type(exc).__name__ in ("Exception", "RefusedGlobal", "ExpandsTooFar") else (
            "error " + type(exc).__name__ + ": " + str(exc)[:120])
    try:
        repr(value)
        # what loaded is used as a caller would: its items, values and draws
        for part in value if isinstance(value, list) else (value,):
            if hasattr(part, "random_raw") or hasattr(part, "random"):
                getattr(part, "random_raw", getattr(part, "random", None))(100)
            elif hasattr(part, "shape"):
                import numpy as np

                np.asarray(part)
                repr(part)
    except RecursionError:
        return "loaded a value too deep to print"
    except Exception as exc:  # noqa: BLE001 - a loaded value that cannot be used is a bad outcome
        return "error on use " + type(exc).__name__ + ": " + str(exc)[:120]
    return "loaded"


def pickle_campaign(count, seed, timeout, memory_cap, workers):
    """(counts by outcome, bad cases, cases by mutation) of ``count`` crafted pickles, spread over the
    readers and mutations."""
    rng = random.Random(seed)
    root = tempfile.mkdtemp(prefix="qtz-fuzz-pickles-")
    cases, calls, tried = [], [], {}
    for i in range(count):
        reader, mutation = rng.choice(sorted(READERS)), rng.choice(sorted(MUTATIONS))
        protocol = rng.randint(2, pickle.HIGHEST_PROTOCOL)
        folder = os.path.join(root, str(i))
        os.mkdir(folder)
        path = READERS[reader][0](folder, MUTATIONS[mutation](rng, protocol))
        cases.append((path, "%s file, %s" % (reader, mutation)))
        tried[mutation] = tried.get(mutation, 0) + 1
        calls.append((_judged_read, (READERS[reader][1], folder)))
    counts, bad = {}, []
    try:
        for (path, descr), outcome in zip(cases, _child_run.run_all(calls, workers=workers, seconds=timeout,
                                                                    memory=memory_cap)):
            key = outcome.value if outcome.status == _child_run.RETURNED else outcome.status
            counts[key.split(" ")[0]] = counts.get(key.split(" ")[0], 0) + 1
            if key not in ("refused", "loaded"):
                bad.append((path, descr, str(outcome) if outcome.status != _child_run.RETURNED else key))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return counts, bad, tried


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies the number of cases of every kind")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds per case")
    parser.add_argument("--memory", type=float, default=2.0, help="GiB of memory per child")
    parser.add_argument("--workers", type=int, default=2, help="cases read at a time")
    parser.add_argument("--pickles-only", action="store_true", help="only the pickle readers' campaign")
    args = parser.parse_args()
    total_bad = 0
    print("%-9s %7s %9s  %s" % ("kind", "cases", "seconds", "outcomes"))
    for kind, count in () if args.pickles_only else COUNTS.items():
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
    kills = 0 if args.pickles_only else max(1, int(40 * args.scale))
    start = time.perf_counter()
    states, counts, leftovers = _fuzz.package_kill_campaign(kills, seed=args.seed) if kills else ([], {}, [])
    print("%-9s %7d %9.1f  %s; temporaries left after the next run: %d"
          % ("caskivel", kills, time.perf_counter() - start, ", ".join("%s %d" % kv for kv in sorted(counts.items())),
             len(leftovers)))
    for s in states:
        if s not in ("old", "new"):
            print("    BAD package after a kill: " + s)
    total_bad += counts.get("broken", 0) + len(leftovers)
    n = max(1, int(PICKLE_CASES * args.scale))
    start = time.perf_counter()
    counts, bad, tried = pickle_campaign(n, args.seed, args.timeout, int(args.memory * (1 << 30)), args.workers)
    print("%-9s %7d %9.1f  %s (cases: %s)" % ("pickles", n, time.perf_counter() - start,
                                              ", ".join("%s %d" % kv for kv in sorted(counts.items())),
                                              ", ".join("%s %d" % kv for kv in sorted(tried.items()))), flush=True)
    for path, descr, outcome in bad:
        print("    BAD %s: %s (%s)" % (outcome, descr, path))
    total_bad += len(bad)
    print("bad outcomes: %d" % total_bad)
    return 1 if total_bad else 0


if __name__ == "__main__":
    sys.exit(main())
