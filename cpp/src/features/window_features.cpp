/*
 * Turns windows of a table into rows of features. compute_window_features checks its input and
 * lets workers claim chunks of windows; for each window column a worker calls
 * column_features_sorted, which writes that column's block of the output row. Within one such
 * call, sums, extremes, moments and ordered values are computed on first use and reused by later
 * features. Each worker owns its Workspace and its ordered columns, so threads share only the
 * chunk counter, the error record and read-only input. Map features turn NaN when a window has a
 * missing value, identity copies it, and the aggregations skip it.
 */
#include "qtz/features/window_features.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>

#include "qtz/common/threads.hpp"

namespace qtz::features {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The data-frame library's rule against rounding noise in higher moments.
inline double zero_out_fperr(double v) { return std::fabs(v) < 1e-14 ? 0.0 : v; }

// Codes below 100 need a complete window; codes from 100 up are the aggregations that skip missing
// values.
bool is_map_feature(Feature f) { return static_cast<std::int32_t>(f) < 100; }

// Linear interpolation between order statistics at position (n - 1) q of the
// sorted values s[0..n-1], in the arithmetic of numpy's quantile.
double interpolated_quantile(const double* s, std::size_t n, double q) {
  // With n = 4, q = 0.25 and values 10, 20, 30, 40 the position is 0.75: i = 0, gamma = 0.75, and
  // the result is 20 - 10 * 0.25 = 17.5.
  const double virtual_index = static_cast<double>(n - 1) * q;
  // Covers n = 1 and q = 1, and keeps s[i + 1] below inside the array.
  if (virtual_index >= static_cast<double>(n - 1)) return s[n - 1];
  const double prev = std::floor(virtual_index);
  const auto i = static_cast<std::size_t>(prev);
  const double a = s[i];
  const double b = s[i + 1];
  const double gamma = virtual_index - prev;
  const double diff = b - a;
  // Both forms are equal in exact arithmetic but can differ in the last bit, so the switch at 0.5
  // matters for bitwise agreement.
  if (gamma >= 0.5) return b - diff * (1.0 - gamma);
  return a + diff * gamma;
}

}  // namespace

// Codes 19 to 99 are a gap. Callers check here before using a code, because feature_width would
// count an unknown one as width 1.
bool is_feature_code(std::int32_t code) {
  return (code >= 0 && code <= 18) || (code >= 100 && code <= 108);
}

std::size_t feature_width(Feature f, std::size_t length) {
  switch (f) {
    case Feature::identity:
      return length;
    case Feature::wavelet_haar:
      // An odd length is rounded up to whole pairs: length 5 gives 3 sums and 3 differences, so 6
      // values.
      return 2 * ((length + 1) / 2);
    case Feature::fft_coefficient_real:
      // Coefficients k = 0 to length / 2; lengths 4 and 5 both give 3.
      return length / 2 + 1;
    default:
      return 1;
  }
}

std::size_t row_width(std::span<const Feature> features, std::size_t n_columns,
                      std::size_t length) {
  std::size_t per_column = 0;
  for (Feature f : features) per_column += feature_width(f, length);
  return per_column * n_columns;
}

// Splitting the sum in halves keeps rounding error small. The order of additions depends on n
// alone and follows numpy's pairwise summation, so changing the limits 8 and 128 or the grouping
// of r changes the last bits of the features built on it.
double pairwise_sum(const double* a, std::size_t n, std::ptrdiff_t stride) {
  if (n < 8) {
    double res = 0.0;
    for (std::size_t i = 0; i < n; ++i) res += a[static_cast<std::ptrdiff_t>(i) * stride];
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j * stride];
    std::size_t i = 8;
    // Stops at the last full group of eight; the loop after the grouped total adds the remaining 0
    // to 7 values one by one.
    for (; i < n - (n % 8); i += 8) {
      const double* p = a + static_cast<std::ptrdiff_t>(i) * stride;
      for (int j = 0; j < 8; ++j) r[j] += p[j * stride];
    }
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[static_cast<std::ptrdiff_t>(i) * stride];
    return res;
  }
  // The left part is cut to a multiple of 8, so leftovers occur only at the right end: n = 200
  // splits into 96 and 104.
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, n2, stride) +
         pairwise_sum(a + static_cast<std::ptrdiff_t>(n2) * stride, n - n2, stride);
}

