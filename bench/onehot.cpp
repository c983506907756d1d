// write_one_hot / one_hot on alert windows: samples x 10 steps over 7 fields (76 codes in all),
// the layout of the run-time embedder's feed, for 10^3, 10^4 and 10^5 windows, float32 and
// float64 blocks, on one thread and under the default thread policy.
#include "qtz/alerts/onehot.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

using qtz::ConstView;
using qtz::Index;

// The widths add up to 76, the number of output elements written per step over all fields.
const std::vector<Index> kWidths{20, 16, 12, 10, 8, 6, 4};
constexpr Index kSteps = 10;

template <class Out>
void run(benchmark::State& state, int threads) {
  const Index samples = state.range(0);
  const auto nf = static_cast<Index>(kWidths.size());
  std::mt19937 gen(3);
  std::vector<std::int64_t> x(samples * kSteps * nf);
  // The remainder keeps each code between 0 and kWidths[f] - 1, so it always has a column in the
  // block of its field.
  for (Index i = 0; i < samples * kSteps; ++i)
    for (Index f = 0; f < nf; ++f) x[i * nf + f] = static_cast<std::int64_t>(gen() % kWidths[f]);
  std::vector<ConstView<std::int64_t>> views;
  std::vector<std::vector<Out>> out;
  std::vector<qtz::OutSpan<Out>> ptrs;
  Index elements = 0;
  for (Index f = 0; f < nf; ++f) {
    // The fields are interleaved in x, so a view starts at offset f and strides 70 per sample and
    // 7 per step. Field 2 of sample 1 at step 3 is element 2 + 70 + 21 = 93.
    views.push_back({x.data() + f, samples, kSteps, kSteps * nf, nf});
    // Growing out moves the inner vectors but keeps their heap blocks, so element pointers taken
    // for earlier fields stay valid.
    out.emplace_back(samples * kSteps * kWidths[f]);
    ptrs.emplace_back(out.back());
    elements += samples * kSteps * kWidths[f];
  }
  for (auto _ : state) {
    qtz::alerts::one_hot(views.data(), kWidths.data(), nf, ptrs.data(), threads);
    benchmark::DoNotOptimize(ptrs.data());
    // The blocks are written through pointers; this makes the compiler treat those writes as seen,
    // so they are not removed.
    benchmark::ClobberMemory();
  }
  // Counts output bytes only: 1,000 windows give 1,000 * 10 * 76 = 760,000 elements per iteration,
  // or 3.04 MB as float.
  state.SetBytesProcessed(state.iterations() * elements * static_cast<Index>(sizeof(Out)));
  state.counters["windows/s"] = benchmark::Counter(
      static_cast<double>(samples * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_OneHotFloat32OneThread(benchmark::State& s) { run<float>(s, 1); }
void BM_OneHotFloat32(benchmark::State& s) { run<float>(s, 0); }
void BM_OneHotFloat64OneThread(benchmark::State& s) { run<double>(s, 1); }
void BM_OneHotFloat64(benchmark::State& s) { run<double>(s, 0); }

}  // namespace

BENCHMARK(BM_OneHotFloat32OneThread)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneHotFloat32)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_OneHotFloat64OneThread)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneHotFloat64)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_MAIN();
