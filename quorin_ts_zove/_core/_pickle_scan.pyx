"""The opcodes of a pickle followed in the C++ core, for the bounded readers (private).

``scan(data, costs, operations, nbytes, max_depth)`` follows the pickle at the start of
the bytes-like ``data`` without building anything and returns a ``Scan``: ``verdict`` is
one of the names below, ``end`` the offset just past the pickle's STOP opcode (for
"plain"), ``depth`` the depth that passed ``max_depth`` (for "too deep"), ``operations``
and ``nbytes`` what was charged, ``opcodes`` and ``opcode_bytes`` the opcodes' own part of
it, and ``complete`` whether the scan reached the STOP opcode. ``costs`` is a ``ScanCosts``.
"""
import collections

from libc.stdint cimport int64_t, uint8_t

from quorin_ts_zove._core.pickle_scan cimport (
    ByteSpan, PickleBudget, PickleCosts, PickleScan, PickleVerdict, scan_pickle,
)

PLAIN = "plain"
CHECKED = "checked"
TOO_MANY_OPERATIONS = "too many operations"
TOO_MANY_BYTES = "too many bytes"
TOO_DEEP = "too deep"

Scan = collections.namedtuple(
    "Scan", "verdict end depth operations nbytes opcodes opcode_bytes complete")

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


def scan(const uint8_t[::1] data not None, ScanCosts costs not None, int64_t operations,
         int64_t nbytes, int64_t max_depth):
    """The ``Scan`` of the pickle at the start of ``data``."""
    cdef PickleBudget budget
    budget.operations = operations
    budget.bytes = nbytes
    budget.max_depth = max_depth
    cdef ByteSpan view = ByteSpan(&data[0] if data.shape[0] else NULL, <size_t>data.shape[0])
    cdef PickleScan result
    with nogil:
        result = scan_pickle(view, costs.costs, budget)
    return Scan(_VERDICTS[<int>result.verdict], result.end, result.depth, result.operations, result.bytes,
                result.opcodes, result.opcode_bytes, bool(result.complete))
