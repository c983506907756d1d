// The window-search kernels over a partition of n = 10^4, 10^5, 10^6 database vectors
// (dimension 32, one every 30 s), windows of 20 vectors:
// - BM_WalkWindows: the walk from candidate ends to the windows to score;
// - BM_ScoreDropEach: scoring every window against the 20 drop-each queries of a 20-vector
//   window (each query the window without one of its vectors), two kernel widths, one thread;
// - BM_ScoreIndependent: the same with 20 queries that share no vector (the cost without the
//   shared kernel rows), up to 10^5;
// - BM_StableOrder: the ranking of n distances.
#include "qtz/alerts/window_search.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

using qtz::ConstView;
using qtz::Index;
using namespace qtz::alerts;

constexpr Index kDim = 32, kWindow = 20;

struct Partition {
  std::vector<double> rows;
  std::vector<std::int64_t> times;
  WalkSettings settings;
  explicit Partition(Index n) : rows(n * kDim), times(n) {
    std::mt19937_64 gen(3);
    std::normal_distribution<double> dist(0.0, 0.2);
    for (double& v : rows) v = dist(gen);
    for (Index i = 0; i < n; ++i) times[i] = 100000000 + 30 * i;
    settings.window_len = 30.0 * (kWindow - 1);
    settings.query_start = 1.0;  // a query span before the partition: nothing excluded
    settings.query_end = 2.0;
  }
  ConstView<double> view() const {
    return qtz::contiguous_view<const double>(rows.data(), times.size(), kDim);
  }
  ConstView<std::int64_t> time_view() const {
    return qtz::contiguous_view<const std::int64_t>(times.data(), times.size(), 1);
  }
};

struct Queries {
  std::vector<std::vector<double>> data;
  std::vector<ConstView<double>> views;
  explicit Queries(bool shared) {
    std::mt19937_64 gen(9);
    std::normal_distribution<double> dist(0.0, 0.2);
    std::vector<double> window(kWindow * kDim);
    for (double& v : window) v = dist(gen);
    for (Index drop = 0; drop < kWindow; ++drop) {
      std::vector<double> q;
      for (Index r = 0; r < kWindow; ++r)
        if (r != drop)
          q.insert(q.end(), window.begin() + r * kDim, window.begin() + (r + 1) * kDim);
      if (!shared)
        for (double& v : q) v += 1e-3 * dist(gen);
      data.push_back(std::move(q));
    }
    for (auto& q : data)
      views.push_back(qtz::contiguous_view<const double>(q.data(), kWindow - 1, kDim));
  }
};

void BM_WalkWindows(benchmark::State& state) {
  Partition p(state.range(0));
  for (auto _ : state) {
    WalkResult r = walk_windows(p.time_view(), p.settings);
    benchmark::DoNotOptimize(r.first.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void score(benchmark::State& state, bool shared) {
  Partition p(state.range(0));
  Queries q(shared);
  const WalkResult walk = walk_windows(p.time_view(), p.settings);
  const std::vector<double> gammas{0.1, 0.5};
  std::vector<double> out(walk.first.size() * q.views.size());
  for (auto _ : state) {
    score_windows(p.view(), q.views, walk.first, walk.last, gammas, 1, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["windows"] = static_cast<double>(walk.first.size());
  state.SetItemsProcessed(state.iterations() * static_cast<Index>(walk.first.size()));
}

void BM_ScoreDropEach(benchmark::State& state) { score(state, true); }
void BM_ScoreIndependent(benchmark::State& state) { score(state, false); }

void BM_StableOrder(benchmark::State& state) {
  const Index n = state.range(0);
  std::mt19937_64 gen(5);
  std::normal_distribution<double> dist(0.01, 0.005);
  std::vector<double> keys(n);
  for (double& v : keys) v = dist(gen);
  std::vector<Index> order(n);
  for (auto _ : state) {
    stable_order(keys.data(), n, 1, order);
    benchmark::DoNotOptimize(order.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_WalkWindows)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScoreDropEach)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScoreIndependent)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StableOrder)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
