"""What one pickle file may make its reader do, whatever globals it is allowed.

The restricted unpickler (``quorin_ts_zove.utils.restricted_unpickler``) decides
which globals a file may name; this module bounds the rest of what reading a
file costs, so that a few bytes cannot take the process's memory, time or stack:

- a length the file declares is never allocated before its bytes are read
  (``_PieceReader``), and a compressed file expands to no more than
  ``expansion_limit`` of its own size (``open_compressed``);
- what the file builds is counted as it is built: every opcode and every item
  it adds to a container is one operation, and each is charged an estimate of
  the memory it takes (text and bytes read from the file are left to the
  expansion bound, arrays are charged the memory they own).  Both are bounded
  in proportion to the file's size, with a floor for small files and a ceiling
  for all (``build_limits``);
- no value nests deeper than ``MAX_DEPTH`` levels, also when a container is
  filled after it was put inside another one;
- no container gets more than ``MAX_KEYS_PER_HASH`` keys that share one hash
  value (integers that differ by a multiple of the hash modulus, for one),
  which would make every insertion walk all of them;
- the ranges handed to calls spell out no more than ``MAX_RANGE_LENGTH`` items
  in all.

``BoundedUnpickler`` applies all of these to the opcodes it runs; the restricted
unpickler derives from it.  Before it builds anything, the opcodes of a seekable
file are followed in the C++ core (``_scan_ahead``): a file past the operation,
memory or depth bound is refused at once, and a file of plain values only
(numbers, text, bytes and containers of them, with keys that cannot collide) is
built by the interpreter's own unpickler, which names no global and calls
nothing; every other file is built opcode by opcode with its uses checked.
``check_nesting`` and ``check_archive_nesting`` follow the opcodes of a file
that another reader builds, for the same bounds, without building anything.
"""
import collections
import contextlib
import gc
import io
import itertools
import mmap
import os
import pickle
import stat
import struct
import sys

from quorin_ts_zove._core import _pickle_scan

# deeper values than the standard pickler can write (it stops at the
# interpreter's recursion limit); hashing a tuple nested some 10^5 deep
# overflows the C stack
MAX_DEPTH = 1000
# the most items that the ranges handed to calls may add up to in one file: a
# few bytes must not make a constructor spell out millions of items
MAX_RANGE_LENGTH = 1 << 16
# the most keys of one dictionary or set that may share one hash value
MAX_KEYS_PER_HASH = 32

# What a compressed file may expand to: MAX_EXPANSION times its own size, and never less
# than MIN_EXPANDED_BYTES (small files of very regular data) nor more than MAX_EXPANDED_BYTES.
MAX_EXPANSION = 200
MIN_EXPANDED_BYTES = 256 << 20
MAX_EXPANDED_BYTES = 8 << 30

# What one file may build: operations (opcodes run and items added to containers) and
# the memory they take, each so many per byte of the file as it is stored, never less
# than the floor (small files) nor more than the ceiling.  The ceiling of operations,
# some twenty million objects, is about two gigabytes of the smallest ones.
OPERATIONS_PER_INPUT_BYTE = 64
MIN_OPERATIONS = 1 << 23
MAX_OPERATIONS = 1 << 26
BUILT_PER_INPUT_BYTE = MAX_EXPANSION
MIN_BUILT_BYTES = MIN_EXPANDED_BYTES
MAX_BUILT_BYTES = MAX_EXPANDED_BYTES


def expansion_limit(compressed_size):
    """The most bytes a compressed file of ``compressed_size`` bytes may expand to."""
    return min(MAX_EXPANDED_BYTES, max(MIN_EXPANDED_BYTES, MAX_EXPANSION * int(compressed_size)))


def build_limits(input_size):
    """(operations, bytes): the most a file of ``input_size`` stored bytes may build."""
    size = max(0, int(input_size or 0))
    return (min(MAX_OPERATIONS, max(MIN_OPERATIONS, OPERATIONS_PER_INPUT_BYTE * size)),
            min(MAX_BUILT_BYTES, max(MIN_BUILT_BYTES, BUILT_PER_INPUT_BYTE * size)))


class RefusedGlobal(pickle.UnpicklingError):
    """A file named a global (or a use of one) its unpickler does not allow, or passed a bound.

    Parameters
    ----------
    text : str
        The message.
    refused : str
        What was refused, as the message names it (kept as ``refused``).
    """

    def __init__(self, text, refused):
        super().__init__(text)
        self.refused = refused


class _Unreadable(pickle.UnpicklingError):
    """A file that cannot be read as a pickle (named once, by the unpickler that read it)."""


class _Ended(_Unreadable, EOFError):
    """A file that ends before its pickle does (an empty or cut file)."""


class _Raised(Exception):
    """Carries an error raised by code the file called, so that it reaches the caller as it was."""

    def __init__(self, error):
        super().__init__(error)
        self.error = error


class ExpandsTooFar(pickle.UnpicklingError):
    """A compressed file that expands past ``expansion_limit`` of its size.

    Parameters
    ----------
    message : str
        The refusal, naming the kind of file and the byte limit.
    """


def _expands_too_far(file_kind, limit):
    return ExpandsTooFar("refused a {0} that expands to more than {1} bytes ({2} times its size at the most)".format(
        file_kind, limit, MAX_EXPANSION))


def _range_length(obj):
    try:
        return len(obj)
    except OverflowError:
        return sys.maxsize


def _long_range(obj):
    return type(obj) is range and _range_length(obj) > MAX_RANGE_LENGTH


def _file_name(file):
    name = getattr(file, "name", None)
    if isinstance(name, bytes):
        name = name.decode(errors="replace")
    return name if isinstance(name, str) and name else None


def _bytes_size(buffer):
    """The size of the ``io.BytesIO`` ``buffer`` (not from its ``getbuffer``, which would copy
    the bytes it shares with the caller)."""
    position = buffer.tell()
    try:
        return buffer.seek(0, io.SEEK_END)
    finally:
        buffer.seek(position)


