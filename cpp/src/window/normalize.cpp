#include "qtz/window/normalize.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace qtz::window {

void normalize_rows(const double* in, std::size_t rows, std::size_t length,
                    std::ptrdiff_t in_row_stride, const double* magnitude, double* out,
                    std::ptrdiff_t out_row_stride, double* mean, double* std, int n_threads) {
  if (length == 0) throw std::invalid_argument("rows to normalise must hold at least one value");
  const double n = static_cast<double>(length);
  const double tol = zero_spread_factor * n * std::numeric_limits<double>::epsilon();
  const auto R = static_cast<std::ptrdiff_t>(rows);
  const int threads = n_threads < 1 ? 1 : n_threads;
#pragma omp parallel for schedule(static) num_threads(threads) if (R > 4096)
  for (std::ptrdiff_t r = 0; r < R; ++r) {
    const double* x = in + r * in_row_stride;
    const double x0 = x[0];
    double shift = 0.0;
    double big = 0.0;
    for (std::size_t i = 0; i < length; ++i) {
      shift += x[i] - x0;
      big = std::fmax(big, std::fabs(x[i]));
    }
    const double m = x0 + shift / n;
    double ss = 0.0;
    for (std::size_t i = 0; i < length; ++i) {
      const double d = x[i] - m;
      ss += d * d;
    }
    double s = std::sqrt(ss / n);
    const double ref = magnitude ? magnitude[r] : big;
    if (s <= tol * ref) s = 1.0;  // zero up to rounding (exact zero included)
    mean[r] = m;
    std[r] = s;
    if (out) {
      double* y = out + r * out_row_stride;
      for (std::size_t i = 0; i < length; ++i) y[i] = (x[i] - m) / s;
    }
  }
}

}  // namespace qtz::window
