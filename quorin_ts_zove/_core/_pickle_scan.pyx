"""The opcodes of a pickle followed in the C++ core, for the bounded readers (private).

``scan(data, costs, operations, nbytes, max_depth)`` follows the pickle at the start of
the bytes-like ``data`` without building anything and returns a ``Scan``: ``verdict`` is
one of the names below, ``end`` the offset just past the pickle's STOP opcode (for
"plain"), ``depth`` the depth that passed ``max_depth`` (for "too deep"), ``operations``
and ``nbytes`` what was charged, ``opcodes`` and ``opcode_bytes`` the opcodes' own part of
it, ``complete`` whether the scan reached the STOP opcode, and ``truncated`` whether it
stopped because the bytes ended before the pickle did, with nothing damaged before that. ``costs`` is a ``ScanCosts``.

``read_grown`` reads the bytes of one large value in pieces into one object grown in place,
and ``ReadAhead`` reads the bytes of a file read ahead into a memory map, giving back the
pages it has read past.
"""
import collections
import mmap

from cpython.buffer cimport PyBUF_SIMPLE, PyBUF_WRITABLE, PyBuffer_Release, PyObject_GetBuffer
from cpython.bytearray cimport PyByteArray_AS_STRING, PyByteArray_Resize
from cpython.bytes cimport PyBytes_AS_STRING, PyBytes_FromStringAndSize
from cpython.ref cimport Py_INCREF, Py_XDECREF, PyObject
from libc.stdint cimport int64_t, uint8_t
from libc.string cimport memchr, memcpy

from quorin_ts_zove._core.pickle_scan cimport (
    ByteSpan, PickleBudget, PickleCosts, PickleScan, PickleVerdict, scan_pickle,
)

PLAIN = "plain"
CHECKED = "checked"
TOO_MANY_OPERATIONS = "too many operations"
TOO_MANY_BYTES = "too many bytes"
TOO_DEEP = "too deep"

Scan = collections.namedtuple(
    "Scan", "verdict end depth operations nbytes opcodes opcode_bytes complete truncated")

_VERDICTS = {
    <int>PickleVerdict.Plain: PLAIN,
    <int>PickleVerdict.Checked: CHECKED,
    <int>PickleVerdict.TooManyOperations: TOO_MANY_OPERATIONS,
    <int>PickleVerdict.TooManyBytes: TOO_MANY_BYTES,
    <int>PickleVerdict.TooDeep: TOO_DEEP,
}


cdef class ScanCosts:
    """What the scan charges, in bytes of memory, made once from the reader's own tables.

    Parameters
    ----------
    opcode : sequence of 256 int
        The cost of each opcode, indexed by its byte.
    items : dict
        The cost of one item added to a "list", "dict", "set", "tuple" and "object".
    note : int
        The cost of the reader's note of a container it built.
    key_int_bound : int
        Integer keys of smaller magnitude have hashes of their own.
    """

    cdef PickleCosts costs

    def __init__(self, opcode, items, note, key_int_bound):
        if len(opcode) != 256:
            raise ValueError("the opcode costs must number 256")
        cdef size_t i
        for i in range(256):
            self.costs.opcode[i] = opcode[i]
        self.costs.list_item = items["list"]
        self.costs.dict_item = items["dict"]
        self.costs.set_item = items["set"]
        self.costs.tuple_item = items["tuple"]
        self.costs.object_item = items["object"]
        self.costs.note = note
        self.costs.key_int_bound = key_int_bound


