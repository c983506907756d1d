/*
 * Fills the gaps of a series from the values around them. The central routine notes which samples
 * are present, copies the input through, then walks once over the samples and writes the missing
 * ones by the chosen rule. The table version runs it on one column at a time, through a scratch
 * column where a table is strided. The in-place filler at the end is separate: it knows no marker
 * or positions and treats infinities as gaps too.
 */
#include "qtz/engine/interpolators.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

namespace qtz::engine {

void interpolate(const Interpolator& ip, std::span<const double> time_span,
                 std::span<const double> value_span, qtz::OutSpan<double> out_span,
                 double missing) {
  const std::size_t n = value_span.size();
  // No positions at all is allowed: the sample index then serves as the position.
  if (!time_span.empty() && time_span.size() != n)
    throw std::invalid_argument("interpolation needs one position per value");
  qtz::check_output(out_span, static_cast<qtz::Index>(n), "interpolated series");
  if (n == 0) return;
  const double* times = time_span.empty() ? nullptr : time_span.data();
  const double* values = value_span.data();
  double* out = out_span.data();
  // Distinct rising positions keep the interval lengths divided by below above zero. The negated
  // comparison also refuses a NaN position, which compares false with everything.
  if (times) {
    for (std::size_t i = 1; i < n; ++i)
      if (!(times[i] > times[i - 1]))
        throw std::invalid_argument("interpolation positions must be strictly increasing");
  }
  // NaN is missing in every case; `missing` adds a second marker only when it is finite. An
  // infinite sample therefore counts as present.
  const bool marker = std::isfinite(missing);
  auto is_missing = [&](double v) { return std::isnan(v) || (marker && v == missing); };
  auto pos = [&](std::size_t i) { return times ? times[i] : static_cast<double>(i); };

  // Indices of the present values (read before `out` is written: out may alias values).
  std::vector<std::size_t> idx;
  idx.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (!is_missing(values[i])) idx.push_back(i);
  std::vector<double> yv(idx.size());
  for (std::size_t j = 0; j < idx.size(); ++j) yv[j] = values[idx[j]];

  // Copy through; missing slots are filled below.
  if (out != values)
    for (std::size_t i = 0; i < n; ++i) out[i] = values[i];

  const std::size_t k = idx.size();
  if (ip.kind == InterpolatorKind::Fill) {
    for (std::size_t i = 0; i < n; ++i)
      if (is_missing(values[i])) out[i] = ip.value;
    return;
  }
  // Natural cubic spline second derivatives over the present points.
  std::vector<double> m2;
  // With two present points there is no interior second derivative to solve for, and the cubic
  // case below reduces to a straight line.
  if (ip.kind == InterpolatorKind::Cubic && k >= 3) {
    m2.assign(k, 0.0);
    std::vector<double> c(k, 0.0), d(k, 0.0);
    // Tridiagonal system for m2[1..k-2] (m2[0] = m2[k-1] = 0), Thomas algorithm.
    for (std::size_t j = 1; j + 1 < k; ++j) {
      // Row j reads h0 * m2[j-1] + 2 (h0 + h1) * m2[j] + h1 * m2[j+1] = r. The zeros in c[0] and
      // d[0] stand for m2[0] = 0. As c[j-1] is at most one half, denom stays positive and no
      // pivoting is needed.
      double h0 = pos(idx[j]) - pos(idx[j - 1]);
      double h1 = pos(idx[j + 1]) - pos(idx[j]);
      double a = h0, b = 2.0 * (h0 + h1), cc = h1;
      double r = 6.0 * ((yv[j + 1] - yv[j]) / h1 - (yv[j] - yv[j - 1]) / h0);
      double denom = b - a * c[j - 1];
      c[j] = cc / denom;
      d[j] = (r - a * d[j - 1]) / denom;
    }
    // Back substitution from the last interior point; it starts from m2[k-1], still 0 from the
    // assign.
    for (std::size_t j = k - 2; j >= 1; --j) {
      m2[j] = d[j] - c[j] * m2[j + 1];
      if (j == 1) break;
    }
  }

  std::size_t next = 0;  // index into idx of the first present value at or after i
  for (std::size_t i = 0; i < n; ++i) {
    while (next < k && idx[next] < i) ++next;
    if (!is_missing(values[i])) continue;
    // Sample i is missing and so not in idx: the present neighbours are idx[next - 1] before it
    // and idx[next] after it.
    const bool has_prev = next > 0;
    const bool has_next = next < k;
    const double x = pos(i);
    switch (ip.kind) {
      case InterpolatorKind::Prev:
        out[i] = has_prev ? yv[next - 1] : ip.value;
        break;
      case InterpolatorKind::Next:
        out[i] = has_next ? yv[next] : ip.value;
        break;
      case InterpolatorKind::Nearest:
        // With no present value at all, the slot keeps its copied missing value; Prev, Next and
        // Cubic write ip.value instead.
        if (!has_prev && !has_next) break;
        if (!has_prev)
          out[i] = yv[next];
        else if (!has_next)
          out[i] = yv[next - 1];
        else {
          // Distance is measured in positions, not samples, and a tie goes to the earlier value.
          double dp = x - pos(idx[next - 1]), dn = pos(idx[next]) - x;
          out[i] = dp <= dn ? yv[next - 1] : yv[next];
        }
        break;
      case InterpolatorKind::Linear:
        if (!has_prev && !has_next) break;
        // Outside the present points the nearest one is held flat, not extrapolated.
        if (!has_prev)
          out[i] = yv[next];
        else if (!has_next)
          out[i] = yv[next - 1];
        else {
          // Values 10 and 18 at positions 0 and 4 give t = 0.25 and 12 at position 1.
          double x0 = pos(idx[next - 1]), x1 = pos(idx[next]);
          double t = (x - x0) / (x1 - x0);
          out[i] = yv[next - 1] + t * (yv[next] - yv[next - 1]);
        }
        break;
      case InterpolatorKind::Cubic:
        // The spline is not extended past the first or last present point.
        if (!has_prev || !has_next || k < 2) {
          out[i] = ip.value;
        } else {
          std::size_t j = next - 1;
          double x0 = pos(idx[j]), x1 = pos(idx[j + 1]), h = x1 - x0;
          double a = (x1 - x) / h, b = (x - x0) / h;
          // The chord plus a curvature term that vanishes at both ends. For values 0, 1, 0 at
          // positions 0, 1, 3 the solve gives m2[1] = -1.5; at position 2 the chord gives 0.5, the
          // term adds 0.375, and the result is 0.875.
          double v = a * yv[j] + b * yv[j + 1];
          if (k >= 3) v += ((a * a * a - a) * m2[j] + (b * b * b - b) * m2[j + 1]) * h * h / 6.0;
          out[i] = v;
        }
        break;
      case InterpolatorKind::Fill:
        break;
    }
  }
}

void interpolate_columns(const Interpolator& interpolator, const double* times,
                         const qtz::ConstView<double>& table, const qtz::StridedView<double>& out,
                         double missing) {
  if (out.rows != table.rows || out.cols != table.cols)
    throw std::invalid_argument("the filled table must have the shape of the table to fill");
  if (table.empty()) return;
  const auto n = static_cast<std::size_t>(table.rows);
  std::vector<double> column(n);
  for (qtz::Index c = 0; c < table.cols; ++c) {
    const double* src = table.data + c * table.col_stride;
    double* dst = out.data + c * out.col_stride;
    // Null `times` becomes an empty span, which selects row numbers as positions.
    const std::span<const double> positions(times, times ? n : 0);
    if (table.row_stride == 1 && out.row_stride == 1) {
      interpolate(interpolator, positions, {src, n}, {dst, n}, missing);
      continue;
    }
    for (std::size_t r = 0; r < n; ++r)
      column[r] = src[static_cast<qtz::Index>(r) * table.row_stride];
    // Input and output are the same buffer here, which interpolate allows because it saves the
    // present values first.
    interpolate(interpolator, positions, column, column, missing);
    for (std::size_t r = 0; r < n; ++r)
      dst[static_cast<qtz::Index>(r) * out.row_stride] = column[r];
  }
}

bool fill_non_finite_linear(std::vector<double>& x) {
  const std::size_t n = x.size();
  std::size_t first = n;
  for (std::size_t i = 0; i < n; ++i)
    if (std::isfinite(x[i])) {
      first = i;
      break;
    }
  // Nothing finite to fill from, or an empty vector: x is left as it was.
  if (first == n) return false;
  for (std::size_t i = 0; i < first; ++i) x[i] = x[first];
  std::size_t prev = first;
  for (std::size_t i = first + 1; i < n; ++i) {
    if (!std::isfinite(x[i])) continue;
    // Between finite neighbours the step is by index: 2, NaN, NaN, 8 becomes 2, 4, 6, 8.
    for (std::size_t j = prev + 1; j < i; ++j)
      x[j] = x[prev] +
             (x[i] - x[prev]) * static_cast<double>(j - prev) / static_cast<double>(i - prev);
    prev = i;
  }
  for (std::size_t j = prev + 1; j < n; ++j) x[j] = x[prev];
  return true;
}

}  // namespace qtz::engine
