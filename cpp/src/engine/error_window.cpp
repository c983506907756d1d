#include "qtz/engine/error_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace qtz::engine {

namespace {
constexpr double kLargest = std::numeric_limits<double>::max();
}  // namespace

AbsoluteErrorWindow::AbsoluteErrorWindow(Tally tally, bool full_history, int length)
    : tally_(tally),
      full_history_(full_history),
      capacity_(static_cast<std::size_t>(std::max(1, length))) {}

void AbsoluteErrorWindow::record(double observed, double predicted) {
  if (!std::isfinite(observed) || !std::isfinite(predicted)) return;
  const double e = std::fabs(observed - predicted);
  if (tally_ == Tally::Lifetime) {
    ++count_;
    if (full_history_) {
      sum_ += e;
    } else {
      errors_.push_back(e);
      while (errors_.size() > capacity_) errors_.pop_front();
    }
    return;
  }
  if (!std::isfinite(e)) return;  // too large to represent: not measured
  sum_ = std::min(sum_ + e, kLargest);
  ++count_;
  if (full_history_) return;
  errors_.push_back(e);
  bool evicted = false;
  while (errors_.size() > capacity_) {
    sum_ -= errors_.front();
    errors_.pop_front();
    --count_;
    evicted = true;
  }
  // Subtracting evicted errors leaves rounding residue that can take the sum of
  // non-negative errors below zero: it is summed afresh once per window length and
  // never kept negative.
  if (evicted && ++evictions_ >= capacity_) {
    evictions_ = 0;
    sum_ = 0;
    for (double v : errors_) sum_ += v;
    sum_ = std::min(sum_, kLargest);
  }
  if (sum_ < 0) sum_ = 0;
}

double AbsoluteErrorWindow::mean() const {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if (count_ == 0) return kNaN;
  if (tally_ == Tally::Covered || full_history_) return sum_ / static_cast<double>(count_);
  if (errors_.empty()) return kNaN;
  double s = 0;
  for (double e : errors_) s += e;
  return s / static_cast<double>(errors_.size());
}

void AbsoluteErrorWindow::clear() {
  errors_.clear();
  sum_ = 0;
  count_ = 0;
  evictions_ = 0;
}

void AbsoluteErrorWindow::write(ByteWriter& out) const {
  out.f64_vector(std::vector<double>(errors_.begin(), errors_.end()));
  out.f64(sum_);
  out.i64(count_);
}

void AbsoluteErrorWindow::read(ByteReader& in, std::size_t max_errors) {
  const std::vector<double> errors = in.f64_vector(max_errors);
  errors_.assign(errors.begin(), errors.end());
  sum_ = in.f64();
  count_ = in.i64();
  evictions_ = 0;
}

const char* AbsoluteErrorWindow::fault() const {
  if (count_ < 0) return "error count";
  if (full_history_ && !errors_.empty()) return "error history";
  if (tally_ == Tally::Lifetime) {
    // Errors are absolute differences (+inf when one overflows), and the sum of the full
    // history (the mean's numerator) is never below 0; a window holds at most every
    // error measured, and its mean does not read the sum.
    if (full_history_ && !(sum_ >= 0)) return "error sum";
    if (!full_history_ &&
        (errors_.size() > capacity_ || errors_.size() > static_cast<std::uint64_t>(count_) ||
         !std::all_of(errors_.begin(), errors_.end(), [](double e) { return e >= 0; })))
      return "error history";
    return nullptr;
  }
  if (!std::isfinite(sum_) || sum_ < 0) return "error sum";
  if (!std::all_of(errors_.begin(), errors_.end(),
                   [](double e) { return std::isfinite(e) && e >= 0; }) ||
      (!full_history_ && static_cast<std::size_t>(count_) != errors_.size()))
    return "error history";
  return nullptr;
}

}  // namespace qtz::engine
