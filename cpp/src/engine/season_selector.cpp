#include "qtz/engine/season_selector.hpp"

#include <algorithm>
#include <boost/math/distributions/fisher_f.hpp>
#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>
#include <unsupported/Eigen/FFT>
#include <vector>

#include "qtz/engine/interpolators.hpp"
#include "qtz/engine/serial.hpp"

namespace qtz::engine {

namespace {

constexpr std::uint8_t kFftSelectorTag = 1;
// A candidate must also hold this share of the strongest peak's power (keeps the
// side lobes of strong peaks out on noise-free data).
constexpr double kRelativeFloor = 0.02;

// A season must fit this many full cycles into the series.
constexpr long long kMinCycles = 3;
// Support of a season: the correlation of the deviations from the local level at the
// lag and at its multiples (as far as two thirds of the series, at most this many
// lags) ...
constexpr std::size_t kMaxMultiples = 8;
// ... must each exceed this many standard errors of a correlation of unrelated values
// (1 / sqrt(pairs)) and this floor.
constexpr double kCorrelationZ = 2.5;
constexpr double kMinCorrelation = 0.15;
// A season of fewer full cycles than this in the series must repeat more strongly
// (a long business or solar cycle correlates at 0.25 to 0.45 over a few cycles).
constexpr long long kFewCycles = 6;
constexpr double kMinCorrelationFewCycles = 0.45;
// ... and more strongly still when only its harmonics show in the periodogram.
constexpr double kMinHarmonicCorrelationFewCycles = 0.6;
// Level of the F test that a season's profile explains the data (or a multiple of a
// season explains more than the season).
constexpr double kProfileLevel = 1e-3;
// ... and remove at least this share of what the coarser profile leaves.
constexpr double kMinProfileGain = 0.1;
// A peak's period may be a harmonic of the season: its multiples up to this factor are
// candidates too (a spiky monthly pattern peaks at 12, 6, 4, 3, 2.4 and 2).
constexpr int kMaxHarmonic = 6;
// ... and up to this one while the peak has given no season (a random daily pattern of
// 24 hours can peak first at its ninth harmonic).
constexpr int kMaxHarmonicSearch = 24;
// A season found as a multiple of a peak without a candidate peak of its own (its
// fundamental can be weak) needs a local maximum of the periodogram at its frequency
// above this many mean noise powers.
constexpr double kOwnPowerShare = 2.0;
// A season reached from a peak of a period that is no whole number must correlate at
// the whole lags next to that period less than this share of its own lag's correlation.
constexpr double kCycleShare = 0.5;
// The strongest this many periodogram peaks are judged.
constexpr std::size_t kMaxCandidates = 12;

struct Peak {
  double period;
  double power;
};

// |sum_t x[t] exp(-2 pi i f_j t)|^2 for up to three frequencies in one pass (rotation
// recurrences, re-anchored every 1024 steps).
void power_at(const double* x, std::size_t n, const double* f, std::size_t nf, double* out) {
  double w[3] = {}, cs[3] = {}, sn[3] = {}, c[3] = {}, si[3] = {}, re[3] = {}, im[3] = {};
  for (std::size_t j = 0; j < nf; ++j) {
    w[j] = 2.0 * std::numbers::pi * f[j];
    cs[j] = std::cos(w[j]);
    sn[j] = std::sin(w[j]);
  }
  for (std::size_t t = 0; t < n; ++t) {
    if ((t & 1023) == 0)
      for (std::size_t j = 0; j < nf; ++j) {
        c[j] = std::cos(w[j] * static_cast<double>(t));
        si[j] = std::sin(w[j] * static_cast<double>(t));
      }
    for (std::size_t j = 0; j < nf; ++j) {
      re[j] += x[t] * c[j];
      im[j] -= x[t] * si[j];
      const double c2 = c[j] * cs[j] - si[j] * sn[j];
      si[j] = si[j] * cs[j] + c[j] * sn[j];
      c[j] = c2;
    }
  }
  for (std::size_t j = 0; j < nf; ++j) out[j] = re[j] * re[j] + im[j] * im[j];
}

std::vector<Peak> find_peaks(const double* values, std::size_t n, int max_period,
                             std::vector<double>& x, std::vector<double>& detrended,
                             std::vector<double>& weak_periods) {
  std::vector<Peak> peaks;
  if (n < 8 || max_period < 2) return peaks;
  x.assign(values, values + n);
  if (!fill_non_finite_linear(x)) return peaks;

  // Remove mean and least-squares line.
  const double nn = static_cast<double>(n);
  double st = 0, sy = 0, stt = 0, sty = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i);
    st += t;
    sy += x[i];
    stt += t * t;
    sty += t * x[i];
  }
  double den = nn * stt - st * st;
  double slope = den != 0 ? (nn * sty - st * sy) / den : 0.0;
  double icpt = (sy - slope * st) / nn;
  // Hann window against side lobes.
  // cos(2 pi i / (n - 1)) by a rotation recurrence, re-anchored every 1024 steps.
  const double step = 2.0 * std::numbers::pi / (nn - 1.0);
  const double cs = std::cos(step), sn = std::sin(step);
  double wc = 1.0, ws = 0.0;  // cos and sin of the window's phase
  detrended.resize(n);
  for (std::size_t i = 0; i < n; ++i) detrended[i] = x[i] - icpt - slope * static_cast<double>(i);
  for (std::size_t i = 0; i < n; ++i) {
    if ((i & 1023) == 0) {
      wc = std::cos(step * static_cast<double>(i));
      ws = std::sin(step * static_cast<double>(i));
    }
    x[i] = (x[i] - icpt - slope * static_cast<double>(i)) * (0.5 - 0.5 * wc);
    const double c2 = wc * cs - ws * sn;
    ws = ws * cs + wc * sn;
    wc = c2;
  }

