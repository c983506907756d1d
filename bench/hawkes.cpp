// Per-event loops of the Hawkes-process fit on a synthetic sequence of n = 10^3, 10^4, 10^5
// events of 4 types with a history of 20 events (power-law kernel, eta 2).
#include "qtz/causal/hawkes.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using namespace qtz::causal;

constexpr Index kD = 4, kNh = 20;
constexpr HawkesKernelSpec kPower{HawkesKernel::power, 2};

struct Fixture {
  std::vector<std::uint64_t> types;
  std::vector<double> t, delta, ddtt, qself, qhist, mu, beta, a, q, h;
  std::vector<Index> order, offsets, types_of;
  HawkesEvents ev;
  TypeGroups groups;
  ConstMatrix matrix() const { return qtz::contiguous_view(a.data(), kD, kD); }
  // For an event with a full history, the starting weights add up to one: 0.5 in qself plus 20 *
  // 0.025 in qhist. Every entry of a starts at 0.1.
  explicit Fixture(Index n)
      : types(n),
        t(n),
        delta(n * kNh),
        ddtt(n),
        qself(n, 0.5),
        qhist(n * kNh, 0.025),
        mu(kD, 0.3),
        beta(kD, 1.0),
        a(kD * kD, 0.1),
        q(kD * kD),
        h(kD * kD),
        types_of(n * kNh) {
    std::mt19937_64 gen(5);
    std::exponential_distribution<double> gap(1.0);
    std::uniform_int_distribution<int> ty(0, kD - 1);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (Index i = 0; i < n; ++i) {
      types[i] = ty(gen);
      t[i] = i == 0 ? 0.0 : t[i - 1] + gap(gen);
      // The first event has no predecessor, so its gap is NaN rather than 0, which would look like
      // a simultaneous event.
      ddtt[i] = i == 0 ? nan : t[i] - t[i - 1];
      // The history holds the m events just before i, oldest first. For i = 25 these are events 5
      // to 24; for i = 3 only slots 0 to 2 are filled, and the other 17 get NaN in delta and
      // kTypeFiller in types_of.
      const Index m = i >= kNh ? kNh : i, first = i >= kNh ? i - kNh : 0;
      for (Index j = 0; j < kNh; ++j) {
        delta[i * kNh + j] = j < m ? t[i] - t[first + j] : nan;
        types_of[i * kNh + j] = j < m ? static_cast<Index>(types[first + j]) : kTypeFiller;
      }
    }
    offsets.push_back(0);
    // Lists the events type by type: those of type k sit in order from offsets[k] up to offsets[k
    // + 1]. Event 0 is left out, so order ends with n - 1 entries and offsets with kD + 1.
    for (Index k = 0; k < kD; ++k) {
      for (Index i = 1; i < n; ++i)
        if (static_cast<Index>(types[i]) == k) order.push_back(i);
      offsets.push_back(static_cast<Index>(order.size()));
    }
    // Set last, once the arrays are filled and order and offsets have stopped growing.
    ev = {types, n, kNh, delta, ddtt, kD};
    groups = {order, offsets};
  }
};

void BM_UpdateQ(benchmark::State& st) {
  Fixture f(st.range(0));
  for (auto _ : st) {
    // mu, beta and the matrix stay fixed between iterations, so repeated calls work from the same
    // parameters.
    hawkes_update_q(f.ev, kPower, f.mu, f.beta, f.matrix(), f.qself, f.qhist);
    benchmark::DoNotOptimize(f.qhist.data());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}

void BM_ImpactCoefficients(benchmark::State& st) {
  Fixture f(st.range(0));
  for (auto _ : st) {
    hawkes_impact_coefficients(f.ev, f.types_of, f.groups, kPower, f.beta, f.qhist,
                               qtz::contiguous_view(f.q.data(), kD, kD),
                               qtz::contiguous_view(f.h.data(), kD, kD));
    benchmark::DoNotOptimize(f.h.data());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}

void BM_UpdateBeta(benchmark::State& st) {
  Fixture f(st.range(0));
  HawkesFitSettings settings;
  settings.kernel = kPower;
  settings.beta = {HawkesPrior::gg, 0.1, 1.01, 0.01};
  for (auto _ : st) {
    // Made anew on each iteration so that every update starts from 1.0; reusing the vector would
    // start later calls from the previous result.
    std::vector<double> beta(kD, 1.0);
    hawkes_update_beta(f.ev, {}, f.groups, settings, f.matrix(), f.qself, f.qhist, beta);
    benchmark::DoNotOptimize(beta.data());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}

void BM_EventLoglik(benchmark::State& st) {
  Fixture f(st.range(0));
  for (auto _ : st) {
    const HawkesLoglik l = hawkes_event_loglik(f.ev, kPower, f.mu, f.beta, f.matrix());
    // Adding the two parts makes both of them observable, so neither computation can be dropped.
    benchmark::DoNotOptimize(l.sum_log + l.compensator);
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}

void BM_L0L2(benchmark::State& st) {
  const Index k = st.range(0);
  std::vector<double> q(k, 3.0), h(k, 1.5), x(k), xs(k), xn(k);
  // Replaces the initial 3.0 with a repeating pattern 0, 0.5, ... 3.0, so the coordinates differ
  // and some are exactly zero, while h stays at 1.5.
  for (Index i = 0; i < k; ++i) q[i] = (i % 7) * 0.5;
  for (auto _ : st) {
    benchmark::DoNotOptimize(hawkes_l0l2(q, h, {1.1, 0.1, 0.01}, x, xs, xn).l0norm);
  }
  st.SetItemsProcessed(st.iterations() * k);
}

}  // namespace

BENCHMARK(BM_UpdateQ)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_ImpactCoefficients)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_UpdateBeta)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_EventLoglik)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_L0L2)->Arg(16)->Arg(1024);
BENCHMARK_MAIN();
