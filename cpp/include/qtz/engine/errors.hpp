#pragma once
// Exceptions of the time-series engine and how the binding layer tells them apart.
//
// The engine throws exactly these kinds:
//   * TimestampOrderError (derives from std::range_error): an observation whose time
//     stamp is not after the newest one the model has seen. Plain Cython `except +`
//     turns it into ArithmeticError; the core package maps it to TSError (see
//     current_exception_kind() for a handler that needs no string matching).
//   * std::invalid_argument: bad settings (unknown metric name, negative sizes, ...)
//     and corrupt, truncated or unknown model bytes. Cython maps it to ValueError.
//   * std::ios_base::failure: a stored-model file that cannot be opened, read or
//     written. Cython maps it to OSError (IOError).
// Nothing else is thrown on purpose (std::bad_alloc may still occur -> MemoryError).
#include <stdexcept>
#include <string>

namespace qtz::engine {

class TimestampOrderError : public std::range_error {
 public:
  using std::range_error::range_error;
};

// Kinds reported by current_exception_kind().
enum class ErrorKind : int {
  NoError = 0,          // no exception is being handled
  TimestampOrder = 1,   // TimestampOrderError  -> TSError
  InvalidArgument = 2,  // std::invalid_argument -> ValueError
  Io = 3,               // std::ios_base::failure -> OSError
  Memory = 4,           // std::bad_alloc -> MemoryError
  Other = 5,            // anything else -> RuntimeError
};

// For a Cython custom exception handler (`except +handler`): Cython calls the handler
// inside its `catch (...)` block, so these two functions can inspect the exception in
// flight by rethrowing it. Outside a catch block they return ErrorKind::NoError / "".
int current_exception_kind() noexcept;
std::string current_exception_message();

}  // namespace qtz::engine
