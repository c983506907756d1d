// The vectorised exponential of the alert kernels, in a file of its own: it is compiled with
// -fno-trapping-math (cpp/meson.build), which no other code of the core needs.
#include <bit>
#include <cstdint>
#include <limits>

#include "qtz/alerts/mmd.hpp"

namespace qtz::alerts {

// exp(x) = 2^k exp(r) with k = round(x / ln 2) and |r| <= ln(2) / 2; exp(r) from its Taylor
// polynomial of degree 13 (truncation below 1e-17 relative). Plain arithmetic only, so that the
// loop vectorises, on AVX2 where the machine has it (this file is compiled without
// floating-point traps, so that the selects below vectorise).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
void exp_neg_scaled(const double* d2, Index n, double gamma, double* out) {
  constexpr double kLog2e = 1.4426950408889634;
  constexpr double kLn2Hi = 6.93147180369123816490e-01;
  constexpr double kLn2Lo = 1.90821492927058770002e-10;
  constexpr double kShift = 6755399441055744.0;  // 1.5 * 2^52: rounds to an integer in the low bits
  constexpr double kMin = -708.0, kMax = 709.0;
  const std::int64_t shift_bits = std::bit_cast<std::int64_t>(kShift);
  for (Index i = 0; i < n; ++i) {
    const double x0 = -gamma * d2[i];
    const double x = x0 < kMin ? kMin : (x0 > kMax ? kMax : x0);
    const double t = x * kLog2e + kShift;
    const double k = t - kShift;
    const std::int64_t ki = std::bit_cast<std::int64_t>(t) - shift_bits;
    const double r = (x - k * kLn2Hi) - k * kLn2Lo;
    double p = 1.0 / 6227020800.0;
    p = p * r + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    const double scale = std::bit_cast<double>((ki + 1023) << 52);
    double v = p * scale;
    // below exp(-708) (about 3e-308) the value is taken as 0; above exp(709), infinity; NaN stays
    v = x0 < kMin ? 0.0 : v;
    v = x0 > kMax ? std::numeric_limits<double>::infinity() : v;
    out[i] = x0 != x0 ? x0 : v;
  }
}

}  // namespace qtz::alerts