def scan(data not None, ScanCosts costs not None, int64_t operations, int64_t nbytes, int64_t max_depth):
    """The ``Scan`` of the pickle at the start of ``data`` (bytes-like, or a ``ReadAhead`` not read yet)."""
    cdef const uint8_t[::1] bytes_
    if isinstance(data, ReadAhead):
        bytes_ = (<ReadAhead>data)._unread()
    else:
        bytes_ = data
    cdef PickleBudget budget
    budget.operations = operations
    budget.bytes = nbytes
    budget.max_depth = max_depth
    cdef ByteSpan view = ByteSpan(&bytes_[0] if bytes_.shape[0] else NULL, <size_t>bytes_.shape[0])
    cdef PickleScan result
    with nogil:
        result = scan_pickle(view, costs.costs, budget)
    return Scan(_VERDICTS[<int>result.verdict], result.end, result.depth, result.operations, result.bytes,
                result.opcodes, result.opcode_bytes, bool(result.complete), bool(result.truncated))


# -- the bytes of large values ----------------------------------------------------------------

cdef extern from "Python.h":
    int _PyBytes_Resize(PyObject** string, Py_ssize_t newsize) except -1
    char* _bytes_data "PyBytes_AS_STRING" (PyObject* string)


cdef Py_ssize_t _room(Py_ssize_t filled, Py_ssize_t wanted, Py_ssize_t limit, Py_ssize_t piece):
    # room for ``wanted`` bytes and an eighth more (a piece at least), so that the object is
    # moved seldom, but not past ``limit`` (what was asked) unless the bytes go past it
    return max(wanted, min(max(wanted, filled + max(filled >> 3, piece)), limit))


def read_grown(read, Py_ssize_t n, Py_ssize_t piece, bint as_bytearray=False):
    """Up to ``n`` bytes from calls ``read(k)`` with ``k`` at most ``piece``, until ``n`` bytes
    have come or a read gives none, as one ``bytes`` (or ``bytearray``) object.

    The object is grown in place as the pieces arrive, so the bytes are held once (the
    allocator moves a large block by remapping its pages, not by copying them), and no
    more is allocated than has arrived, give or take an eighth: a length a file declares
    is never allocated before its bytes are there. A read that gives more than it was
    asked is kept whole, as a join of the pieces would keep it.
    """
    if piece <= 0:
        raise ValueError("the piece must be positive")
    cdef Py_ssize_t filled = 0, capacity = 0, got
    cdef const uint8_t[::1] part
    # the bytes object being grown, of which this is the only reference
    cdef PyObject* grown = NULL
    cdef object out = bytearray() if as_bytearray else None
    try:
        while filled < n:
            chunk = read(min(n - filled, piece))
            if not chunk:
                break
            part = chunk
            got = part.shape[0]
            if filled + got > capacity:
                capacity = _room(filled, filled + got, n, piece)
                if as_bytearray:
                    PyByteArray_Resize(out, capacity)
                elif grown == NULL:
                    out = PyBytes_FromStringAndSize(NULL, capacity)
                    grown = <PyObject*>out
                    Py_INCREF(out)
                    out = None
                else:
                    _PyBytes_Resize(&grown, capacity)
            if as_bytearray:
                memcpy(PyByteArray_AS_STRING(out) + filled, &part[0], got)
            else:
                memcpy(_bytes_data(grown) + filled, &part[0], got)
            filled += got
            part = None
            chunk = None
        if as_bytearray:
            PyByteArray_Resize(out, filled)
            return out
        if grown == NULL:
            return b""
        if filled < capacity:
            _PyBytes_Resize(&grown, filled)
        out = <object>grown
        return out
    finally:
        Py_XDECREF(grown)


