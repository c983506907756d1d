// Benchmarks of the ARIMA family of the engine.
//
//   BM_ArimaAutoFit/<n>: automatic ARIMA (d by the unit-root test, stepwise AICc
//     search, CSS + exact likelihood per candidate) on an ARIMA(1,1,1) series of n points.
//   BM_ArmaFit/<n>: one ARMA(2,1) fit with a mean on n points (the cost of one candidate).
//   BM_ArimaUpdate: online update of a trained model, per observation.
//   BM_ArimaxFit/<n>: ARIMAX with 3 exogenous columns and automatic orders on n points.
//   BM_ArimaBytesRoundTrip: serialise + deserialise of a trained model.
#include "qtz/engine/arima.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "qtz/engine/arima_core.hpp"
#include "qtz/engine/arimax.hpp"

using namespace qtz::engine;

namespace {

std::vector<double> arma_series(std::size_t n, double phi, double theta, bool integrate,
                                unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> y(n);
  double prev = 0, e_prev = 0, level = 100;
  for (std::size_t t = 0; t < n; ++t) {
    const double e = g(rng);
    const double w = phi * prev + e + theta * e_prev;
    prev = w;
    e_prev = e;
    level += w;
    y[t] = integrate ? level : 100 + w;
  }
  return y;
}

std::vector<std::int64_t> stamps(std::size_t n) {
  std::vector<std::int64_t> ts(n);
  for (std::size_t i = 0; i < n; ++i) ts[i] = static_cast<std::int64_t>(i);
  return ts;
}

void BM_ArimaAutoFit(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const auto y = arma_series(n, 0.5, 0.3, true, 7);
  const auto ts = stamps(n);
  for (auto _ : state) {
    Arima m{ArimaConfig{}};
    m.update(ts.data(), y.data(), n);
    benchmark::DoNotOptimize(m.forecast_ahead(10));
  }
  state.SetComplexityN(static_cast<benchmark::IterationCount>(n));
}
BENCHMARK(BM_ArimaAutoFit)->Arg(100)->Arg(500)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

void BM_ArmaFit(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const auto y = arma_series(n, 0.6, 0.3, false, 8);
  const Eigen::MatrixXd Z(static_cast<Eigen::Index>(n), 0);
  for (auto _ : state) benchmark::DoNotOptimize(arima::fit_arma(y, Z, 2, 1, true).loglik);
}
BENCHMARK(BM_ArmaFit)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_ArimaUpdate(benchmark::State& state) {
  const auto y = arma_series(600, 0.5, 0.3, true, 9);
  const auto ts = stamps(600);
  Arima m{ArimaConfig{}};
  m.update(ts.data(), y.data(), 500);
  std::int64_t t = 500;
  std::size_t i = 500;
  for (auto _ : state) {
    m.update(t++, y[i]);
    if (++i == y.size()) i = 500;
  }
}
BENCHMARK(BM_ArimaUpdate);

void BM_ArimaxFit(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const auto err = arma_series(n, 0.5, 0.2, false, 10);
  std::mt19937 rng(11);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> x(n * 3), y(n);
  for (std::size_t t = 0; t < n; ++t) {
    for (int j = 0; j < 3; ++j) x[t * 3 + static_cast<std::size_t>(j)] = g(rng);
    y[t] = err[t] + 2 * x[t * 3] - x[t * 3 + 1] + 0.5 * x[t * 3 + 2];
  }
  ArimaxConfig c;
  c.disable_difference = true;
  for (auto _ : state) {
    Arimax m(c);
    m.update_exog(y.data(), x.data(), n, 3);
    benchmark::DoNotOptimize(m.forecast_ahead(1));
  }
}
BENCHMARK(BM_ArimaxFit)->Arg(400)->Arg(4000)->Unit(benchmark::kMillisecond);

void BM_ArimaBytesRoundTrip(benchmark::State& state) {
  const auto y = arma_series(500, 0.5, 0.3, true, 12);
  const auto ts = stamps(500);
  Arima m{ArimaConfig{}};
  m.update(ts.data(), y.data(), 500);
  for (auto _ : state) benchmark::DoNotOptimize(deserialise_model(m.serialise()));
}
BENCHMARK(BM_ArimaBytesRoundTrip);

}  // namespace

BENCHMARK_MAIN();