// The cosine table holds (length / 2 + 1) * length values and so grows with the square of the
// length. Build one workspace per thread and reuse it for many columns.
Workspace::Workspace(std::size_t length)
    : length_(length),
      x_(length + 1),
      filled_(length + 1),
      tmp_(length + 1),
      tmp2_(length + 1),
      tmp3_(length + 1),
      sorted_(length + 1),
      cos_((length / 2 + 1) * length) {
  // cos(2 pi j k / n) for the real Fourier coefficients, the argument reduced exactly
  const double n = static_cast<double>(length);
  // Row k of the table belongs to coefficient k. Reducing j * k in integers keeps the angle below
  // a full turn: for length 8, j = 5 and k = 3 give 15 % 8 = 7. Length 0 never reaches the
  // remainder.
  for (std::size_t k = 0; k <= length / 2; ++k)
    for (std::size_t j = 0; j < length; ++j)
      cos_[k * length + j] =
          std::cos(2.0 * std::numbers::pi * static_cast<double>((j * k) % length) / n);
}

namespace {

// Dot product with four accumulators (the Fourier coefficients are compared to
// their reference up to rounding, not bit for bit).
double dot(const double* a, const double* b, std::size_t n) {
  // Four independent sums can run side by side in the processor, at the price of an order of
  // additions that differs from pairwise_sum.
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  for (; i < n; ++i) s0 += a[i] * b[i];
  return (s0 + s1) + (s2 + s3);
}

}  // namespace

// For callers without ordered values: if a feature needs them, they are sorted once into the
// workspace.
void column_features(const double* src, std::ptrdiff_t stride, std::size_t n,
                     std::span<const Feature> features, double* out, Workspace& ws) {
  column_features_sorted(src, stride, n, features, out, ws, nullptr);
}