def _input_size(file):
    """The size of ``file`` as it is stored (a compressed file's own size), or None when unknown."""
    size = getattr(file, "input_size", None)
    if isinstance(size, int):
        return size
    if isinstance(file, io.BytesIO):
        return _bytes_size(file)
    try:
        return os.fstat(file.fileno()).st_size
    except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
        return None


class _PieceReader:
    """The reads of a file in pieces: a length the file declares is never allocated before its bytes arrive."""

    PIECE = 1 << 20

    def __init__(self, file):
        self._file_read = file.read
        self._file_readline = file.readline

    def _read(self, n):
        try:
            return self._file_read(n)
        except Exception as exc:
            # the file's own errors (a damaged compressed stream) reach the caller as they are
            raise _Raised(exc) from None

    def readline(self):
        try:
            return self._file_readline()
        except Exception as exc:
            raise _Raised(exc) from None

    def read(self, n=-1):
        if n is None or n < 0 or n <= self.PIECE:
            return self._read(n)
        # (the pieces go into one object grown as they come, never joined)
        return _pickle_scan.read_grown(self._read, min(n, sys.maxsize), self.PIECE)


class _Opcodes(dict):
    """The opcode table: a byte that is no opcode is a file that is not a pickle."""

    def __missing__(self, key):
        raise pickle.UnpicklingError("invalid load key, {0!r}".format(bytes([key])))


# -- keys sharing one hash ---------------------------------------------------------------------

# the hash of an integer is its value modulo this prime (text and bytes hash with a
# per-process secret, so a file cannot choose keys that collide)
_HASH_MODULUS = sys.hash_info.modulus
_SECRET_HASHED = frozenset((str, bytes, bool, type(None)))


def _plain_int_key(key):
    # integers below the modulus in size have hashes of their own (only -1 and -2 share one)
    return type(key) is int and -_HASH_MODULUS < key < _HASH_MODULUS


def _call_keys(func, args):
    """The keys that calling ``func(*args)`` puts in the dictionary or set it builds, or ()."""
    if not args or func not in _HASHING_BUILDERS:
        return ()
    source = args[0]
    if isinstance(source, dict):
        return source.keys()
    if not isinstance(source, (list, tuple, set, frozenset)):
        return ()
    if _HASHING_BUILDERS[func]:
        return (item[0] for item in source if isinstance(item, (tuple, list)) and item)
    return source


# constructors that hash what they are given: True for those that take (key, value) pairs
_HASHING_BUILDERS = {set: False, frozenset: False, dict: True, collections.OrderedDict: True,
                     collections.Counter: False}


# -- the cost of what a file builds --------------------------------------------------------------

# the memory an opcode takes (bytes, besides what it reads from the file): its value
# and the stack slot it holds; the default is the slot alone
_SLOT = 8
_OPCODE_COST = collections.defaultdict(lambda: _SLOT)
for _names, _cost in (
        (("INT", "BININT", "BININT1", "BININT2", "LONG", "LONG1", "LONG4", "FLOAT", "BINFLOAT"), 40),
        (("STRING", "BINSTRING", "SHORT_BINSTRING", "UNICODE", "BINUNICODE", "SHORT_BINUNICODE",
          "BINUNICODE8", "BINBYTES", "SHORT_BINBYTES", "BINBYTES8", "BYTEARRAY8"), 64),
        (("EMPTY_LIST",), 64), (("EMPTY_DICT",), 72), (("EMPTY_SET",), 224),
        (("TUPLE1", "TUPLE2", "TUPLE3", "TUPLE", "LIST", "DICT", "FROZENSET"), 64),
        # a memo entry: the dictionary slot and its key
        (("PUT", "BINPUT", "LONG_BINPUT", "MEMOIZE"), 104),
        (("REDUCE", "NEWOBJ", "NEWOBJ_EX", "INST", "OBJ", "BUILD", "GLOBAL", "STACK_GLOBAL"), 64)):
    for _name in _names:
        _OPCODE_COST[getattr(pickle, _name)[0]] = _cost
# what one item added to a container takes: a list slot, a dictionary entry, a set entry
_ITEM_COST = {list: 9, dict: 56, set: 40, frozenset: 40, tuple: 8}
# the unpickler's own note of a container it built (its depth, and the object kept)
_NOTE_COST = 112


def _footprint(obj):
    """An estimate of the memory ``obj``, just made by code the file called, holds of its own."""
    kind = type(obj)
    if kind in (list, tuple):
        return 56 + _SLOT * len(obj)
    if isinstance(obj, dict):
        return 64 + _ITEM_COST[dict] * len(obj)
    if isinstance(obj, (set, frozenset)):
        return 216 + _ITEM_COST[set] * len(obj)
    if kind in (str, bytes, bytearray):
        return sys.getsizeof(obj)
    numpy = sys.modules.get("numpy")
    if numpy is not None and isinstance(obj, numpy.ndarray):
        # an array that shares the bytes it was read from takes no more of them
        return 112 + (obj.nbytes if obj.flags.owndata else 0)
    basic = getattr(kind, "__basicsize__", 64)
    return basic if isinstance(basic, int) and basic > 0 else 64


def _state_footprint(state):
    """What an object's own ``__setstate__`` may copy of ``state``: the arrays in it, and its entries."""
    numpy = sys.modules.get("numpy")
    values = state.values() if isinstance(state, dict) else state if isinstance(state, tuple) else (state,)
    cost = _ITEM_COST[dict] * len(state) if isinstance(state, dict) else 0
    if numpy is not None:
        cost += sum(v.nbytes for v in values if isinstance(v, numpy.ndarray))
    return cost


