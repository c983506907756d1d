# The scan of a pickle's opcodes (cpp/include/qtz/common/pickle_scan.hpp).
from libc.stdint cimport int64_t, uint8_t
from quorin_ts_zove._core.errors cimport raise_core_error


cdef extern from "<array>" nogil:
    cdef cppclass OpcodeCosts "std::array<std::int64_t, 256>":
        int64_t& operator[](size_t)


cdef extern from "qtz/common/pickle_scan.hpp" namespace "qtz::common" nogil:
    cdef cppclass ByteSpan "std::span<const std::uint8_t>":
        ByteSpan()
        ByteSpan(const uint8_t* data, size_t size)

    cdef cppclass PickleCosts:
        OpcodeCosts opcode
        int64_t list_item
        int64_t dict_item
        int64_t set_item
        int64_t tuple_item
        int64_t object_item
        int64_t note
        int64_t key_int_bound

    cdef cppclass PickleBudget:
        int64_t operations
        int64_t bytes
        int64_t max_depth

    cdef enum class PickleVerdict "qtz::common::PickleVerdict":
        Plain
        Checked
        TooManyOperations
        TooManyBytes
        TooDeep

    cdef cppclass PickleScan:
        PickleVerdict verdict
        int64_t end
        int64_t depth
        int64_t operations
        int64_t bytes
        int64_t opcodes
        int64_t opcode_bytes
        bint complete
        bint truncated

    PickleScan scan_pickle(ByteSpan data, const PickleCosts& costs,
                           const PickleBudget& budget) except +raise_core_error
