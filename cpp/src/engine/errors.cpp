/*
 * Turns the exception being handled into a numeric kind or a message by rethrowing it and matching
 * its type, so both functions belong inside a catch block.
 */
#include "qtz/engine/errors.hpp"

#include <exception>
#include <ios>
#include <new>

namespace qtz::engine {

int current_exception_kind() noexcept {
  if (!std::current_exception()) return static_cast<int>(ErrorKind::NoError);
  try {
    // Handlers are tried from top to bottom, so a derived type has to be caught before its base.
    throw;
  } catch (const TimestampOrderError&) {
    return static_cast<int>(ErrorKind::TimestampOrder);
  } catch (const std::invalid_argument&) {
    return static_cast<int>(ErrorKind::InvalidArgument);
  } catch (const std::ios_base::failure&) {
    return static_cast<int>(ErrorKind::Io);
  } catch (const std::bad_alloc&) {
    return static_cast<int>(ErrorKind::Memory);
  } catch (...) {
    return static_cast<int>(ErrorKind::Other);
  }
}

std::string current_exception_message() {
  if (!std::current_exception()) return {};
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown engine error";
  }
}

}  // namespace qtz::engine