def _children(obj):
    """The objects ``obj`` refers to directly (items, keys and values, attributes)."""
    if isinstance(obj, dict):
        return itertools.chain(obj.keys(), obj.values())
    if isinstance(obj, (list, tuple, set, frozenset, collections.deque)):
        return iter(obj)
    numpy = sys.modules.get("numpy")
    if numpy is not None and isinstance(obj, numpy.ndarray):
        return iter(obj.ravel(order="K")) if obj.dtype.hasobject else iter(())
    found = []
    for ref in gc.get_referents(obj):
        # an object's own attribute dictionary is no value of the file: its values are
        if type(ref) is dict and ref is getattr(obj, "__dict__", None):
            found.extend(ref.values())
        else:
            found.append(ref)
    return iter(found)


# what the scan ahead gives back for a file it leaves to the checking reader
_UNSCANNED = object()


class _PlainUnpickler(pickle.Unpickler):
    """The interpreter's unpickler for files the scan found plain: it resolves no global."""

    def find_class(self, module, name):
        raise pickle.UnpicklingError("a plain file names no global")

    def persistent_load(self, pid):
        raise pickle.UnpicklingError("a plain file refers to nothing outside it")


def _read_rest(source, start):
    """The rest of ``source`` from ``start``: bytes, or a ``ReadAhead`` past ``_READ_FROM_MEMORY``
    bytes; or None to read it as it streams.

    Only a buffer in memory, a regular file and a decompressing stream bounded by
    ``open_compressed`` are read ahead, and only when the rest holds no more than
    ``_READ_AHEAD_LIMIT`` bytes: a device, a pipe or a stream of unknown bounds
    could go on for ever, and a larger file is read as before.
    """
    try:
        if isinstance(source, io.BytesIO):
            return source.read() if _bytes_size(source) - start <= _READ_AHEAD_LIMIT else None
        if isinstance(source, (io.BufferedReader, io.FileIO)):
            status = os.fstat(source.fileno())
            if not stat.S_ISREG(status.st_mode) or status.st_size - start > _READ_AHEAD_LIMIT:
                return None
            if status.st_size - start <= _READ_FROM_MEMORY:
                return source.read()
            return _read_into_map(source.readinto, None, status.st_size - start)
        if not isinstance(source, _Expanding):
            return None
        return _read_into_map(None, source.read, _READ_AHEAD_PIECE, passed=True)
    except Exception as exc:
        raise _Raised(exc) from None


def _read_into_map(readinto, read, size_hint, passed=False):
    """What ``readinto`` (else ``read``) gives until it gives nothing, read into one anonymous
    memory map grown as it fills: bytes when no more than ``_READ_FROM_MEMORY``, else a
    ``ReadAhead`` of the map. Past ``_READ_AHEAD_LIMIT`` bytes, None, or with ``passed`` a
    ``_Passed`` of what was read (for a stream that cannot be read again at no cost); with
    ``passed``, a stream that expands past its limit gives a ``_Passed`` of what it gave
    before, with the refusal.

    A larger map is moved by remapping its pages, never copied: the bytes are held once.
    """
    capacity = max(1, min(size_hint + 1, _READ_AHEAD_LIMIT + 1))
    memory_map = mmap.mmap(-1, capacity, flags=mmap.MAP_PRIVATE)
    length = 0
    try:
        while True:
            if length == capacity:
                if capacity > _READ_AHEAD_LIMIT:
                    if passed:
                        return _Passed(_pickle_scan.ReadAhead(memory_map, length, _GIVEN_BACK_STEP))
                    memory_map.close()
                    return None
                # (an eighth more: what a map takes of a capped process's memory is its size)
                capacity = min(capacity + max(capacity >> 3, _READ_AHEAD_PIECE), _READ_AHEAD_LIMIT + 1)
                memory_map.resize(capacity)
            if readinto is not None:
                with memoryview(memory_map) as view, view[length:] as room:
                    got = readinto(room)
            else:
                try:
                    piece = read(min(capacity - length, _READ_AHEAD_PIECE))
                except ExpandsTooFar as refusal:
                    if not passed:
                        raise
                    return _Passed(_pickle_scan.ReadAhead(memory_map, length, _GIVEN_BACK_STEP), refusal)
                got = len(piece)
                memory_map[length:length + got] = piece
                del piece
            if not got:
                break
            length += got
        if length > _READ_AHEAD_LIMIT:
            memory_map.close()
            return None
        if length <= _READ_FROM_MEMORY:
            data = memory_map[:length]
            memory_map.close()
            return data
        return _pickle_scan.ReadAhead(memory_map, length, _GIVEN_BACK_STEP)
    except BaseException:
        memory_map.close()
        raise


class _Passed:
    """What was read ahead of a stream that goes on past ``_READ_AHEAD_LIMIT`` (a ``ReadAhead``),
    or that expands past its limit (``refusal``, the ``ExpandsTooFar`` its next read raises)."""

    def __init__(self, ahead, refusal=None):
        self.ahead, self.refusal = ahead, refusal


class _Refusing:
    """The rest of a stream past its expansion limit: every read raises its refusal."""

    def __init__(self, refusal):
        self._refusal = refusal

    def read(self, n=-1):
        raise self._refusal

    readline = read


class _Chained:
    """The bytes read ahead of a stream, then the rest of the stream: a file that expands past
    what is read ahead is read on as it streams, not decompressed from its start again."""

    def __init__(self, ahead, stream):
        self._ahead, self._stream = ahead, stream
        self._streamed = 0
        self.size = ahead.size

    def read(self, n=-1):
        part = self._ahead.read(n)
        if n is None or n < 0 or len(part) < n:
            more = self._stream.read(-1 if n is None or n < 0 else n - len(part))
            self._streamed += len(more)
            part = part + more if part else more
        return part

    def readline(self):
        line = self._ahead.readline()
        if not line.endswith(b"\n"):
            more = self._stream.readline()
            self._streamed += len(more)
            line = line + more if line else more
        return line

    def tell(self):
        return self._ahead.tell() + self._streamed

    def close(self):
        self._ahead.close()


def _put_back(source, position):
    try:
        source.seek(position)
    except Exception as exc:
        raise _Raised(exc) from None