// Writes the features one after another in list order, so out needs the sum of their widths. If
// presorted is not null it must hold exactly the non-missing values of this column in ascending
// order; this is relied on, not checked.
void column_features_sorted(const double* src, std::ptrdiff_t stride, std::size_t n,
                            std::span<const Feature> features, double* out, Workspace& ws,
                            const double* presorted) {
  // The scratch buffers and the cosine table fit one length only, so any other length is refused
  // before they are touched.
  if (n == 0 || n != ws.length_)
    throw std::invalid_argument("column length does not match the workspace");
  // The column is copied into contiguous memory, so everything after the copy loop can ignore the
  // stride.
  double* x = ws.x_.data();
  double* z = ws.filled_.data();  // missing values replaced by 0
  double* t1 = ws.tmp_.data();
  double* t2 = ws.tmp2_.data();
  std::size_t valid = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = src[static_cast<std::ptrdiff_t>(i) * stride];
    x[i] = v;
    const bool ok = !std::isnan(v);
    z[i] = ok ? v : 0.0;
    valid += ok;
  }
  const bool has_nan = valid != n;
  const double nd = static_cast<double>(n);
  const double cnt = static_cast<double>(valid);

  // shared pieces, computed on first use (scalars: the scratch buffers are free between features)
  bool have_sum = false, have_sorted = presorted != nullptr, have_minmax = false;
  bool have_diff = false, have_absdiff = false, have_moments = false;
  double filled_sum = 0.0, vmin = 0.0, vmax = 0.0, diff_sum = 0.0, absdiff_sum = 0.0;
  double m2 = 0.0, m3 = 0.0, m4 = 0.0;
  const double* sorted_values = presorted;
  // Sums z over all n positions, where missing values count as 0. Without missing values z equals
  // x, so map features can use the same total.
  auto total = [&]() {
    if (!have_sum) {
      filled_sum = pairwise_sum(z, n);
      have_sum = true;
    }
    return filled_sum;
  };
  auto sorted = [&]() {  // the valid values, ascending
    if (!have_sorted) {
      std::size_t m = 0;
      // NaN must stay out of the sort, since it breaks the ordering std::sort relies on.
      for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(x[i])) ws.sorted_[m++] = x[i];
      std::sort(ws.sorted_.begin(), ws.sorted_.begin() + static_cast<std::ptrdiff_t>(m));
      sorted_values = ws.sorted_.data();
      have_sorted = true;
    }
    return sorted_values;
  };
  // Meant for columns without NaN: a NaN in x[0] would stay in vmin and vmax through every
  // comparison.
  auto minmax = [&]() {
    if (!have_minmax) {
      vmin = x[0];
      vmax = x[0];
      for (std::size_t i = 1; i < n; ++i) {
        vmin = std::min(vmin, x[i]);
        vmax = std::max(vmax, x[i]);
      }
      have_minmax = true;
    }
  };
  // Adds the n - 1 steps between neighbours: 1, 4, 2 gives 3 - 2 = 1 signed and 3 + 2 = 5
  // absolute. Only the sum is kept, because other features overwrite t1. A single value has no
  // steps and gives 0.
  auto sum_of_diffs = [&](bool absolute) {
    if (absolute ? !have_absdiff : !have_diff) {
      for (std::size_t i = 0; i + 1 < n; ++i) {
        const double v = x[i + 1] - x[i];
        t1[i] = absolute ? std::fabs(v) : v;
      }
      (absolute ? absdiff_sum : diff_sum) = pairwise_sum(t1, n - 1);
      (absolute ? have_absdiff : have_diff) = true;
    }
    return absolute ? absdiff_sum : diff_sum;
  };
  // Central moment sums over the valid values (deviations from their mean; a
  // missing value adds 0), as the data-frame library's variance, skew and
  // kurtosis take them.
  auto moments = [&]() {
    // Divides by the count of valid values, so callers must first rule out a column with none.
    if (!have_moments) {
      const double mean = total() / cnt;
      double* a2 = t1;
      double* a3 = t2;
      for (std::size_t i = 0; i < n; ++i) {
        const double d = std::isnan(x[i]) ? 0.0 : x[i] - mean;
        a2[i] = d * d;
        a3[i] = a2[i] * d;
      }
      m2 = pairwise_sum(a2, n);
      m3 = pairwise_sum(a3, n);
      // The cubes are already summed, so their buffer is free for the fourth powers.
      for (std::size_t i = 0; i < n; ++i) a3[i] = a2[i] * a2[i];
      m4 = pairwise_sum(a3, n);
      have_moments = true;
    }
  };

  double* o = out;
  for (Feature f : features) {
    const std::size_t width = feature_width(f, n);
    if (f == Feature::identity) {
      std::copy(x, x + n, o);
      o += width;
      continue;
    }
    // Must come before the switch: the map features below use n as their count and would mix in
    // NaN. Quantiles, for one, read n ordered values, but only the valid ones are stored.
    if (is_map_feature(f) && has_nan) {
      std::fill(o, o + width, kNaN);
      o += width;
      continue;
    }
    switch (f) {
      // The change is relative to the size of the first value: -4 to 2 gives 6 / 4 = 1.5. If the
      // first value is 0, the mean absolute value takes its place: 0, 2, 4 gives 4 / 2 = 2. A
      // column of zeros gives 0.
      case Feature::rate_of_change: {
        const double change = x[n - 1] - x[0];
        if (x[0] != 0.0) {
          *o = change / std::fabs(x[0]);
          break;
        }
        for (std::size_t i = 0; i < n; ++i) t2[i] = std::fabs(x[i]);
        const double scale = pairwise_sum(t2, n) / nd;
        *o = scale == 0.0 ? 0.0 : change / scale;
        break;
      }
      case Feature::sum_of_change:
        *o = sum_of_diffs(false);
        break;
      case Feature::absolute_sum_of_change:
        *o = sum_of_diffs(true);
        break;
      // Least-squares slope against the positions 0 to n - 1. For 1, 3, 5 the means are 1 and 3,
      // the products sum to 4 and the squares to 2, so the slope is 2.
      case Feature::trend_slope: {
        if (n < 2) {
          *o = kNaN;
          break;
        }
        minmax();
        // A constant column returns an exact 0 here; a rounded mean could otherwise leave a tiny
        // slope.
        if (vmax == vmin) {
          *o = 0.0;
          break;
        }
        for (std::size_t i = 0; i < n; ++i) t1[i] = static_cast<double>(i);
        const double tm = pairwise_sum(t1, n) / nd;
        const double xm = total() / nd;
        for (std::size_t i = 0; i < n; ++i) {
          const double dt = t1[i] - tm;
          t2[i] = dt * (x[i] - xm);
          // t1 changes from positions to squared deviations in place, which works because dt was
          // already taken from it.
          t1[i] = dt * dt;
        }
        *o = pairwise_sum(t2, n) / pairwise_sum(t1, n);
        break;
      }
      case Feature::abs_energy:
        for (std::size_t i = 0; i < n; ++i) t2[i] = x[i] * x[i];
        *o = pairwise_sum(t2, n);
        break;
      // With one value this is 0.0 / 0.0, so the result is NaN; mean_change behaves the same way.
      case Feature::mean_abs_change:
        *o = sum_of_diffs(true) / static_cast<double>(n - 1);
        break;
      case Feature::mean_change:
        *o = sum_of_diffs(false) / static_cast<double>(n - 1);
        break;
      // Averages half the second difference over the n - 2 inner points: 1, 2, 4 gives (4 - 4 + 1)
      // / 2 = 0.5.
      case Feature::mean_second_derivative_central: {
        if (n < 3) {
          *o = kNaN;
          break;
        }
        for (std::size_t i = 0; i + 2 < n; ++i) t2[i] = ((x[i + 2] - 2.0 * x[i + 1]) + x[i]) / 2.0;
        *o = pairwise_sum(t2, n - 2) / static_cast<double>(n - 2);
        break;
      }
      case Feature::count_above_mean:
      case Feature::count_below_mean: {
        // Both comparisons are strict, so values equal to the mean are in neither count: 1, 2, 3
        // gives 1 above and 1 below.
        const double m = total() / nd;
        std::size_t c = 0;
        if (f == Feature::count_above_mean) {
          for (std::size_t i = 0; i < n; ++i) c += x[i] > m;
        } else {
          for (std::size_t i = 0; i < n; ++i) c += x[i] < m;
        }
        *o = static_cast<double>(c);
        break;
      }
      case Feature::last_location_of_maximum: {
        std::size_t best = n - 1;
        // Scans backwards with a strict comparison, so the last of several equal maxima wins. The
        // decrement inside the condition lets the unsigned index reach 0 without wrapping.
        for (std::size_t i = n - 1; i-- > 0;)
          if (x[i] > x[best]) best = i;
        // For 1, 5, 5, 2 best is 2 and r is 1, giving 1 - 1 / 4 = 0.75, the end of that position
        // as a share of the column.
        const std::size_t r = n - 1 - best;  // position in the reversed column
        *o = 1.0 - static_cast<double>(r) / nd;
        break;
      }
      // The first of equal maxima wins and its start is reported: 1, 5, 5, 2 gives 1 / 4 = 0.25.
      case Feature::first_location_of_maximum: {
        std::size_t best = 0;
        for (std::size_t i = 1; i < n; ++i)
          if (x[i] > x[best]) best = i;
        *o = static_cast<double>(best) / nd;
        break;
      }
      // Correlates the column with itself shifted by one row: u is all but the last value, v all
      // but the first. Fewer than 3 values leave at most one pair, hence NaN.
      case Feature::corr_coefficient: {
        if (n < 3) {
          *o = kNaN;
          break;
        }
        const std::size_t m = n - 1;
        const double* u = x;
        const double* v = x + 1;
        const auto [umin, umax] = std::minmax_element(u, u + m);
        const auto [wmin, wmax] = std::minmax_element(v, v + m);
        if (*umin == *umax || *wmin == *wmax) {
          // a constant part has no variation to correlate: no autocorrelation
          *o = 0.0;
          break;
        }
        const double md = static_cast<double>(m);
        const double um = pairwise_sum(u, m) / md;
        const double vm = pairwise_sum(v, m) / md;
        double* suv = t1;
        double* suu = t2;
        // Three product series are alive at once, so this feature needs a third buffer beside t1
        // and t2.
        double* svv = ws.tmp3_.data();
        for (std::size_t i = 0; i < m; ++i) {
          const double du = u[i] - um;
          const double dv = v[i] - vm;
          suv[i] = du * dv;
          suu[i] = du * du;
          svv[i] = dv * dv;
        }
        const double num = pairwise_sum(suv, m);
        const double den = std::sqrt(pairwise_sum(suu, m) * pairwise_sum(svv, m));
        *o = num / den;
        break;
      }
      // Scaled pair sums fill the first half of the block and pair differences the second. An odd
      // column repeats its last value: 1, 3, 5 forms the pairs (1, 3) and (5, 5), so the sums are
      // 4 and 10 and the differences -2 and 0, each over root 2.
      case Feature::wavelet_haar: {
        const std::size_t h = width / 2;
        const double root2 = std::sqrt(2.0);
        for (std::size_t i = 0; i < h; ++i) {
          const double e = x[2 * i];
          const double d = (2 * i + 1 < n) ? x[2 * i + 1] : x[n - 1];
          o[i] = (e + d) / root2;
          o[h + i] = (e - d) / root2;
        }
        break;
      }
      case Feature::fft_coefficient_real: {
        const double* c = ws.cos_.data();
        for (std::size_t k = 0; k < width; ++k) o[k] = dot(x, c + k * n, n);
        break;
      }
      case Feature::quantile_25:
        *o = interpolated_quantile(sorted(), n, 0.25);
        break;
      case Feature::quantile_75:
        *o = interpolated_quantile(sorted(), n, 0.75);
        break;
      case Feature::quantile_range: {
        const double* s = sorted();
        *o = interpolated_quantile(s, n, 0.75) - interpolated_quantile(s, n, 0.25);
        break;
      }
      // data-frame aggregations: missing values skipped
      case Feature::agg_mean:
        *o = valid > 0 ? total() / cnt : kNaN;
        break;
      // With no valid value the sum is 0, whereas the mean, maximum, minimum and median give NaN.
      case Feature::agg_sum:
        *o = total();
        break;
      case Feature::agg_max:
      case Feature::agg_min: {
        if (valid == 0) {
          *o = kNaN;
          break;
        }
        // The ordered array holds only the valid values, so its last entry is at valid - 1, not n
        // - 1.
        const double* s = sorted();
        *o = f == Feature::agg_max ? s[valid - 1] : s[0];
        break;
      }
      case Feature::agg_median: {
        if (valid == 0) {
          *o = kNaN;
          break;
        }
        const double* s = sorted();
        // With 5 valid values this is the middle index 2; with 4 the entries 1 and 2 are averaged.
        const std::size_t half = valid / 2;
        *o = (valid % 2) ? s[half] : (s[half - 1] + s[half]) / 2.0;
        break;
      }
      case Feature::agg_var:
      case Feature::agg_std: {
        // The variance divides by the count less one, so a single value has none.
        if (valid <= 1) {
          *o = kNaN;
          break;
        }
        // (mean - x)^2 equals (x - mean)^2 bit for bit: the variance's sum is m2
        moments();
        const double var = m2 / (cnt - 1.0);
        *o = f == Feature::agg_var ? var : std::sqrt(var);
        break;
      }
      case Feature::agg_skew: {
        if (valid < 3) {
          *o = kNaN;
          break;
        }
        moments();
        // Noise below 1e-14 counts as zero, so a nearly constant column gives skew 0 instead of a
        // ratio of rounding errors. For 1, 1, 4 both sums are 6 and the result is about 1.732.
        const double s2 = zero_out_fperr(m2);
        const double s3 = zero_out_fperr(m3);
        if (s2 == 0.0) {
          *o = 0.0;
          break;
        }
        *o = (cnt * std::pow(cnt - 1.0, 0.5) / (cnt - 2.0)) * (s3 / std::pow(s2, 1.5));
        break;
      }
      case Feature::agg_kurt: {
        if (valid < 4) {
          *o = kNaN;
          break;
        }
        moments();
        // Subtracting adj gives excess kurtosis corrected for sample size. For 1, 2, 3, 4: m2 = 5,
        // m4 = 10.25, adj = 13.5, and 615 / 50 - 13.5 = -1.2.
        const double adj = 3.0 * std::pow(cnt - 1.0, 2.0) / ((cnt - 2.0) * (cnt - 3.0));
        const double numerator = zero_out_fperr(cnt * (cnt + 1.0) * (cnt - 1.0) * m4);
        const double denominator = zero_out_fperr((cnt - 2.0) * (cnt - 3.0) * std::pow(m2, 2.0));
        if (denominator == 0.0) {
          *o = 0.0;
          break;
        }
        *o = numerator / denominator - adj;
        break;
      }
      default:
        throw std::invalid_argument("unknown window feature code " +
                                    std::to_string(static_cast<std::int32_t>(f)));
    }
    o += width;
  }
}