  // Smallest even length >= n whose prime factors are 2, 3 and 5 (fast mixed-radix FFT).
  std::size_t nfft = n + (n % 2);
  auto smooth = [](std::size_t v) {
    for (std::size_t p : {2u, 3u, 5u})
      while (v % p == 0) v /= p;
    return v == 1;
  };
  while (!smooth(nfft)) nfft += 2;
  x.resize(nfft, 0.0);
  Eigen::FFT<double> fft;
  fft.SetFlag(Eigen::FFT<double>::HalfSpectrum);
  std::vector<std::complex<double>> spec;
  fft.fwd(spec, x);
  const std::size_t half = nfft / 2;
  std::vector<double> power(half + 1, 0.0);
  for (std::size_t k = 1; k <= half && k < spec.size(); ++k) power[k] = std::norm(spec[k]);

  // Noise level: median power / ln 2 (the mean of an exponential law).
  std::vector<double> tmp(power.begin() + 1, power.end());
  std::nth_element(tmp.begin(), tmp.begin() + tmp.size() / 2, tmp.end());
  double noise = tmp[tmp.size() / 2] / std::numbers::ln2;
  double pmax = 0;
  // Bins whose period n_fft / k lies in [2, max_period].
  const double nf = static_cast<double>(nfft);
  std::size_t kmin = static_cast<std::size_t>(std::ceil(nf / static_cast<double>(max_period)));
  if (kmin < 2) kmin = 2;
  std::size_t kmax = half - 1;
  for (std::size_t k = kmin; k <= kmax; ++k) pmax = std::max(pmax, power[k]);
  if (pmax <= 0) return peaks;
  // Candidates need only stand out of the noise: each is then judged on its profile.
  const double threshold =
      std::max(noise * std::log(static_cast<double>(n) / 2.0), kRelativeFloor * pmax);

