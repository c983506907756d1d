// Whether the forecasts from a state stay above a floor over a horizon: the check of the
// positivity rule (estimate(), holt_winters_estimate.cpp), made on every parameter set a
// search under the floor scores.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "holt_winters_fit.hpp"

namespace qtz::engine::hw_fit {

namespace {

// A half-width w for which [q - w, q + w] holds the pow(phi, h) that damped_sum works
// with, given q = phi^h (0 < phi < 1) from a chain of n rounded multiplications that starts
// at 1 or at a pow. With u = 2^-53 and x the exact phi^h:
// - pow is taken to be within 2 ulps of x (the library's is within one), so
//   |pow - x| <= 4u x + 2^-1073;
// - each product a * phi rounds to a * phi (1 + e) + t with |e| <= u and |t| <= 2^-1075
//   (the latter where the result is subnormal), so the chain's own start error (4u x or 0)
//   and its n roundings give |q - x| <= ((1 + 4u)(1 + u)^n - 1) x + (n + 2) 2^-1074
//   <= (4 + 1.01 n) u x + (n + 2) 2^-1074 for every n below 10^13;
// - hence |q - pow| <= (8 + 1.01 n) u x + (n + 4) 2^-1074 with x < 1.01 q + 2^-1000.
// The relative part taken, (n + 8) 2^-50 = 8 (n + 8) u, is seven times that bound or more,
// which also covers the rounding of w and of q +- w (u q each). The absolute part,
// 8 (n + 8) 2^-1000 (q raised to 2^-950 first: no subnormal operands, which are slow), is
// far above (n + 4) 2^-1074; it also covers a chain that sets q to 0 once it drops below
// 2^-1010 (every later phi^h, and pow, stays below 2^-1009 then). Where it decides, q is
// below 2^-950 and 1 - (q +- w) is 1, so the check loses nothing.
double power_slack(double q, std::int64_t n) {
  return (static_cast<double>(n) + 8.0) * 0x1p-50 * std::max(q, 0x1p-950);
}

}  // namespace

// The trend part level + phi_h * trend moves monotonically in h and a forecast of a given
// phase of the season is affine in it, so the lowest forecast of each phase within the
// horizon is that of its first step or of its last one there: two values per phase decide.
double lowest_ahead(const State& s, const Params& p, bool mult, std::int64_t horizon) {
  if (!std::isfinite(s.level) || !std::isfinite(s.trend)) return kNaN;
  const std::size_t m = s.seasonal.size();
  const std::int64_t period = std::max<std::int64_t>(1, static_cast<std::int64_t>(m));
  double lowest = kInf;
  for (std::int64_t first = 1; first <= std::min(period, horizon); ++first) {
    const std::int64_t last = first + (horizon - first) / period * period;
    const double sea = m > 0 ? s.seasonal[(s.pos + static_cast<std::size_t>(first - 1)) % m] : 0;
    for (const std::int64_t h : {first, last}) {
      const double v = forecast_at(s, mult, damped_sum(p.phi, h), sea);
      if (!std::isfinite(v)) return kNaN;
      lowest = std::min(lowest, v);
    }
  }
  return lowest;
}

namespace {

// The step of the lower forecast of a phase whose seasonal index is `sea`: its first step
// where the forecast rises with the trend part, else its last one.
bool rises(const State& s, bool mult, double sea) {
  return !(mult && !s.seasonal.empty()) ? s.trend >= 0 : (s.trend >= 0) == (sea >= 0);
}

// positive_ahead of a state whose forecasts are plainly finite, each phase's lower value
// worked out with damped_sum.
bool positive_by_pow(const State& s, const Params& p, bool mult, std::int64_t horizon,
                     double floor) {
  const std::size_t m = s.seasonal.size();
  const std::int64_t period = std::max<std::int64_t>(1, static_cast<std::int64_t>(m));
  for (std::int64_t first = 1; first <= std::min(period, horizon); ++first) {
    const std::int64_t last = first + (horizon - first) / period * period;
    const double sea = m > 0 ? s.seasonal[(s.pos + static_cast<std::size_t>(first - 1)) % m] : 0;
    const std::int64_t h = rises(s, mult, sea) ? first : last;
    if (!(forecast_at(s, mult, damped_sum(p.phi, h), sea) > floor)) return false;
  }
  return true;
}

}  // namespace

// Where every forecast is plainly finite, only the lower of the two values of each phase is
// worked out (the trend part moves monotonically in h, and so does its rounded value, so
// the sign of the trend - times that of the seasonal index for a multiplicative model -
// tells which one it is), and the first at or below the floor decides.
//
// A damped model's value needs damped_sum: a pow and a division, costly beside the rest.
// The phases' first steps are 1..m and their last ones the horizon's last m steps, taken
// here in the order of those, so phi^h comes from multiplications (from 1, or from one
// pow at the first of the last steps), and power_slack gives an interval [q - w, q + w]
// that holds the pow damped_sum would use. damped_sum = fl(fl(phi * fl(1 - pow)) / c),
// c = fl(1 - phi) > 0, falls as the pow rises, each rounded operation being monotonic in
// its operand; and t = fl(y * fl(1 / c)) is within 3.01 u |t| of fl(y / c) (u = 2^-53),
// so widening t by 2^-50 |t| = 8 u |t| (rounded: by more than 6 u |t|) to either side
// bounds damped_sum from the two ends of the interval without a division. The forecast is
// monotonic in damped_sum in turn (forecast_at), so it lies between the forecasts from the
// two bounds: where both are at or below the floor, so is the forecast from pow; where, for
// every phase, both are above it (the lower one is worked out first, the other only where
// that one is not), so are all forecasts. Otherwise the phases are worked out with
// damped_sum (positive_by_pow). The loop calls nothing, so its values stay in registers.
// Without damping (phi = 1) damped_sum is the step itself and each value is exact here.
bool positive_ahead(const State& s, const Params& p, bool mult, std::int64_t horizon,
                    double floor) {
  const std::size_t m = s.seasonal.size();
  constexpr double kPlain = 1e150;  // sums and products of such values stay finite
  const double reach = std::fabs(s.trend) * static_cast<double>(std::max<std::int64_t>(horizon, 1));
  bool plain = std::fabs(s.level) < kPlain && reach < kPlain;
  std::size_t negative = 0;  // seasonal indices below 0
  for (const double v : s.seasonal) {
    plain = plain && std::fabs(v) < kPlain;
    negative += v < 0 ? 1 : 0;
  }
  if (!plain) return lowest_ahead(s, p, mult, horizon) > floor;
  const double phi = p.phi;
  const bool undamped = phi == 1.0;  // damped_sum is the step itself, without pow
  if (!undamped && !(phi >= 0.5 && phi < 1.0)) return positive_by_pow(s, p, mult, horizon, floor);
  const std::int64_t period = std::max<std::int64_t>(1, static_cast<std::int64_t>(m));
  const double inverse = 1.0 / (1.0 - phi);
  const auto sum_bound = [&](double power, double side) {
    const double t = phi * (1.0 - power) * inverse;
    return t + side * 0x1p-50 * std::fabs(t);
  };
  // The phases in the order of their last steps start..horizon (a phase's first step is
  // its last one where the horizon is shorter than two seasons).
  const std::int64_t phases = std::min(period, horizon);
  const std::int64_t start = horizon - phases + 1;
  std::int64_t first = (start - 1) % period + 1;
  std::size_t idx = m > 0 ? (s.pos + static_cast<std::size_t>(first - 1)) % m : 0;
  double rise = 1.0;  // phi^first
  for (std::int64_t k = 0; k < first; ++k) rise *= phi;
  // phi^last, where some phase takes its last step
  const bool any_falls = !(mult && m > 0) ? s.trend < 0
                         : s.trend >= 0   ? negative > 0
                                          : negative < m;
  // (0 once it drops below 2^-1010, which power_slack allows for: no subnormal products)
  const auto flushed = [](double v) { return v < 0x1p-1010 ? 0.0 : v; };
  double fall = any_falls && !undamped ? flushed(std::pow(phi, static_cast<double>(start))) : 0.0;
  bool sure = true;  // every phase so far above the floor for all powers in its interval
  for (std::int64_t last = start; last <= horizon; ++last) {
    const double sea = m > 0 ? s.seasonal[idx] : 0;
    const bool up = rises(s, mult, sea);
    const bool early = up || last == first;
    if (undamped) {
      const double v = forecast_at(s, mult, static_cast<double>(early ? first : last), sea);
      if (!(v > floor)) return false;
    } else {
      const double q = early ? rise : fall;
      const double w = power_slack(q, early ? first : last - start);
      // The forecast rises with damped_sum where `up` (the trend part and, multiplicative,
      // the index are of one sign), so the lower bound on damped_sum, from q + w, gives the
      // lower forecast there, and the upper one elsewhere.
      const double low =
          forecast_at(s, mult, up ? sum_bound(q + w, -1.0) : sum_bound(q - w, 1.0), sea);
      if (!(low > floor)) {
        const double high =
            forecast_at(s, mult, up ? sum_bound(q - w, 1.0) : sum_bound(q + w, -1.0), sea);
        if (high <= floor) return false;
        sure = false;
      }
    }
    fall = flushed(fall * phi);
    if (++first > period) {
      first = 1;
      rise = phi;
    } else {
      rise *= phi;
    }
    if (m > 0 && ++idx == m) idx = 0;
  }
  return sure || positive_by_pow(s, p, mult, horizon, floor);
}

// The horizon over which the forecasts of a positive series are kept above the floor: as many
// steps as the training samples, and at least two seasons.
std::int64_t positive_horizon(std::size_t n, int m) {
  return std::max<std::int64_t>({static_cast<std::int64_t>(n), 2 * std::int64_t{m}, 1});
}

bool Problem::kept_above(const State& end, const Params& p, std::size_t n) const {
  return positive_ahead(end, p, mult, positive_horizon(n, m), floor) &&
         (!(bar > floor) || positive_ahead(end, p, mult, use_horizon(n, m), bar));
}

}  // namespace qtz::engine::hw_fit