# what the scan ahead charges: the tables this unpickler charges from
_SCAN_COSTS = _pickle_scan.ScanCosts(
    [_OPCODE_COST[code] for code in range(256)],
    {"list": _ITEM_COST[list], "dict": _ITEM_COST[dict], "set": _ITEM_COST[set], "tuple": _ITEM_COST[tuple],
     "object": min(_ITEM_COST.values())},
    _NOTE_COST, _HASH_MODULUS)
# (a decompressing stream makes a piece and copies it: pieces are kept small)
_READ_AHEAD_PIECE = 1 << 20
_READ_AHEAD_LIMIT = 1 << 30
# the largest rest of a file that is read from bytes in memory; a larger one is read from a
# map whose pages are given back as they are read past, so that its bytes and what they build
# are not both held
_READ_FROM_MEMORY = 1 << 20
# how many bytes of such a map read past are given back at a time
_GIVEN_BACK_STEP = 1 << 20


class BoundedUnpickler(pickle._Unpickler):
    """The pickle module's unpickler, with the bounds of this module held as it reads.

    It reads ``file`` in pieces and counts what the file builds against
    ``build_limits`` of the file's stored size (``input_size`` of a stream from
    ``open_compressed``, else the file's own size; the floor when unknown).
    Subclasses refuse through ``_refuse(refused, why, widened_by_trust)`` and
    note what calls build with ``_built``.

    Parameters
    ----------
    file : binary file object
        The open file to read.
    **kwargs
        Passed on to the unpickler of the ``pickle`` module.
    """

    file_kind = "pickle file"

    def __init__(self, file, **kwargs):
        super().__init__(_PieceReader(file), **kwargs)
        self._source = file
        self._stream_reads = (self._file_read, self._file_readline)
        self._rest_read, self._prepaid = None, None
        self._plain_kwargs = {k: v for k, v in kwargs.items() if k in ("fix_imports", "encoding", "errors")}
        self._file_name = _file_name(file)
        operations, built = build_limits(_input_size(file))
        self._operations_left, self._operations_limit = operations, operations
        self._bytes_left, self._bytes_limit = built, built
        # id -> nesting depth of every container and object the file built; the
        # objects are kept (in _kept) while the file is read, so no id is reused
        self._depths = {}
        self._kept = []
        # ids of objects fetched from the memo or duplicated: a container among them that
        # gains items may already sit inside another one, so depths are checked once more
        self._fetched = set()
        self._filled_after_nesting = False
        # id of a container -> hash -> how many of its keys have that hash
        self._key_hashes = {}
        self._range_items = 0

    def _refuse(self, refused, why, widened_by_trust=True):
        raise RefusedGlobal("refused {0} in a {1}: {2}".format(refused, self.file_kind, why), refused)

    # -- the budget ---------------------------------------------------------------------------

    def _spend(self, operations, nbytes):
        self._operations_left -= operations
        self._bytes_left -= nbytes
        if self._operations_left < 0 or self._bytes_left < 0:
            self._over_budget()

    def _over_budget(self, operations=None):
        if operations is None:
            operations = self._operations_left < 0
        if operations:
            limit, ceiling = self._operations_limit, MAX_OPERATIONS
            what = "more than {0} objects and operations".format(limit)
        else:
            limit, ceiling = self._bytes_limit, MAX_BUILT_BYTES
            what = "more than {0} bytes of objects".format(limit)
        why = "more than any one file may" if limit >= ceiling else "out of proportion to its size"
        self._refuse("what the file builds", "it builds {0}, {1}".format(what, why), False)

    # -- the scan ahead -------------------------------------------------------------------------

    def _scan_ahead(self):
        """The file's object when the scan of its opcodes shows plain values only, else ``_UNSCANNED``.

        The rest of a seekable file is read and its opcodes followed in the C++
        core: past a bound the file is refused before anything is built; plain
        values are built by the interpreter's own unpickler; any other file is
        then read by this unpickler from the bytes already read.  Past
        ``_READ_FROM_MEMORY`` bytes they are read from a map that gives back its
        pages as they are read past, so that the bytes and what they build are
        not both held, and the file is read once.  The file is left just past
        the pickle, as reading it opcode by opcode leaves it.
        """
        source = self._source
        try:
            if not source.seekable():
                return _UNSCANNED
            start = source.tell()
        except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
            return _UNSCANNED
        data = _read_rest(source, start)
        if data is None:
            _put_back(source, start)
            return _UNSCANNED
        if isinstance(data, _Passed) and data.refusal is not None:
            data = self._scan_past_the_limit(data)
        if isinstance(data, _Passed):
            # too long to be scanned: read as it streams, from the bytes read ahead on
            # (or, past the expansion limit, refused where the bytes read ahead end)
            chained = _Chained(data.ahead, source if data.refusal is None else _Refusing(data.refusal))
            self._rest_read, self._rest_start, self._rest_size = chained, start, chained.size
            pieces = _PieceReader(chained)
            self._file_read, self._file_readline = pieces.read, pieces.readline
            return _UNSCANNED
        if isinstance(data, _pickle_scan.ReadAhead):
            self._rest_read, self._rest_start, self._rest_size = data, start, data.size
        else:
            self._rest_read, self._rest_start, self._rest_size = None, start, len(data)
        scan = _pickle_scan.scan(data, _SCAN_COSTS, self._operations_limit, self._bytes_limit, MAX_DEPTH)
        verdict, end, depth = scan.verdict, scan.end, scan.depth
        if verdict == _pickle_scan.TOO_MANY_OPERATIONS or verdict == _pickle_scan.TOO_MANY_BYTES:
            self._over_budget(verdict == _pickle_scan.TOO_MANY_OPERATIONS)
        if verdict == _pickle_scan.TOO_DEEP:
            self._refuse("a value nested {0} levels deep".format(depth), "deeper than {0} levels".format(MAX_DEPTH),
                         False)
        obj = _UNSCANNED
        if verdict == _pickle_scan.PLAIN:
            # (it stops at the pickle's end; a buffer of bytes is shared, not copied)
            rest = self._rest_read if self._rest_read is not None else io.BytesIO(data)
            try:
                obj = _PlainUnpickler(rest, **self._plain_kwargs).load()
            except MemoryError:
                raise
            except Exception:
                # the checking reader names the fault, as for any file
                if self._rest_read is not None:
                    # (from the stream: what was read of the map is given back)
                    self._let_go_rest()
                    _put_back(source, start)
                    return _UNSCANNED
                obj = _UNSCANNED
        if obj is _UNSCANNED:
            if self._rest_read is None:
                self._rest_read = io.BytesIO(data)
            del data
            if scan.complete:
                # the same opcodes run from the same bytes: their own charges, counted by the
                # scan to the end, are taken as paid
                self._prepaid = (scan.opcodes, scan.opcode_bytes)
            else:
                # a pickle the scan could not follow to its end is read as from the file
                # itself, so that it is refused as it always was (in pieces, as from the file)
                pieces = _PieceReader(self._rest_read)
                self._file_read, self._file_readline = pieces.read, pieces.readline
        elif end < self._rest_size:
            _put_back(source, start + end)
        return obj

    def _scan_past_the_limit(self, passed):
        """The bytes read ahead of a stream that expands past its limit, for ``_scan_ahead`` to read
        as any others when its pickle ends in them; else ``passed`` itself, to be read opcode by
        opcode up to where they end (a pickle the scan could not follow).

        A pickle past a bound in those bytes is refused for that, and one that goes on past them
        for its expansion: neither is decompressed again, nor read opcode by opcode.
        """
        scan = _pickle_scan.scan(passed.ahead, _SCAN_COSTS, self._operations_limit, self._bytes_limit, MAX_DEPTH)
        if scan.verdict == _pickle_scan.TOO_MANY_OPERATIONS or scan.verdict == _pickle_scan.TOO_MANY_BYTES:
            passed.ahead.close()
            self._over_budget(scan.verdict == _pickle_scan.TOO_MANY_OPERATIONS)
        if scan.verdict == _pickle_scan.TOO_DEEP:
            passed.ahead.close()
            self._refuse("a value nested {0} levels deep".format(scan.depth),
                         "deeper than {0} levels".format(MAX_DEPTH), False)
        if scan.truncated:
            passed.ahead.close()
            raise _Raised(passed.refusal)
        return passed.ahead if scan.complete else passed

    def load(self):
        """Read the object of the file (see ``_scan_ahead``)."""
        # (each load starts from the stream: one unpickler may read pickle after pickle)
        self._file_read, self._file_readline = self._stream_reads
        self._rest_read, self._prepaid = None, None
        try:
            obj = self._scan_ahead()
            if obj is _UNSCANNED:
                obj = super().load() if self._prepaid is None else self._load_from(self._rest_read)
                self._put_back_rest()
        finally:
            self._let_go_rest()
        return obj

    def _let_go_rest(self):
        """Give back the bytes read ahead (a map at once: what is built from it holds none of it)."""
        rest, self._rest_read = self._rest_read, None
        if isinstance(rest, (_pickle_scan.ReadAhead, _Chained)):
            rest.close()

    def _load_from(self, rest):
        """The opcodes of the bytes read ahead, run one by one as ``load`` of the pickle module runs them.

        Only for a pickle the scan followed to its STOP opcode: its reads and
        frames are as a streaming reader takes them, so frames (which only tell
        such a reader how much to fetch at once) are stepped over, and the
        opcodes' own charges are paid already.
        """
        self._unframer = None
        self.read, self.readinto, self.readline = rest.read, rest.readinto, rest.readline
        self.metastack = []
        self.stack = []
        self.append = self.stack.append
        self.proto = 0
        read = rest.read
        dispatch = self.dispatch
        uncharged = getattr(dispatch, "uncharged", None)
        if uncharged is not None:
            self._spend(*self._prepaid)
            dispatch = uncharged
        try:
            while True:
                key = read(1)
                if not key:
                    raise EOFError
                dispatch[key[0]](self)
        except pickle._Stop as stop:
            return stop.value

    def _load_frame(self):
        if self._unframer is not None:
            return pickle._Unpickler.load_frame(self)
        self.read(8)
        return None

    def _put_back_rest(self):
        """Leave the file just past the pickle read from the bytes read ahead."""
        rest = self._rest_read
        if rest is not None and rest.tell() < self._rest_size:
            _put_back(self._source, self._rest_start + rest.tell())

    def _charged(opcode_loader, cost):
        """``opcode_loader`` charged one operation and ``cost`` bytes before it runs."""

        def load(self):
            self._operations_left -= 1
            self._bytes_left -= cost
            if self._operations_left < 0 or self._bytes_left < 0:
                self._over_budget()
            opcode_loader(self)

        load.uncharged = opcode_loader
        return load

    def _charge_built(self, obj):
        self._spend(0, _footprint(obj))

    # -- nesting ------------------------------------------------------------------------------

    def _nested(self, obj, depth):
        """Note the plain container ``obj`` as built at nesting ``depth``."""
        if depth > MAX_DEPTH:
            self._refuse("a value nested {0} levels deep".format(depth),
                         "deeper than {0} levels".format(MAX_DEPTH), False)
        key = id(obj)
        if key not in self._depths:
            self._kept.append(obj)
            self._spend(0, _NOTE_COST)
        self._depths[key] = depth

    def _built(self, obj, depth):
        """Note ``obj`` as built at nesting ``depth``."""
        self._nested(obj, depth)

    def _depth(self, obj):
        return self._depths.get(id(obj), 0)

    def _deepest(self, items):
        return max(map(self._depths.get, map(id, items), itertools.repeat(0)), default=0)

    def _grown(self, container):
        """Note that ``container`` gains items: if it may sit inside another value already, its depth
        no longer tells that value's (checked over everything built once the file is read)."""
        if id(container) in self._fetched:
            self._filled_after_nesting = True

    def _check_filled_depths(self):
        """Refuse a value nested deeper than ``MAX_DEPTH`` through containers filled after they were nested.

        The longest path of references among the objects the file built is
        followed without recursion; a reference back to an object on the path
        (a cycle) adds no level.
        """
        tracked, done = self._depths, {}
        for root in self._kept:
            if id(root) in done:
                continue
            path, frames = {id(root)}, [[root, _children(root), 1]]
            while frames:
                frame = frames[-1]
                for child in frame[1]:
                    key = id(child)
                    if key not in tracked or key in path:
                        continue
                    height = done.get(key)
                    if height is None:
                        if len(frames) >= MAX_DEPTH:
                            self._refuse("a value nested more than {0} levels deep".format(MAX_DEPTH),
                                         "deeper than {0} levels once filled".format(MAX_DEPTH), False)
                        path.add(key)
                        frames.append([child, _children(child), 1])
                        break
                    frame[2] = max(frame[2], height + 1)
                else:
                    frames.pop()
                    key = id(frame[0])
                    path.discard(key)
                    done[key] = frame[2]
                    if frame[2] > MAX_DEPTH:
                        self._refuse("a value nested {0} levels deep".format(frame[2]),
                                     "deeper than {0} levels once filled".format(MAX_DEPTH), False)
                    if frames:
                        frames[-1][2] = max(frames[-1][2], frame[2] + 1)

    def _after_load(self):
        if self._filled_after_nesting:
            self._check_filled_depths()

    # -- keys sharing one hash --------------------------------------------------------------

    def _note_keys(self, container_id, keys):
        """Count the hashes of ``keys`` going into the container of id ``container_id`` (None: a new one)."""
        counts = self._key_hashes.get(container_id) if container_id is not None else None
        if _SECRET_HASHED.issuperset(map(type, keys)):
            # (the most frequent case, told at once: text keys)
            return counts
        for key in keys:
            if type(key) in _SECRET_HASHED or _plain_int_key(key):
                continue
            try:
                value = hash(key)
            except Exception:  # an unhashable key fails in the insertion itself
                continue
            if counts is None:
                counts = {}
                if container_id is not None:
                    self._key_hashes[container_id] = counts
            seen = counts.get(value, 0) + 1
            if seen > MAX_KEYS_PER_HASH:
                self._refuse("more than {0} keys of one hash in a container".format(MAX_KEYS_PER_HASH),
                             "each would be compared with all the others", False)
            counts[value] = seen
        return counts

    def _check_call_keys(self, func, args):
        keys = _call_keys(func, args)
        if keys:
            self._note_keys(None, keys)

    # -- lengths ------------------------------------------------------------------------------

    def _check_lengths(self, args, where):
        for arg in args:
            if type(arg) is range:
                self._range_items += _range_length(arg)
                if self._range_items > MAX_RANGE_LENGTH:
                    self._refuse("to pass a range of {0} items to {1}".format(_range_length(arg), where),
                                 "the ranges of a file may spell out {0} items in all".format(MAX_RANGE_LENGTH),
                                 False)

    def _load_bytearray8(self):
        (n,) = struct.unpack("<Q", self.read(8))
        unframer = self._unframer
        if n <= _PieceReader.PIECE or (unframer is not None and unframer.current_frame):
            # (a frame is held whole already: no writer puts a large value in one)
            data = bytearray(self.read(n))
        else:
            # read into the bytearray itself as the bytes come: they are held once
            read = self.read if unframer is None else unframer.file_read
            data = _pickle_scan.read_grown(read, min(n, sys.maxsize), _PieceReader.PIECE, True)
        if len(data) < n:
            self._refuse("a bytearray of {0} bytes".format(n), "the file ends after {0} of them".format(len(data)),
                         False)
        self.append(data)

    # -- containers: their depth, their items and their keys -----------------------------------

    def _items_depth(self, container):
        if isinstance(container, dict):
            return max(self._deepest(container.keys()), self._deepest(container.values())) + 1
        return self._deepest(container) + 1

    def _made(opcode_loader, hashes_items, kind, cost=None):
        """``opcode_loader`` building a container of type ``kind`` from the items above the mark (or
        the top ones): it is one level deeper than its deepest item. ``hashes_items`` is None for a
        container that hashes none of its items, "pairs" for a dictionary, "all" for a set. With
        ``cost``, the opcode's own charge is made here too (one call an opcode: these are the most
        frequent ones)."""
        item_cost = _ITEM_COST[kind]
        sequence = kind in (tuple, list)

        def load(self):
            if cost is not None:
                self._operations_left -= 1
                self._bytes_left -= cost
                if self._operations_left < 0 or self._bytes_left < 0:
                    self._over_budget()
            counts = None
            if hashes_items is not None:
                items = self.stack
                counts = self._note_keys(None, items[::2] if hashes_items == "pairs" else items)
            opcode_loader(self)
            top = self.stack[-1]
            count = len(top)
            self._operations_left -= count
            self._bytes_left -= count * item_cost
            if self._operations_left < 0 or self._bytes_left < 0:
                self._over_budget()
            depths = self._depths
            if not sequence:
                depth = self._items_depth(top)
            elif count == 1:
                depth = depths.get(id(top[0]), 0) + 1
            else:
                depth = max(map(depths.get, map(id, top), itertools.repeat(0)), default=0) + 1
            key = id(top)
            if depth > MAX_DEPTH:
                self._nested(top, depth)
            if key not in depths:
                # the note of a new container, as _nested takes it
                self._kept.append(top)
                self._bytes_left -= _NOTE_COST
                if self._bytes_left < 0:
                    self._over_budget()
            depths[key] = depth
            if counts:
                self._key_hashes[key] = counts

        if cost is not None:
            load.uncharged = BoundedUnpickler._made(opcode_loader, hashes_items, kind)
        load.with_cost = lambda opcode_cost: BoundedUnpickler._made(opcode_loader, hashes_items, kind, opcode_cost)
        return load

    def _grows(opcode_loader, items_given, hashes_items):
        """``opcode_loader`` adding items to a container: it becomes one level deeper than its deepest new item.

        ``items_given`` is how many items above the container the opcode takes
        (APPEND one, SETITEM two), or None for all those above the mark;
        ``hashes_items`` as for ``_made``.
        """

        def load(self):
            stack = self.stack
            if items_given is None:
                items = list(stack)
                container = self.metastack[-1][-1] if self.metastack and self.metastack[-1] else None
            else:
                items = stack[-items_given:]
                container = stack[-items_given - 1] if len(stack) > items_given else None
            depths = self._depths
            if container is not None:
                key = id(container)
                added = len(items) // 2 if hashes_items == "pairs" else len(items)
                self._operations_left -= added
                self._bytes_left -= added * _ITEM_COST.get(type(container), _ITEM_COST[dict])
                if self._operations_left < 0 or self._bytes_left < 0:
                    self._over_budget()
                if hashes_items is not None:
                    self._note_keys(key, items[::2] if hashes_items == "pairs" else items)
                    if key not in depths:
                        self._nested(container, 0)
                if key in self._fetched:
                    self._filled_after_nesting = True
            opcode_loader(self)
            if container is not None:
                depth = max(map(depths.get, map(id, items), itertools.repeat(0)), default=0) + 1
                if depth > depths.get(key, 0):
                    self._nested(container, depth)

        return load

    def _fetches(opcode_loader):
        """``opcode_loader`` pushing an object built earlier (from the memo, or a copy of the top)."""

        def load(self):
            opcode_loader(self)
            top = self.stack[-1]
            if type(top) not in _SECRET_HASHED and type(top) not in (int, float):
                self._fetched.add(id(top))

        return load

    dispatch = _Opcodes(pickle._Unpickler.dispatch)
    dispatch[pickle.BYTEARRAY8[0]] = _load_bytearray8
    dispatch[pickle.FRAME[0]] = _load_frame
    # (an empty container counts as no level: its depth is noted once it holds items)
    for _opcode, _loader, _hashes, _kind in ((pickle.TUPLE, pickle._Unpickler.load_tuple, None, tuple),
                                             (pickle.TUPLE1, pickle._Unpickler.load_tuple1, None, tuple),
                                             (pickle.TUPLE2, pickle._Unpickler.load_tuple2, None, tuple),
                                             (pickle.TUPLE3, pickle._Unpickler.load_tuple3, None, tuple),
                                             (pickle.LIST, pickle._Unpickler.load_list, None, list),
                                             (pickle.DICT, pickle._Unpickler.load_dict, "pairs", dict),
                                             (pickle.FROZENSET, pickle._Unpickler.load_frozenset, "all", frozenset)):
        dispatch[_opcode[0]] = _made(_loader, _hashes, _kind)
    for _opcode, _loader, _given, _hashes in ((pickle.APPEND, pickle._Unpickler.load_append, 1, None),
                                              (pickle.APPENDS, pickle._Unpickler.load_appends, None, None),
                                              (pickle.SETITEM, pickle._Unpickler.load_setitem, 2, "pairs"),
                                              (pickle.SETITEMS, pickle._Unpickler.load_setitems, None, "pairs"),
                                              (pickle.ADDITEMS, pickle._Unpickler.load_additems, None, "all")):
        dispatch[_opcode[0]] = _grows(_loader, _given, _hashes)
    for _opcode in (pickle.DUP, pickle.GET, pickle.BINGET, pickle.LONG_BINGET):
        dispatch[_opcode[0]] = _fetches(dispatch[_opcode[0]])
    del _opcode, _loader, _given, _hashes, _kind

    @classmethod
    def _charge_every_opcode(cls):
        """Charge every opcode of the class's table (a subclass calls it once its table is complete)."""
        # beside it, the table without the opcodes' own charges, for opcodes a scan has charged
        uncharged = _Opcodes()
        for code, loader in list(cls.dispatch.items()):
            loader = uncharged[code] = getattr(loader, "uncharged", loader)
            with_cost = getattr(loader, "with_cost", None)
            cls.dispatch[code] = (with_cost(_OPCODE_COST[code]) if with_cost is not None
                                  else BoundedUnpickler._charged(loader, _OPCODE_COST[code]))
        cls.dispatch.uncharged = uncharged