  for (std::size_t k = kmin; k <= kmax; ++k) {
    double p = power[k];
    if (p < power[k - 1] || p < power[k + 1]) continue;
    if (p == power[k - 1] && k > kmin) continue;  // plateau: take its first bin only
    // A weak peak: a multiple of a stronger peak may stand on it (its fundamental).
    if (p > kOwnPowerShare * noise) weak_periods.push_back(nf / static_cast<double>(k));
    if (!(p > threshold)) continue;
    double a = std::log(std::max(power[k - 1], 1e-300)), b = std::log(p),
           c = std::log(std::max(power[k + 1], 1e-300));
    double d = a - 2 * b + c;
    double off = d < 0 ? 0.5 * (a - c) / d : 0.0;
    if (off > 0.5) off = 0.5;
    if (off < -0.5) off = -0.5;
    double period = nf / (static_cast<double>(k) + off);
    if (period < 2.0 || period > static_cast<double>(max_period) + 0.5) continue;
    peaks.push_back({period, p});
  }
  std::stable_sort(peaks.begin(), peaks.end(),
                   [](const Peak& l, const Peak& r) { return l.power > r.power; });
  return peaks;
}

// x minus its centred moving average over one season (the 2 x m average for even m):
// d[i] is the deviation of x[h + i] from the local level, h = m / 2.
std::vector<double> deviations(const std::vector<double>& x, std::size_t m) {
  const std::size_t n = x.size(), h = m / 2;
  std::vector<double> d;
  if (m < 2 || n < 2 * h + 1) return d;
  std::vector<double> cum(n + 1, 0.0);
  for (std::size_t i = 0; i < n; ++i) cum[i + 1] = cum[i] + x[i];
  const double inv = 1.0 / static_cast<double>(m);
  d.resize(n - 2 * h);
  for (std::size_t t = h; t + h < n; ++t) {
    const double sum = m % 2 ? cum[t + h + 1] - cum[t - h]
                             : cum[t + h] - cum[t - h + 1] + 0.5 * (x[t - h] + x[t + h]);
    d[t - h] = x[t] - sum * inv;
  }
  return d;
}

// Correlation of d[i] and d[i + lag] over their overlap (the deviations have a local
// mean of zero, so they are not centred again); 0 when either side is constant.
double lag_correlation(const std::vector<double>& d, std::size_t lag) {
  double sxy = 0, sxx = 0, syy = 0;
  for (std::size_t i = 0; i + lag < d.size(); ++i) {
    const double a = d[i], b = d[i + lag];
    sxy += a * b;
    sxx += a * a;
    syy += b * b;
  }
  return sxx > 0 && syy > 0 ? sxy / std::sqrt(sxx * syy) : 0.0;
}

// Whether the data support a season of length m: enough full cycles, and the pattern
// repeats at the lag and at every multiple of it up to two thirds of the series (a cycle whose
// length wanders, such as a multi-year cycle of annual data, loses its correlation at
// the far multiples; a season keeps it).
bool supported(const std::vector<double>& x, std::size_t m) {
  if (static_cast<long long>(x.size()) < kMinCycles * static_cast<long long>(m)) return false;
  const std::vector<double> d = deviations(x, m);
  const std::size_t nd = d.size();
  if (nd < 2 * m) return false;
  // Lags up to two thirds of the deviations (a third of them still paired).
  const std::size_t multiples = std::clamp<std::size_t>(2 * nd / (3 * m), 1, kMaxMultiples);
  const double least = static_cast<long long>(x.size()) < kFewCycles * static_cast<long long>(m)
                           ? kMinCorrelationFewCycles
                           : kMinCorrelation;
  for (std::size_t k = 1; k <= multiples; ++k) {
    const std::size_t lag = k * m;
    const double floor = std::max(least, kCorrelationZ / std::sqrt(static_cast<double>(nd - lag)));
    if (!(lag_correlation(d, lag) > floor)) return false;
  }
  return true;
}

