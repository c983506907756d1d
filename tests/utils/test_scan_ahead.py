"""The scan ahead of the bounded readers: plain files built by the interpreter's own unpickler,
files past a bound refused before anything is built, and the stream left where it was."""
import collections
import contextlib
import gzip
import importlib.util
import io
import os
import pickle
import pickletools

import pytest

from quorin_ts_zove._core import _pickle_scan
from quorin_ts_zove.utils import _bounded_reading, _child_run
from quorin_ts_zove.utils.restricted_unpickler import (
    MAX_DEPTH,
    PLAIN,
    RefusedGlobal,
    RestrictedUnpickler,
    open_compressed,
    restricted_load,
    restricted_loads,
)


class _Unseekable:
    """A stream that reads but cannot seek: read opcode by opcode, as before any scan."""

    def __init__(self, data):
        self._stream = io.BytesIO(data)
        self.read, self.readline = self._stream.read, self._stream.readline


def _shared():
    inner = ["x", 1]
    return {"a": inner, "b": inner, "c": (inner, None)}


PLAIN_VALUES = {
    "alerts": [{"host": "h%d" % i, "severity": i % 5, "at": 1.5 * i, "tags": ["db", "web"], "ok": i % 2 == 0,
                "pair": (i, None), "raw": b"\x00\x01", "count": 10 ** 12 + i} for i in range(200)],
    "nested": {"a": [1, [2, [3, [4, {"deep": ("t",)}]]]], 5: {"set": {1, 2, "x"}, "frozen": frozenset(["p"])}},
    "numbers": [0, -1, 255, 65536, -2 ** 31, 2 ** 62, -(2 ** 100), 1e308, float("inf")],
    "text": ["", "é" * 300, "x" * 70000, b"y" * 300, None, True, False, ()],
    "shared": _shared(),
}


def _counts(unpickler):
    return (unpickler._operations_limit - unpickler._operations_left, unpickler._bytes_limit - unpickler._bytes_left)


@pytest.mark.parametrize("name", sorted(PLAIN_VALUES))
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_plain_files_are_built_as_the_checking_reader_builds_them(name, protocol):
    value = PLAIN_VALUES[name]
    data = pickle.dumps(value, protocol=protocol)
    scan = _pickle_scan.scan(data, _bounded_reading._SCAN_COSTS, 1 << 40, 1 << 40, MAX_DEPTH)
    verdict, end, operations, nbytes = scan.verdict, scan.end, scan.operations, scan.nbytes
    # early protocols write sets, bytes and some numbers as calls: those files are checked use by use
    calls = any(op.name in ("GLOBAL", "REDUCE") for op, _, _ in pickletools.genops(data))
    assert (verdict, end) == ("checked" if calls else "plain", len(data))
    checked = RestrictedUnpickler(_Unseekable(data), allowance=PLAIN)
    reference = checked.load()
    assert reference == value
    if calls:
        # read from the bytes the scan followed, with the opcodes' charges taken as paid: the
        # same counts as opcode by opcode from a stream
        scanned = RestrictedUnpickler(io.BytesIO(data), allowance=PLAIN)
        assert scanned.load() == value
        assert _counts(scanned) == _counts(checked)
        assert operations <= _counts(checked)[0] and nbytes <= _counts(checked)[1]
    else:
        # one table of costs: the scan charges what the checking reader charges
        assert (operations, nbytes) == _counts(checked)
    loaded = restricted_loads(data, PLAIN)
    assert loaded == value and type(loaded) is type(value)
    if name == "shared":
        assert loaded["a"] is loaded["b"] is loaded["c"][0]


def _one_element_tuples(count):
    return b"\x80\x04](" + b"N\x85" * count + b"e."


def _empty_sets(count):
    return b"\x80\x04](" + b"\x8f" * count + b"e."


def _nested_lists(depth):
    return b"\x80\x04" + b"]" * (depth + 1) + b"a" * depth + b"."