// Writes one output row per window, in the order of starts, with the block of column j beginning
// at j * per_column. All argument checks run before a thread starts or a value is written.
void compute_window_features(const qtz::ConstView<double>& table, const FeatureWindows& windows,
                             std::span<const Feature> features, const qtz::StridedView<double>& out,
                             int n_threads) {
  const std::size_t L = windows.length;
  if (L == 0) throw std::invalid_argument("window length must be at least 1");
  for (Feature f : features)
    if (!is_feature_code(static_cast<std::int32_t>(f)))
      throw std::invalid_argument("unknown window feature code " +
                                  std::to_string(static_cast<std::int32_t>(f)));
  const qtz::IndexSpan columns = windows.columns;
  const qtz::IndexSpan starts = windows.starts;
  for (std::int64_t c : columns)
    if (c < 0 || c >= table.cols)
      throw std::invalid_argument("window column " + std::to_string(c) + " outside the table");
  // A window may end exactly on the last row: with 10 rows and length 4 the starts 0 to 6 are
  // accepted.
  for (std::int64_t s : starts)
    if (s < 0 || s + static_cast<std::int64_t>(L) > table.rows)
      throw std::invalid_argument("window starting at row " + std::to_string(s) +
                                  " reaches outside the table");
  const std::size_t per_column = row_width(features, 1, L);
  const std::size_t k = columns.size();
  const auto W = static_cast<std::ptrdiff_t>(starts.size());
  // With nothing to write the output table is not examined, so an empty one of any shape is
  // accepted.
  if (W == 0 || k == 0 || per_column == 0) return;
  // Features are written through a plain pointer, so output columns must be adjacent. A wider
  // table is accepted and its extra columns stay untouched.
  if (out.rows != W || out.cols < static_cast<std::int64_t>(k * per_column) || out.col_stride != 1)
    throw std::invalid_argument("the feature rows do not fit the output table");
  // Threads by the core's policy (qtz/common/threads.hpp), capped by the caller's n_threads.
  // One (window column, feature) pair weighs kPairWork units: a feature of one column
  // reads and orders the window's values, which costs far more than a copy.
  constexpr std::int64_t kPairWork = 128;
  const int threads = qtz::thread_count(
      static_cast<std::int64_t>(W) * static_cast<std::int64_t>(k * features.size()), n_threads,
      kPairWork);

  // Only these features read ordered values; without them the workers skip the upkeep.
  bool needs_sorted = false;
  for (Feature f : features)
    needs_sorted |= f == Feature::agg_max || f == Feature::agg_min || f == Feature::agg_median ||
                    f == Feature::quantile_25 || f == Feature::quantile_75 ||
                    f == Feature::quantile_range;

  // Workers take chunks of consecutive windows from a shared counter: consecutive
  // windows keep the sliding updates below, and a busy or descheduled worker does
  // not hold back the others. Plain threads that block when done (rather than a
  // spinning thread pool) stay cheap on a machine that is busy with other work.
  const std::ptrdiff_t chunk = std::max<std::ptrdiff_t>(64, W / (8 * threads));
  std::atomic<std::ptrdiff_t> next_chunk{0};
  qtz::RegionErrors errors;  // the first failure of any worker, rethrown once all have joined
  auto worker = [&]() {
    // An exception that escaped a thread's function would end the program, so the whole body runs
    // inside errors.run.
    errors.run([&] {
      Workspace ws(L);
      // Per window column: its valid values in ascending order and the window they
      // belong to. A window that starts one row after the previous one updates them
      // by removing the row that left and inserting the row that came in.
      std::vector<std::vector<double>> sorted(needs_sorted ? k : 0);
      // A window has at most L valid values and the update erases before it inserts, so these
      // vectors never need to grow.
      for (auto& v : sorted) v.reserve(L + 1);
      // Valid starts are 0 or more, so -2 matches neither the same-start nor the next-row test and
      // the first window is always built in full.
      std::vector<std::int64_t> sorted_start(k, -2);
      for (;;) {
        if (errors.failed()) break;  // another worker failed: the others stop at their next chunk
        // The atomic step gives each chunk to exactly one worker; a start at or past W means the
        // work is used up.
        const std::ptrdiff_t begin = next_chunk.fetch_add(1) * chunk;
        if (begin >= W) break;
        const std::ptrdiff_t end = std::min(W, begin + chunk);
        for (std::ptrdiff_t w = begin; w < end; ++w) {
          const std::int64_t start = starts[w];
          const double* base = table.data + start * table.row_stride;
          double* row = out.row(w);
          for (std::size_t j = 0; j < k; ++j) {
            const double* col = base + columns[j] * table.col_stride;
            const double* presorted = nullptr;
            if (needs_sorted) {
              auto& v = sorted[j];
              if (start == sorted_start[j] + 1) {
                // The row before the window is readable because the previous window started there.
                // With L = 3 and a move from start 4 to 5, row 4 leaves and row 7 comes in.
                const double gone = col[-table.row_stride];
                const double came = col[static_cast<std::ptrdiff_t>(L - 1) * table.row_stride];
                // The leaving value was put into v from the same cell, so lower_bound lands on an
                // equal entry; a missing value was never stored.
                if (!std::isnan(gone)) v.erase(std::lower_bound(v.begin(), v.end(), gone));
                if (!std::isnan(came)) v.insert(std::upper_bound(v.begin(), v.end(), came), came);
              } else if (start != sorted_start[j]) {
                // Any other jump, forwards or backwards, rebuilds the column. A repeated start
                // skips both branches and keeps v as it is.
                v.clear();
                for (std::size_t i = 0; i < L; ++i) {
                  const double x = col[static_cast<std::ptrdiff_t>(i) * table.row_stride];
                  if (!std::isnan(x)) v.push_back(x);
                }
                std::sort(v.begin(), v.end());
              }
              sorted_start[j] = start;
              presorted = v.data();
            }
            column_features_sorted(col, table.row_stride, L, features, row + j * per_column, ws,
                                   presorted);
          }
        }
      }
    });
  };
  std::vector<std::thread> helpers;
  try {
    // Counts from 1 because the calling thread is a worker too.
    for (int i = 1; i < threads; ++i) helpers.emplace_back(worker);
  } catch (...) {
    // could not start more threads: the ones running (and this one) do the work
  }
  worker();
  // Helpers use this function's locals by reference, so all must finish before it returns or
  // rethrows.
  for (auto& t : helpers) t.join();
  errors.rethrow();
}

namespace {
// Checks each code before the cast, so the enum values handed on are known ones; no codes give an
// empty list.
std::vector<Feature> features_of_codes(const std::int32_t* codes, std::size_t n) {
  std::vector<Feature> features(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_feature_code(codes[i]))
      throw std::invalid_argument("unknown window feature code " + std::to_string(codes[i]));
    features[i] = static_cast<Feature>(codes[i]);
  }
  return features;
}
}  // namespace

void compute_window_features(const qtz::ConstView<double>& table, const FeatureWindows& windows,
                             const std::int32_t* codes, std::size_t n_codes,
                             const qtz::StridedView<double>& out, int n_threads) {
  const auto features = features_of_codes(codes, n_codes);
  compute_window_features(table, windows, features, out, n_threads);
}

// Throws on an unknown code instead of silently counting it as one value wide.
std::size_t row_width(const std::int32_t* codes, std::size_t n_codes, std::size_t n_columns,
                      std::size_t length) {
  return row_width(features_of_codes(codes, n_codes), n_columns, length);
}

}  // namespace qtz::features
