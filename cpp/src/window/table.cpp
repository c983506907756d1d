/*
 * Checks the shape arguments of windowing before any data is touched, and works out how many
 * windows a table yields. The functions keep no state and report bad input by throwing, with the
 * offending numbers in the message.
 */
#include "qtz/window/table.hpp"

namespace qtz::window {

Index window_count(Index rows, Index lookback, Index horizon, Index skip) {
  if (lookback < 1)
    throw std::invalid_argument("window length must be 1 or more, got " + std::to_string(lookback));
  if (horizon < 0)
    throw std::invalid_argument("horizon must be 0 or more, got " + std::to_string(horizon));
  if (skip < 0)
    throw std::invalid_argument("skipped rows must be 0 or more, got " + std::to_string(skip));
  // The last usable start is rows - horizon - lookback, and starts begin at skip: 10 rows,
  // lookback 3, horizon 2, skip 1 give 5 windows.
  const Index count = rows - horizon - lookback - skip + 1;
  if (count < 1)
    throw std::invalid_argument("a table of " + std::to_string(rows) +
                                " rows is too short for one window of " + std::to_string(lookback) +
                                " rows, horizon " + std::to_string(horizon) + " and " +
                                std::to_string(skip) + " skipped rows");
  return count;
}

void check_columns(Index cols, const Index* positions, Index count) {
  for (Index k = 0; k < count; ++k)
    if (positions[k] < 0 || positions[k] >= cols)
      throw std::out_of_range("column " + std::to_string(positions[k]) +
                              " is out of bounds for a table of " + std::to_string(cols) +
                              " columns");
}

void check_rows(Index rows, Index first, Index span) {
  // The end is exclusive, so first + span may equal rows and an empty span passes.
  if (first < 0 || span < 0 || first + span > rows)
    throw std::invalid_argument("rows " + std::to_string(first) + " to " +
                                std::to_string(first + span - 1) + " lie outside a table of " +
                                std::to_string(rows) + " rows");
}

}  // namespace qtz::window