@pytest.mark.parametrize("data, message", [
    # past the ceiling of operations (lowered here) however large the file
    pytest.param(_one_element_tuples(30_000),
                 "it builds more than 65536 objects and operations, more than any one file may", id="operations"),
    # more bytes of objects than its size allows
    pytest.param(_empty_sets(20_000), r"it builds more than \d+ bytes of objects, out of proportion to its size",
                 id="bytes"),
    pytest.param(_nested_lists(MAX_DEPTH + 1),
                 "a value nested 1001 levels deep in a pickle file: deeper than 1000 levels", id="depth"),
    # a global first: the file is left to the checking reader, but its counts are bounded all the same
    pytest.param(b"\x80\x04cbuiltins\nset\n" + _one_element_tuples(30_000)[2:],
                 "it builds more than 65536 objects and operations", id="after a global"),
])
def test_files_past_a_bound_are_refused_before_anything_is_built(monkeypatch, data, message):
    monkeypatch.setattr(_bounded_reading, "MAX_OPERATIONS", 1 << 16)
    monkeypatch.setattr(_bounded_reading, "MIN_OPERATIONS", 1 << 10)
    monkeypatch.setattr(_bounded_reading, "MIN_BUILT_BYTES", 1 << 16)

    def built(self):
        raise AssertionError("a file past a bound was built")

    monkeypatch.setattr(pickle._Unpickler, "load", built)
    monkeypatch.setattr(_bounded_reading._PlainUnpickler, "load", built)
    with pytest.raises(RefusedGlobal, match=message):
        restricted_loads(data, PLAIN)


@contextlib.contextmanager
def _stream(kind, path, data):
    if kind == "bytes":
        yield io.BytesIO(data)
        return
    path.write_bytes(gzip.compress(data) if kind == "gzip" else data)
    with (open_compressed(path, gzip.open) if kind == "gzip" else open(path, "rb")) as stream:
        yield stream


@pytest.mark.parametrize("in_memory", [True, False], ids=["read from memory", "read from a map"])
@pytest.mark.parametrize("kind", ["bytes", "file", "gzip"])
@pytest.mark.parametrize("first", [[1, "a", {"b": None}], {1, 2}, b"x" * 10])
def test_the_stream_is_left_just_past_the_pickle(monkeypatch, tmp_path, kind, first, in_memory):
    if not in_memory:
        # past this size a file is read ahead into a map that gives back what it has read
        monkeypatch.setattr(_bounded_reading, "_READ_FROM_MEMORY", 16)
    # plain values, then a set at protocol 2 (a call), then bytes at protocol 0 (a call)
    data = pickle.dumps(first, protocol=4) + pickle.dumps(first, protocol=2) + pickle.dumps(first, protocol=0)
    with _stream(kind, tmp_path / "three", data + b"the rest") as stream:
        assert [restricted_load(stream, PLAIN) for _ in range(3)] == [first] * 3
        assert stream.read() == b"the rest"
    # one unpickler reading pickle after pickle, the last one cut short
    with _stream(kind, tmp_path / "again", data + data[:-1]) as stream:
        unpickler = RestrictedUnpickler(stream, allowance=PLAIN)
        assert [unpickler.load() for _ in range(5)] == [first] * 5
        with pytest.raises(pickle.UnpicklingError, match="not a readable pickle file"):
            unpickler.load()


@pytest.mark.parametrize("data, value", [
    # a memo index no writer gives (the interpreter's own unpickler sizes its memo by it)
    pytest.param(b"\x80\x04]r\xff\xff\xff\xff.", [], id="memo gap"),
    # a list put inside another one, then reached through the memo and filled
    pytest.param(b"\x80\x04]\x94]\x94h\x00a0K\x01ah\x01.", [[1]], id="filled after nesting"),
])
def test_what_no_plain_reading_takes_is_left_to_the_checking_reader(data, value):
    got = _child_run.run(restricted_loads, data, PLAIN, seconds=60, memory=1 << 30)
    assert got.status == _child_run.RETURNED, got
    assert got.value == value


@pytest.mark.parametrize("data", [
    pytest.param(_one_element_tuples(10)[:-3], id="cut short"),
    pytest.param(b"\x80\x04\x8c\x05abc.", id="text cut short"),
    pytest.param(b"\x80\x04}(K\x01u.", id="a key without its value"),
    # lengths past any index, read in pieces from the bytes as from the stream
    pytest.param(b"\x80\x05]\x96" + (2 ** 64 - 9).to_bytes(8, "little") + b"AAAA.", id="bytearray past any index"),
    pytest.param(b"\x80\x05\x8e" + (2 ** 63 + 5).to_bytes(8, "little") + b"AAAA.", id="bytes past any index"),
])
def test_damaged_plain_files_are_named_as_before(data):
    with pytest.raises(pickle.UnpicklingError) as scanned:
        restricted_loads(data, PLAIN)
    with pytest.raises(pickle.UnpicklingError) as checked:
        RestrictedUnpickler(_Unseekable(data), allowance=PLAIN).load()
    assert type(scanned.value) is type(checked.value) and str(scanned.value) == str(checked.value)