// Whether a season of length m, found as the k-th multiple of a peak (the peak being one
// of its harmonics), is a season rather than a cycle seen through that peak. A season's
// harmonics are phase-locked to it: it repeats at its own lag clearly more than at the
// whole lags next to each fraction m / j (j = 2..k): a weekly pattern with power at
// 3.5 correlates at lag 7, not at 3 or 4, while the ten-year cycle of annual counts,
// seen through its harmonic at 4.8, correlates at 10 as at 19. With fewer than
// kFewCycles cycles in the series it must also repeat at its lag more strongly.
bool repeats_beyond_cycle(const std::vector<double>& x, std::size_t m, int k) {
  const std::vector<double> d = deviations(x, m);
  const double at_season = lag_correlation(d, m);
  if (static_cast<long long>(x.size()) < kFewCycles * static_cast<long long>(m) &&
      !(at_season > kMinHarmonicCorrelationFewCycles))
    return false;
  for (int j = 2; j <= k; ++j) {
    const double part = static_cast<double>(m) / j;
    for (const double lag : {std::floor(part), std::ceil(part)}) {
      const auto l = static_cast<std::size_t>(lag);
      if (l >= 1 && l < d.size() && !(lag_correlation(d, l) < kCycleShare * at_season))
        return false;
    }
  }
  return true;
}

// Removes the mean deviation by phase of a season of length m from x (so that a weaker
// season is judged on what the stronger ones leave).
void remove_season(std::vector<double>& x, std::size_t m) {
  const std::vector<double> d = deviations(x, m);
  const std::size_t h = m / 2;
  std::vector<double> sum(m, 0.0);
  std::vector<std::size_t> count(m, 0);
  for (std::size_t i = 0; i < d.size(); ++i) {
    sum[(i + h) % m] += d[i];
    ++count[(i + h) % m];
  }
  double mean = 0;
  for (std::size_t p = 0; p < m; ++p) {
    sum[p] = count[p] ? sum[p] / static_cast<double>(count[p]) : 0.0;
    mean += sum[p];
  }
  mean /= static_cast<double>(m);
  for (std::size_t t = 0; t < x.size(); ++t) x[t] -= sum[t % m] - mean;
}

// Sum of squares left about the phase means of d when d[i] has phase (i + h) % m.
double within_phase_ss(const std::vector<double>& d, std::size_t m, std::size_t h) {
  std::vector<double> sum(m, 0.0), sq(m, 0.0);
  std::vector<std::size_t> count(m, 0);
  for (std::size_t i = 0; i < d.size(); ++i) {
    const std::size_t p = (i + h) % m;
    sum[p] += d[i];
    sq[p] += d[i] * d[i];
    ++count[p];
  }
  double ss = 0;
  for (std::size_t p = 0; p < m; ++p)
    if (count[p]) ss += sq[p] - sum[p] * sum[p] / static_cast<double>(count[p]);
  return std::max(ss, 0.0);
}

// Whether the phase means of a season of length m explain significantly more of the
// deviations from the local level than those of its divisor b (b = 1: than none), by
// the F test of the nested profiles at level kProfileLevel.
bool profile_explains_more(const std::vector<double>& x, std::size_t m, std::size_t b) {
  const std::vector<double> d = deviations(x, m);
  const std::size_t nd = d.size(), h = m / 2;
  if (nd <= m + 1) return false;
  const double within = within_phase_ss(d, m, h);
  double coarse = 0;
  if (b <= 1) {
    for (double v : d) coarse += v * v;
  } else {
    coarse = within_phase_ss(d, b, h % b);
  }
  const double df1 = static_cast<double>(m - std::max<std::size_t>(b, 1));
  const double df2 = static_cast<double>(nd - m);
  if (!(within > 0)) return coarse > 0;
  // A real gain, not only a significant one (long series make tiny gains significant).
  if (coarse - within < kMinProfileGain * coarse) return false;
  const double f = ((coarse - within) / df1) / (within / df2);
  const boost::math::fisher_f dist(df1, df2);
  return f > boost::math::quantile(boost::math::complement(dist, kProfileLevel));
}

// Whether `len` is a harmonic of the longer season `season` (its length times a whole
// number >= 2 lies within one sample, or 2 %, of the season).
bool is_harmonic(int len, int season) {
  if (len >= season) return false;
  const double q = std::round(static_cast<double>(season) / len);
  return q >= 2 && std::fabs(season - q * len) <= std::max(1.0, 0.02 * season);
}

}  // namespace

