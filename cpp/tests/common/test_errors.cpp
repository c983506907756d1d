/*
 * Throws one exception at a time and checks the kind and message that qtz reports for it. A helper
 * throws, catches and asks for both while the exception is still being handled. The test compares
 * the answers with a table first, then with exceptions that carry no chosen text, and last with
 * the state when nothing is being handled.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ios>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "qtz/common/errors.hpp"

namespace {

struct Case {
  std::function<void()> raise;
  qtz::ErrorKind kind;
};

int kind_of(const std::function<void()>& raise, std::string* message) {
  try {
    raise();
  } catch (...) {
    *message = qtz::current_exception_message();
    return qtz::current_exception_kind();
  }
  // Reached only when raise returns without throwing; message is then left as it was.
  return -1;
}

}  // namespace

// Every exception type reaches the binding layer as its own kind, with its message; the
// time-stamp error is told apart from the range_error it derives from.
TEST(Errors, EveryExceptionTypeHasItsKind) {
  using K = qtz::ErrorKind;
  // The last two rows throw the standard base classes of the types above them, so a mapping that
  // tried a base first would turn out_of_range into Other.
  const std::vector<Case> cases = {
      {[] { throw qtz::TimestampOrderError("m"); }, K::TimestampOrder},
      {[] { throw std::invalid_argument("m"); }, K::InvalidArgument},
      {[] { throw std::domain_error("m"); }, K::InvalidArgument},
      {[] { throw std::out_of_range("m"); }, K::OutOfRange},
      {[] { throw std::ios_base::failure("m"); }, K::Io},
      {[] { throw std::overflow_error("m"); }, K::Overflow},
      {[] { throw std::range_error("m"); }, K::Arithmetic},
      {[] { throw std::underflow_error("m"); }, K::Arithmetic},
      {[] { throw std::logic_error("m"); }, K::Other},
      {[] { throw std::runtime_error("m"); }, K::Other},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string message;
    EXPECT_EQ(kind_of(cases[i].raise, &message), static_cast<int>(cases[i].kind)) << "case " << i;
    // Searched for, not compared whole, because what() of std::ios_base::failure may add the text
    // of its error code.
    EXPECT_NE(message.find('m'), std::string::npos) << "case " << i;
  }
  std::string message;
  EXPECT_EQ(kind_of([] { throw std::bad_alloc(); }, &message), static_cast<int>(K::Memory));
  EXPECT_EQ(kind_of([] { throw std::bad_cast(); }, &message), static_cast<int>(K::Type));
  EXPECT_EQ(kind_of([] { throw 3; }, &message), static_cast<int>(K::Other));
  // The message here is from the thrown int, which has no what() to take a text from.
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(qtz::current_exception_kind(), static_cast<int>(K::NoError));
  EXPECT_EQ(qtz::current_exception_message(), "");
}
