#pragma once
// A small table for the window kernel tests: x(r, c) = 10 * r + c, stored row-major or
// column-major.

#include <vector>

#include "qtz/window/table.hpp"

namespace qtz::window::testing {

template <class T>
struct Table {
  std::vector<T> values;
  ConstView<T> view;
  Table(Index rows, Index cols, bool column_major = false) : values(rows * cols) {
    for (Index r = 0; r < rows; ++r)
      for (Index c = 0; c < cols; ++c)
        values[column_major ? c * rows + r : r * cols + c] = static_cast<T>(10 * r + c);
    view = column_major ? ConstView<T>(values.data(), rows, cols, 1, rows)
                        : ConstView<T>(values.data(), rows, cols, cols, 1);
  }
};

inline double v(Index r, Index c) { return 10.0 * r + c; }

}  // namespace qtz::window::testing
