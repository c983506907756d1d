// Benchmarks of the BATS and dynamic-selection models of the engine.
//
//   BM_BatsFit/<n>: training of one series of n points (season 24, trend, noise),
//     Box-Cox allowed, single thread: the growth of the fit cost with n.
//   BM_BatsUpdate/<m>: online update of a trained model with season m, per observation
//     (seasons are ring buffers: the cost must not grow with m).
//   BM_BatsForecastFar: a forecast 10^6 steps ahead (no step-by-step run).
//   BM_BatsBytesRoundTrip: serialise + deserialise of a trained model.
//   BM_DynamicSelectionFit/<n>: initialisation of the dynamic selection on n points.
#include "qtz/engine/bats.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "qtz/engine/dynamic_selection.hpp"

using namespace qtz::engine;

namespace {

std::vector<double> series(std::size_t n, int season, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> y(n);
  for (std::size_t t = 0; t < n; ++t)
    y[t] = 100 + 0.03 * double(t) + 10 * std::sin(2 * std::numbers::pi * double(t) / season) +
           3 * std::cos(4 * std::numbers::pi * double(t) / season) + g(rng);
  return y;
}

std::vector<std::int64_t> stamps(std::size_t n) {
  std::vector<std::int64_t> ts(n);
  for (std::size_t i = 0; i < n; ++i) ts[i] = static_cast<std::int64_t>(i);
  return ts;
}

std::unique_ptr<ForecastingModel> trained(std::size_t n, int season) {
  auto m = make_bats(BatsConfig{0, true});
  const auto y = series(n, season);
  const auto ts = stamps(n);
  m->update(ts.data(), y.data(), n);
  return m;
}

void BM_BatsFit(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const auto y = series(n, 24);
  const auto ts = stamps(n);
  for (auto _ : state) {
    auto m = make_bats(BatsConfig{0, true});
    m->update(ts.data(), y.data(), n);
    benchmark::DoNotOptimize(m->forecast_ahead(24));
  }
  state.SetComplexityN(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_BatsFit)->Arg(250)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_BatsUpdate(benchmark::State& state) {
  const int season = static_cast<int>(state.range(0));
  auto m = trained(static_cast<std::size_t>(6 * season), season);
  std::int64_t t = m->last_time_updated();
  double v = 100;
  for (auto _ : state) {
    m->update(++t, v);
    v = m->forecast_ahead(1) + 0.5;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BatsUpdate)->Arg(12)->Arg(168)->Arg(1000);

void BM_BatsForecastFar(benchmark::State& state) {
  auto m = trained(1000, 24);
  for (auto _ : state) benchmark::DoNotOptimize(m->forecast_ahead(1000000));
}
BENCHMARK(BM_BatsForecastFar);

void BM_BatsBytesRoundTrip(benchmark::State& state) {
  auto m = trained(1000, 24);
  for (auto _ : state) benchmark::DoNotOptimize(deserialise_model(m->serialise()));
}
BENCHMARK(BM_BatsBytesRoundTrip);

void BM_DynamicSelectionFit(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const auto y = series(n, 24);
  const auto ts = stamps(n);
  for (auto _ : state) {
    auto m = make_dynamic_selection(DynamicSelectionConfig{2, 0});
    m->update(ts.data(), y.data(), n);
    benchmark::DoNotOptimize(m->forecast_ahead(24));
  }
}
BENCHMARK(BM_DynamicSelectionFit)->Arg(250)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
