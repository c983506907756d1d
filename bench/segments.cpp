// Raw-row window kernels of the rolling prediction at n = 10^3, 10^4, 10^5 windows of a
// row-major table of m = 6 columns (5 targets, 1 exogenous), window width 26 (look-back 24,
// look-ahead 1), beside a plain memcpy of the same number of bytes.
#include "qtz/window/segments.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using qtz::window::Index;

constexpr Index kM = 6, kW = 26, kL = 1;

// Owns the buffers behind the views and spans handed to the kernels, so it must outlive them and
// its vectors must not be resized while they are in use. At n = 1000, seg holds 1000 * 26 * 6 =
// 156000 doubles.
struct Fixture {
  std::vector<double> values, seg, pred, future;
  // Targets 0 to 4 and exogenous column 5 together cover the kM = 6 columns. Their counts are
  // repeated as the literals 5 and 1 in the size of pred and in BM_AdvanceSegments, so change them
  // together.
  std::vector<Index> targets{0, 1, 2, 3, 4}, exog{5};
  explicit Fixture(Index n)
      : values(static_cast<std::size_t>(n * kM)),
        seg(static_cast<std::size_t>(n * kW * kM)),
        pred(static_cast<std::size_t>(n * 5)),
        future{1.0} {
    std::mt19937_64 gen(11);
    std::normal_distribution<double> dist;
    for (double& v : values) v = dist(gen);
    for (double& v : pred) v = dist(gen);
  }
};

void BM_SegmentWindows(benchmark::State& state) {
  const Index n = state.range(0);
  Fixture f(n);
  qtz::window::ConstView<double> x(f.values.data(), n, kM, kM, 1);
  for (auto _ : state) {
    // The output has x.rows windows, one for each row of the table.
    qtz::window::segment_windows(x, qtz::window::Segments{f.seg, x.rows, kW, x.cols, kL});
    benchmark::DoNotOptimize(f.seg.data());
  }
  state.SetBytesProcessed(state.iterations() * n * kW * kM * Index(sizeof(double)));
}

void BM_AdvanceSegments(benchmark::State& state) {
  const Index n = state.range(0);
  Fixture f(n);
  qtz::ConstView<double> p{f.pred.data(), n, 5, 5, 1};
  for (auto _ : state) {
    // seg starts as zeros and is not refilled between iterations, so each pass begins from what
    // the previous one left there.
    qtz::window::advance_segments(
        qtz::window::Segments{f.seg, n, kW, kM, kL}, p,
        qtz::window::SegmentMove{qtz::IndexSpan(f.targets.data(), 5),
                                 qtz::IndexSpan(f.exog.data(), 1), f.future.data()});
    benchmark::DoNotOptimize(f.seg.data());
  }
  state.SetBytesProcessed(state.iterations() * n * kW * kM * Index(sizeof(double)));
}

void BM_MemcpyFloor(benchmark::State& state) {
  const Index n = state.range(0);
  // Constructing both vectors writes their elements, which keeps the first touch of the memory out
  // of the timed loop.
  std::vector<double> a(static_cast<std::size_t>(n * kW * kM), 1.0), b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), sizeof(double) * a.size());
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(state.iterations() * n * kW * kM * Index(sizeof(double)));
}

BENCHMARK(BM_SegmentWindows)->RangeMultiplier(10)->Range(1000, 100000);
BENCHMARK(BM_AdvanceSegments)->RangeMultiplier(10)->Range(1000, 100000);
BENCHMARK(BM_MemcpyFloor)->RangeMultiplier(10)->Range(1000, 100000);

}  // namespace

BENCHMARK_MAIN();