class _Expanding:
    """The reads of a decompressing stream, refused once they pass ``limit`` bytes."""

    def __init__(self, stream, limit, name, file_kind, input_size=None):
        self._stream, self._limit, self._left = stream, limit, limit
        self.name, self._file_kind = name, file_kind
        self.input_size = input_size

    def _bounded(self, read, n):
        # one byte past the limit is enough to tell: a larger read is never made
        if n is None or n < 0 or n > self._left + 1:
            n = self._left + 1
        data = read(n)
        self._left -= len(data)
        if self._left < 0:
            raise _expands_too_far(self._file_kind, self._limit)
        return data

    def read(self, n=-1):
        return self._bounded(self._stream.read, n)

    def readline(self, n=-1):
        return self._bounded(self._stream.readline, n)

    def peek(self, n=1):
        # what a read would give next, without reading it (the reads that follow are counted)
        return self._stream.peek(n)

    def seekable(self):
        return self._stream.seekable()

    def tell(self):
        return self._stream.tell()

    def seek(self, offset, whence=io.SEEK_SET):
        position = self._stream.seek(offset, whence)
        self._left = self._limit - position
        return position


@contextlib.contextmanager
def open_compressed(path, opener, file_kind="pickle file"):
    """A context manager giving the decompressed stream of ``path`` (``opener`` is ``gzip.open``,
    ``bz2.open``, ...), whose reads raise ``ExpandsTooFar`` naming ``file_kind`` once they pass
    ``expansion_limit`` of the file's size: a small file cannot fill memory by expanding.
    The stream's ``input_size`` is the file's own size, which bounds what its pickle may build."""
    size = os.path.getsize(path)
    with opener(path, "rb") as stream:
        yield _Expanding(stream, expansion_limit(size), os.fspath(path), file_kind, size)


