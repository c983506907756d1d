// Window kernels at n = 10^4, 10^5, 10^6 rows of a row-major table (F = 8 feature columns,
// one target, one look-ahead column; lookback L = 24, horizon H = 12), beside a plain memcpy
// of the same number of output bytes (the memory-bandwidth floor).
#include <benchmark/benchmark.h>

#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "qtz/window/flatten.hpp"
#include "qtz/window/stacked.hpp"
#include "qtz/window/windowing.hpp"

namespace {

using qtz::window::ConstView;
using qtz::window::Index;

// Columns 0 to 7 are features and column 8 is the look-ahead, giving kCols = 9. The target is
// column 0, so it is also one of the features.
constexpr Index kF = 8, kL = 24, kH = 12, kCols = kF + 1;

// Shared input of the kernel benchmarks: the table, a view of it, the column lists and the window
// count that sizes the outputs. x points into values, so a copied Fixture would still view the
// original's buffer.
struct Fixture {
  std::vector<double> values;
  ConstView<double> x;
  std::vector<Index> features, target{0}, lookahead{kF};
  Index windows;
  explicit Fixture(Index n) : values(static_cast<std::size_t>(n * kCols)), features(kF) {
    std::mt19937_64 gen(7);
    std::normal_distribution<double> dist;
    for (double& v : values) v = dist(gen);
    // The table is row-major and contiguous: neighbouring rows lie kCols elements apart and
    // neighbouring columns one.
    x = ConstView<double>(values.data(), n, kCols, kCols, 1);
    std::iota(features.begin(), features.end(), Index{0});
    // kL, kH and the final 0 must match those in each WindowSpec below, because the output buffers
    // are sized from this count.
    windows = qtz::window::window_count(n, kL, kH, 0);
  }
};

// Takes the doubles written in one iteration and reports bytes per second. The kernels write
// different amounts per window, so compare them with the memcpy by this rate and not by time.
void set_counters(benchmark::State& state, Index elements) {
  state.SetBytesProcessed(state.iterations() * elements * static_cast<Index>(sizeof(double)));
}

void BM_CutWindows(benchmark::State& state) {
  Fixture f(state.range(0));
  // Each window gives 24 * 8 = 192 feature values, 12 target values and 12 look-ahead values, 216
  // doubles in all.
  std::vector<double> win(f.windows * kL * kF), tgt(f.windows * kH), la(f.windows * kH);
  for (auto _ : state) {
    qtz::window::cut_windows<double>(
        f.x,
        qtz::window::WindowSpec{qtz::IndexSpan(f.features.data(), kF),
                                qtz::IndexSpan(f.target.data(), 1),
                                qtz::IndexSpan(f.lookahead.data(), 1), kL, kH, 0},
        qtz::window::WindowBlocks<double>{win, tgt, la});
    benchmark::DoNotOptimize(win.data());
  }
  set_counters(state, f.windows * (kL * kF + 2 * kH));
}

void BM_FlattenWindows(benchmark::State& state) {
  Fixture f(state.range(0));
  // One row per window: 192 look-back values plus 12 look-ahead values, 204 doubles. The target
  // list is left empty, so no room is set aside for targets.
  std::vector<double> rows(f.windows * (kL * kF + kH));
  for (auto _ : state) {
    qtz::window::flatten_windows<double>(
        f.x,
        qtz::window::WindowSpec{qtz::IndexSpan(f.features.data(), kF),
                                {},
                                qtz::IndexSpan(f.lookahead.data(), 1),
                                kL,
                                kH,
                                0},
        rows);
    benchmark::DoNotOptimize(rows.data());
  }
  set_counters(state, f.windows * (kL * kF + kH));
}

void BM_FlattenLags(benchmark::State& state) {
  // Per-column look-back: every column at all 24 lags, oldest first (the same values as the
  // whole-window rows, column-major).
  Fixture f(state.range(0));
  std::vector<Index> cols, lags;
  // cols and lags are parallel lists, one pair per output column: (0, 24), (0, 23) down to (0, 1),
  // then (1, 24) and so on, 8 * 24 = 192 pairs.
  for (Index j = 0; j < kF; ++j)
    for (Index lag = kL; lag >= 1; --lag) cols.push_back(j), lags.push_back(lag);
  std::vector<double> rows(f.windows * (kL * kF + kH));
  for (auto _ : state) {
    // The feature list here has one entry per column and lag pair, so its length is cols.size()
    // and not kF. The lag span borrows that length, which holds because both lists grow together.
    qtz::window::flatten_lags<double, double>(
        f.x,
        qtz::window::WindowSpec{qtz::IndexSpan(cols.data(), static_cast<Index>(cols.size())),
                                {},
                                qtz::IndexSpan(f.lookahead.data(), 1),
                                kL,
                                kH,
                                0},
        qtz::IndexSpan(lags.data(), static_cast<Index>(cols.size())), rows);
    benchmark::DoNotOptimize(rows.data());
  }
  set_counters(state, f.windows * (kL * kF + kH));
}

// The same eight columns serve as features and as targets, so each window yields one row per
// column, with 24 look-back and 12 horizon values: 8 * 36 = 288 doubles.
void BM_LocalizedRows(benchmark::State& state) {
  Fixture f(state.range(0));
  std::vector<double> feats(f.windows * kF * kL), tgts(f.windows * kF * kH);
  for (auto _ : state) {
    qtz::window::localized_rows<double>(
        f.x,
        qtz::window::WindowSpec{qtz::IndexSpan(f.features.data(), kF),
                                qtz::IndexSpan(f.features.data(), kF),
                                {},
                                kL,
                                kH,
                                0},
        feats, tgts);
    benchmark::DoNotOptimize(feats.data());
  }
  set_counters(state, f.windows * kF * (kL + kH));
}

void BM_DifferenceRows(benchmark::State& state) {
  Fixture f(state.range(0));
  // Differencing 24 look-back values leaves 23, and last has room for one more value per window
  // and column. With the 12 targets that makes 23 + 1 + 12 = 36, which is why the counter below
  // can use kL + kH.
  std::vector<double> feats(f.windows * kF * (kL - 1)), last(f.windows * kF),
      tgts(f.windows * kF * kH);
  for (auto _ : state) {
    qtz::window::difference_rows<double>(
        f.x, qtz::window::WindowSpec{qtz::IndexSpan(f.features.data(), kF), {}, {}, kL, kH, 0},
        feats, last, tgts);
    benchmark::DoNotOptimize(feats.data());
  }
  set_counters(state, f.windows * kF * (kL + kH));
}

void BM_MemcpyFloor(benchmark::State& state) {
  // One memcpy of as many bytes as the window block of BM_CutWindows.
  const Index n = state.range(0);
  // Calls window_count directly, since the copy needs only the output size, 216 doubles per
  // window, and no input table.
  const Index elements = qtz::window::window_count(n, kL, kH, 0) * (kL * kF + 2 * kH);
  std::vector<double> src(elements, 1.0), dst(elements);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), sizeof(double) * elements);
    benchmark::DoNotOptimize(dst.data());
  }
  set_counters(state, elements);
}

// Begins with an arrow so that it continues the expression BENCHMARK(...) leaves open; the
// semicolon comes from each line that uses it. It gives every benchmark here the same three row
// counts.
#define QTZ_SIZES ->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_MemcpyFloor) QTZ_SIZES;
BENCHMARK(BM_CutWindows) QTZ_SIZES;
BENCHMARK(BM_FlattenWindows) QTZ_SIZES;
BENCHMARK(BM_FlattenLags) QTZ_SIZES;
BENCHMARK(BM_LocalizedRows) QTZ_SIZES;
BENCHMARK(BM_DifferenceRows) QTZ_SIZES;

}  // namespace

BENCHMARK_MAIN();
