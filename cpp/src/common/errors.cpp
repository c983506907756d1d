/*
 * Turns the exception being handled into an integer kind or a message by rethrowing it and
 * catching it by type, so both functions are meant to be called from inside a catch block.
 */
#include "qtz/common/errors.hpp"

#include <exception>
#include <ios>
#include <new>
#include <typeinfo>

namespace qtz {

int current_exception_kind() noexcept {
  // A bare throw with no exception being handled calls std::terminate, so this test must come
  // first.
  if (!std::current_exception()) return static_cast<int>(ErrorKind::NoError);
  try {
    throw;
  } catch (const TimestampOrderError&) {
    return static_cast<int>(ErrorKind::TimestampOrder);
  } catch (const std::invalid_argument&) {
    return static_cast<int>(ErrorKind::InvalidArgument);
  } catch (const std::domain_error&) {
    return static_cast<int>(ErrorKind::InvalidArgument);
  } catch (const std::out_of_range&) {
    return static_cast<int>(ErrorKind::OutOfRange);
  } catch (const std::ios_base::failure&) {
    return static_cast<int>(ErrorKind::Io);
  } catch (const std::bad_alloc&) {
    return static_cast<int>(ErrorKind::Memory);
  } catch (const std::overflow_error&) {
    return static_cast<int>(ErrorKind::Overflow);
  } catch (const std::range_error&) {
    return static_cast<int>(ErrorKind::Arithmetic);
  } catch (const std::underflow_error&) {
    return static_cast<int>(ErrorKind::Arithmetic);
  } catch (const std::bad_cast&) {
    return static_cast<int>(ErrorKind::Type);
  } catch (const std::bad_typeid&) {
    return static_cast<int>(ErrorKind::Type);
  } catch (...) {
    // Standard types without a handler above end here too, such as a plain std::runtime_error or a
    // std::length_error.
    return static_cast<int>(ErrorKind::Other);
  }
}

std::string current_exception_message() noexcept {
  if (!std::current_exception()) return {};
  try {
    // Building the returned string in an inner handler can itself throw; only the outer try keeps
    // that from leaving a noexcept function, which would terminate.
    try {
      throw;
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "unknown error of the core";
    }
  } catch (...) {
    return {};  // the message itself could not be copied (out of memory)
  }
}

}  // namespace qtz
