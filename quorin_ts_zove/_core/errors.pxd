# The one handler of the core's exceptions (cpp/include/qtz/common/errors.hpp).
#
#   from quorin_ts_zove._core.errors cimport raise_core_error
#   cdef extern from "qtz/..." nogil:
#       void kernel(...) except +raise_core_error
#
# Every call into the core that can throw is declared `except +raise_core_error`: the C++
# exception in flight is mapped by its kind (current_exception_kind()), with its message:
#   TimestampOrderError -> TSError; std::invalid_argument, std::domain_error -> ValueError;
#   std::out_of_range -> IndexError; std::ios_base::failure -> OSError; std::bad_alloc ->
#   MemoryError; std::overflow_error -> OverflowError; other std::range_error and
#   std::underflow_error -> ArithmeticError; std::bad_cast, std::bad_typeid -> TypeError;
#   anything else -> RuntimeError.
from libcpp.string cimport string


cdef extern from "qtz/common/errors.hpp" namespace "qtz" nogil:
    int current_exception_kind()
    string current_exception_message()
    # values returned by current_exception_kind()
    cdef enum class ErrorKind "qtz::ErrorKind":
        NoError
        TimestampOrder
        InvalidArgument
        Io
        Memory
        Other
        OutOfRange
        Overflow
        Arithmetic
        Type


cdef inline int raise_core_error() except -1:
    # Called by Cython inside its catch block: raises the Python error of the C++
    # exception in flight, by its kind.
    cdef int kind = current_exception_kind()
    message = current_exception_message().decode("utf-8", "replace")
    if kind == <int>ErrorKind.TimestampOrder:
        from quorin_ts_zove.deps.orlu.exceptions import TSError
        raise TSError(message)
    if kind == <int>ErrorKind.InvalidArgument:
        raise ValueError(message)
    if kind == <int>ErrorKind.OutOfRange:
        raise IndexError(message)
    if kind == <int>ErrorKind.Io:
        raise OSError(message)
    if kind == <int>ErrorKind.Memory:
        raise MemoryError(message)
    if kind == <int>ErrorKind.Overflow:
        raise OverflowError(message)
    if kind == <int>ErrorKind.Arithmetic:
        raise ArithmeticError(message)
    if kind == <int>ErrorKind.Type:
        raise TypeError(message)
    raise RuntimeError(message)
