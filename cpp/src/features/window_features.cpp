#include "qtz/features/window_features.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace qtz::features {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The data-frame library's rule against rounding noise in higher moments.
inline double zero_out_fperr(double v) { return std::fabs(v) < 1e-14 ? 0.0 : v; }

bool is_map_feature(Feature f) { return static_cast<std::int32_t>(f) < 100; }

// Linear interpolation between order statistics at position (n - 1) q of the
// sorted values s[0..n-1], in the arithmetic of numpy's quantile.
double interpolated_quantile(const double* s, std::size_t n, double q) {
  const double virtual_index = static_cast<double>(n - 1) * q;
  if (virtual_index >= static_cast<double>(n - 1)) return s[n - 1];
  const double prev = std::floor(virtual_index);
  const auto i = static_cast<std::size_t>(prev);
  const double a = s[i];
  const double b = s[i + 1];
  const double gamma = virtual_index - prev;
  const double diff = b - a;
  if (gamma >= 0.5) return b - diff * (1.0 - gamma);
  return a + diff * gamma;
}

}  // namespace

bool is_feature_code(std::int32_t code) {
  return (code >= 0 && code <= 18) || (code >= 100 && code <= 108);
}

std::size_t feature_width(Feature f, std::size_t length) {
  switch (f) {
    case Feature::identity:
      return length;
    case Feature::wavelet_haar:
      return 2 * ((length + 1) / 2);
    case Feature::fft_coefficient_real:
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
    for (; i < n - (n % 8); i += 8) {
      const double* p = a + static_cast<std::ptrdiff_t>(i) * stride;
      for (int j = 0; j < 8; ++j) r[j] += p[j * stride];
    }
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[static_cast<std::ptrdiff_t>(i) * stride];
    return res;
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, n2, stride) +
         pairwise_sum(a + static_cast<std::ptrdiff_t>(n2) * stride, n - n2, stride);
}

Workspace::Workspace(std::size_t length)
    : length_(length),
      x_(length + 1),
      filled_(length + 1),
      tmp_(length + 1),
      tmp2_(length + 1),
      sorted_(length + 1),
      cos_(length + 1) {
  const double n = static_cast<double>(length);
  for (std::size_t m = 0; m < length; ++m)
    cos_[m] = std::cos(2.0 * std::numbers::pi * static_cast<double>(m) / n);
}

