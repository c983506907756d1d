// The recursion of the fit for several parameter sets at once, interleaved in the lanes of
// vectors (a speed device: each lane's arithmetic is that of run_series,
// holt_winters_recursion.cpp), and the vector division of the state refinement's Jacobian.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "holt_winters_fit.hpp"
#include "qtz/common/simd.hpp"

namespace qtz::engine::hw_fit {

namespace {

// Vectors of two lanes (the width every x86-64 and ARM64 processor has) and, where the
// processor has AVX2, of four, and where it has AVX-512, of eight for the additive form (a
// pass of 16 or 24 additive lanes there takes about 1.3 or 2 times as long as one of eight,
// less per lane; the divisions of the multiplicative form take as long per lane in them as
// in vectors of four, so its passes keep those). Each lane's arithmetic is the same in all
// of them, and the core is built without contraction into fused multiply-adds
// (-ffp-contract=off), so the results are too.
typedef double V2 __attribute__((vector_size(16)));
typedef std::int64_t M2 __attribute__((vector_size(16)));
std::atomic<bool> lanes_on{true};

#ifdef QTZ_SIMD_X86
typedef double V4 __attribute__((vector_size(32)));
typedef std::int64_t M4 __attribute__((vector_size(32)));
typedef double V8 __attribute__((vector_size(64)));
typedef std::int64_t M8 __attribute__((vector_size(64)));
#endif

template <class V, int K>
inline __attribute__((always_inline)) void lane_states(const V* level, const V* trend,
                                                       const double* sea, std::size_t m,
                                                       std::size_t pos, State* end) {
  constexpr int L = sizeof(V) / sizeof(double);
  for (int k = 0; k < K; ++k) {
    end[k].level = level[k / L][k % L];
    end[k].trend = trend[k / L][k % L];
    end[k].seasonal.resize(m);
    for (std::size_t j = 0; j < m; ++j)
      end[k].seasonal[j] = sea[j * K + static_cast<std::size_t>(k)];
    end[k].pos = pos;
  }
}

// A lane's error sum: infinite once one of its predictions was not finite (at a missing
// sample: `bad`; at an observed one the sum is not finite then).
inline double lane_sum(std::int64_t bad, double sum) {
  return bad || !std::isfinite(sum) ? kInf : sum;
}

// The coefficients of the lanes of run_lanes_with (W vectors of each): alpha, alpha * beta,
// gamma, phi and those of LinearUpdate (1 - alpha, and the trend's of level and trend).
template <class V, int W>
struct LaneCoefficients {
  V a[W], ab[W], g[W], phi[W], ll[W], tl[W], tt[W];
};

// The running values of the lanes of run_lanes_with (W vectors of each).
template <class V, class M, int W>
struct LaneValues {
  V level[W], trend[W], sum[W];
  M bad[W];
};

// Samples [t0, t1) of run_lanes_with: the level, trend, error sums and flags are copied
// into locals whose address is never taken, so that they stay in registers from step to
// step (the arrays of LaneValues are read where a cut or the end stores states).
template <class V, class M, int K, bool Mult, bool Season, bool Abs, bool Damped, bool Out>
inline __attribute__((always_inline)) void run_lanes_part(
    const double* y, std::size_t t0, std::size_t t1,
    const LaneCoefficients<V, K / (sizeof(V) / sizeof(double))>& co, double* sea, std::size_t m,
    std::size_t& pos_io, std::size_t& used_io,
    LaneValues<V, M, K / (sizeof(V) / sizeof(double))>& io, double* const* out) {
  constexpr int L = sizeof(V) / sizeof(double);  // lanes per vector
  constexpr int W = K / L;
  V level[W], trend[W], sum[W];
  M bad[W];
  for (int w = 0; w < W; ++w) {
    level[w] = io.level[w];
    trend[w] = io.trend[w];
    sum[w] = io.sum[w];
    bad[w] = io.bad[w];
  }
  const V zero = V{} * 0.0;
  const M none = M{} * 0;
  const M abs_mask = none + std::numeric_limits<std::int64_t>::max();
  std::size_t pos = pos_io, used = used_io;
  for (std::size_t t = t0; t < t1; ++t) {
    const double y0 = y[t];
    const bool fin = std::isfinite(y0), nan = std::isnan(y0);
    used += fin ? 1 : 0;
    double* sp = Season ? sea + pos * K : nullptr;
    for (int w = 0; w < W; ++w) {
      V sv = zero;
      if constexpr (Season) std::memcpy(&sv, sp + L * w, sizeof sv);
      // Without damping phi is 1 and phi * trend is the trend itself.
      V damped;
      if constexpr (Damped)
        damped = co.phi[w] * trend[w];
      else
        damped = trend[w];
      const V prev = level[w] + damped;
      V pr = prev;
      if constexpr (Season) pr = Mult ? prev * sv : prev + sv;
      if constexpr (Out)
        for (int i = 0; i < L; ++i) out[L * w + i][t] = pr[i];
      V yv = zero + y0;
      if (!fin) {
        bad[w] |= ((pr - pr) == zero) == none;  // inf - inf and NaN - NaN are NaN
        if (nan) yv = pr;
      }
      // The updates of advance, as run_series takes them (`e`: the one-step error).
      V u, e;
      if constexpr (Season) {
        if constexpr (Mult) {
          e = yv - pr;
          // u = sv != 0 ? yv / sv : yv, and yl = prev != 0 ? yv / prev : sv, lane by lane
          const M sv_set = sv != zero, prev_set = prev != zero;
          u = (V)((sv_set & (M)(yv / sv)) | (~sv_set & (M)(yv)));
          const V yl = (V)((prev_set & (M)(yv / prev)) | (~prev_set & (M)(sv)));
          sv = sv + co.g[w] * (yl - sv);
        } else {
          u = yv - sv;
          e = u - prev;
          sv = sv + co.g[w] * e;
        }
        std::memcpy(sp + L * w, &sv, sizeof sv);
      } else {
        u = yv;
        e = yv - prev;
      }
      if (fin) {
        // A prediction that is not finite makes the error and the sum (of values >= 0)
        // not finite for good: it is caught at the end.
        if constexpr (Abs)
          sum[w] += (V)((M)(e)&abs_mask);
        else
          sum[w] += e * e;
      }
      const V l = co.ll[w] * prev + co.a[w] * u;
      trend[w] = co.tl[w] * level[w] + co.tt[w] * trend[w] + co.ab[w] * u;
      level[w] = l;
    }
    if constexpr (Season) {
      if (++pos == m) pos = 0;
    }
  }
  for (int w = 0; w < W; ++w) {
    io.level[w] = level[w];
    io.trend[w] = trend[w];
    io.sum[w] = sum[w];
    io.bad[w] = bad[w];
  }
  pos_io = pos;
  used_io = used;
}

template <class V, class M, int K, bool Mult, bool Season, bool Abs, bool Damped>
inline __attribute__((always_inline)) std::size_t run_lanes_with(const double* y, std::size_t n,
                                                                 const Params* p,
                                                                 const State* const* s, double* sea,
                                                                 double* acc, double* const* out,
                                                                 State* end, const LaneCuts* cuts) {
  constexpr int L = sizeof(V) / sizeof(double);  // lanes per vector
  static_assert(K % L == 0);
  constexpr int W = K / L;
  LaneCoefficients<V, W> co;
  LaneValues<V, M, W> run;
  const std::size_t m = s[0]->seasonal.size();
  for (int k = 0; k < K; ++k) {
    const int w = k / L, i = k % L;
    const LinearUpdate c(p[k]);
    co.a[w][i] = p[k].alpha;
    co.ab[w][i] = c.ab;
    co.g[w][i] = p[k].gamma;
    co.phi[w][i] = p[k].phi;
    co.ll[w][i] = c.ll;
    co.tl[w][i] = c.tl;
    co.tt[w][i] = c.tt;
    run.level[w][i] = s[k]->level;
    run.trend[w][i] = s[k]->trend;
    run.sum[w][i] = 0.0;
    run.bad[w][i] = 0;
    for (std::size_t j = 0; j < m; ++j)
      sea[j * K + static_cast<std::size_t>(k)] = s[k]->seasonal[j];
  }
  std::size_t pos = s[0]->pos, used = 0;
  const std::size_t cut_count = cuts ? cuts->count : 0;
  std::size_t t = 0;
  for (std::size_t next_cut = 0; next_cut <= cut_count; ++next_cut) {
    const std::size_t stop = next_cut < cut_count ? std::min(cuts->at[next_cut], n) : n;
    if (stop > t) {
      if (out)
        run_lanes_part<V, M, K, Mult, Season, Abs, Damped, true>(y, t, stop, co, sea, m, pos, used,
                                                                 run, out);
      else
        run_lanes_part<V, M, K, Mult, Season, Abs, Damped, false>(y, t, stop, co, sea, m, pos, used,
                                                                  run, out);
      t = stop;
    }
    if (next_cut == cut_count) break;
    if (cuts->at[next_cut] > n || cuts->at[next_cut] == 0) continue;
    for (int k = 0; k < K; ++k)
      cuts->acc[next_cut * K + static_cast<std::size_t>(k)] =
          lane_sum(run.bad[k / L][k % L], run.sum[k / L][k % L]);
    cuts->used[next_cut] = used;
    if (cuts->end) lane_states<V, K>(run.level, run.trend, sea, m, pos, cuts->end + next_cut * K);
  }
  for (int k = 0; k < K; ++k) acc[k] = lane_sum(run.bad[k / L][k % L], run.sum[k / L][k % L]);
  if (end) lane_states<V, K>(run.level, run.trend, sea, m, pos, end);
  return used;
}

#ifdef QTZ_SIMD_X86
template <int K, bool Mult, bool Season, bool Abs, bool Damped>
__attribute__((target("avx2"))) std::size_t run_lanes_avx2(const double* y, std::size_t n,
                                                           const Params* p, const State* const* s,
                                                           double* sea, double* acc,
                                                           double* const* out, State* end,
                                                           const LaneCuts* cuts) {
  return run_lanes_with<V4, M4, K, Mult, Season, Abs, Damped>(y, n, p, s, sea, acc, out, end, cuts);
}

template <int K, bool Mult, bool Season, bool Abs, bool Damped>
__attribute__((target("avx512f"))) std::size_t run_lanes_avx512(const double* y, std::size_t n,
                                                                const Params* p,
                                                                const State* const* s, double* sea,
                                                                double* acc, double* const* out,
                                                                State* end, const LaneCuts* cuts) {
  return run_lanes_with<V8, M8, K, Mult, Season, Abs, Damped>(y, n, p, s, sea, acc, out, end, cuts);
}
#endif

// K parameter sets over the same series at once, their recursions interleaved in the
// lanes of vectors (one alone is bound by the latency of its level/trend chain). Each
// lane takes the same operations in the same order as run_series, so its sums are those
// of a run of its own. Stores each set's error sum in acc[k] (infinite once one of its
// predictions is not finite). Each set starts from its own state s[k] (all of the same
// season and phase); with `out`, set k's predictions go to out[k]; with `end`, set k's
// state after the series goes to end[k]. `sea` holds K * m values.
template <int K, bool Mult, bool Season, bool Abs, bool Damped>
std::size_t run_lanes(const double* y, std::size_t n, const Params* p, const State* const* s,
                      double* sea, double* acc, double* const* out, State* end,
                      const LaneCuts* cuts = nullptr) {
#ifdef QTZ_SIMD_X86
  const int lanes = qtz::simd::lanes();
  // Eight-lane vectors for the additive form alone: the multiplicative passes are bound by
  // their divisions, which take as long per lane in them as in four-lane ones, while the
  // processor lowers its clock for such vectors.
  if constexpr (K % 8 == 0 && !Mult) {
    if (lanes >= 8)
      return run_lanes_avx512<K, Mult, Season, Abs, Damped>(y, n, p, s, sea, acc, out, end, cuts);
  }
  if constexpr (K % 4 == 0) {
    if (lanes >= 4)
      return run_lanes_avx2<K, Mult, Season, Abs, Damped>(y, n, p, s, sea, acc, out, end, cuts);
  }
#endif
  return run_lanes_with<V2, M2, K, Mult, Season, Abs, Damped>(y, n, p, s, sea, acc, out, end, cuts);
}

// out[i] = (col[i] - base[i]) / h for i < n, in vectors of V (the divisions take most of
// the time of a Jacobian's assembly; each value is the one the scalar expression gives).
template <class V>
inline __attribute__((always_inline)) void difference_quotients_with(const double* col,
                                                                     const double* base, double h,
                                                                     std::size_t n, double* out) {
  constexpr std::size_t L = sizeof(V) / sizeof(double);
  std::size_t i = 0;
  for (; i + L <= n; i += L) {
    V a, b;
    std::memcpy(&a, col + i, sizeof a);
    std::memcpy(&b, base + i, sizeof b);
    const V q = (a - b) / h;
    std::memcpy(out + i, &q, sizeof q);
  }
  for (; i < n; ++i) out[i] = (col[i] - base[i]) / h;
}

#ifdef QTZ_SIMD_X86
__attribute__((target("avx2"))) void difference_quotients_avx2(const double* col,
                                                               const double* base, double h,
                                                               std::size_t n, double* out) {
  difference_quotients_with<V4>(col, base, h, n, out);
}
#endif

}  // namespace

// True where an additive form's passes run on vectors of eight lanes: a pass of 16 or 24
// lanes costs less per lane than one of 8 there, so its callers take wider ones.
bool use_lanes(bool on) { return lanes_on.exchange(on, std::memory_order_relaxed); }

bool wide_additive(bool mult) { return !mult && qtz::simd::lanes() >= 8; }

// run_lanes for the form of a model, K parameter sets at once; `sea` is scratch space.
template <int K>
std::size_t run_lanes(bool mult, bool abs_err, const double* y, std::size_t n, const Params* p,
                      const State* const* s, std::vector<double>& sea, double* acc,
                      double* const* out, State* end, const LaneCuts* cuts) {
  if (!lanes_on.load(std::memory_order_relaxed))
    return run_lanes_by_series(K, mult, abs_err, y, n, p, s, sea, acc, out, end, cuts);
  sea.resize(K * s[0]->seasonal.size());
  double* sd = sea.data();
  bool damped = false;
  for (int k = 0; k < K; ++k) damped = damped || p[k].phi != 1.0;
  const auto form = [&]<bool Mult, bool Season, bool Abs>() {
    return damped ? run_lanes<K, Mult, Season, Abs, true>(y, n, p, s, sd, acc, out, end, cuts)
                  : run_lanes<K, Mult, Season, Abs, false>(y, n, p, s, sd, acc, out, end, cuts);
  };
  if (s[0]->seasonal.empty())
    return abs_err ? form.template operator()<false, false, true>()
                   : form.template operator()<false, false, false>();
  if (mult)
    return abs_err ? form.template operator()<true, true, true>()
                   : form.template operator()<true, true, false>();
  return abs_err ? form.template operator()<false, true, true>()
                 : form.template operator()<false, true, false>();
}

template std::size_t run_lanes<2>(bool, bool, const double*, std::size_t, const Params*,
                                  const State* const*, std::vector<double>&, double*,
                                  double* const*, State*, const LaneCuts*);
template std::size_t run_lanes<4>(bool, bool, const double*, std::size_t, const Params*,
                                  const State* const*, std::vector<double>&, double*,
                                  double* const*, State*, const LaneCuts*);
template std::size_t run_lanes<8>(bool, bool, const double*, std::size_t, const Params*,
                                  const State* const*, std::vector<double>&, double*,
                                  double* const*, State*, const LaneCuts*);
template std::size_t run_lanes<12>(bool, bool, const double*, std::size_t, const Params*,
                                   const State* const*, std::vector<double>&, double*,
                                   double* const*, State*, const LaneCuts*);
template std::size_t run_lanes<16>(bool, bool, const double*, std::size_t, const Params*,
                                   const State* const*, std::vector<double>&, double*,
                                   double* const*, State*, const LaneCuts*);
template std::size_t run_lanes<24>(bool, bool, const double*, std::size_t, const Params*,
                                   const State* const*, std::vector<double>&, double*,
                                   double* const*, State*, const LaneCuts*);

void difference_quotients(const double* col, const double* base, double h, std::size_t n,
                          double* out) {
  if (!lanes_on.load(std::memory_order_relaxed)) {
    for (std::size_t i = 0; i < n; ++i) out[i] = (col[i] - base[i]) / h;
    return;
  }
#ifdef QTZ_SIMD_X86
  // (vectors of eight would divide no faster per lane)
  if (qtz::simd::lanes() >= 4) return difference_quotients_avx2(col, base, h, n, out);
#endif
  difference_quotients_with<V2>(col, base, h, n, out);
}

}  // namespace qtz::engine::hw_fit