_GROWS = frozenset(("APPEND", "APPENDS", "SETITEM", "SETITEMS", "ADDITEMS", "BUILD"))
_KEYED = {"DICT": "pairs", "SETITEM": "pairs", "SETITEMS": "pairs", "FROZENSET": "all", "ADDITEMS": "all"}
_FETCH = frozenset(("DUP", "GET", "BINGET", "LONG_BINGET"))
_CONSTANT_KEYS = frozenset(("INT", "BININT", "BININT1", "BININT2", "LONG", "LONG1", "LONG4", "FLOAT", "BINFLOAT"))


class _Shape:
    """What ``check_nesting`` keeps of a value: its depth, the hashes of its keys, and whether it was fetched."""

    __slots__ = ("depth", "hashes", "fetched", "key")

    def __init__(self, depth, key=None):
        self.depth, self.hashes, self.fetched, self.key = depth, None, False, key


def _refused_nesting(depth, file_kind):
    return RefusedGlobal("refused a value nested {0} levels deep in a {1}: deeper than {2} levels".format(
        depth, file_kind, MAX_DEPTH), "a value nested {0} levels deep".format(depth))


def check_nesting(data, file_kind="pickle file", input_size=None):
    """Refuse the pickle bytes ``data`` when what they would build passes the bounds of this module.

    For files that another reader builds (the tensor library's weights-only
    one, which hashes whatever keys a file gives): the opcodes are followed
    for the shape of what they build, and nothing is built or called.  A value
    nested deeper than ``MAX_DEPTH`` levels, more operations than
    ``build_limits`` of ``input_size`` (``len(data)`` when None) allows, a
    container of more than ``MAX_KEYS_PER_HASH`` number keys of one hash, or a
    container filled after it was fetched from the memo (no writer does that
    but for a value that holds itself) are refused.  Raises
    ``pickle.UnpicklingError`` naming ``file_kind``.
    """
    import pickletools

    operations = build_limits(len(data) if input_size is None else input_size)[0]
    stack, marks, memo = [], [], {}
    refused = None
    try:
        for opcode, arg, _pos in pickletools.genops(data):
            operations -= 1
            if operations < 0:
                refused = "it builds more than {0} objects and operations".format(build_limits(
                    len(data) if input_size is None else input_size)[0])
                break
            name = opcode.name
            if name == "MARK":
                marks.append(stack)
                stack = []
                continue
            if name == "STOP":
                break
            if name in _FETCH:
                shape = stack[-1] if name == "DUP" else memo[arg]
                shape.fetched = True
                stack.append(shape)
                continue
            if name in ("PUT", "BINPUT", "LONG_BINPUT", "MEMOIZE"):
                memo[len(memo) if name == "MEMOIZE" else arg] = stack[-1]
                continue
            if name == "POP_MARK":
                stack = marks.pop()
                continue
            before, items = opcode.stack_before, []
            if pickletools.markobject in before:
                items, stack = stack, marks.pop()
                before = before[:before.index(pickletools.markobject)]
            if len(stack) < len(before):
                raise ValueError("{0} finds too few values on the stack".format(name))
            taken = stack[len(stack) - len(before):]
            del stack[len(stack) - len(before):]
            keyed = _KEYED.get(name)
            if name in _GROWS:
                # the container stays on the stack, one level deeper than its deepest new item
                container, added = taken[0], taken[1:] + items
                operations -= len(added)
                if container.fetched:
                    refused = "a container is filled after it was nested"
                    break
                container.depth = max(container.depth, max((s.depth for s in added), default=-1) + 1)
                shape = container
                stack.append(container)
            else:
                shape = _Shape(max((s.depth for s in taken + items), default=-1) + 1,
                               arg if name in _CONSTANT_KEYS else None)
                operations -= len(items)
                stack.extend([shape] * len(opcode.stack_after))
                added = taken + items
            if keyed is not None:
                keys = added[::2] if keyed == "pairs" else added
                for key in keys:
                    if key.key is None or _plain_int_key(key.key):
                        continue
                    if shape.hashes is None:
                        shape.hashes = {}
                    value = hash(key.key)
                    shape.hashes[value] = shape.hashes.get(value, 0) + 1
                    if shape.hashes[value] > MAX_KEYS_PER_HASH:
                        refused = "more than {0} keys of one hash in a container".format(MAX_KEYS_PER_HASH)
                        break
                if refused:
                    break
            if shape.depth > MAX_DEPTH:
                raise _refused_nesting(shape.depth, file_kind)
    except RefusedGlobal:
        raise
    except Exception as exc:
        raise _Unreadable("not a readable {0} ({1})".format(file_kind, exc or type(exc).__name__)) from exc
    if refused:
        raise RefusedGlobal("refused what the file builds in a {0}: {1}".format(file_kind, refused), refused)


def check_archive_nesting(path, file_kind):
    """``check_nesting`` of every pickle record (``*.pkl``) of the zip archive at ``path``, such as a tensor file.

    A file that is no zip archive is left to its reader. An archive whose records declare
    more bytes in all than ``expansion_limit`` of its size raises ``ExpandsTooFar``
    before any record is read: both this check and the archive's reader expand a
    compressed record to the size it declares.
    """
    import zipfile

    if not zipfile.is_zipfile(path):
        return
    with zipfile.ZipFile(path) as archive:
        records = archive.infolist()
        size = os.path.getsize(path)
        limit = expansion_limit(size)
        if sum(info.file_size for info in records) > limit:
            raise _expands_too_far(file_kind, limit)
        for info in records:
            if info.filename.endswith(".pkl"):
                check_nesting(archive.read(info), file_kind, input_size=size)