def _outcome(stream):
    try:
        return "loaded", repr(RestrictedUnpickler(stream, allowance=PLAIN).load())
    except Exception as exc:  # noqa: BLE001 - the test compares them
        return type(exc).__name__, str(exc)


# the byte mutations of the differential campaign in bench/
_SPEC = importlib.util.spec_from_file_location(
    "bench_scan_differential",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "bench_scan_differential.py"))
_campaign = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(_campaign)
_mutated = _campaign._bytes_mutant


def test_damaged_files_are_refused_as_opcode_by_opcode():
    # every mutation of genuine pickles (framed or not, plain or with calls) loads the same value,
    # or is refused with the same error, scanned or read opcode by opcode from a stream
    import random

    rng = random.Random(7)
    values = ([{"a": 1, "b": [1.5, "x", None, (1, 2)], "c": {1, 2}}, b"zz", 10 ** 20, frozenset(["q"])],
              {"k%d" % i: [i, (i,), {"n": i}] for i in range(20)})
    genuine = [pickle.dumps(v, protocol=p) for p in range(pickle.HIGHEST_PROTOCOL + 1) for v in values]
    for _ in range(3000):
        data = _mutated(rng, rng.choice(genuine))
        assert _outcome(io.BytesIO(data)) == _outcome(_Unseekable(data)), data


# number text that the interpreter's two unpicklers read apart, or that no writer writes
TRICKY_NUMBER_TEXT = (b"-0", b"+0", b"+1", b"010", b"00", b"01", b"0x1f", b"0o7", b"1_000", b" 7", b"7 ", b"\t1",
                      b"12\x0034", b"1\x00", b"\x001", b"1.5\x00e300", b"1e500", b"-1e500", b"inf", b"-nan",
                      b"Infinity", b"1.", b".5", b"1e", b"", b"-", b"9" * 30, b"9" * 30 + b"\x009", b"0" * 20)


def _number_text_mutant(rng, data):
    """``data`` with the text of one of its INT, LONG or FLOAT opcodes changed."""
    lines = [(pos + 1, data.index(b"\n", pos)) for op, _, pos in pickletools.genops(data)
             if op.name in ("INT", "LONG", "FLOAT")]
    start, end = rng.choice(lines)
    text = data[start:end]
    kind = rng.random()
    if kind < 0.4:
        text = rng.choice(TRICKY_NUMBER_TEXT) + (b"L" if data[start - 1:start] == b"L" and rng.random() < 0.5 else b"")
    else:
        at = rng.randint(0, len(text))
        text = text[:at] + bytes([rng.choice(b"\x000-+_ xLe.\t5")]) + text[at + (kind < 0.7):]
    return data[:start] + text + data[end:]


@pytest.mark.parametrize("data", [
    b"]I17000\x00540\na.", b"L12\x0034L\n.", b"F1.5\x00e300\n.", b"(lp0\nI010\na.", b"I-0\n.", b"I+1\n.",
    b"I1234567890123456789012\x005\n.",
])
def test_number_text_read_apart_by_the_fast_reader_gets_the_checking_readers_verdict(data):
    assert _outcome(io.BytesIO(data)) == _outcome(_Unseekable(data))
    # (the interpreter's own unpickler reads each of these to another value, or none)
    checked = _outcome(_Unseekable(data))
    assert checked[0] != "loaded" or checked[1] != repr(pickle.loads(data))


def test_damaged_number_text_gets_one_verdict_whatever_the_path():
    # the text of numbers in protocol 0 and 1 files changed one way or another: scanned from
    # bytes it loads the value, or gets the refusal, of the checking reader from a stream
    import random

    rng = random.Random(11)
    values = ([0, 1, -1, 7, 10 ** 20, -(10 ** 30), 1.5, -2.5e-300, 1e300, float("inf"), True, False],
              {"n": [12, 3.25, (4, 5)], 6: 2 ** 40})
    genuine = [pickle.dumps(v, protocol=p) for p in (0, 1) for v in values]
    genuine = [data for data in genuine if any(op.name in ("INT", "LONG", "FLOAT")
                                              for op, _, _ in pickletools.genops(data))]
    loaded = 0
    for _ in range(3000):
        data = _number_text_mutant(rng, rng.choice(genuine))
        outcome = _outcome(io.BytesIO(data))
        assert outcome == _outcome(_Unseekable(data)), data
        loaded += outcome[0] == "loaded"
    # (the mutants are no mere noise: many still load)
    assert 300 < loaded < 2900


