// Benchmarks of the time-series engine.
//
//   BM_HoltWintersFit1000: fit + 12-step forecast of 1,000 synthetic series of 240 points
//     with season 12 (additive trend and season, noise), single thread. Reports the mean
//     sMAPE of the forecasts on the 12 held-out points of each series as a counter.
//   BM_HoltWintersFitOne/<n>: one series of n points (growth of the fit cost with n).
//   BM_SeasonSelector/<n>: the FFT season selector on n points (n up to 10^5).
//   BM_HoltWintersUpdate: online update of a trained model, per observation.
//   BM_Interpolate/<n>: natural cubic interpolation of n points with 10 % missing.
//   BM_ModelBytesRoundTrip: serialise + deserialise of a trained model (the copy that
//     every prediction of the forecaster makes), and BM_HoltWintersFitMultiplicative /
//     BM_HoltWintersFitDamped: the 240-point fit of the other model forms.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "qtz/engine/holt_winters.hpp"
#include "qtz/engine/interpolators.hpp"
#include "qtz/engine/season_selector.hpp"

using namespace qtz::engine;

namespace {

// Serves both as the period of the generated sines and as samples_per_season of the fitted model,
// so data and model agree on the season when it changes.
constexpr int kSeason = 12;
// The generator adds this many points after the n training points, and they are what the forecasts
// are scored against.
constexpr int kHorizon = 12;

// Series of n + kHorizon points: level, trend, a random seasonal profile, noise.
std::vector<std::vector<double>> make_series(std::size_t count, std::size_t n, unsigned seed) {
  // One generator feeds all the series in turn, so an extra draw anywhere changes every value that
  // follows it, and the reported sMAPE with it.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<std::vector<double>> out(count);
  for (auto& y : out) {
    // The slope lies between (0 - 0.3) * 0.2 = -0.06 and (1 - 0.3) * 0.2 = 0.14 per step, so about
    // 70 % of the series rise. The level starts between 50 and 150 and the amplitude between 5 and
    // 20.
    double level = 50 + 100 * u(rng), slope = (u(rng) - 0.3) * 0.2, amp = 5 + 15 * u(rng);
    double noise = 1 + 4 * u(rng), phase = 2 * std::numbers::pi * u(rng);
    // Weight of the second harmonic, at most half of the main sine, which keeps the profile from
    // being a pure sine.
    double h2 = 0.5 * u(rng);
    y.resize(n + kHorizon);
    for (std::size_t t = 0; t < y.size(); ++t) {
      double a = 2 * std::numbers::pi * double(t) / kSeason + phase;
      y[t] =
          level + slope * double(t) + amp * (std::sin(a) + h2 * std::sin(2 * a)) + noise * g(rng);
    }
  }
  return out;
}

HoltWintersConfig fit_config(std::size_t n) {
  HoltWintersConfig c;
  c.samples_per_season = kSeason;
  c.training_sample_count = static_cast<std::int64_t>(n);  // fit on every point
  return c;
}

double smape(const double* y, const double* f, int n) {
  double s = 0;
  for (int i = 0; i < n; ++i) {
    // When both values are zero the term counts as 0, which avoids 0/0. For y = 100 and f = 110
    // the term is 2 * 10 / 210 = 0.095, so a single such point gives 9.5 %; the result ranges from
    // 0 to 200.
    double d = std::fabs(y[i]) + std::fabs(f[i]);
    s += d > 0 ? 2 * std::fabs(y[i] - f[i]) / d : 0.0;
  }
  return 100.0 * s / n;
}

void BM_HoltWintersFit1000(benchmark::State& state) {
  const std::size_t n = 240;
  auto series = make_series(1000, n, 42);
  std::vector<std::int64_t> ts(n);
  for (std::size_t i = 0; i < n; ++i) ts[i] = static_cast<std::int64_t>(i);
  double total_smape = 0;
  for (auto _ : state) {
    // Cleared on every iteration, so the counter holds the error of one pass over the series and
    // does not grow with the iteration count.
    total_smape = 0;
    for (const auto& y : series) {
      HoltWinters m(fit_config(n));
      m.update(ts.data(), y.data(), n);
      double f[kHorizon];
      // forecast_at takes a time on the training axis, not a number of steps. The stamps end at
      // 239, so h = 1 asks for time 240, which is the position of the first held-out value y[n].
      for (int h = 1; h <= kHorizon; ++h) f[h - 1] = m.forecast_at(double(n - 1 + h));
      benchmark::DoNotOptimize(f);
      // The scoring runs inside the timed loop, so its small cost is part of the reported time.
      total_smape += smape(y.data() + n, f, kHorizon);
    }
  }
  state.counters["mean_smape"] = total_smape / double(series.size());
  // The rate is series times iterations over elapsed time, and kInvert turns it into seconds per
  // series: 1,000 series in 0.5 s give 0.0005.
  state.counters["per_series_us"] =
      benchmark::Counter(double(series.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
}
BENCHMARK(BM_HoltWintersFit1000)->Unit(benchmark::kMillisecond);

void BM_HoltWintersFitOne(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  // The series also carries kHorizon extra points; only the first n are passed to the model.
  auto y = make_series(1, n, 7)[0];
  std::vector<std::int64_t> ts(n);
  for (std::size_t i = 0; i < n; ++i) ts[i] = static_cast<std::int64_t>(i);
  for (auto _ : state) {
    HoltWinters m(fit_config(n));
    m.update(ts.data(), y.data(), n);
    benchmark::DoNotOptimize(m.forecast_ahead(kHorizon));
  }
  state.SetComplexityN(state.range(0));
}
// Range takes both ends and the powers of 4 between them, so the sizes are 60, 64, 256, 1024 and
// 3840, not multiples of 60.
BENCHMARK(BM_HoltWintersFitOne)
    ->RangeMultiplier(4)
    ->Range(60, 3840)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity();

void BM_HoltWintersUpdate(benchmark::State& state) {
  const std::size_t n = 240;
  // Long enough that the updates seldom wrap around: 240 + 100,000 + 12 = 100,252 values.
  auto y = make_series(1, n + 100000, 8)[0];
  std::vector<std::int64_t> ts(n);
  for (std::size_t i = 0; i < n; ++i) ts[i] = static_cast<std::int64_t>(i);
  HoltWinters m(fit_config(n));
  m.update(ts.data(), y.data(), n);
  std::int64_t t = static_cast<std::int64_t>(n);
  for (auto _ : state) {
    // The values start again from the beginning after the last one, but the time stamp keeps
    // rising, so the model sees consecutive times throughout. Its state carries over from one
    // iteration to the next.
    m.update(t, y[static_cast<std::size_t>(t) % y.size()]);
    ++t;
  }
  benchmark::DoNotOptimize(m.forecast_ahead(1));
}
BENCHMARK(BM_HoltWintersUpdate);

void BM_SeasonSelector(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::mt19937 rng(5);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> y(n);
  // Two periods, 24 and 168, with amplitudes 3 and 2 against unit noise. The smallest size, 1,000
  // points, still holds almost six cycles of the longer one.
  for (std::size_t t = 0; t < n; ++t)
    y[t] = 3 * std::sin(2 * std::numbers::pi * double(t) / 24) +
           2 * std::sin(2 * std::numbers::pi * double(t) / 168) + g(rng);
  RegularFFTSeasonSelector sel(0.0, 0);
  std::size_t found = 0;
  for (auto _ : state) {
    auto s = sel.season_lengths(y.data(), n, 2);
    found = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.counters["seasons_found"] = double(found);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SeasonSelector)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

void BM_Interpolate(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<double> y(n), out(n);
  std::mt19937 rng(6);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // NaN marks a missing point; each point is dropped independently, so the share is 10 % on
  // average and gaps may be several points long.
  for (std::size_t t = 0; t < n; ++t) y[t] = u(rng) < 0.1 ? std::nan("") : std::sin(double(t) / 10);
  for (auto _ : state) {
    interpolate(Interpolator::cubic(0.0), {}, y, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
// With the default multiplier of 8 the sizes are 1000, 4096, 32768, 262144 and 1000000.
BENCHMARK(BM_Interpolate)->Range(1000, 1000000);

void BM_ModelBytesRoundTrip(benchmark::State& state) {
  const std::size_t n = 240;
  auto y = make_series(1, n, 9)[0];
  std::vector<std::int64_t> ts(n);
  for (std::size_t i = 0; i < n; ++i) ts[i] = static_cast<std::int64_t>(i);
  HoltWinters m(fit_config(n));
  m.update(ts.data(), y.data(), n);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string b = m.serialise();
    bytes = b.size();
    auto back = deserialise_model(b);
    // Forecasting from the restored model puts one use of it into the timing, besides the two
    // conversions.
    benchmark::DoNotOptimize(back->forecast_ahead(1));
  }
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_ModelBytesRoundTrip);

void fit_variant(benchmark::State& state, bool multiplicative, bool damped) {
  const std::size_t n = 240;
  auto series = make_series(16, n, 10);
  std::vector<std::int64_t> ts(n);
  for (std::size_t i = 0; i < n; ++i) ts[i] = static_cast<std::int64_t>(i);
  std::size_t k = 0;
  for (auto _ : state) {
    HoltWintersConfig c = fit_config(n);
    c.multiplicative = multiplicative;
    c.damped = damped;
    HoltWinters m(c);
    // Successive iterations cycle through the 16 series, so the time is an average over different
    // data rather than the cost of one particular fit.
    m.update(ts.data(), series[k++ % series.size()].data(), n);
    benchmark::DoNotOptimize(m.forecast_ahead(kHorizon));
  }
}
void BM_HoltWintersFitMultiplicative(benchmark::State& state) { fit_variant(state, true, false); }
void BM_HoltWintersFitDamped(benchmark::State& state) { fit_variant(state, false, true); }
BENCHMARK(BM_HoltWintersFitMultiplicative)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HoltWintersFitDamped)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
