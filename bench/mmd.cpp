// rbf_mmd on side x side set pairs (sets of 30 vectors, dimension 32, two kernel widths), for
// side = 10, 30, 100 (10^2 to 10^4 pairs), on one thread and on every core.
#include "qtz/alerts/mmd.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

using qtz::ConstView;
using qtz::Index;

constexpr Index kRows = 30, kDim = 32;

struct Sets {
  // Owns the numbers that views refers to, so it must live as long as the views are used. A copied
  // Sets would have views that still refer to the original.
  std::vector<std::vector<double>> data;
  std::vector<ConstView<double>> views;
  Sets(Index count, double shift, unsigned seed) : data(count) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> dist(shift, 0.2);
    for (auto& d : data) {
      // Sized before the view is taken below, since a later resize could move the values and leave
      // the view dangling.
      d.resize(kRows * kDim);
      for (double& v : d) v = dist(gen);
      views.push_back(qtz::contiguous_view<const double>(d.data(), kRows, kDim));
    }
  }
};

void run(benchmark::State& state, int threads) {
  const Index side = state.range(0);
  Sets x(side, 0.0, 1), y(side, 0.05, 2);
  const std::vector<double> gammas{0.1, 0.5};
  // One value for each kernel width and pair: side 100 gives 2 * 100 * 100 = 20,000.
  std::vector<double> out(gammas.size() * side * side);
  qtz::alerts::RbfMmdSettings settings;
  settings.n_threads = threads;
  for (auto _ : state) {
    qtz::alerts::rbf_mmd(x.views, y.views, gammas, settings, out, {});
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["pairs/s"] = benchmark::Counter(static_cast<double>(side * side),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

void BM_RbfMmdOneThread(benchmark::State& state) { run(state, 1); }
void BM_RbfMmdAllCores(benchmark::State& state) { run(state, 0); }

BENCHMARK(BM_RbfMmdOneThread)->Arg(10)->Arg(30)->Arg(100)->Unit(benchmark::kMillisecond);
// Measured in wall time, since the work may run on threads that the main thread's CPU time does
// not count.
BENCHMARK(BM_RbfMmdAllCores)
    ->Arg(10)
    ->Arg(30)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
