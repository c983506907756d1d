#pragma once
// Online mean absolute one-step error of a forecasting model: over the last `length`
// errors (a window) or over every error since training (the full history), with the
// three fields a model stores for it at the end of its payload: the window's errors
// (oldest first, none with the full history), a sum and a count.
//
// What the stored sum and count mean belongs to each model's bytes, and the models
// that keep such a statistic store it in one of two ways (Tally):
//   Covered (ARIMA, ARMA): the sum and the count are those of the errors the mean
//     covers, the window's or all of them. An error too large to represent is not
//     measured; the sum stays at most the largest double and never below 0, and a
//     window's running sum is summed afresh once per window length of evictions
//     (amortised O(1); how many since is not stored), so the rounding of subtracting
//     evicted errors never drifts it. Stored fields are valid when the count is >= 0,
//     the sum finite and >= 0, every error finite and >= 0, and a window holds exactly
//     `count` errors.
//   Lifetime (Holt-Winters): the count is that of every error measured, with a window
//     too; the sum is theirs with the full history and stays 0 with a window, whose
//     mean is summed from its errors when asked. Errors are kept as they come (a
//     difference that overflows is +inf). Stored fields are valid when the count is
//     >= 0, the sum of the full history >= 0 (+inf allowed), and a window holds at
//     most `length` and at most `count` errors, each >= 0 (+inf allowed).
// In both, the full history stores no errors, and an error is measured only when the
// observation and its prediction are finite.
#include <cstddef>
#include <cstdint>
#include <deque>

#include "qtz/engine/serial.hpp"

namespace qtz::engine {

class AbsoluteErrorWindow {
 public:
  enum class Tally { Covered, Lifetime };

  // length <= 0 means 1; it is not used with the full history.
  AbsoluteErrorWindow(Tally tally, bool full_history, int length);

  // Measures |observed - predicted| (see above for what is skipped).
  void record(double observed, double predicted);
  // The mean absolute error, NaN before any error is measured.
  double mean() const;
  // The stored count (its meaning depends on the tally).
  std::int64_t count() const { return count_; }
  // Longest window: the largest number of errors the window keeps.
  std::size_t capacity() const { return capacity_; }
  void clear();

  // Writes the errors, the sum and the count.
  void write(ByteWriter& out) const;
  // Reads what write() writes (at most `max_errors` errors), without judging it:
  // fault() does, so that the caller decides when, and in which words, to refuse it.
  void read(ByteReader& in, std::size_t max_errors);
  // What makes the fields read back invalid for this tally and settings ("error
  // count", "error sum", "error history"), or nullptr when they are valid.
  const char* fault() const;

 private:
  Tally tally_;
  bool full_history_;
  std::size_t capacity_;
  std::deque<double> errors_;  // newest last; empty with the full history
  double sum_ = 0;
  std::int64_t count_ = 0;
  std::size_t evictions_ = 0;  // Covered: since the window sum was last summed afresh
};

}  // namespace qtz::engine
