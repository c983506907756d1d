// Lagged partial-correlation test: the correlation matrix of the lagged table (built once per
// data set and lag) at 10^3 to 10^5 time steps, and one test from it at 0 to 6 conditioning
// variables.
#include "qtz/causal/partial_correlation.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

using qtz::causal::LaggedCorrelation;
using Index = LaggedCorrelation::Index;

std::vector<double> series(Index T, Index N) {
  std::mt19937_64 gen(5);
  std::normal_distribution<double> nd;
  std::vector<double> x(static_cast<std::size_t>(T * N));
  for (auto& v : x) v = nd(gen);
  return x;
}

void BM_LaggedCorrelationBuild(benchmark::State& state) {
  const Index T = state.range(0), N = 10;
  const auto x = series(T, N);
  for (auto _ : state) {
    LaggedCorrelation lc(qtz::ConstView<double>(x.data(), T, N, N, 1), 2);
    benchmark::DoNotOptimize(lc.correlation().data());
  }
  state.SetItemsProcessed(state.iterations() * T);
}
BENCHMARK(BM_LaggedCorrelationBuild)->RangeMultiplier(10)->Range(1000, 100000);

void BM_PartialCorrelationTest(benchmark::State& state) {
  const Index T = 2000, N = 10, nz = state.range(0);
  const auto x = series(T, N);
  const LaggedCorrelation lc(qtz::ConstView<double>(x.data(), T, N, N, 1), 2);
  std::vector<Index> z;
  for (Index i = 0; i < nz; ++i) z.push_back(2 + i);
  for (auto _ : state) benchmark::DoNotOptimize(lc.pvalue(0, 1, z));
}
BENCHMARK(BM_PartialCorrelationTest)->DenseRange(0, 6, 2);

}  // namespace

BENCHMARK_MAIN();
