// Google Benchmark of the window feature kernel: W windows of 64 rows over 4
// columns, for the feature sets of the summary, higher-order and union
// transformers, on all hardware threads.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "qtz/features/window_features.hpp"
#include "qtz/window/normalize.hpp"

using qtz::features::Feature;

namespace {

constexpr std::size_t kLength = 64;
constexpr std::size_t kColumns = 4;

const std::vector<Feature> kSummary = {Feature::agg_mean,   Feature::agg_max, Feature::agg_min,
                                       Feature::agg_median, Feature::agg_sum, Feature::agg_std,
                                       Feature::agg_var};
const std::vector<Feature> kHigher = {Feature::quantile_25,    Feature::quantile_75,
                                      Feature::quantile_range, Feature::agg_sum,
                                      Feature::agg_skew,       Feature::agg_kurt};
// Builds 18 + 7 + 3 = 28 entries. The cast relies on the enum values 1 to 18 being features, and
// agg_sum is entered twice, once through kSummary and once in the last loop.
std::vector<Feature> union_features() {
  std::vector<Feature> f;
  for (int c = 1; c <= 18; ++c) f.push_back(static_cast<Feature>(c));
  for (Feature a : kSummary) f.push_back(a);
  for (Feature a : {Feature::agg_sum, Feature::agg_skew, Feature::agg_kurt}) f.push_back(a);
  return f;
}

void run(benchmark::State& state, const std::vector<Feature>& features) {
  const auto W = static_cast<std::size_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  // The last window starts at row W - 1 and needs kLength rows, so W + 63 rows are just enough:
  // 1,000 windows take 1,063 rows.
  const std::size_t n = W + kLength - 1;
  std::mt19937_64 gen(7);
  std::normal_distribution<double> normal;
  std::vector<double> data(n * kColumns);
  double level = 0;
  // A single random walk runs through the flat array, so the columns of a row are consecutive
  // points of the same walk and are strongly correlated.
  for (double& v : data) v = (level += normal(gen));
  // Must list exactly kColumns columns, because row_width below sizes the output from that
  // constant.
  std::vector<std::int64_t> cols = {0, 1, 2, 3};
  std::vector<std::int64_t> starts(W);
  // Windows advance by one row, so neighbours share 63 of their 64 rows.
  for (std::size_t w = 0; w < W; ++w) starts[w] = static_cast<std::int64_t>(w);
  const auto table =
      qtz::contiguous_view<const double>(data.data(), static_cast<qtz::Index>(n), kColumns);
  qtz::features::FeatureWindows t;
  t.columns = cols;
  t.starts = starts;
  t.length = kLength;
  // The output width depends on the feature set, so it is asked for rather than computed here; out
  // then holds one row of that width per window.
  const std::size_t width = qtz::features::row_width(features, kColumns, kLength);
  std::vector<double> out(W * width);
  for (auto _ : state) {
    qtz::features::compute_window_features(
        table, t, features,
        qtz::contiguous_view(out.data(), static_cast<qtz::Index>(W),
                             static_cast<qtz::Index>(width)),
        threads);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * W));
  state.counters["threads"] = threads;
}

void BM_Summary(benchmark::State& s) { run(s, kSummary); }
void BM_HigherOrder(benchmark::State& s) { run(s, kHigher); }
void BM_Union(benchmark::State& s) { run(s, union_features()); }

void BM_NormalizeRows(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  std::vector<double> in(rows * kLength), out(rows * kLength), mean(rows), sd(rows);
  // A slow sine moves 0.64 radians over a row of 64 values, so no row is constant and each has a
  // nonzero spread.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.01 * static_cast<double>(i));
  for (auto _ : state) {
    qtz::window::normalize_rows(qtz::ConstView<double>(in.data(), rows, kLength, kLength, 1), {},
                                qtz::StridedView<double>(out.data(), rows, kLength, kLength, 1),
                                mean, sd, 1);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

void sizes(benchmark::internal::Benchmark* b) {
  // hardware_concurrency may return 0 when the count is unknown; the maximum keeps the thread
  // argument at 1 or more.
  const int hw = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int w : {1000, 10000, 100000}) {
    // The order matters: run reads the window count from range(0) and the thread count from
    // range(1).
    b->Args({w, 1});
    b->Args({w, hw});
  }
  // Wall time is used because the CPU time of the main thread leaves out work done on other
  // threads and would flatter the parallel runs.
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_Summary)->Apply(sizes);
BENCHMARK(BM_HigherOrder)->Apply(sizes);
BENCHMARK(BM_Union)->Apply(sizes);
BENCHMARK(BM_NormalizeRows)->Arg(4000)->Arg(400000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
