// Event alignment loops (bucket assignment, reconciliation, slot emission) and window index
// construction on synthetic event sequences of 10^3, 10^4, 10^5 and 10^6 events.
#include "qtz/causal/event_alignment.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using namespace qtz::causal;

// Running sum of exponential gaps with mean 1, so the stamps come out in ascending order and n
// events span about n time units.
std::vector<double> stamps(Index n) {
  std::mt19937_64 gen(3);
  std::exponential_distribution<double> gap(1.0);
  std::vector<double> t(n);
  double acc = 0;
  for (auto& v : t) v = (acc += gap(gen));
  return t;
}

void BM_Align(benchmark::State& state) {
  const Index n = state.range(0);
  const auto t = stamps(n);
  const double res = 1.0;
  // One slot more than the rounded-up span, so both ends have a slot: a span of 9.3 at resolution
  // 1 gives 10 + 1 = 11 slots.
  const Index g = static_cast<Index>(std::ceil((t.back() - t.front()) / res)) + 1;
  std::vector<Index> b(n), order(n), occ(n), start(n + 1), w(n);
  for (auto _ : state) {
    const qtz::ConstView<double> tv(t.data(), n, 1, 1, 1);
    assign_buckets(tv, t.front(), res, g, BucketRule::min_distance, b);
    const Index k = group_by_bucket(b.data(), n, g, order, occ, start);
    reconcile_nearest(tv, order.data(), occ.data(), start.data(), k, t.front(), res, w);
    // The first call gets empty outputs and serves to learn r.kept; the second, with the same
    // arguments, fills buffers of exactly that size. Both are timed, as are the allocations.
    SlotResult r = emit_slots(occ.data(), w.data(), k, g, true, 4, {}, {});
    std::vector<Index> kb(r.kept), orig(r.kept);
    emit_slots(occ.data(), w.data(), k, g, true, 4, kb, orig);
    benchmark::DoNotOptimize(orig.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Align)->RangeMultiplier(10)->Range(1000, 1000000);

void BM_WindowIndex(benchmark::State& state) {
  const Index n = state.range(0), wlen = 20;
  // The count must use the same length, stride and flags as window_index below, since it sizes the
  // output at wlen indices per window.
  std::vector<Index> out(window_count(n, wlen, 1, false, true) * wlen);
  for (auto _ : state) {
    window_index(n, wlen, 1, false, true, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_WindowIndex)->RangeMultiplier(10)->Range(1000, 1000000);

}  // namespace

BENCHMARK_MAIN();
