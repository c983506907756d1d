#pragma once
// Exceptions of the core and how the binding layer tells them apart.
//
// Kernels report bad input by throwing, never by aborting; the binding layer maps every
// exception by its kind with one handler (quorin_ts_zove/_core/errors.pxd):
//   * TimestampOrderError (derives from std::range_error): an observation whose time stamp
//     is not after the newest one a model has seen -> TSError.
//   * std::invalid_argument, std::domain_error: bad settings or values, corrupt, truncated or
//     unknown stored bytes -> ValueError.
//   * std::out_of_range: an index (column, type, lag, bucket) outside its range -> IndexError.
//   * std::ios_base::failure: a file that cannot be opened, read or written -> OSError.
//   * std::bad_alloc -> MemoryError; std::overflow_error -> OverflowError; other
//     std::range_error and std::underflow_error -> ArithmeticError; std::bad_cast and
//     std::bad_typeid -> TypeError (the mapping Cython gives these types by default).
//   * anything else (std::logic_error: a broken invariant) -> RuntimeError.
// Every message is kept.
#include <stdexcept>
#include <string>

namespace qtz {

class TimestampOrderError : public std::range_error {
 public:
  using std::range_error::range_error;
};

// Kinds reported by current_exception_kind().
enum class ErrorKind : int {
  NoError = 0,          // no exception is being handled
  TimestampOrder = 1,   // TimestampOrderError -> TSError
  InvalidArgument = 2,  // std::invalid_argument, std::domain_error -> ValueError
  Io = 3,               // std::ios_base::failure -> OSError
  Memory = 4,           // std::bad_alloc -> MemoryError
  Other = 5,            // anything else -> RuntimeError
  OutOfRange = 6,       // std::out_of_range -> IndexError
  Overflow = 7,         // std::overflow_error -> OverflowError
  Arithmetic = 8,       // std::range_error, std::underflow_error -> ArithmeticError
  Type = 9,             // std::bad_cast, std::bad_typeid -> TypeError
};

// For a Cython custom exception handler (`except +handler`): Cython calls the handler
// inside its `catch (...)` block, so these two functions can inspect the exception in
// flight by rethrowing it. Outside a catch block they return ErrorKind::NoError / "".
int current_exception_kind() noexcept;
std::string current_exception_message() noexcept;

}  // namespace qtz
