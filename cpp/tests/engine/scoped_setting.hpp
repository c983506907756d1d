#pragma once
// A setting of the whole process for the rest of a scope, for tests that compare the
// results of a switch's settings.

namespace qtz::test_support {

// `Set` takes the new value and returns the one it replaces; the old one is restored when
// the scope ends.
template <class T, T (*Set)(T)>
struct Scoped {
  T before;
  explicit Scoped(T value) : before(Set(value)) {}
  ~Scoped() { Set(before); }
};

}  // namespace qtz::test_support