def test_one_unpickler_reads_each_pickle_from_where_the_stream_is(monkeypatch, tmp_path):
    first, second = pickle.dumps({1, 2}, protocol=2), pickle.dumps({3}, protocol=2)
    path = tmp_path / "two"
    path.write_bytes(first + second + b"the rest")
    with open(path, "rb") as stream:
        unpickler = RestrictedUnpickler(stream, allowance=PLAIN)
        assert unpickler.load() == {1, 2}
        # the caller goes back; this time the file counts as large, and is read from a map
        stream.seek(0)
        monkeypatch.setattr(_bounded_reading, "_READ_FROM_MEMORY", 16)
        assert unpickler.load() == {1, 2}
        assert unpickler.load() == {3}
        assert stream.read() == b"the rest"


def _read_device():
    with open("/dev/zero", "rb") as stream:
        try:
            restricted_load(stream, PLAIN)
        except pickle.UnpicklingError as exc:
            return str(exc)
    return "loaded"


def test_a_device_is_read_as_it_streams():
    # seekable, but without end: never read ahead
    got = _child_run.run(_read_device, seconds=30, memory=1 << 30)
    assert got.status == _child_run.RETURNED, got
    assert got.value == r"/dev/zero: not a readable pickle file (invalid load key, b'\x00')"


@pytest.mark.parametrize("kind", ["gzip opened directly", "past the read-ahead limit", "gzip past the limit"])
def test_streams_not_read_ahead_load_as_before(monkeypatch, tmp_path, kind):
    data = pickle.dumps({1, 2}, protocol=2) + pickle.dumps(["a"], protocol=4) + b"the rest"
    path = tmp_path / "two"
    if kind == "gzip opened directly":
        path.write_bytes(gzip.compress(data))
        opened = gzip.open(path, "rb")
    elif kind == "gzip past the limit":
        # what was read ahead is read first, then the rest of the stream
        monkeypatch.setattr(_bounded_reading, "_READ_AHEAD_LIMIT", 16)
        monkeypatch.setattr(_bounded_reading, "_READ_AHEAD_PIECE", 5)
        path.write_bytes(gzip.compress(data))
        opened = open_compressed(path, gzip.open)
    else:
        monkeypatch.setattr(_bounded_reading, "_READ_AHEAD_LIMIT", 16)
        path.write_bytes(data)
        opened = open(path, "rb")
    with opened as stream:
        assert [restricted_load(stream, PLAIN) for _ in range(2)] == [{1, 2}, ["a"]]
        assert stream.read() == b"the rest"