cdef class ReadAhead:
    """The bytes of a file read ahead into an anonymous private memory map, read as from a
    file (``read``, ``readinto``, ``readline``, ``peek``, ``tell``), once and forward: the
    pages read past are given back to the system ``step`` bytes at a time, so that the
    bytes and what is built from them are not both held.

    Parameters
    ----------
    memory_map : mmap.mmap
        The map, anonymous and private (the pages given back read as zeros after), of
        which this reader is the only user.
    size : int
        How many of its first bytes are the file's.
    step : int
        Pages are given back this many bytes at a time: a positive multiple of the page size.
    """

    cdef object _map
    cdef const uint8_t[::1] _view
    cdef const uint8_t* _data
    cdef readonly Py_ssize_t size
    cdef Py_ssize_t _pos, _released, _step

    def __init__(self, memory_map not None, Py_ssize_t size, Py_ssize_t step):
        if not isinstance(memory_map, mmap.mmap):
            raise TypeError("the bytes must be a memory map")
        if step <= 0 or step % mmap.PAGESIZE:
            raise ValueError("the step must be a positive multiple of the page size")
        self._view = memory_map
        if size < 0 or size > self._view.shape[0]:
            raise ValueError("the size must be within the map")
        self._map, self.size, self._step = memory_map, size, step
        self._data = &self._view[0] if self._view.shape[0] else NULL
        self._pos = self._released = 0

    cdef int _check(self) except -1:
        if self._map is None:
            raise ValueError("read of a closed read-ahead")
        return 0

    cdef const uint8_t[::1] _unread(self):
        self._check()
        if self._pos:
            raise ValueError("the bytes have been read")
        return self._view[:self.size]

    cdef int _copy(self, char* to, Py_ssize_t k) except -1:
        # k bytes from where the reader is, a step at a time, giving back what it passes
        cdef Py_ssize_t done = 0, part, upto
        while done < k:
            part = min(k - done, self._step - self._pos % self._step)
            memcpy(to + done, self._data + self._pos, part)
            done += part
            self._pos += part
            upto = self._pos - self._pos % self._step
            if upto > self._released:
                self._map.madvise(mmap.MADV_DONTNEED, self._released, upto - self._released)
                self._released = upto
        return 0

    cdef Py_ssize_t _wanted(self, n) except -1:
        # how many of the bytes left a read of n takes (all of them for None or a negative n)
        cdef Py_ssize_t left = self.size - self._pos, k
        if n is None:
            return left
        try:
            k = n
        except OverflowError:
            return left
        return left if k < 0 or k >= left else k

    cdef object _take(self, Py_ssize_t k):
        if k <= 0:
            return b""
        cdef object out
        if self._pos % self._step + k < self._step:
            # (within the step: nothing to give back; one byte is the interpreter's own object)
            out = PyBytes_FromStringAndSize(<const char*>self._data + self._pos, k)
            self._pos += k
            return out
        out = PyBytes_FromStringAndSize(NULL, k)
        self._copy(PyBytes_AS_STRING(out), k)
        return out

    def read(self, n=-1):
        """Up to ``n`` bytes (all that are left when ``n`` is negative or None)."""
        self._check()
        return self._take(self._wanted(n))

    def readinto(self, b):
        """Fill the writable buffer ``b`` with the bytes that follow; the count given."""
        self._check()
        cdef Py_buffer buffer
        PyObject_GetBuffer(b, &buffer, PyBUF_SIMPLE | PyBUF_WRITABLE)
        cdef Py_ssize_t k
        try:
            k = self._wanted(buffer.len)
            if k > 0:
                self._copy(<char*>buffer.buf, k)
        finally:
            PyBuffer_Release(&buffer)
        return k

    def readline(self, size=-1):
        """The bytes up to and with the next newline (or all that are left), at most ``size``."""
        self._check()
        cdef Py_ssize_t left = self._wanted(size)
        if left <= 0:
            return b""
        cdef const uint8_t* found = <const uint8_t*>memchr(self._data + self._pos, 10, left)
        return self._take(left if found == NULL else found - (self._data + self._pos) + 1)

    def peek(self, n=1):
        """Up to ``n`` of the bytes that follow (one at least, if any), without reading them."""
        self._check()
        cdef Py_ssize_t k = self._wanted(n if n is not None and n > 0 else 1)
        return PyBytes_FromStringAndSize(<const char*>self._data + self._pos, k) if k > 0 else b""

    def tell(self):
        """How many bytes have been read."""
        return self._pos

    def close(self):
        """Give back the whole map; reads after it raise ``ValueError``."""
        if self._map is not None:
            self._view = None
            self._data = NULL
            self._map.close()
            self._map = None
