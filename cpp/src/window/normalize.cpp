/*
 * Centres each row on its mean and divides it by its population spread, handling rows in parallel.
 * Means and spreads are stored for every row, while scaled values are written only if out has
 * data. Each row is read once for its mean and again for its squared deviations before it is
 * scaled.
 */
#include "qtz/window/normalize.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "qtz/common/threads.hpp"

namespace qtz::window {

void normalize_rows(const qtz::ConstView<double>& in, std::span<const double> magnitudes,
                    const qtz::StridedView<double>& out, qtz::OutSpan<double> means,
                    qtz::OutSpan<double> spreads, int n_threads) {
  if (in.cols <= 0) throw std::invalid_argument("rows to normalise must hold at least one value");
  const bool scaled = out.data != nullptr;
  if (scaled && (out.rows != in.rows || out.cols != in.cols))
    throw std::invalid_argument("the scaled rows must have the shape of the rows to normalise");
  qtz::check_output(means, in.rows, "row means");
  qtz::check_output(spreads, in.rows, "row spreads");
  if (!magnitudes.empty() &&
      magnitudes.size() < static_cast<std::size_t>(std::max<qtz::Index>(in.rows, 0)))
    throw std::invalid_argument("one magnitude per row to normalise is needed");
  const double* magnitude = magnitudes.empty() ? nullptr : magnitudes.data();
  double* mean = means.data();
  double* std = spreads.data();
  const std::ptrdiff_t L = in.cols;
  const std::ptrdiff_t cs = in.col_stride, ocs = out.col_stride;
  const double n = static_cast<double>(L);
  const double tol = zero_spread_factor * n * std::numeric_limits<double>::epsilon();
  const auto R = static_cast<std::ptrdiff_t>(in.rows);
  // Threads by the core's policy (qtz/common/threads.hpp); n_threads > 0 caps them.
  const int threads = qtz::thread_count(R * L, n_threads);
  qtz::parallel_for(R, threads, qtz::even_chunk(R, threads), [&](std::ptrdiff_t r) {
    const double* x = in.row(r);
    const double x0 = x[0];
    double shift = 0.0;
    double big = 0.0;
    for (std::ptrdiff_t i = 0; i < L; ++i) {
      // Summing offsets from the first value keeps the terms small when a row sits far from zero:
      // 1000001, 1000002, 1000003 gives 0 + 1 + 2 = 3 and the mean 1000001 + 3 / 3. A constant row
      // gets its exact value.
      shift += x[i * cs] - x0;
      big = std::fmax(big, std::fabs(x[i * cs]));
    }
    const double m = x0 + shift / n;
    double ss = 0.0;
    for (std::ptrdiff_t i = 0; i < L; ++i) {
      const double d = x[i * cs] - m;
      ss += d * d;
    }
    double s = std::sqrt(ss / n);
    const double ref = magnitude ? magnitude[r] : big;
    // Dividing by 1 keeps a constant row near 0 instead of blowing up rounding noise. A NaN spread
    // fails the comparison and stays NaN.
    if (s <= tol * ref) s = 1.0;  // zero up to rounding (exact zero included)
    mean[r] = m;
    std[r] = s;
    if (scaled) {
      double* y = out.row(r);
      for (std::ptrdiff_t i = 0; i < L; ++i) y[i * ocs] = (x[i * cs] - m) / s;
    }
  });
}

}  // namespace qtz::window
