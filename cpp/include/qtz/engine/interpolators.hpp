#pragma once
// Interpolators: fill the missing values of a series.
//
// A series is n values at n positions (time stamps, strictly increasing; a null
// `times` pointer means the positions 0, 1, ..., n-1). A value is missing when it is
// NaN or, when a finite `missing` marker is given, equal to it. Present values are
// never changed. Kinds:
//   Linear   linear in the position between the present neighbours; before the first
//            and after the last present value the nearest present value is repeated.
//   Nearest  the present value at the nearest position (a tie takes the earlier one).
//   Cubic    natural cubic spline through the present values (two present values:
//            the straight line); outside [first present, last present] and when fewer
//            than two values are present: `value` (the fill value).
//   Next     the next present value; `value` (the default) where there is none.
//   Prev     the previous present value; `value` (the default) where there is none.
//   Fill     `value` everywhere a value is missing.
// With no present value at all, Linear and Nearest leave the series unchanged (NaN).
#include <cstddef>
#include <limits>
#include <vector>

#include "qtz/common/strided.hpp"

namespace qtz::engine {

enum class InterpolatorKind : int {
  Linear = 0,
  Nearest = 1,
  Cubic = 2,
  Next = 3,
  Prev = 4,
  Fill = 5
};

struct Interpolator {
  InterpolatorKind kind = InterpolatorKind::Linear;
  double value = 0.0;  // fill value (Cubic, Fill) or default value (Next, Prev)

  static Interpolator linear() { return {InterpolatorKind::Linear, 0.0}; }
  static Interpolator nearest() { return {InterpolatorKind::Nearest, 0.0}; }
  static Interpolator cubic(double fill_value) { return {InterpolatorKind::Cubic, fill_value}; }
  static Interpolator next(double default_value) { return {InterpolatorKind::Next, default_value}; }
  static Interpolator prev(double default_value) { return {InterpolatorKind::Prev, default_value}; }
  static Interpolator fill(double value) { return {InterpolatorKind::Fill, value}; }
};

// Writes the filled series of the n = values.size() values to out[0..n) (out may be values
// itself). `times` holds their n positions, or is empty for 0, 1, ... Throws
// std::invalid_argument, before anything is written, when `times` is given and not strictly
// increasing or not of n positions, or when `out` holds fewer than n values.
void interpolate(const Interpolator& interpolator, std::span<const double> times,
                 std::span<const double> values, qtz::OutSpan<double> out,
                 double missing = std::numeric_limits<double>::quiet_NaN());

// Fills every column of `table` as one series (positions `times`, null for 0, 1, ...) into the
// same column of `out`, which has the shape of `table` and may be the table itself. Strided
// columns are read and written in place through the views. Throws std::invalid_argument for
// an `out` of another shape or positions that are not strictly increasing.
void interpolate_columns(const Interpolator& interpolator, const double* times,
                         const qtz::ConstView<double>& table, const qtz::StridedView<double>& out,
                         double missing = std::numeric_limits<double>::quiet_NaN());

// Replaces the non-finite values of x in place: linearly between the finite neighbours,
// by the nearest finite value before the first and after the last one. Returns false
// (x unchanged) when no value is finite. Used to prepare series for the models.
bool fill_non_finite_linear(std::vector<double>& x);

}  // namespace qtz::engine