@pytest.mark.parametrize("size", [8 << 20, (8 << 20) + 12345])
def test_a_compressed_file_is_read_ahead_into_one_copy(monkeypatch, tmp_path, size):
    # its pieces go into one map as they come, never into bytes beside it
    import tracemalloc

    monkeypatch.setattr(_bounded_reading, "_READ_AHEAD_PIECE", 1 << 20)
    monkeypatch.setattr(_bounded_reading, "_READ_FROM_MEMORY", 1 << 20)
    data = bytes(range(256)) * (size // 256) + b"x" * (size % 256)
    path = tmp_path / "rest.gz"
    path.write_bytes(gzip.compress(data, compresslevel=1))
    with open_compressed(path, gzip.open) as stream:
        tracemalloc.start()
        try:
            rest = _bounded_reading._read_rest(stream, 0)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
    # (the map is no memory of the interpreter's: what is traced is a piece or two)
    assert peak < 0.4 * size, peak
    try:
        assert rest.size == size
        assert rest.read(5) + rest.readline() + rest.read() == data
    finally:
        rest.close()


class _CountedGzip(gzip.GzipFile):
    seeks = []

    def seek(self, offset, whence=io.SEEK_SET):
        # (a seek by nothing is how the stream tells where it is)
        if (offset, whence) != (0, io.SEEK_CUR):
            self.seeks.append((offset, whence))
        return super().seek(offset, whence)


@pytest.mark.parametrize("value", [list(range(30_000)), [b"x" * 50_000] + list(range(3000)),
                                   [1.5, "t", {1, 2}] * 2000], ids=["plain", "large bytes", "a set"])
@pytest.mark.parametrize("protocol", [2, 4, 5])
def test_a_compressed_file_past_the_read_ahead_limit_is_decompressed_once(monkeypatch, tmp_path, value, protocol):
    # it is read on from what was read ahead, as it streams: never from its start again
    monkeypatch.setattr(_bounded_reading, "_READ_AHEAD_LIMIT", 1 << 14)
    monkeypatch.setattr(_CountedGzip, "seeks", [])
    path = tmp_path / "long.gz"
    path.write_bytes(gzip.compress(pickle.dumps(value, protocol=protocol)))
    with open_compressed(path, _CountedGzip) as stream:
        assert restricted_load(stream, PLAIN) == value
    assert _CountedGzip.seeks == []
    # cut short, it is refused as from the stream
    path.write_bytes(gzip.compress(pickle.dumps(value, protocol=protocol)[:-3]))
    with pytest.raises(pickle.UnpicklingError) as refused, open_compressed(path, _CountedGzip) as stream:
        restricted_load(stream, PLAIN)
    data = pickle.dumps(value, protocol=protocol)[:-3]
    with pytest.raises(pickle.UnpicklingError) as streamed:
        RestrictedUnpickler(_Unseekable(data), allowance=PLAIN).load()
    assert str(refused.value) == "{0}: {1}".format(path, streamed.value)


class _ChangedAfterItIsRead(io.FileIO):
    """A file whose bytes change once they have been read ahead (another process writing it)."""

    def __init__(self, path, changed):
        super().__init__(path)
        self._path, self._changed = path, changed

    def readinto(self, buffer):
        got = super().readinto(buffer)
        if self._changed is not None:
            with open(self._path, "r+b") as other:
                other.write(self._changed)
            self._changed = None
        return got


@pytest.mark.parametrize("plain", [True, False], ids=["plain", "names a global"])
@pytest.mark.parametrize("changed", [False, True])
def test_a_large_file_is_built_from_the_bytes_it_was_scanned_with(monkeypatch, tmp_path, plain, changed):
    # past this size a file is read once, into a map, and built from it: what another process
    # writes into it after it was read does not reach what is built
    monkeypatch.setattr(_bounded_reading, "_READ_FROM_MEMORY", 16)
    value = [100] + list(range(60))
    data = pickle.dumps(value if plain else (value, {1}), protocol=0)
    # the same length, and text the interpreter's unpickler reads as 8 and the checking reader refuses
    other = data.replace(b"I100\n", b"I010\n")
    path = tmp_path / "large"
    path.write_bytes(data + b"the rest")
    with _ChangedAfterItIsRead(str(path), other if changed else None) as stream:
        assert restricted_load(stream, PLAIN) == (value if plain else (value, {1}))
        assert stream.read() == b"the rest"
    assert path.read_bytes() == (other if changed else data) + b"the rest"


# -- one large value, held once ----------------------------------------------------------------

_LARGE = 16 << 20


def _large_value(kind):
    import numpy as np

    if kind in ("bytes", "bytearray"):
        return bytes(range(256)) * (_LARGE // 256) if kind == "bytes" else bytearray(b"\x01") * _LARGE
    return np.arange(_LARGE // 8, dtype=np.float64)


def _same(got, value):
    import numpy as np

    if isinstance(value, np.ndarray):
        return isinstance(got, np.ndarray) and np.array_equal(got, value)
    return type(got) is type(value) and got == value


@pytest.mark.parametrize("path", ["bytes", "stream", "file", "gzip"])
@pytest.mark.parametrize("kind, protocol", [("bytes", 4), ("bytearray", 5), ("array", 4), ("array", 5)])
def test_a_large_value_is_held_once_on_every_path(tmp_path, path, kind, protocol):
    # the traced peak of a read, over the file's bytes that are already there: the value once
    # (an array shares the bytes or bytearray it is built from), not its pieces beside it
    import tracemalloc

    from quorin_ts_zove.utils.restricted_unpickler import FRAMES

    value = _large_value(kind)
    data = pickle.dumps(value, protocol=protocol)
    del value
    file = tmp_path / "large"
    file.write_bytes(gzip.compress(data, compresslevel=1) if path == "gzip" else data)
    allowance = PLAIN if kind != "array" else FRAMES
    with contextlib.ExitStack() as stack:
        if path == "bytes":
            source = io.BytesIO(data)
        elif path == "stream":
            source = _Unseekable(data)
        elif path == "file":
            source = stack.enter_context(open(file, "rb"))
        else:
            source = stack.enter_context(open_compressed(file, gzip.open))
        if path != "bytes":
            del data
        tracemalloc.start()
        try:
            got = restricted_load(source, allowance)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
    assert _same(got, _large_value(kind))
    assert peak < 1.4 * _LARGE, peak / _LARGE


def _peak_growth_of_a_read(path):
    # the growth of this process's peak resident memory while it reads the file
    from quorin_ts_zove.utils.restricted_unpickler import FRAMES

    def status(key):
        with open("/proc/self/status") as fh:
            return next(int(line.split()[1]) << 10 for line in fh if line.startswith(key + ":"))

    with open_compressed(path, gzip.open) as stream:
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")
        before = status("VmRSS")
        got = restricted_load(stream, FRAMES)
        return status("VmHWM") - before, got.nbytes


@pytest.mark.parametrize("protocol", [4, 5])
def test_a_compressed_file_of_one_large_array_is_held_about_once(tmp_path, protocol):
    # read ahead into a map, which the interpreter's tracing does not see: the pages read past
    # are given back as the array is built, so the process grows by about the array, not twice
    import numpy as np

    if not os.access("/proc/self/clear_refs", os.W_OK):
        pytest.skip("the peak resident memory cannot be reset here")
    size = 96 << 20
    path = tmp_path / "array.gz"
    with gzip.open(path, "wb", compresslevel=1) as fh:
        pickle.dump(np.ones(size, dtype=np.uint8), fh, protocol=protocol)
    got = _child_run.run(_peak_growth_of_a_read, path, seconds=120, memory=1 << 30)
    assert got.status == _child_run.RETURNED, got
    growth, nbytes = got.value
    assert nbytes == size
    assert growth < 1.5 * size, growth / size


class _Pieces:
    """A stream giving at most ``most`` bytes a read (or more than asked, with ``over``)."""

    def __init__(self, data, most, over=0):
        self._stream, self._most, self._over = io.BytesIO(data), most, over

    def read(self, n):
        return self._stream.read(min(n, self._most) + self._over)


@pytest.mark.parametrize("as_bytearray", [False, True], ids=["bytes", "bytearray"])
@pytest.mark.parametrize("size, asked, most, over", [
    (5000, 5000, 7, 0), (5000, 4000, 1000, 0), (100, 5000, 64, 0), (0, 10, 4, 0),
    # a length no file holds: only what arrives is taken
    (3000, 1 << 62, 1 << 20, 0),
    # a stream that gives more than it was asked keeps it, as the pieces joined did
    (300, 250, 100, 5),
])
def test_a_value_read_in_pieces_is_what_the_pieces_joined_give(size, asked, most, over, as_bytearray):
    data = bytes(range(256)) * (size // 256 + 1)
    data = data[:size]
    expected, stream, left = [], _Pieces(data, most, over), asked
    while left > 0:
        part = stream.read(min(left, 64))
        if not part:
            break
        expected.append(part)
        left -= len(part)
    got = _pickle_scan.read_grown(_Pieces(data, most, over).read, asked, 64, as_bytearray)
    assert type(got) is (bytearray if as_bytearray else bytes)
    assert got == b"".join(expected)


def test_a_read_ahead_reads_as_the_bytes_in_memory_read():
    import mmap
    import random

    rng = random.Random(3)
    data = bytes(rng.randrange(256) if rng.random() < 0.9 else 10 for _ in range(3 * 4096 + 77))
    memory_map = mmap.mmap(-1, len(data) + 5000, flags=mmap.MAP_PRIVATE)
    memory_map[:len(data)] = data
    ahead, memory = _pickle_scan.ReadAhead(memory_map, len(data), mmap.PAGESIZE), io.BytesIO(data)
    try:
        while memory.tell() < len(data):
            n = rng.choice((-1, 0, 1, 7, 100, 5000)) if rng.random() < 0.99 else None
            operation = rng.choice(("read", "readline", "readinto", "peek"))
            if operation == "readinto":
                buffers = [bytearray(max(n or 0, 0)) for _ in range(2)]
                assert ahead.readinto(buffers[0]) == memory.readinto(buffers[1])
                assert buffers[0] == buffers[1]
            elif operation == "peek":
                # (what follows, one byte at least, without reading it)
                assert memory.getvalue()[memory.tell():].startswith(ahead.peek(n))
                assert ahead.peek(n) or memory.tell() == len(data)
            else:
                assert getattr(ahead, operation)(n) == getattr(memory, operation)(n)
            assert ahead.tell() == memory.tell()
        assert ahead.read() == b"" and ahead.readline() == b""
    finally:
        ahead.close()
    with pytest.raises(ValueError, match="closed"):
        ahead.read(1)
    assert memory_map.closed


class _CountingGzip:
    """``gzip.open`` whose streams count the bytes they give and the times they are sought."""

    def __init__(self):
        self.given, self.seeks = 0, 0

    def __call__(self, path, mode):
        return _Counted(gzip.open(path, mode), self)


class _Counted:
    def __init__(self, stream, counter):
        self._stream, self._counter = stream, counter
        self.tell, self.seekable, self.peek = stream.tell, stream.seekable, stream.peek

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._stream.close()

    def read(self, n=-1):
        data = self._stream.read(n)
        self._counter.given += len(data)
        return data

    def readline(self, n=-1):
        data = self._stream.readline(n)
        self._counter.given += len(data)
        return data

    def seek(self, offset, whence=io.SEEK_SET):
        self._counter.seeks += 1
        return self._stream.seek(offset, whence)


_LIMIT = 4 << 20
_EXPANDS = "^refused a pickle file that expands to more than {limit} bytes"


@pytest.mark.parametrize("content, verdict", [
    # what the bytes read ahead build passes a bound: refused for that
    pytest.param(b"\x80\x04" + b"N0" * _LIMIT + b"N.", "^refused what the file builds in a pickle file: it builds",
                 id="past a bound"),
    # a pickle that goes on past them: refused for its expansion
    pytest.param(b"\x80\x04\x8e" + (2 * _LIMIT).to_bytes(8, "little") + bytes(2 * _LIMIT) + b".", _EXPANDS,
                 id="one value past them"),
    pytest.param(b"\x80\x04](" + (b"X\x00\x04\x00\x00" + b"x" * 1024) * (_LIMIT // 512) + b"e.", _EXPANDS,
                 id="items past them"),
    # damage in them: named as the checking reader names it
    pytest.param(b"\x80\x04]\xff" + bytes(2 * _LIMIT), "^[^ ]*: not a readable pickle file .*invalid load key",
                 id="damaged"),
    # a pickle that ends in them loads, whatever follows it
    pytest.param(pickle.dumps({"a": [1, 2.5]}, protocol=4) + bytes(2 * _LIMIT), {"a": [1, 2.5]}, id="plain"),
    pytest.param(pickle.dumps(collections.OrderedDict(a=1), protocol=4) + bytes(2 * _LIMIT),
                 collections.OrderedDict(a=1), id="names a global"),
])
def test_a_compressed_file_past_its_limit_is_judged_from_the_bytes_read_ahead(monkeypatch, tmp_path, content,
                                                                               verdict):
    monkeypatch.setattr(_bounded_reading, "MIN_EXPANDED_BYTES", _LIMIT)
    monkeypatch.setattr(_bounded_reading, "MIN_OPERATIONS", _LIMIT // 4)
    path = tmp_path / "past"
    path.write_bytes(gzip.compress(content))
    limit = _bounded_reading.expansion_limit(path.stat().st_size)
    assert limit < len(content)
    opener = _CountingGzip()
    if not isinstance(verdict, str) or "invalid load key" not in verdict:
        # neither decompressed again from its start nor read opcode by opcode
        monkeypatch.setattr(pickle._Unpickler, "load", lambda self: pytest.fail("read opcode by opcode"))
    with open_compressed(path, opener) as stream:
        if isinstance(verdict, str):
            with pytest.raises(pickle.UnpicklingError, match=verdict.format(limit=limit)):
                restricted_load(stream, PLAIN)
        else:
            assert restricted_load(stream, PLAIN) == verdict
    assert opener.given <= limit + 1
    # (a pickle that ends in them leaves the stream just past it)
    assert opener.seeks <= (0 if isinstance(verdict, str) else 1)