int SeasonSelector::season_length(const double* values, std::size_t n) const {
  std::vector<int> s = season_lengths(values, n, 0);
  return s.empty() ? 0 : s.front();
}

RegularFFTSeasonSelector::RegularFFTSeasonSelector(double sub_season_percent_delta,
                                                   int max_season_length)
    : delta_(sub_season_percent_delta), max_season_(max_season_length) {
  if (!std::isfinite(delta_) || delta_ < 0.0)
    throw std::invalid_argument("sub-season percent delta must be a finite number >= 0");
}

std::vector<int> RegularFFTSeasonSelector::season_lengths(const double* values, std::size_t n,
                                                          int max_num_seasons) const {
  return season_lengths_limited(values, n, max_num_seasons, 0);
}

std::vector<int> RegularFFTSeasonSelector::season_lengths_limited(const double* values,
                                                                  std::size_t n,
                                                                  int max_num_seasons,
                                                                  int max_season_limit) const {
  long long cap = static_cast<long long>(n) / kMinCycles;
  if (max_season_ > 0) cap = std::min<long long>(cap, max_season_);
  if (max_season_limit > 0) cap = std::min<long long>(cap, max_season_limit);
  std::vector<int> out;
  if (cap < 2) return out;
  std::vector<double> x;     // the prepared (windowed) series, x[0..n)
  std::vector<double> rest;  // the detrended series less the seasons accepted so far
  std::vector<double> weak;  // periods of the local maxima above kOwnPowerShare noise levels
  std::vector<Peak> peaks = find_peaks(values, n, static_cast<int>(cap), x, rest, weak);
  const double tol = delta_ / 100.0;
  // Whether some peak lies at the period m (within a sample or 2 %).
  auto has_peak = [&peaks](int m) {
    for (const Peak& q : peaks)
      if (std::fabs(q.period - m) <= std::max(1.0, 0.02 * m)) return true;
    return false;
  };
  // Whether a weaker local maximum of the periodogram lies at the period m.
  auto own_peak = [&weak](int m) {
    for (const double q : weak)
      if (std::fabs(q - m) <= std::max(1.0, 0.02 * m)) return true;
    return false;
  };
  // The support of a length on `rest` is asked by several peaks: each answer is kept
  // (-1: not asked yet) until a season changes `rest`.
  std::vector<signed char> supported_on_rest(static_cast<std::size_t>(cap) + 1, -1);
  std::vector<Peak> judged(peaks.begin(), peaks.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                              peaks.size(), kMaxCandidates)));
  std::vector<double> refused;  // periods of the stronger peaks that proved no season
  for (const Peak& p : judged) {
    // A multiple of a stronger periodicity that is no season is the same cycle again
    // (about 19 for a cycle of about 9.6 years).
    bool echo = false;
    for (double r : refused) {
      const double q = std::round(p.period / r);
      echo = echo || (q >= 2 && std::fabs(p.period - q * r) <= std::max(1.0, 0.02 * p.period));
    }
    if (echo) continue;
    // Snap to the whole season length next to the estimate whose exact frequency holds
    // the most power (the bin grid is coarse for short series).
    const long centre = std::lround(p.period);
    int len = static_cast<int>(centre);
    double freqs[3], pows[3];
    long lens[3];
    std::size_t nl = 0;
    for (long l = std::max(2L, centre - 1); l <= std::min<long>(cap, centre + 1); ++l) {
      lens[nl] = l;
      freqs[nl++] = 1.0 / static_cast<double>(l);
    }
    if (nl > 0) {
      power_at(x.data(), n, freqs, nl, pows);
      std::size_t b = 0;
      for (std::size_t j = 1; j < nl; ++j)
        if (pows[j] > pows[b]) b = j;
      len = static_cast<int>(lens[b]);
    }
    if (len < 2 || len > cap) continue;
    bool merged = false;
    for (int k : out) {
      double a = len, b = k;
      if (len == k || std::fabs(a - b) <= tol * std::max(a, b)) {
        merged = true;
        break;
      }
    }
    if (merged) continue;
    // A harmonic of a stronger season belongs to it; what is left must support the rest.
    bool harmonic = false;
    for (int k : out) harmonic = harmonic || is_harmonic(len, k) || k % len == 0;
    if (harmonic) continue;
    // The season of this peak: its period or a multiple of it (the peak may be a
    // harmonic), the shortest one whose profile no longer multiple improves on.
    int season = 0;
    std::vector<double> finer;  // rest less the season `finer_of` (the season so far)
    int finer_of = 0;
    // Past the kMaxHarmonic-th multiple only while no season is found: a high harmonic
    // leads to its season, while a season once found is not replaced by a far multiple
    // (the week of seven days of 48 samples).
    for (int k = 1; k <= kMaxHarmonicSearch && static_cast<long long>(k) * len <= cap &&
                    (k <= kMaxHarmonic || season == 0);
         ++k) {
      // The k-th multiple of the whole length, and of the peak's own period where that
      // is another length (a harmonic of an odd season has a period that is no whole
      // number: 3.5 of a weekly season).
      const int exact = static_cast<int>(std::lround(k * p.period));
      const int tries[2] = {k * len, exact != k * len && exact <= cap ? exact : 0};
      for (const int m : tries) {
        if (m < 2 || (season > 0 && m % season != 0)) continue;
        // A season has power at its own frequency: a peak of the periodogram, or for a
        // season that must also prove it is no cycle (below), power above the noise.
        const bool plain = k == 1 || (m == k * len && has_peak(m));
        if (!plain && !(has_peak(m) || own_peak(m))) continue;
        // What the longer season adds to the shorter one must itself repeat.
        if (season > 0 && finer_of != season) {
          finer = rest;
          remove_season(finer, static_cast<std::size_t>(season));
          finer_of = season;
        }
        const std::vector<double>& base = season > 0 ? finer : rest;
        if (season > 0) {
          if (!supported(finer, static_cast<std::size_t>(m))) continue;
        } else {
          signed char& known = supported_on_rest[static_cast<std::size_t>(m)];
          if (known < 0) known = supported(rest, static_cast<std::size_t>(m));
          if (!known) continue;
        }
        if (!plain && !repeats_beyond_cycle(base, static_cast<std::size_t>(m), k)) continue;
        if (profile_explains_more(rest, static_cast<std::size_t>(m),
                                  static_cast<std::size_t>(std::max(season, 1))))
          season = m;
      }
    }
    if (season == 0) {
      refused.push_back(p.period);
      continue;
    }
    bool known = false;
    for (int k : out) {
      const double a = season, b = k;
      known = known || k % season == 0 || is_harmonic(season, k) ||
              std::fabs(a - b) <= tol * std::max(a, b);
    }
    if (known) continue;
    remove_season(rest, static_cast<std::size_t>(season));
    std::fill(supported_on_rest.begin(), supported_on_rest.end(), -1);
    out.push_back(season);
    if (max_num_seasons > 0 && static_cast<int>(out.size()) >= max_num_seasons) break;
  }
  return out;
}

void RegularFFTSeasonSelector::write(ByteWriter& out) const {
  out.u8(kFftSelectorTag);
  out.f64(delta_);
  out.i64(max_season_);
}

std::shared_ptr<SeasonSelector> make_fft_season_selector(double sub_season_percent_delta,
                                                         int max_season_length) {
  return std::make_shared<RegularFFTSeasonSelector>(sub_season_percent_delta, max_season_length);
}

std::shared_ptr<SeasonSelector> read_season_selector(ByteReader& in) {
  std::uint8_t tag = in.u8();
  if (tag != kFftSelectorTag)
    throw std::invalid_argument("invalid model bytes: unknown season selector");
  double delta = in.f64();
  std::int64_t max_len = in.i64();
  if (max_len < -2147483647LL || max_len > 2147483647LL)
    throw std::invalid_argument("invalid model bytes: season length out of range");
  return make_fft_season_selector(delta, static_cast<int>(max_len));  // validates delta
}

}  // namespace qtz::engine
