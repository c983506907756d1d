#include "qtz/engine/season_selector.hpp"

#include <algorithm>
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
// Log of the inverse false-alarm rate of the noise threshold (about 1 % per series).
constexpr double kFalseAlarmLog = 4.6;

struct Peak {
  double period;
  double power;
};

// |sum_t x[t] exp(-2 pi i f_j t)|^2 for up to three frequencies in one pass (rotation
// recurrences, re-anchored every 1024 steps).
void power_at(const double* x, std::size_t n, const double* f, std::size_t nf, double* out) {
  double w[3], cs[3], sn[3], c[3], si[3], re[3] = {0, 0, 0}, im[3] = {0, 0, 0};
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
                             std::vector<double>& x) {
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
  const double threshold = std::max(
      noise * (std::log(static_cast<double>(n) / 2.0) + kFalseAlarmLog), kRelativeFloor * pmax);

  for (std::size_t k = kmin; k <= kmax; ++k) {
    double p = power[k];
    if (!(p > threshold) || p < power[k - 1] || p < power[k + 1]) continue;
    if (p == power[k - 1] && k > kmin) continue;  // plateau: take its first bin only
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
  long long cap = static_cast<long long>(n / 2);
  if (max_season_ > 0) cap = std::min<long long>(cap, max_season_);
  if (max_season_limit > 0) cap = std::min<long long>(cap, max_season_limit);
  std::vector<int> out;
  if (cap < 2) return out;
  std::vector<double> x;  // the prepared (windowed) series, x[0..n)
  std::vector<Peak> peaks = find_peaks(values, n, static_cast<int>(cap), x);
  const double tol = delta_ / 100.0;
  for (const Peak& p : peaks) {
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
    out.push_back(len);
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