void column_features(const double* src, std::ptrdiff_t stride, std::size_t n,
                     std::span<const Feature> features, double* out, Workspace& ws) {
  if (n == 0 || n != ws.length_) throw std::invalid_argument("column length does not match the workspace");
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

  // lazily computed shared pieces
  bool have_sum = false, have_sorted = false, have_minmax = false;
  double filled_sum = 0.0, vmin = 0.0, vmax = 0.0;
  auto total = [&]() {
    if (!have_sum) {
      filled_sum = pairwise_sum(z, n);
      have_sum = true;
    }
    return filled_sum;
  };
  // sorted valid values
  auto sorted = [&]() {
    if (!have_sorted) {
      std::size_t m = 0;
      for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(x[i])) ws.sorted_[m++] = x[i];
      std::sort(ws.sorted_.begin(), ws.sorted_.begin() + static_cast<std::ptrdiff_t>(m));
      have_sorted = true;
    }
    return ws.sorted_.data();
  };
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
  auto diffs = [&](double* d, bool absolute) {
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const double v = x[i + 1] - x[i];
      d[i] = absolute ? std::fabs(v) : v;
    }
    return n - 1;
  };
  // deviations from the mean of the valid values, 0 at missing ones
  auto centred = [&](double* d) {
    const double mean = total() / cnt;
    for (std::size_t i = 0; i < n; ++i) d[i] = std::isnan(x[i]) ? 0.0 : x[i] - mean;
  };

  double* o = out;
  for (Feature f : features) {
    const std::size_t width = feature_width(f, n);
    if (f == Feature::identity) {
      std::copy(x, x + n, o);
      o += width;
      continue;
    }
    if (is_map_feature(f) && has_nan) {
      std::fill(o, o + width, kNaN);
      o += width;
      continue;
    }
    switch (f) {
      case Feature::rate_of_change:
        *o = (x[n - 1] - x[0]) / x[0];
        break;
      case Feature::sum_of_change:
        *o = pairwise_sum(t1, diffs(t1, false));
        break;
      case Feature::absolute_sum_of_change:
        *o = pairwise_sum(t1, diffs(t1, true));
        break;
      case Feature::trend_slope: {
        if (n < 2) {
          *o = kNaN;
          break;
        }
        minmax();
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
          t1[i] = dt * dt;
        }
        *o = pairwise_sum(t2, n) / pairwise_sum(t1, n);
        break;
      }
      case Feature::abs_energy:
        for (std::size_t i = 0; i < n; ++i) t1[i] = x[i] * x[i];
        *o = pairwise_sum(t1, n);
        break;
      case Feature::mean_abs_change:
        *o = pairwise_sum(t1, diffs(t1, true)) / static_cast<double>(n - 1);
        break;
      case Feature::mean_change:
        *o = pairwise_sum(t1, diffs(t1, false)) / static_cast<double>(n - 1);
        break;
      case Feature::mean_second_derivative_central: {
        if (n < 3) {
          *o = kNaN;
          break;
        }
        for (std::size_t i = 0; i + 2 < n; ++i) t1[i] = ((x[i + 2] - 2.0 * x[i + 1]) + x[i]) / 2.0;
        *o = pairwise_sum(t1, n - 2) / static_cast<double>(n - 2);
        break;
      }
      case Feature::count_above_mean:
      case Feature::count_below_mean: {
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
        for (std::size_t i = n - 1; i-- > 0;)
          if (x[i] > x[best]) best = i;
        const std::size_t r = n - 1 - best;  // position in the reversed column
        *o = 1.0 - static_cast<double>(r) / nd;
        break;
      }
      case Feature::first_location_of_maximum: {
        std::size_t best = 0;
        for (std::size_t i = 1; i < n; ++i)
          if (x[i] > x[best]) best = i;
        *o = static_cast<double>(best) / nd;
        break;
      }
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
          *o = kNaN;
          break;
        }
        const double md = static_cast<double>(m);
        const double um = pairwise_sum(u, m) / md;
        const double vm = pairwise_sum(v, m) / md;
        double* suv = t1;
        double* suu = t2;
        double* svv = ws.sorted_.data();  // scratch; the sorted values are rebuilt below
        have_sorted = false;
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
        for (std::size_t k = 0; k < width; ++k) {
          double acc = 0.0;
          std::size_t m = 0;  // j * k mod n
          for (std::size_t j = 0; j < n; ++j) {
            acc += x[j] * c[m];
            m += k;
            if (m >= n) m -= n;
          }
          o[k] = acc;
        }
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
      case Feature::agg_sum:
        *o = total();
        break;
      case Feature::agg_max:
      case Feature::agg_min: {
        if (valid == 0) {
          *o = kNaN;
          break;
        }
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
        const std::size_t half = valid / 2;
        *o = (valid % 2) ? s[half] : (s[half - 1] + s[half]) / 2.0;
        break;
      }
      case Feature::agg_var:
      case Feature::agg_std: {
        if (valid <= 1) {
          *o = kNaN;
          break;
        }
        const double avg = total() / cnt;
        for (std::size_t i = 0; i < n; ++i) {
          const double d = avg - z[i];
          t1[i] = std::isnan(x[i]) ? 0.0 : d * d;
        }
        const double var = pairwise_sum(t1, n) / (cnt - 1.0);
        *o = f == Feature::agg_var ? var : std::sqrt(var);
        break;
      }
      case Feature::agg_skew: {
        if (valid < 3) {
          *o = kNaN;
          break;
        }
        centred(t1);
        for (std::size_t i = 0; i < n; ++i) {
          const double a2 = t1[i] * t1[i];
          t2[i] = a2 * t1[i];
          t1[i] = a2;
        }
        const double m2 = zero_out_fperr(pairwise_sum(t1, n));
        const double m3 = zero_out_fperr(pairwise_sum(t2, n));
        if (m2 == 0.0) {
          *o = 0.0;
          break;
        }
        *o = (cnt * std::pow(cnt - 1.0, 0.5) / (cnt - 2.0)) * (m3 / std::pow(m2, 1.5));
        break;
      }
      case Feature::agg_kurt: {
        if (valid < 4) {
          *o = kNaN;
          break;
        }
        centred(t1);
        for (std::size_t i = 0; i < n; ++i) {
          const double a2 = t1[i] * t1[i];
          t1[i] = a2;
          t2[i] = a2 * a2;
        }
        const double m2 = pairwise_sum(t1, n);
        const double m4 = pairwise_sum(t2, n);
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

void compute_window_features(const WindowTable& table, std::span<const Feature> features,
                             double* out, std::ptrdiff_t out_row_stride, int n_threads) {
  const std::size_t L = table.length;
  if (L == 0) throw std::invalid_argument("window length must be at least 1");
  for (Feature f : features)
    if (!is_feature_code(static_cast<std::int32_t>(f)))
      throw std::invalid_argument("unknown window feature code " +
                                  std::to_string(static_cast<std::int32_t>(f)));
  for (std::int64_t c : table.columns)
    if (c < 0 || static_cast<std::size_t>(c) >= table.n_cols)
      throw std::invalid_argument("window column " + std::to_string(c) + " outside the table");
  for (std::int64_t s : table.starts)
    if (s < 0 || static_cast<std::size_t>(s) + L > table.n_rows)
      throw std::invalid_argument("window starting at row " + std::to_string(s) +
                                  " reaches outside the table");
  const std::size_t per_column = row_width(features, 1, L);
  const std::size_t k = table.columns.size();
  const auto W = static_cast<std::ptrdiff_t>(table.starts.size());
  if (W == 0 || k == 0 || per_column == 0) return;
  int threads = n_threads < 1 ? 1 : n_threads;
  if (static_cast<std::ptrdiff_t>(threads) > W) threads = static_cast<int>(W);

  std::exception_ptr failure;
  auto record = [&failure]() {
#pragma omp critical(qtz_features_failure)
    if (!failure) failure = std::current_exception();
  };
#pragma omp parallel num_threads(threads)
  {
    std::unique_ptr<Workspace> ws;
    try {
      ws = std::make_unique<Workspace>(L);
    } catch (...) {
      record();
    }
#pragma omp for schedule(static)
    for (std::ptrdiff_t w = 0; w < W; ++w) {
      if (!ws) continue;
      try {
        const double* base = table.data + table.starts[w] * table.row_stride;
        double* row = out + w * out_row_stride;
        for (std::size_t j = 0; j < k; ++j) {
          column_features(base + table.columns[j] * table.col_stride, table.row_stride, L,
                          features, row + j * per_column, *ws);
        }
      } catch (...) {
        record();
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qtz::features
