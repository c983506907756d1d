#include "holt_winters_fit.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "qtz/common/optimize.hpp"
#include "qtz/common/threads.hpp"
#include "qtz/engine/interpolators.hpp"

namespace qtz::engine::hw_fit {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPhiMin = 0.8, kPhiMax = 0.995;
// Initial-state refinement: at most this many state components (seasons up to 398)
// and this many Jacobian cells (rows beyond cells / components are left out of it).
constexpr std::size_t kMaxLeastSquaresStates = 400;
constexpr std::size_t kMaxLeastSquaresCells = std::size_t{1} << 22;
// The start heuristic looks at the first this many seasons.
constexpr std::size_t kInitialStateSeasons = 10;
// The "start" candidate's initial state comes from this many first seasons.
constexpr std::size_t kStartSeasons = 3;
// The "start" candidate replaces the joint one only when its out-of-sample error is
// below this fraction of the joint one's (one season of forecasts is a noisy judge).
constexpr double kSwitchRatio = 0.9;
// Held-out samples of the out-of-sample choice for a model without season.
constexpr std::size_t kValidationSteps = 12;
// Forecast origins of the out-of-sample choice of a seasonal model: the candidates
// forecast the last season from before it and the season before that from before it
// (one season alone is too noisy a judge); the second origin is left out where the
// series is too short for it. A model without season is judged at one origin (on the
// annual series measured a second one made the choice worse).
constexpr std::size_t kValidationOrigins = 2;
// Local-search evaluations per parameter when the chosen candidate is fitted again on
// all samples from its parameters (it starts close to its optimum).
constexpr int kRefitEvaluations = 20;
// Separate starts of the local parameter search.
constexpr std::size_t kSearchStarts = 1;
// Rounds of initial-state refinement alternating with the local parameter search.
constexpr int kRefineRounds = 1;
// Forecasts of a positive series that stay below this share of the way from the floor up
// to the series' lowest value fall far below anything the series has shown.
constexpr double kPlausibleShare = 0.25;
// The weight of the fit's parallel loop (fit_many) for the threading policy
// (qtz/common/threads.hpp), in element operations (about a nanosecond each), from its times
// on monthly series of 500 to 4,000 samples: its jobs take 300 to 800 per sample of each
// job's series (their searches score a few hundred parameter sets).
constexpr std::int64_t kFitWorkPerSample = 512;

// The same recursion as predict_one/advance over a whole series, specialised on the
// form and kept in local variables (the parameter search spends its time here). Sums the
// squared (or absolute) one-step errors of the finite observations into `acc` / `count`
// and, with `out`, stores every prediction. `sea` is the seasonal state by phase (changed
// in place; unused without season). Returns false as soon as a prediction is not finite.
template <bool Mult, bool Season, bool Abs>
bool run_series(const double* y, std::size_t n, const Params& p, double level, double trend,
                double* sea, std::size_t m, std::size_t pos, double& acc, std::size_t& count,
                double* out, State* end) {
  const double a = p.alpha, g = p.gamma, phi = p.phi;
  const LinearUpdate c(p);
  // Local accumulators: through the references the compiler would store them every step.
  double sum = 0;
  std::size_t used = 0;
  for (std::size_t t = 0; t < n; ++t) {
    const double prev = level + phi * trend;
    double pr = prev;
    if constexpr (Season) pr = Mult ? prev * sea[pos] : prev + sea[pos];
    if (!std::isfinite(pr)) return false;
    if (out) out[t] = pr;
    double yv = y[t];
    const bool fin = std::isfinite(yv);
    if (!fin && std::isnan(yv)) yv = pr;
    // The updates of advance; `e` is the one-step error (for an additive season worked
    // out as (y - s) - prev, which the seasonal update takes too).
    double u = yv, e;
    if constexpr (Season) {
      double& sv = sea[pos];
      if constexpr (Mult) {
        e = yv - pr;
        u = sv != 0.0 ? yv / sv : yv;
        const double yl = prev != 0.0 ? yv / prev : sv;
        sv = sv + g * (yl - sv);
      } else {
        u = yv - sv;
        e = u - prev;
        sv = sv + g * e;
      }
      if (++pos == m) pos = 0;
    } else {
      e = yv - prev;
    }
    if (fin) {
      sum += Abs ? std::fabs(e) : e * e;
      ++used;
    }
    const double l = c.ll * prev + a * u;
    trend = c.tl * level + c.tt * trend + c.ab * u;
    level = l;
  }
  acc = sum;
  count = used;
  if (end) {
    end->level = level;
    end->trend = trend;
    end->pos = pos;
  }
  return true;
}

// Vectors of two lanes (the width every x86-64 and ARM64 processor has) and, where the
// processor has AVX2, of four, and where it has AVX-512, of eight for the additive form (a
// pass of 16 or 24 additive lanes there takes about 1.3 or 2 times as long as one of eight,
// less per lane; the divisions of the multiplicative form take as long per lane in them as
// in vectors of four, so its passes keep those). Each lane's arithmetic is the same in all
// of them, and the core is built without contraction into fused multiply-adds
// (-ffp-contract=off), so the results are too.
typedef double V2 __attribute__((vector_size(16)));
typedef std::int64_t M2 __attribute__((vector_size(16)));
#if defined(__x86_64__) && defined(__GNUC__)
#define QTZ_HW_AVX2 1
typedef double V4 __attribute__((vector_size(32)));
typedef std::int64_t M4 __attribute__((vector_size(32)));
typedef double V8 __attribute__((vector_size(64)));
typedef std::int64_t M8 __attribute__((vector_size(64)));
#endif

std::atomic<int> lanes_cap{8};
std::atomic<bool> reuse_on{true};
std::atomic<std::uint64_t> reused_count{0};
std::atomic<std::uint64_t> threaded_count{0};

// The threads of a loop over `items` items of `steps` steps of `weight` element operations
// in all (qtz::thread_count), at most one per item; counted in threaded_regions() where
// more than one.
int loop_threads(std::int64_t items, std::int64_t steps, std::int64_t weight) {
  const int threads = static_cast<int>(std::min<std::int64_t>(qtz::thread_count(steps, 0, weight),
                                                              std::max<std::int64_t>(1, items)));
  if (threads > 1) threaded_count.fetch_add(1, std::memory_order_relaxed);
  return threads;
}

// The lanes of the widest vectors the processor has: 8 (AVX-512), 4 (AVX2) or 2.
int lanes_detected() {
#ifdef QTZ_HW_AVX2
  static const int lanes = __builtin_cpu_supports("avx512f") ? 8
                           : __builtin_cpu_supports("avx2")  ? 4
                                                             : 2;
  return lanes;
#else
  return 2;
#endif
}

// True where an additive form's passes run on vectors of eight lanes: a pass of 16 or 24
// lanes costs less per lane than one of 8 there, so its callers take wider ones.
bool wide_additive(bool mult) { return !mult && vector_lanes() >= 8; }

// Sums and states of the lanes after the first at[i] samples (ascending), as a run over
// those samples alone gives them: acc[i * K + k], used[i] and, with `end`, end[i * K + k].
struct LaneCuts {
  const std::size_t* at = nullptr;
  std::size_t count = 0;
  double* acc = nullptr;
  std::size_t* used = nullptr;
  State* end = nullptr;
};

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

#ifdef QTZ_HW_AVX2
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
#ifdef QTZ_HW_AVX2
  const int lanes = vector_lanes();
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

// run_lanes for the form of a model, K parameter sets at once; `sea` is scratch space.
template <int K>
std::size_t run_lanes(bool mult, bool abs_err, const double* y, std::size_t n, const Params* p,
                      const State* const* s, std::vector<double>& sea, double* acc,
                      double* const* out = nullptr, State* end = nullptr,
                      const LaneCuts* cuts = nullptr) {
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

// run_series for the form of a model; `sea` is a scratch copy of the seasonal state. With
// `end`, the state after the series goes there (when every prediction is finite).
bool run_series(bool mult, bool abs_err, const double* y, std::size_t n, const Params& p,
                const State& s, std::vector<double>& sea, double& acc, std::size_t& count,
                double* out, State* end = nullptr) {
  sea.assign(s.seasonal.begin(), s.seasonal.end());
  const std::size_t m = sea.size();
  acc = 0;
  count = 0;
  bool ok;
  if (m == 0) {
    ok = abs_err ? run_series<false, false, true>(y, n, p, s.level, s.trend, nullptr, 0, 0, acc,
                                                  count, out, end)
                 : run_series<false, false, false>(y, n, p, s.level, s.trend, nullptr, 0, 0, acc,
                                                   count, out, end);
  } else {
    double* d = sea.data();
    if (mult)
      ok = abs_err ? run_series<true, true, true>(y, n, p, s.level, s.trend, d, m, s.pos, acc,
                                                  count, out, end)
                   : run_series<true, true, false>(y, n, p, s.level, s.trend, d, m, s.pos, acc,
                                                   count, out, end);
    else
      ok = abs_err ? run_series<false, true, true>(y, n, p, s.level, s.trend, d, m, s.pos, acc,
                                                   count, out, end)
                   : run_series<false, true, false>(y, n, p, s.level, s.trend, d, m, s.pos, acc,
                                                    count, out, end);
  }
  if (ok && end) end->seasonal.assign(sea.begin(), sea.end());
  return ok;
}

// ---------------------------------------------------------------------------------
// Initial state from the training data (NaN filled linearly for this purpose only).
State initial_state(const std::vector<double>& raw, int m, bool mult) {
  std::vector<double> y = raw;
  fill_non_finite_linear(y);
  const std::size_t n = y.size();
  State s;
  if (m < 2) {
    // Line through the first few points.
    std::size_t k = std::min<std::size_t>(n, 10);
    double st = 0, sy = 0, stt = 0, sty = 0;
    for (std::size_t i = 0; i < k; ++i) {
      st += double(i);
      sy += y[i];
      stt += double(i) * double(i);
      sty += double(i) * y[i];
    }
    double den = double(k) * stt - st * st;
    double b = den > 0 ? (double(k) * sty - st * sy) / den : 0.0;
    double a = (sy - b * st) / double(k);
    s.level = a - b;
    s.trend = b;
    return s;
  }
  const std::size_t mm = static_cast<std::size_t>(m);
  const std::size_t seasons = n / mm;  // >= 1 (callers ensure n >= 2m normally)
  std::vector<double> means(seasons, 0.0);
  for (std::size_t j = 0; j < seasons; ++j) {
    double acc = 0;
    for (std::size_t i = 0; i < mm; ++i) acc += y[j * mm + i];
    means[j] = acc / double(m);
  }
  // Line through the season means at the centres of their seasons.
  double b = 0.0, a = means[0] - b * (double(m) - 1.0) / 2.0;
  if (seasons >= 2) {
    // Use at most the first four seasons for the trend: the start of the series matters.
    std::size_t k = std::min<std::size_t>(seasons, 4);
    double st = 0, sy = 0, stt = 0, sty = 0;
    for (std::size_t j = 0; j < k; ++j) {
      double t = double(j * mm) + (double(m) - 1.0) / 2.0;
      st += t;
      sy += means[j];
      stt += t * t;
      sty += t * means[j];
    }
    double den = double(k) * stt - st * st;
    b = den > 0 ? (double(k) * sty - st * sy) / den : 0.0;
    a = (sy - b * st) / double(k);
  }
  s.seasonal.assign(mm, 0.0);
  std::vector<double> cnt(mm, 0.0);
  // One observation's share of the seasonal index of phase i, against the base value
  // (moving average or trend line) at its time.
  auto add_index = [&](std::size_t i, double v, double base) {
    if (mult && base == 0.0) return;
    s.seasonal[i] += mult ? v / base : v - base;
    cnt[i] += 1;
  };
  if (seasons >= 3) {
    // Classical decomposition: detrend by the centred moving average of one season
    // (2 x m for an even m), which follows a wandering level as well.
    const std::size_t half = mm / 2;
    std::vector<double> csum(n + 1, 0.0);
    for (std::size_t t = 0; t < n; ++t) csum[t + 1] = csum[t] + y[t];
    for (std::size_t t = half; t + half < n; ++t) {
      double ma;
      if (mm % 2 == 1) {
        ma = (csum[t + half + 1] - csum[t - half]) / double(m);
      } else {
        if (t + half >= n) continue;
        double inner = csum[t + half] - csum[t - half + 1];
        ma = (inner + 0.5 * (y[t - half] + y[t + half])) / double(m);
      }
      add_index(t % mm, y[t], ma);
    }
  } else {
    for (std::size_t j = 0; j < seasons; ++j)
      for (std::size_t i = 0; i < mm; ++i) {
        std::size_t t = j * mm + i;
        add_index(i, y[t], a + b * double(t));
      }
  }
  double norm = 0;
  for (std::size_t i = 0; i < mm; ++i) {
    s.seasonal[i] = cnt[i] > 0 ? s.seasonal[i] / cnt[i] : (mult ? 1.0 : 0.0);
    norm += s.seasonal[i];
  }
  norm /= double(m);
  for (double& v : s.seasonal) {
    if (mult)
      v = norm != 0.0 ? v / norm : 1.0;
    else
      v -= norm;
  }
  s.level = a - b;  // level "before" observation 0
  s.trend = b;
  s.pos = 0;
  return s;
}

// A half-width w for which [q - w, q + w] holds the pow(phi, h) that damped_sum works
// with, given q = phi^h (0 < phi < 1) from a chain of n rounded multiplications that starts
// at 1 or at a pow. With u = 2^-53 and x the exact phi^h:
// - pow is taken to be within 2 ulps of x (the library's is within one), so
//   |pow - x| <= 4u x + 2^-1073;
// - each product a * phi rounds to a * phi (1 + e) + t with |e| <= u and |t| <= 2^-1075
//   (the latter where the result is subnormal), so the chain's own start error (4u x or 0)
//   and its n roundings give |q - x| <= ((1 + 4u)(1 + u)^n - 1) x + (n + 2) 2^-1074
//   <= (4 + 1.01 n) u x + (n + 2) 2^-1074 for every n below 10^13;
// - hence |q - pow| <= (8 + 1.01 n) u x + (n + 4) 2^-1074 with x < 1.01 q + 2^-1000.
// The relative part taken, (n + 8) 2^-50 = 8 (n + 8) u, is seven times that bound or more,
// which also covers the rounding of w and of q +- w (u q each). The absolute part,
// 8 (n + 8) 2^-1000 (q raised to 2^-950 first: no subnormal operands, which are slow), is
// far above (n + 4) 2^-1074; it also covers a chain that sets q to 0 once it drops below
// 2^-1010 (every later phi^h, and pow, stays below 2^-1009 then). Where it decides, q is
// below 2^-950 and 1 - (q +- w) is 1, so the check loses nothing.
double power_slack(double q, std::int64_t n) {
  return (static_cast<double>(n) + 8.0) * 0x1p-50 * std::max(q, 0x1p-950);
}

}  // namespace

int vector_lanes() { return std::min(lanes_detected(), lanes_cap.load(std::memory_order_relaxed)); }

int cap_vector_lanes(int lanes) {
  if (lanes != 2 && lanes != 4 && lanes != 8)
    throw std::invalid_argument("cap_vector_lanes: lanes must be 2, 4 or 8");
  return lanes_cap.exchange(lanes, std::memory_order_relaxed);
}

bool reuse_searches(bool on) { return reuse_on.exchange(on, std::memory_order_relaxed); }

std::uint64_t reused_searches() { return reused_count.load(std::memory_order_relaxed); }

std::uint64_t threaded_regions() { return threaded_count.load(std::memory_order_relaxed); }

// The trend part level + phi_h * trend moves monotonically in h and a forecast of a given
// phase of the season is affine in it, so the lowest forecast of each phase within the
// horizon is that of its first step or of its last one there: two values per phase decide.
double lowest_ahead(const State& s, const Params& p, bool mult, std::int64_t horizon) {
  if (!std::isfinite(s.level) || !std::isfinite(s.trend)) return kNaN;
  const std::size_t m = s.seasonal.size();
  const std::int64_t period = std::max<std::int64_t>(1, static_cast<std::int64_t>(m));
  double lowest = kInf;
  for (std::int64_t first = 1; first <= std::min(period, horizon); ++first) {
    const std::int64_t last = first + (horizon - first) / period * period;
    const double sea = m > 0 ? s.seasonal[(s.pos + static_cast<std::size_t>(first - 1)) % m] : 0;
    for (const std::int64_t h : {first, last}) {
      const double v = forecast_at(s, mult, damped_sum(p.phi, h), sea);
      if (!std::isfinite(v)) return kNaN;
      lowest = std::min(lowest, v);
    }
  }
  return lowest;
}

namespace {

// The step of the lower forecast of a phase whose seasonal index is `sea`: its first step
// where the forecast rises with the trend part, else its last one.
bool rises(const State& s, bool mult, double sea) {
  return !(mult && !s.seasonal.empty()) ? s.trend >= 0 : (s.trend >= 0) == (sea >= 0);
}

// positive_ahead of a state whose forecasts are plainly finite, each phase's lower value
// worked out with damped_sum.
bool positive_by_pow(const State& s, const Params& p, bool mult, std::int64_t horizon,
                     double floor) {
  const std::size_t m = s.seasonal.size();
  const std::int64_t period = std::max<std::int64_t>(1, static_cast<std::int64_t>(m));
  for (std::int64_t first = 1; first <= std::min(period, horizon); ++first) {
    const std::int64_t last = first + (horizon - first) / period * period;
    const double sea = m > 0 ? s.seasonal[(s.pos + static_cast<std::size_t>(first - 1)) % m] : 0;
    const std::int64_t h = rises(s, mult, sea) ? first : last;
    if (!(forecast_at(s, mult, damped_sum(p.phi, h), sea) > floor)) return false;
  }
  return true;
}

}  // namespace

// Where every forecast is plainly finite, only the lower of the two values of each phase is
// worked out (the trend part moves monotonically in h, and so does its rounded value, so
// the sign of the trend - times that of the seasonal index for a multiplicative model -
// tells which one it is), and the first at or below the floor decides.
//
// A damped model's value needs damped_sum: a pow and a division, costly beside the rest.
// The phases' first steps are 1..m and their last ones the horizon's last m steps, taken
// here in the order of those, so phi^h comes from multiplications (from 1, or from one
// pow at the first of the last steps), and power_slack gives an interval [q - w, q + w]
// that holds the pow damped_sum would use. damped_sum = fl(fl(phi * fl(1 - pow)) / c),
// c = fl(1 - phi) > 0, falls as the pow rises, each rounded operation being monotonic in
// its operand; and t = fl(y * fl(1 / c)) is within 3.01 u |t| of fl(y / c) (u = 2^-53),
// so widening t by 2^-50 |t| = 8 u |t| (rounded: by more than 6 u |t|) to either side
// bounds damped_sum from the two ends of the interval without a division. The forecast is
// monotonic in damped_sum in turn (forecast_at), so it lies between the forecasts from the
// two bounds: where both are at or below the floor, so is the forecast from pow; where, for
// every phase, both are above it (the lower one is worked out first, the other only where
// that one is not), so are all forecasts. Otherwise the phases are worked out with
// damped_sum (positive_by_pow). The loop calls nothing, so its values stay in registers.
// Without damping (phi = 1) damped_sum is the step itself and each value is exact here.
bool positive_ahead(const State& s, const Params& p, bool mult, std::int64_t horizon,
                    double floor) {
  const std::size_t m = s.seasonal.size();
  constexpr double kPlain = 1e150;  // sums and products of such values stay finite
  const double reach = std::fabs(s.trend) * static_cast<double>(std::max<std::int64_t>(horizon, 1));
  bool plain = std::fabs(s.level) < kPlain && reach < kPlain;
  std::size_t negative = 0;  // seasonal indices below 0
  for (const double v : s.seasonal) {
    plain = plain && std::fabs(v) < kPlain;
    negative += v < 0 ? 1 : 0;
  }
  if (!plain) return lowest_ahead(s, p, mult, horizon) > floor;
  const double phi = p.phi;
  const bool undamped = phi == 1.0;  // damped_sum is the step itself, without pow
  if (!undamped && !(phi >= 0.5 && phi < 1.0)) return positive_by_pow(s, p, mult, horizon, floor);
  const std::int64_t period = std::max<std::int64_t>(1, static_cast<std::int64_t>(m));
  const double inverse = 1.0 / (1.0 - phi);
  const auto sum_bound = [&](double power, double side) {
    const double t = phi * (1.0 - power) * inverse;
    return t + side * 0x1p-50 * std::fabs(t);
  };
  // The phases in the order of their last steps start..horizon (a phase's first step is
  // its last one where the horizon is shorter than two seasons).
  const std::int64_t phases = std::min(period, horizon);
  const std::int64_t start = horizon - phases + 1;
  std::int64_t first = (start - 1) % period + 1;
  std::size_t idx = m > 0 ? (s.pos + static_cast<std::size_t>(first - 1)) % m : 0;
  double rise = 1.0;  // phi^first
  for (std::int64_t k = 0; k < first; ++k) rise *= phi;
  // phi^last, where some phase takes its last step
  const bool any_falls = !(mult && m > 0) ? s.trend < 0
                         : s.trend >= 0   ? negative > 0
                                          : negative < m;
  // (0 once it drops below 2^-1010, which power_slack allows for: no subnormal products)
  const auto flushed = [](double v) { return v < 0x1p-1010 ? 0.0 : v; };
  double fall = any_falls && !undamped ? flushed(std::pow(phi, static_cast<double>(start))) : 0.0;
  bool sure = true;  // every phase so far above the floor for all powers in its interval
  for (std::int64_t last = start; last <= horizon; ++last) {
    const double sea = m > 0 ? s.seasonal[idx] : 0;
    const bool up = rises(s, mult, sea);
    const bool early = up || last == first;
    if (undamped) {
      const double v = forecast_at(s, mult, static_cast<double>(early ? first : last), sea);
      if (!(v > floor)) return false;
    } else {
      const double q = early ? rise : fall;
      const double w = power_slack(q, early ? first : last - start);
      // The forecast rises with damped_sum where `up` (the trend part and, multiplicative,
      // the index are of one sign), so the lower bound on damped_sum, from q + w, gives the
      // lower forecast there, and the upper one elsewhere.
      const double low =
          forecast_at(s, mult, up ? sum_bound(q + w, -1.0) : sum_bound(q - w, 1.0), sea);
      if (!(low > floor)) {
        const double high =
            forecast_at(s, mult, up ? sum_bound(q - w, 1.0) : sum_bound(q + w, -1.0), sea);
        if (high <= floor) return false;
        sure = false;
      }
    }
    fall = flushed(fall * phi);
    if (++first > period) {
      first = 1;
      rise = phi;
    } else {
      rise *= phi;
    }
    if (m > 0 && ++idx == m) idx = 0;
  }
  return sure || positive_by_pow(s, p, mult, horizon, floor);
}

namespace {

// The horizon over which the forecasts of a positive series are kept above the floor: as many
// steps as the training samples, and at least two seasons.
std::int64_t positive_horizon(std::size_t n, int m) {
  return std::max<std::int64_t>({static_cast<std::int64_t>(n), 2 * std::int64_t{m}, 1});
}

// Grid losses worked out ahead (grid_memo), by initial state and series length: those of
// a search that does not keep the forecasts above a floor, with each grid point's state
// after the samples (from which a search that does gets its own).
struct GridMemo {
  struct Entry {
    State init;
    std::size_t n;
    std::vector<double> f;  // in grid order
    // The states after the samples, in grid order: level and trend, the seasonal indices
    // (m each) and their position (the same for all), kept flat (one block each however
    // many points the grid has).
    std::vector<double> end_level, end_trend, end_seasonal;
    std::size_t end_pos = 0;
    std::vector<Params> params;

    // Grid point i's state after the samples, into s.
    void end_state(std::size_t i, State& s) const {
      const std::size_t m = end_seasonal.size() / f.size();
      s.level = end_level[i];
      s.trend = end_trend[i];
      s.seasonal.assign(end_seasonal.begin() + static_cast<std::ptrdiff_t>(i * m),
                        end_seasonal.begin() + static_cast<std::ptrdiff_t>((i + 1) * m));
      s.pos = end_pos;
    }
  };
  std::vector<Entry> entries;

  const Entry* find(const State& init, std::size_t n) const {
    for (const Entry& e : entries)
      if (e.n == n && e.init.level == init.level && e.init.trend == init.trend &&
          e.init.pos == init.pos && e.init.seasonal == init.seasonal)
        return &e;
    return nullptr;
  }
};

struct SearchLog;

// ---------------------------------------------------------------------------------
// Loss of a parameter vector over the training data.
struct Problem {
  const std::vector<double>* y;
  int m;
  bool mult;
  bool damped;
  ErrorMetric metric;
  std::size_t held_out;  // > 0: validate on the last held_out samples
  // Parameter sets whose forecasts after the training samples are not all above `floor`
  // at every step of positive_horizon() (with held-out samples: those of the held-out
  // samples) score infinitely (see estimate()).
  bool positive = false;
  double floor = 0;
  // false: a model without trend (beta = 0 and a trend state of 0; `damped` is then
  // false too), the search runs on alpha and gamma alone.
  bool trend = true;
  State init;
  mutable std::vector<double> pred;
  mutable State work, tail;
  // The lanes' states after the series (positive: their forecasts are checked).
  mutable State ends[8];
  // Grid losses of this series' prefixes worked out ahead, or none.
  const GridMemo* memo = nullptr;
  // A longer series of which *y is the start (or none): searches on prefixes of the same
  // series share the passes over it (search_many).
  const double* whole = nullptr;
  // The searches and refinements of this estimate, kept to be taken again (or none).
  // Searches without the floor are watched: `watched_above` stays true while every point
  // scored since the search began forecasts above `floor` (a search under the floor
  // would then take the same steps).
  SearchLog* log = nullptr;
  mutable bool watched_above = true;

  const double* data() const { return whole ? whole : y->data(); }

  bool watched() const { return log && !positive; }

  // True when the states after its samples are checked against the floor (positive or
  // watched), so that its passes keep them.
  bool checks_end() const { return positive || watched(); }

  std::size_t dims() const { return 1 + (trend ? 1 : 0) + (m >= 2 ? 1 : 0) + (damped ? 1 : 0); }

  // The search runs on x = (alpha[, beta / alpha], gamma / (1 - alpha)[, phi]) in a box:
  // every point of it keeps beta <= alpha and gamma <= 1 - alpha.
  Params to_params(const double* x) const {
    Params p{x[0], 0.0, 0.0, 1.0};
    std::size_t i = 1;
    if (trend) p.beta = x[i++] * x[0];
    if (m >= 2) p.gamma = x[i++] * (1.0 - x[0]);
    if (damped) p.phi = x[i];
    return p;
  }

  // True when loss_batch scores four parameter vectors in one interleaved pass.
  bool batched() const {
    return held_out == 0 && (metric == ErrorMetric::MSE || metric == ErrorMetric::RMSE ||
                             metric == ErrorMetric::MAE);
  }

  // Losses of `count` parameter vectors (row-major, dims() each) into out: four at a time
  // through the interleaved recursion where the loss allows it.
  void loss_batch(const double* xs, std::size_t count, double* out) const {
    const std::size_t d = dims();
    const bool fast = batched();
    std::size_t i = 0;
    if (fast) {
      const bool abs_err = metric == ErrorMetric::MAE;
      const State* const states[8] = {&init, &init, &init, &init, &init, &init, &init, &init};
      // Eight at a time while that many are left (more lanes hide more of the latency of
      // each one's chain), then four.
      const auto group = [&]<int K>(std::integral_constant<int, K>) {
        Params p[K];
        for (std::size_t k = 0; k < K; ++k) p[k] = to_params(xs + (i + k) * d);
        double acc[K];
        const std::size_t used =
            run_lanes<K>(mult, abs_err, y->data(), y->size(), p, states, work.seasonal, acc,
                         nullptr, positive ? ends : nullptr);
        for (std::size_t k = 0; k < K; ++k)
          out[i + k] = lane_loss(acc[k], used, positive ? &ends[k] : nullptr, p[k], y->size());
        i += K;
      };
      while (i + 8 <= count) group(std::integral_constant<int, 8>{});
      while (i + 4 <= count) group(std::integral_constant<int, 4>{});
    }
    for (; i < count; ++i) out[i] = loss(xs + i * d);
  }

  // The loss of a lane of run_lanes over the first n samples from its error sum, the
  // count of finite samples and (positive) its state after them.
  double lane_loss(double acc, std::size_t used, const State* end, const Params& p,
                   std::size_t n) const {
    if (used == 0 || !std::isfinite(acc)) return kInf;
    if (positive && !positive_ahead(*end, p, mult, positive_horizon(n, m), floor)) return kInf;
    if (watched() && watched_above &&
        (!end || !positive_ahead(*end, p, mult, positive_horizon(n, m), floor)))
      watched_above = false;
    const double v = acc / static_cast<double>(used);
    return metric == ErrorMetric::RMSE ? std::sqrt(v) : v;
  }

  double loss(const double* x) const {
    if (watched()) watched_above = false;  // (this path keeps no state to check)
    const Params p = to_params(x);
    const std::vector<double>& ys = *y;
    const std::size_t n = ys.size();
    if (held_out == 0 &&
        (metric == ErrorMetric::MSE || metric == ErrorMetric::RMSE || metric == ErrorMetric::MAE)) {
      // The hot loop of the parameter search: the error is summed on the fly.
      double acc = 0.0;
      std::size_t count = 0;
      if (!run_series(mult, metric == ErrorMetric::MAE, ys.data(), n, p, init, work.seasonal, acc,
                      count, nullptr, positive ? &tail : nullptr))
        return kInf;
      if (count == 0) return kInf;
      if (positive && !positive_ahead(tail, p, mult, positive_horizon(n, m), floor)) return kInf;
      const double mean = acc / static_cast<double>(count);
      return metric == ErrorMetric::RMSE ? std::sqrt(mean) : mean;
    }
    // The other losses from the predictions (run_series: the recursion of predict_one
    // and advance, a non-finite prediction ending it), or from the forecasts of the
    // held-out samples after the state at their start.
    double acc = 0.0;
    std::size_t count = 0;
    if (held_out == 0) {
      pred.resize(n);
      if (!run_series(mult, false, ys.data(), n, p, init, work.seasonal, acc, count, pred.data(),
                      positive ? &tail : nullptr))
        return kInf;
      if (positive && !positive_ahead(tail, p, mult, positive_horizon(n, m), floor)) return kInf;
      return compute_error(metric, ys.data(), pred.data(), n, m);
    }
    const std::size_t fit_n = n - held_out;
    if (!run_series(mult, false, ys.data(), fit_n, p, init, work.seasonal, acc, count, nullptr,
                    &tail))
      return kInf;
    pred.resize(held_out);
    for (std::size_t h = 1; h <= held_out; ++h) {
      double f = forecast_h(tail, p, mult, static_cast<std::int64_t>(h));
      if (!std::isfinite(f) || (positive && !(f > floor))) return kInf;
      pred[h - 1] = f;
    }
    return compute_error(metric, ys.data() + fit_n, pred.data(), held_out, m);
  }
};

using Vec = Eigen::VectorXd;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_bits(const State& a, const State& b) {
  return same_bits(a.level, b.level) && same_bits(a.trend, b.trend) && a.pos == b.pos &&
         a.seasonal.size() == b.seasonal.size() &&
         (a.seasonal.empty() || std::memcmp(a.seasonal.data(), b.seasonal.data(),
                                            a.seasonal.size() * sizeof(double)) == 0);
}

bool same_bits(const Vec& a, const Vec& b) {
  return a.size() == b.size() &&
         (a.size() == 0 || std::memcmp(a.data(), b.data(),
                                       static_cast<std::size_t>(a.size()) * sizeof(double)) == 0);
}

bool same_bits(const Params& a, const Params& b) {
  return same_bits(a.alpha, b.alpha) && same_bits(a.beta, b.beta) && same_bits(a.gamma, b.gamma) &&
         same_bits(a.phi, b.phi);
}

// The local searches and state refinements of an estimate (estimate()), kept for those
// the estimate makes again: the searches under the floor repeat many of those without
// it. A search from the same start on the same problem with the same settings takes the
// same steps to the same result where each point it scores has the same loss: always
// without the floor, and under it when every point the search without it scored
// forecast above that floor. A refinement of the same state with the same parameters on
// the same samples gives the same state.
struct SearchLog {
  struct Search {
    const double* data;
    std::size_t n;
    bool mult, damped, trend, above;
    int m;
    ErrorMetric metric;
    double floor;
    State init;
    Vec start;
    double start_f, step_frac, threshold;
    int evaluations_per_dim;
    Vec x;
    double f;

    // True when a search of `pr` from `from` (of loss `from_f`) with these settings
    // takes the steps this one took.
    bool repeats(const Problem& pr, const Vec& from, double from_f, double step,
                 double threshold_percent, int evaluations) const {
      return data == pr.data() && n == pr.y->size() && mult == pr.mult && damped == pr.damped &&
             trend == pr.trend && m == pr.m && metric == pr.metric &&
             (!pr.positive || (above && same_bits(floor, pr.floor))) &&
             same_bits(start_f, from_f) && same_bits(step_frac, step) &&
             same_bits(threshold, threshold_percent) && evaluations_per_dim == evaluations &&
             same_bits(start, from) && same_bits(init, pr.init);
    }
  };
  struct Refinement {
    const double* data;
    std::size_t n;
    bool mult;
    Params p;
    State in;
    double tolerance;
    bool improved;
    State out;

    // True when refining the state `st` of `pr` with `p` and this tolerance gives `out`.
    bool repeats(const Problem& pr, const Params& with, const State& st, double tol) const {
      return data == pr.data() && n == pr.y->size() && mult == pr.mult && same_bits(p, with) &&
             same_bits(tolerance, tol) && same_bits(in, st);
    }
  };
  // The fits of an estimate may run on several threads (fit_many): each look-up and
  // record holds the lock, and a look-up copies what it finds.
  // The result of a search of `pr` from `from` made before, into x and f (true), or false.
  bool find(const Problem& pr, const Vec& from, double from_f, double step,
            double threshold_percent, int evaluations, Vec& x, double& f) const {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const Search& s : searches_)
      if (s.repeats(pr, from, from_f, step, threshold_percent, evaluations)) {
        x = s.x;
        f = s.f;
        return true;
      }
    return false;
  }
  // The result of refining `st` made before: the refined state into st where it improved,
  // and whether it did; nothing when none was made.
  std::optional<bool> find(const Problem& pr, const Params& p, State& st, double tol) const {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const Refinement& r : refinements_)
      if (r.repeats(pr, p, st, tol)) {
        if (r.improved) st = r.out;
        return r.improved;
      }
    return std::nullopt;
  }
  void add(Search s) {
    std::lock_guard<std::mutex> hold(mutex_);
    searches_.push_back(std::move(s));
  }
  void add(Refinement r) {
    std::lock_guard<std::mutex> hold(mutex_);
    refinements_.push_back(std::move(r));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Search> searches_;
  std::vector<Refinement> refinements_;
};

qtz::common::Bounds bounds_for(const Problem& pr) {
  const auto d = static_cast<Eigen::Index>(pr.dims());
  qtz::common::Bounds b = qtz::common::Bounds::uniform(d, 0.0, 1.0);
  if (pr.damped) {
    b.lower(d - 1) = kPhiMin;
    b.upper(d - 1) = kPhiMax;
  }
  return b;
}

// The coarse grid of the parameter search.
std::vector<std::vector<double>> grid_axes(const Problem& pr) {
  // alpha, then beta and gamma as shares of their bounds alpha and 1 - alpha (see
  // Problem::to_params). The share of gamma reaches 1 (gamma = 1 - alpha), where a
  // season that changes fast has its best fit and a local search from well inside the
  // box does not get; a share of beta of 1 made the forecasts worse on real series (a
  // trend fitted to the noise of the level), so its axis stays low.
  std::vector<std::vector<double>> axes{{0.05, 0.2, 0.4, 0.6, 0.8, 0.95}};
  if (pr.trend) axes.push_back({0.0, 0.02, 0.1, 0.3});
  if (pr.m >= 2) axes.push_back({0.0, 0.05, 0.2, 0.5, 1.0});
  if (pr.damped) axes.push_back({0.94});
  return axes;
}

// Up to `count` starts for the local search: the best grid points, each more than one
// grid step (in some parameter) from the better ones already taken, so that separate
// valleys of a flat loss are all explored. Points with a non-finite loss are left out. With
// `values`, their losses are appended to it.
std::vector<Vec> grid_starts(const Problem& pr, std::size_t count,
                             std::vector<double>* values = nullptr) {
  const std::vector<std::vector<double>> axes = grid_axes(pr);
  const std::size_t d = axes.size();
  std::size_t total = 1;
  for (const std::vector<double>& a : axes) total *= a.size();
  // Every grid point's indices and coordinates (d each, the last dimension fastest).
  std::vector<std::size_t> all_idx(total * d);
  std::vector<double> xs(total * d);
  std::vector<std::size_t> idx(d, 0);
  for (std::size_t i = 0; i < total; ++i) {
    for (std::size_t j = 0; j < d; ++j) {
      all_idx[i * d + j] = idx[j];
      xs[i * d + j] = axes[j][idx[j]];
    }
    for (std::size_t j = d; j-- > 0;) {
      if (++idx[j] < axes[j].size()) break;
      idx[j] = 0;
    }
  }
  std::vector<double> f(total);
  const GridMemo::Entry* known = pr.memo ? pr.memo->find(pr.init, pr.y->size()) : nullptr;
  if (known && known->f.size() == total)
    std::copy(known->f.begin(), known->f.end(), f.begin());
  else
    known = nullptr;
  if (!known) pr.loss_batch(xs.data(), total, f.data());
  // The memo's losses are those without the floor: a point the floor would rule out
  // (lane_loss) is skipped where it would be taken. Only the few points the choice
  // reaches are checked, and a point that no start may take is passed over either way.
  const bool check_floor = known && pr.positive;
  const std::int64_t horizon = positive_horizon(pr.y->size(), pr.m);
  std::vector<std::size_t> order;
  order.reserve(total);
  for (std::size_t i = 0; i < total; ++i)
    if (std::isfinite(f[i])) order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&f](std::size_t a, std::size_t b) { return f[a] < f[b]; });
  std::vector<std::size_t> taken;
  State end;
  for (const std::size_t i : order) {
    if (taken.size() >= count) break;
    const std::size_t* pi = all_idx.data() + i * d;
    bool near = false;
    for (const std::size_t q : taken) {
      const std::size_t* qi = all_idx.data() + q * d;
      std::size_t far = 0;
      for (std::size_t j = 0; j < d; ++j)
        far = std::max(far, pi[j] > qi[j] ? pi[j] - qi[j] : qi[j] - pi[j]);
      if (far <= 1) near = true;
    }
    if (near) continue;
    if (check_floor) {
      known->end_state(i, end);
      if (!positive_ahead(end, known->params[i], pr.mult, horizon, pr.floor)) continue;
    }
    taken.push_back(i);
  }
  std::vector<Vec> out;
  out.reserve(taken.size());
  for (const std::size_t i : taken) {
    out.push_back(Eigen::Map<const Vec>(xs.data() + i * d, static_cast<Eigen::Index>(d)));
    if (values) values->push_back(f[i]);
  }
  return out;
}

// The grid losses of each initial state over the first `lengths` samples of pr's series
// (ascending, at most its length), one interleaved pass over the longest for all of them:
// the values grid_starts would find for those prefixes, without a pass for each.
GridMemo grid_memo(const Problem& pr, const std::vector<const State*>& inits,
                   const std::vector<std::size_t>& lengths) {
  GridMemo memo;
  if (!pr.batched() || lengths.empty() || lengths.back() > pr.y->size()) return memo;
  const std::vector<std::vector<double>> axes = grid_axes(pr);
  const std::size_t d = axes.size(), L = lengths.size();
  std::vector<double> xs;
  std::vector<std::size_t> idx(d, 0);
  for (bool done = false; !done;) {
    for (std::size_t j = 0; j < d; ++j) xs.push_back(axes[j][idx[j]]);
    std::size_t j = d;
    while (j > 0) {
      --j;
      if (++idx[j] < axes[j].size()) break;
      idx[j] = 0;
      if (j == 0) done = true;
    }
  }
  const std::size_t count = xs.size() / d;
  const bool abs_err = pr.metric == ErrorMetric::MAE;
  Problem plain = pr;  // the losses without the floor
  plain.positive = false;
  // Passes of 8 lanes, or of 24 where wide_additive.
  const bool wide = wide_additive(pr.mult);
  const std::size_t K = wide ? 24 : 8;
  std::vector<std::vector<GridMemo::Entry>> got(inits.size(), std::vector<GridMemo::Entry>(L));
  for (std::size_t s = 0; s < inits.size(); ++s)
    for (std::size_t c = 0; c < L; ++c) {
      GridMemo::Entry& e = got[s][c];
      e.init = *inits[s];
      e.n = lengths[c];
      e.f.resize(count);
      e.end_level.resize(count);
      e.end_trend.resize(count);
      e.end_seasonal.resize(count * inits[s]->seasonal.size());
      e.params.resize(count);
    }
  // The passes of all states, on the calling thread (on threads they saved nothing on the
  // series measured: the fits at the forecast origins that follow run on threads instead).
  const std::size_t passes = (count + K - 1) / K;
  struct Scratch {
    std::vector<double> cut_acc, sea;
    std::vector<std::size_t> cut_used;
    std::vector<State> cut_end;
  } w;
  w.cut_acc.resize(L * K);
  w.cut_used.resize(L);
  w.cut_end.resize(L * K);
  for (std::size_t s = 0; s < inits.size(); ++s)
    for (std::size_t pass = 0; pass < passes; ++pass) {
      const std::size_t i = pass * K;
      const State* states[24];
      std::fill(std::begin(states), std::end(states), inits[s]);
      Params p[24];
      for (std::size_t k = 0; k < K; ++k)
        p[k] = pr.to_params(xs.data() + std::min(i + k, count - 1) * d);
      double acc[24];
      const LaneCuts cuts{lengths.data(), L, w.cut_acc.data(), w.cut_used.data(), w.cut_end.data()};
      if (wide)
        run_lanes<24>(pr.mult, abs_err, pr.y->data(), lengths.back(), p, states, w.sea, acc,
                      nullptr, nullptr, &cuts);
      else
        run_lanes<8>(pr.mult, abs_err, pr.y->data(), lengths.back(), p, states, w.sea, acc, nullptr,
                     nullptr, &cuts);
      for (std::size_t c = 0; c < L; ++c) {
        GridMemo::Entry& e = got[s][c];
        for (std::size_t k = 0; k < K && i + k < count; ++k) {
          e.f[i + k] =
              plain.lane_loss(w.cut_acc[c * K + k], w.cut_used[c], nullptr, p[k], lengths[c]);
          const State& after = w.cut_end[c * K + k];
          e.end_level[i + k] = after.level;
          e.end_trend[i + k] = after.trend;
          std::copy(after.seasonal.begin(), after.seasonal.end(),
                    e.end_seasonal.begin() +
                        static_cast<std::ptrdiff_t>((i + k) * after.seasonal.size()));
          e.params[i + k] = p[k];
        }
        e.end_pos = w.cut_end[c * K].pos;
      }
    }
  for (std::vector<GridMemo::Entry>& entries : got)
    for (GridMemo::Entry& entry : entries) memo.entries.push_back(std::move(entry));
  return memo;
}

// Projected Nelder-Mead (qtz::common). Where the loss has an interleaved pass, the
// batched form scores the points a step may need - reflection, expansion and both
// contractions - together (four side by side cost little more than one, which is bound
// by the latency of its level/trend chain), and the initial simplex and each shrink
// likewise; it takes the same steps as the single-point form.
qtz::common::OptimizeResult nelder_mead(const Problem& pr, const Vec& start,
                                        const qtz::common::Bounds& bounds,
                                        const qtz::common::NelderMeadSettings& settings) {
  if (!pr.batched())
    return qtz::common::nelder_mead_bounded([&pr](const Vec& x) { return pr.loss(x.data()); },
                                            start, bounds, settings);
  // Groups of four, the last one padded with copies of its last point.
  Eigen::MatrixXd padded;
  std::vector<double> scores;
  const auto batch = [&](const Eigen::Ref<const Eigen::MatrixXd>& pts, double* out) {
    const Eigen::Index count = pts.cols(), full = (count + 3) / 4 * 4;
    padded.resize(pts.rows(), full);
    padded.leftCols(count) = pts;
    for (Eigen::Index j = count; j < full; ++j) padded.col(j) = pts.col(count - 1);
    scores.resize(static_cast<std::size_t>(full));
    pr.loss_batch(padded.data(), static_cast<std::size_t>(full), scores.data());
    std::copy(scores.begin(), scores.begin() + count, out);
  };
  return qtz::common::nelder_mead_bounded_batched(batch, start, bounds, settings);
}

// The start of search(): its best point and loss before the local search; false when
// search() ends there. `start_loss`: pr.loss of *start, where the caller has it.
bool search_start(const Problem& pr, bool limit, const Vec* start, Vec& best, double& best_f,
                  const double* start_loss = nullptr) {
  const auto d = static_cast<Eigen::Index>(pr.dims());
  if (start) {
    best = *start;
    best_f = start_loss ? *start_loss : pr.loss(best.data());
  } else {
    // The best grid point (the first of equal ones; none when no loss is finite).
    std::vector<double> gf;
    const std::vector<Vec> g = grid_starts(pr, 1, &gf);
    if (!g.empty()) {
      best = g.front();
      best_f = gf.front();  // the grid's loss of it
    } else {
      best_f = kInf;
    }
  }
  if (!std::isfinite(best_f)) {  // nothing finite on the grid: a mild, safe default
    best = Vec::Zero(d);
    best(0) = 0.3;
    Eigen::Index i = 1;
    if (pr.trend) best(i++) = 0.05;
    if (pr.m >= 2) best(i++) = 0.1;
    if (pr.damped) best(i) = kPhiMax;
    best_f = pr.loss(best.data());
    return false;
  }
  return !limit;
}

qtz::common::NelderMeadSettings search_settings(const Problem& pr, double threshold_percent,
                                                double step_frac, int evaluations_per_dim) {
  qtz::common::NelderMeadSettings nm;
  nm.initial_step = step_frac;
  nm.relative_tolerance = std::max(threshold_percent, 0.0) / 100.0;
  // The start and the initial simplex, then `evaluations_per_dim` per dimension.
  nm.max_evaluations = static_cast<int>((evaluations_per_dim + 1) * pr.dims() + 1);
  return nm;
}

// Deterministic bounded search: coarse grid, then projected Nelder-Mead.
// With `start`, the grid is skipped and Nelder-Mead starts there.
Vec search(const Problem& pr, bool limit, double threshold_percent, double& best_f,
           const Vec* start = nullptr, double step_frac = 0.1, int evaluations_per_dim = 60) {
  Vec best;
  if (!search_start(pr, limit, start, best, best_f)) return best;
  qtz::common::OptimizeResult r =
      nelder_mead(pr, best, bounds_for(pr),
                  search_settings(pr, threshold_percent, step_frac, evaluations_per_dim));
  best_f = r.value;
  return std::move(r.x);
}

// One of several searches made together (search_many): the arguments of search() and
// its result.
struct SearchTask {
  const Problem* pr = nullptr;
  const Vec* start = nullptr;
  double step_frac = 0.1;
  int evaluations_per_dim = 60;
  bool limit = false;
  Vec x;
  double f = kInf;
};

// The losses of parameter vectors of several problems: values[i] = problems[i]->loss of
// xs[i]. The problems must have an interleaved pass (batched()) and the same form; those
// on the same series, or on starts of it, share passes (up to eight lanes each, or 24 for
// an additive form, whose passes are bound by the latency of each lane's chain more than by
// the number of lanes, and as few as two for a multiplicative one, bound by its divisions;
// a lane's loss is that of a pass of its own; a problem on a start of the series reads its
// lanes where its samples end).
void score_lanes(const std::vector<const Problem*>& problems, const std::vector<const double*>& xs,
                 double* values) {
  // Kept between calls (a search makes many); one thread-local block, looked up once.
  struct Scratch {
    std::vector<State> cut_end, ends;
    std::vector<double> sea, cut_acc;
    std::vector<std::size_t> cut_used, cut_at, group;
    std::vector<char> taken;
  };
  thread_local Scratch scratch;
  Scratch& sc = scratch;
  auto& cut_end = sc.cut_end;
  auto& ends = sc.ends;
  auto& sea = sc.sea;
  auto& cut_acc = sc.cut_acc;
  auto& cut_used = sc.cut_used;
  auto& cut_at = sc.cut_at;
  auto& group = sc.group;
  auto& taken = sc.taken;
  const std::size_t total = problems.size();
  taken.assign(total, 0);
  const auto same_pass = [](const Problem& a, const Problem& b) {
    return a.data() == b.data() && a.mult == b.mult &&
           (a.metric == ErrorMetric::MAE) == (b.metric == ErrorMetric::MAE) &&
           a.init.seasonal.size() == b.init.seasonal.size() && a.init.pos == b.init.pos;
  };
  const auto chunk = [&]<int K>(std::integral_constant<int, K>, const std::size_t* idx,
                                std::size_t real) {
    Params p[K];
    const State* st[K];
    std::size_t len[K];
    std::size_t longest = 0;
    bool positive = false;
    for (int k = 0; k < K; ++k) {
      const std::size_t i = idx[std::min<std::size_t>(static_cast<std::size_t>(k), real - 1)];
      const Problem& pr = *problems[i];
      p[k] = pr.to_params(xs[i]);
      st[k] = &pr.init;
      len[k] = pr.y->size();
      longest = std::max(longest, len[k]);
      positive = positive || pr.checks_end();
    }
    cut_at.clear();
    for (int k = 0; k < K; ++k)
      if (len[k] < longest) cut_at.push_back(len[k]);
    std::sort(cut_at.begin(), cut_at.end());
    cut_at.erase(std::unique(cut_at.begin(), cut_at.end()), cut_at.end());
    const std::size_t cuts_n = cut_at.size();
    cut_acc.resize(cuts_n * K);
    cut_used.resize(cuts_n);
    if (positive && cut_end.size() < cuts_n * K) cut_end.resize(cuts_n * K);
    if (ends.size() < K) ends.resize(K);
    const LaneCuts cuts{cut_at.data(), cuts_n, cut_acc.data(), cut_used.data(),
                        positive ? cut_end.data() : nullptr};
    const Problem& first = *problems[idx[0]];
    double acc[K];
    const std::size_t used =
        run_lanes<K>(first.mult, first.metric == ErrorMetric::MAE, first.data(), longest, p, st,
                     sea, acc, nullptr, positive ? ends.data() : nullptr, cuts_n ? &cuts : nullptr);
    for (std::size_t k = 0; k < real; ++k) {
      const Problem& pr = *problems[idx[k]];
      double a = acc[k];
      std::size_t u = used;
      const State* e = &ends[k];
      if (len[k] < longest) {
        const std::size_t c = static_cast<std::size_t>(
            std::lower_bound(cut_at.begin(), cut_at.end(), len[k]) - cut_at.begin());
        a = cut_acc[c * K + k];
        u = cut_used[c];
        if (pr.checks_end()) e = &cut_end[c * K + k];  // kept only where a lane is checked
      }
      values[idx[k]] = pr.lane_loss(a, u, pr.checks_end() ? e : nullptr, p[k], len[k]);
    }
  };
  for (std::size_t i0 = 0; i0 < total; ++i0) {
    if (taken[i0]) continue;
    group.clear();
    for (std::size_t i = i0; i < total; ++i)
      if (!taken[i] && same_pass(*problems[i0], *problems[i])) {
        taken[i] = 1;
        group.push_back(i);
      }
    std::size_t at = 0;
    // Passes of K lanes while K points are left (`times` of them at most).
    const auto passes = [&]<int K>(std::integral_constant<int, K> k, std::size_t times) {
      for (; times > 0 && at + K <= group.size(); --times, at += K) chunk(k, group.data() + at, K);
    };
    // More than `fewest` points left: one pass (padded) of the narrowest of the widths
    // A > B > C that holds them.
    const auto last_pass = [&]<int A, int B, int C>(
                               std::integral_constant<int, A> a, std::integral_constant<int, B> b,
                               std::integral_constant<int, C> c, std::size_t fewest) {
      const std::size_t left = group.size() - at;
      if (left <= fewest) return;
      if (left > B)
        chunk(a, group.data() + at, left);
      else if (left > C)
        chunk(b, group.data() + at, left);
      else
        chunk(c, group.data() + at, left);
      at = group.size();
    };
    constexpr std::size_t kAll = std::size_t(-1);
    const bool mult = problems[group[0]]->mult;
    if (wide_additive(mult)) {
      passes(std::integral_constant<int, 24>{}, kAll);
      last_pass(std::integral_constant<int, 24>{}, std::integral_constant<int, 16>{},
                std::integral_constant<int, 8>{}, 4);
    } else if (!mult) {
      passes(std::integral_constant<int, 24>{}, kAll);
      passes(std::integral_constant<int, 16>{}, 1);
      passes(std::integral_constant<int, 12>{}, 1);
    }
    passes(std::integral_constant<int, 8>{}, kAll);
    // A multiplicative pass costs about what its divisions do, two per lane and step in
    // vectors of four (two lanes: of two).
    if (mult)
      last_pass(std::integral_constant<int, 8>{}, std::integral_constant<int, 4>{},
                std::integral_constant<int, 2>{}, 0);
    while (at < group.size()) {
      const std::size_t real = std::min<std::size_t>(4, group.size() - at);
      chunk(std::integral_constant<int, 4>{}, group.data() + at, real);
      at += real;
    }
  }
}

// Several searches at once: each takes the steps of search() with its arguments, the
// points of all of them scored together where their losses have interleaved passes.
void search_many(const std::vector<SearchTask*>& tasks, double threshold_percent) {
  std::vector<std::optional<qtz::common::NelderMeadSearch>> runs(tasks.size());
  // A step scores the four points it may need at once (a pass of four lanes costs about
  // what one of a single lane does) where a search runs alone or the form is additive;
  // the divisions of several multiplicative searches fill the lanes, and each scores
  // only the points its steps need.
  std::vector<const Problem*> problems;
  std::vector<const double*> xs;
  std::vector<double> values;
  for (const SearchTask* t : tasks) t->pr->watched_above = true;
  // The losses at the given starts, in shared passes (one pass of a lane each otherwise).
  std::vector<double> start_loss(tasks.size(), kInf);
  for (const SearchTask* t : tasks)
    if (t->pr->batched() && t->start) {
      problems.push_back(t->pr);
      xs.push_back(t->start->data());
    }
  values.resize(problems.size());
  if (!problems.empty()) score_lanes(problems, xs, values.data());
  for (std::size_t i = 0, at = 0; i < tasks.size(); ++i)
    if (tasks[i]->pr->batched() && tasks[i]->start) start_loss[i] = values[at++];
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    SearchTask& t = *tasks[i];
    const Problem& pr = *t.pr;
    if (!pr.batched()) {
      t.x =
          search(pr, t.limit, threshold_percent, t.f, t.start, t.step_frac, t.evaluations_per_dim);
      continue;
    }
    if (!search_start(pr, t.limit, t.start, t.x, t.f, &start_loss[i])) continue;
    // A search made before takes the same steps again.
    Vec x;
    double f = kInf;
    if (pr.log &&
        pr.log->find(pr, t.x, t.f, t.step_frac, threshold_percent, t.evaluations_per_dim, x, f)) {
      t.x = std::move(x);
      t.f = f;
      reused_count.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    pending.push_back(i);
  }
  const auto speculative = [&](const Problem& pr) { return !pr.mult || pending.size() < 2; };
  std::vector<Vec> from(tasks.size());
  std::vector<double> from_f(tasks.size());
  for (const std::size_t i : pending) {
    const SearchTask& t = *tasks[i];
    from[i] = t.x;
    from_f[i] = t.f;
    runs[i].emplace(t.x, bounds_for(*t.pr),
                    search_settings(*t.pr, threshold_percent, t.step_frac, t.evaluations_per_dim),
                    speculative(*t.pr));
  }
  std::vector<std::size_t> active;
  for (;;) {
    problems.clear();
    xs.clear();
    active.clear();
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (!runs[i] || runs[i]->done()) continue;
      active.push_back(i);
      const Eigen::Ref<const Eigen::MatrixXd> pts = runs[i]->points();
      for (Eigen::Index j = 0; j < pts.cols(); ++j) {
        problems.push_back(tasks[i]->pr);
        xs.push_back(pts.col(j).data());
      }
    }
    if (active.empty()) break;
    values.resize(problems.size());
    score_lanes(problems, xs, values.data());
    std::size_t at = 0;
    // An additive search left alone asks for the next step's points with its own (eight
    // lanes cost about what four do). A multiplicative one does not: eight of its lanes
    // cost twice what four do, and the guess of the next step is right less than half of
    // the time.
    if (active.size() == 1 && !tasks[active[0]]->pr->mult) runs[active[0]]->set_lookahead(true);
    for (const std::size_t i : active) {
      const std::size_t count = static_cast<std::size_t>(runs[i]->points().cols());
      runs[i]->take(values.data() + at);
      at += count;
    }
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (!runs[i]) continue;
    SearchTask& t = *tasks[i];
    t.f = runs[i]->result().value;
    t.x = runs[i]->result().x;
    const Problem& pr = *t.pr;
    if (pr.watched())
      pr.log->add({pr.data(), pr.y->size(), pr.mult, pr.damped, pr.trend, pr.watched_above, pr.m,
                   pr.metric, pr.floor, pr.init, std::move(from[i]), from_f[i], t.step_frac,
                   threshold_percent, t.evaluations_per_dim, t.x, t.f});
  }
}

// One-step predictions of the first `rows` training samples from the initial state
// `x` = (level, trend, seasonal indices) with fixed parameters; false when one is not
// finite.
bool predictions_from(const Problem& pr, const Params& p, const Eigen::VectorXd& x,
                      std::size_t rows, Eigen::VectorXd& out) {
  State s;
  s.level = x(0);
  s.trend = x(1);
  s.seasonal.assign(x.data() + 2, x.data() + x.size());
  s.pos = 0;
  out.resize(static_cast<Eigen::Index>(rows));
  double acc = 0;
  std::size_t count = 0;
  return run_series(pr.mult, false, pr.y->data(), rows, p, s, pr.work.seasonal, acc, count,
                    out.data());
}

// Refines the initial state for fixed parameters by Gauss-Newton on the squared
// one-step errors: the predictions, as functions of the initial state, are linearised
// by forward differences and each step solves the linear least-squares problem (its
// minimum-norm solution: level and seasonal indices are collinear). The predictions of
// an additive model are affine in the state, so one step solves it exactly; for a
// multiplicative model a few steps, each halved until the error falls, are taken, as long
// as they lower the error by a share the parameter search resolves (`tolerance`, its
// relative stop tolerance). The linear problems are solved by least_squares_tall (the
// Jacobian has a row per observed sample and a column per state component; a seasonal
// additive model's without the level's column, see below), a model without season's by
// the decomposition of the whole Jacobian. The seasonal indices are then re-centred
// (mean 0, or mean 1 for a multiplicative model) onto the level, which leaves every
// prediction unchanged.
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

#ifdef QTZ_HW_AVX2
__attribute__((target("avx2"))) void difference_quotients_avx2(const double* col,
                                                               const double* base, double h,
                                                               std::size_t n, double* out) {
  difference_quotients_with<V4>(col, base, h, n, out);
}
#endif

void difference_quotients(const double* col, const double* base, double h, std::size_t n,
                          double* out) {
#ifdef QTZ_HW_AVX2
  // (vectors of eight would divide no faster per lane)
  if (vector_lanes() >= 4) return difference_quotients_avx2(col, base, h, n, out);
#endif
  difference_quotients_with<V2>(col, base, h, n, out);
}

// Scratch space of refine_state, kept between calls on a thread (a long series makes it
// large, and each fit refines several times); beyond kKeptScratchCells cells of stored
// predictions it is given back after the call.
struct RefineScratch {
  Eigen::MatrixXd jacobian, columns;
  std::optional<qtz::common::LeastSquaresSolver> solver;
};
constexpr Eigen::Index kKeptScratchCells = Eigen::Index{1} << 20;

bool refine_state_afresh(const Problem& pr, const Params& p, State& st, double tolerance);

// refine_state_afresh, or the result of the same refinement made before (pr.log).
bool refine_state(const Problem& pr, const Params& p, State& st, double tolerance) {
  if (!pr.log) return refine_state_afresh(pr, p, st, tolerance);
  if (const std::optional<bool> done = pr.log->find(pr, p, st, tolerance)) {
    reused_count.fetch_add(1, std::memory_order_relaxed);
    return *done;
  }
  SearchLog::Refinement r{pr.data(), pr.y->size(), pr.mult, p, st, tolerance, false, State{}};
  r.improved = refine_state_afresh(pr, p, st, tolerance);
  if (r.improved) r.out = st;
  const bool improved = r.improved;
  pr.log->add(std::move(r));
  return improved;
}

bool refine_state_afresh(const Problem& pr, const Params& p, State& st, double tolerance) {
  thread_local RefineScratch scratch;
  struct Release {
    ~Release() {
      if (scratch.columns.size() > kKeptScratchCells) {
        scratch.jacobian = Eigen::MatrixXd();
        scratch.columns = Eigen::MatrixXd();
        scratch.solver.reset();
      }
    }
  } release;
  const std::vector<double>& y = *pr.y;
  const std::size_t m = st.seasonal.size();
  const std::size_t k = 2 + m;
  if (k > kMaxLeastSquaresStates) return false;
  const std::size_t rows = std::min(y.size(), kMaxLeastSquaresCells / k);
  std::vector<Eigen::Index> obs;
  obs.reserve(rows);
  for (std::size_t t = 0; t < rows; ++t)
    if (std::isfinite(y[t])) obs.push_back(static_cast<Eigen::Index>(t));
  if (obs.size() < k) return false;
  const auto nobs = static_cast<Eigen::Index>(obs.size());
  const bool every_observed = nobs == static_cast<Eigen::Index>(rows);

  Eigen::VectorXd x(static_cast<Eigen::Index>(k));
  x(0) = st.level;
  x(1) = st.trend;
  for (std::size_t j = 0; j < m; ++j)
    x(static_cast<Eigen::Index>(j + 2)) = st.seasonal[(st.pos + j) % m];
  Eigen::VectorXd pred, r(nobs);
  auto sse = [&](const Eigen::VectorXd& v, double& out) {
    if (!predictions_from(pr, p, v, rows, pred)) return false;
    double sum = 0;  // (through the reference it would be stored every step)
    for (Eigen::Index i = 0; i < nobs; ++i) {
      const double e = y[static_cast<std::size_t>(obs[static_cast<std::size_t>(i)])] -
                       pred(obs[static_cast<std::size_t>(i)]);
      r(i) = e;
      sum += e * e;
    }
    out = sum;
    return std::isfinite(out);
  };
  double f0 = 0;
  if (!sse(x, f0)) return false;
  const int iterations = pr.mult ? 4 : 1;
  // The level and the seasonal indices of an additive model move its predictions alike
  // ((level + c, s - c) predicts what (level, s) does): the level's column is left out of
  // the Jacobian, so that the rest is of full rank and this null direction is not decided
  // by rounding; the re-centring below puts the seasonal mean into the level.
  const std::size_t skip = !pr.mult && m > 0 ? 1 : 0;
  const auto jcols = static_cast<Eigen::Index>(k - skip);
  // The perturbed predictions, a column per Jacobian column (the passes of `group` lanes
  // fill whole groups: 8, or 16 where wide_additive). The tall solves take the Jacobian's
  // rows from them a block at a time, so that it is never stored whole; a model without
  // season solves the whole Jacobian.
  const std::size_t group = wide_additive(pr.mult) ? 16 : 8;
  Eigen::MatrixXd& cols = scratch.columns;
  cols.resize(static_cast<Eigen::Index>(rows), (jcols + static_cast<Eigen::Index>(group) - 1) /
                                                   static_cast<Eigen::Index>(group) *
                                                   static_cast<Eigen::Index>(group));
  double hs[kMaxLeastSquaresStates];
  const auto jacobian_rows = [&](Eigen::Index r0, Eigen::Index h, double* out, Eigen::Index ld) {
    for (Eigen::Index c = 0; c < jcols; ++c) {
      double* o = out + c * ld;
      const double hc = hs[c];
      if (every_observed) {
        difference_quotients(cols.col(c).data() + r0, pred.data() + r0, hc,
                             static_cast<std::size_t>(h), o);
        continue;
      }
      for (Eigen::Index i = 0; i < h; ++i) {
        const Eigen::Index t = obs[static_cast<std::size_t>(r0 + i)];
        o[i] = (cols(t, c) - pred(t)) / hc;
      }
    }
    std::memcpy(out + jcols * ld, r.data() + r0, static_cast<std::size_t>(h) * sizeof(double));
  };
  auto state_from = [](const Eigen::VectorXd& v) {
    State out;
    out.level = v(0);
    out.trend = v(1);
    out.seasonal.assign(v.data() + 2, v.data() + v.size());
    out.pos = 0;
    return out;
  };
  bool improved = false;
  double last_gain = 0;
  for (int it = 0; it < iterations; ++it) {
    const double before = f0;
    // Forward differences, `group` columns per pass over the data.
    for (std::size_t j0 = skip; j0 < k; j0 += group) {
      State st4[16];
      const State* sp[16];
      Params p4[16];
      double* outs[16];
      for (std::size_t q = 0; q < group; ++q) {
        const std::size_t j = std::min(j0 + q, k - 1);
        Eigen::VectorXd xj = x;
        const double h = 1e-6 * std::max(1.0, std::fabs(x(static_cast<Eigen::Index>(j))));
        if (j0 + q < k) hs[j0 + q - skip] = h;
        xj(static_cast<Eigen::Index>(j)) += h;
        st4[q] = state_from(xj);
        sp[q] = &st4[q];
        p4[q] = p;
        outs[q] = cols.col(static_cast<Eigen::Index>(j0 - skip + q)).data();
      }
      double acc[16];
      if (group == 16)
        run_lanes<16>(pr.mult, false, y.data(), rows, p4, sp, pr.work.seasonal, acc, outs);
      else
        run_lanes<8>(pr.mult, false, y.data(), rows, p4, sp, pr.work.seasonal, acc, outs);
      for (std::size_t q = 0; q < group && j0 + q < k; ++q)
        if (!std::isfinite(acc[q])) return improved;
    }
    std::optional<Eigen::VectorXd> delta;
    if (pr.mult) {
      delta = qtz::common::least_squares_tall(nobs, jcols, jacobian_rows, 1e-6);
    } else if (skip) {
      if (const auto rest = qtz::common::least_squares_tall(nobs, jcols, jacobian_rows)) {
        delta.emplace(static_cast<Eigen::Index>(k));
        (*delta)(0) = 0.0;
        delta->tail(static_cast<Eigen::Index>(k - 1)) = *rest;
      }
    } else {
      Eigen::MatrixXd& J = scratch.jacobian;
      J.resize(nobs, jcols + 1);
      jacobian_rows(0, nobs, J.data(), nobs);
      if (!scratch.solver) scratch.solver.emplace();
      scratch.solver->reset(J.leftCols(jcols), 0.0);
      delta = scratch.solver->solve(r);
    }
    if (!delta) break;
    // Halve the step until the error falls; stop when it no longer falls markedly. Four
    // step lengths are run at a time, in the lanes of one pass (each lane's predictions
    // are those of a run of its own), and the longest that lowers the error is taken.
    bool accepted = false, found = false;
    for (int half0 = 0; half0 < 8 && !found; half0 += 4) {
      Eigen::VectorXd xs[4];
      State sts[4];
      const State* sp[4];
      Params p4[4];
      double* outs[4];
      for (int q = 0; q < 4; ++q) {
        xs[q] = x + std::ldexp(1.0, -(half0 + q)) * *delta;
        sts[q] = state_from(xs[q]);
        sp[q] = &sts[q];
        p4[q] = p;
        outs[q] = cols.col(q).data();
      }
      double acc[4];
      run_lanes<4>(pr.mult, false, y.data(), rows, p4, sp, pr.work.seasonal, acc, outs);
      for (int q = 0; q < 4; ++q) {
        if (!std::isfinite(acc[q])) continue;  // a prediction that is not finite
        double fn = 0;
        for (Eigen::Index i = 0; i < nobs; ++i) {
          const Eigen::Index t = obs[static_cast<std::size_t>(i)];
          const double e = y[static_cast<std::size_t>(t)] - cols(t, q);
          fn += e * e;
        }
        if (!std::isfinite(fn) || !(fn < f0)) continue;
        accepted = fn < f0 * (1.0 - 1e-9);
        x = xs[q];
        f0 = fn;
        pred = cols.col(q).head(static_cast<Eigen::Index>(rows));
        for (Eigen::Index i = 0; i < nobs; ++i) {
          const Eigen::Index t = obs[static_cast<std::size_t>(i)];
          r(i) = y[static_cast<std::size_t>(t)] - pred(t);
        }
        improved = found = true;
        break;
      }
    }
    if (!accepted) break;
    // Stop once the next step is not expected to lower the error by the share the
    // parameter search resolves (`tolerance`): the gain of this step is below it, or
    // would be after one more step shrinking the gain as this one did.
    const double gain = (before - f0) / before;
    if (gain < tolerance || (last_gain > 0 && gain * (gain / last_gain) < tolerance)) break;
    last_gain = gain;
  }
  if (!improved) return false;
  State out;
  out.level = x(0);
  out.trend = x(1);
  out.seasonal.assign(x.data() + 2, x.data() + x.size());
  out.pos = 0;
  if (m > 0) {
    double mean = 0;
    for (double v : out.seasonal) mean += v;
    mean /= double(m);
    if (pr.mult) {
      if (!(mean > 0) || !std::isfinite(mean)) return false;
      for (double& v : out.seasonal) v /= mean;
      out.level *= mean;
      out.trend *= mean;
    } else {
      for (double& v : out.seasonal) v -= mean;
      out.level += mean;
    }
  }
  st = std::move(out);
  return true;
}

Problem make_problem(const std::vector<double>& y, int m, const HoltWintersConfig& c,
                     std::size_t held_out, bool positive) {
  Problem pr;
  pr.y = &y;
  pr.m = m;
  pr.mult = c.multiplicative;
  pr.damped = c.damped;
  pr.metric = c.training_error_metric;
  pr.held_out = held_out;
  pr.positive = positive;
  pr.floor = c.positive_floor;
  return pr;
}

// Start heuristic on the first `seasons` seasons of y (the start of the series is what
// the initial state describes).
State start_state(const std::vector<double>& y, int m, bool mult, std::size_t seasons) {
  const std::size_t n = y.size();
  const std::size_t head = m >= 2 ? std::min(n, seasons * static_cast<std::size_t>(m)) : n;
  return initial_state(
      std::vector<double>(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(head)), m, mult);
}

// The parameters for a fixed initial state: grid then local search (or, from `start`,
// the local search alone).
Estimate fit_parameters(Problem& pr, const State& init, const HoltWintersConfig& c,
                        const Vec* start = nullptr, int evaluations_per_dim = 60) {
  pr.init = init;
  Estimate e;
  Vec x = search(pr, c.limit_parameter_search, c.variance_scale_optimization_threshold_percent,
                 e.loss, start, 0.1, evaluations_per_dim);
  e.params = pr.to_params(x.data());
  e.init = init;
  return e;
}

// Parameters and initial state estimated together: a local parameter search, then, a
// few times, a least-squares refinement of the initial state alternating with a local
// parameter search (coordinate descent on both), each round kept only when the loss
// falls.
Estimate fit_jointly(Problem& pr, const State& heuristic, const HoltWintersConfig& c,
                     const Vec* start = nullptr, int evaluations_per_dim = 60,
                     int rounds = kRefineRounds) {
  const double threshold = c.variance_scale_optimization_threshold_percent;
  pr.init = heuristic;
  std::vector<Vec> starts;
  if (start) {
    starts.push_back(*start);
  } else {
    starts = grid_starts(pr, kSearchStarts);
  }
  Estimate best;
  if (starts.empty()) return fit_parameters(pr, heuristic, c);
  for (const Vec& s0 : starts) {
    pr.init = heuristic;
    double f = kInf;
    Vec xs = search(pr, false, threshold, f, &s0, 0.1, evaluations_per_dim);
    for (int round = 0; round < rounds && std::isfinite(f); ++round) {
      State ls = pr.init;
      if (!refine_state(pr, pr.to_params(xs.data()), ls, threshold / 100.0)) break;
      const State keep = pr.init;
      pr.init = ls;
      double f2 = kInf;
      Vec x2 = search(pr, false, threshold, f2, &xs, 0.05, evaluations_per_dim);
      if (!(f2 <= f)) {
        pr.init = keep;
        break;
      }
      xs = x2;
      f = f2;
    }
    if (!std::isfinite(best.loss) || f < best.loss) {
      best.params = pr.to_params(xs.data());
      best.init = pr.init;
      best.loss = f;
    }
  }
  return best;
}

// A fit of several made together (fit_many): fit_jointly (joint) or fit_parameters with
// these arguments.
struct FitJob {
  Problem pr;
  State init;  // the heuristic state (joint) or the fixed one
  bool joint = false;
  std::optional<Vec> start;
  int evaluations_per_dim = 60;
  int rounds = kRefineRounds;
  Estimate out;
  // Progress of a joint fit.
  Vec s0, xs;
  double f = kInf;
  bool refining = false;
  State keep;
  SearchTask task;
};

FitJob joint_job(const Problem& pr, const State& heuristic, const Vec* start = nullptr,
                 int evaluations_per_dim = 60, int rounds = kRefineRounds) {
  FitJob j;
  j.pr = pr;
  j.init = heuristic;
  j.joint = true;
  if (start) j.start = *start;
  j.evaluations_per_dim = evaluations_per_dim;
  j.rounds = rounds;
  return j;
}

FitJob parameters_job(const Problem& pr, const State& init, const Vec* start = nullptr,
                      int evaluations_per_dim = 60) {
  FitJob j;
  j.pr = pr;
  j.init = init;
  if (start) j.start = *start;
  j.evaluations_per_dim = evaluations_per_dim;
  return j;
}

// The fits of `jobs`, each with the result it has alone, their searches made together
// (search_many): first every fit's search, then each round of the joint fits'
// refinements and searches.
void fit_group(std::vector<FitJob>& jobs, const HoltWintersConfig& c) {
  const double threshold = c.variance_scale_optimization_threshold_percent;
  std::vector<SearchTask*> tasks;
  for (FitJob& j : jobs) {
    j.pr.init = j.init;
    j.task = SearchTask{};
    j.task.pr = &j.pr;
    j.task.evaluations_per_dim = j.evaluations_per_dim;
    if (!j.joint) {
      j.task.limit = c.limit_parameter_search;
      j.task.start = j.start ? &*j.start : nullptr;
      tasks.push_back(&j.task);
      continue;
    }
    if (j.start) {
      j.s0 = *j.start;
    } else {
      const std::vector<Vec> starts = grid_starts(j.pr, kSearchStarts);
      if (starts.empty()) {
        j.joint = false;  // as fit_jointly: the parameters from the heuristic state alone
        j.start.reset();
        j.evaluations_per_dim = 60;
        j.task.evaluations_per_dim = 60;
        j.task.limit = c.limit_parameter_search;
        tasks.push_back(&j.task);
        continue;
      }
      j.s0 = starts.front();
    }
    j.task.start = &j.s0;
    tasks.push_back(&j.task);
  }
  search_many(tasks, threshold);
  int most = 0;
  for (FitJob& j : jobs) {
    if (!j.joint) {
      j.out.params = j.pr.to_params(j.task.x.data());
      j.out.init = j.init;
      j.out.loss = j.task.f;
      continue;
    }
    j.xs = std::move(j.task.x);
    j.f = j.task.f;
    j.refining = true;
    most = std::max(most, j.rounds);
  }
  std::vector<FitJob*> refining;
  std::vector<State> refined;
  std::vector<char> improved;
  for (int round = 0; round < most; ++round) {
    tasks.clear();
    // The refinements of the round, each of its own job.
    refining.clear();
    for (FitJob& j : jobs) {
      if (!j.joint || !j.refining) continue;
      if (round >= j.rounds || !std::isfinite(j.f)) {
        j.refining = false;
        continue;
      }
      refining.push_back(&j);
    }
    refined.assign(refining.size(), State{});
    improved.assign(refining.size(), 0);
    for (std::size_t i = 0; i < refining.size(); ++i) {
      FitJob& j = *refining[i];
      refined[i] = j.pr.init;
      improved[i] = refine_state(j.pr, j.pr.to_params(j.xs.data()), refined[i], threshold / 100.0);
    }
    for (std::size_t i = 0; i < refining.size(); ++i) {
      FitJob& j = *refining[i];
      if (!improved[i]) {
        j.refining = false;
        continue;
      }
      j.keep = std::move(j.pr.init);
      j.pr.init = std::move(refined[i]);
      j.task = SearchTask{};
      j.task.pr = &j.pr;
      j.task.start = &j.xs;
      j.task.step_frac = 0.05;
      j.task.evaluations_per_dim = j.evaluations_per_dim;
      tasks.push_back(&j.task);
    }
    if (tasks.empty()) break;
    search_many(tasks, threshold);
    for (FitJob& j : jobs) {
      if (!j.joint || !j.refining) continue;
      if (!(j.task.f <= j.f)) {
        j.pr.init = std::move(j.keep);
        j.refining = false;
        continue;
      }
      j.xs = std::move(j.task.x);
      j.f = j.task.f;
    }
  }
  for (FitJob& j : jobs) {
    if (!j.joint) continue;
    j.out.params = j.pr.to_params(j.xs.data());
    j.out.init = j.pr.init;
    j.out.loss = j.f;
  }
}

// fit_group of `jobs`, on threads where the policy gives more than one: each thread takes
// jobs of about equal work (longest first, each to the least loaded thread) and fits them
// as one group, so that the jobs it holds still share the passes of their searches. A job
// alone on its thread loses no more than that sharing: a lone additive search scores the
// points of its next step with those of this one (eight lanes cost about what four do),
// and a multiplicative pass is bound by its divisions, whose cost grows with its lanes.
// The results are those of one fit_group of all jobs: a search's steps do not depend on
// the searches it runs beside.
void fit_many(std::vector<FitJob>& jobs, const HoltWintersConfig& c) {
  std::vector<double> work;
  std::int64_t samples = 0;
  for (const FitJob& j : jobs) {
    // (a joint fit searches twice and refines between)
    work.push_back(static_cast<double>(j.pr.y->size() * j.pr.dims()) * (j.joint ? 2.0 : 1.0));
    samples += static_cast<std::int64_t>(j.pr.y->size());
  }
  const int threads =
      loop_threads(static_cast<std::int64_t>(jobs.size()), samples, kFitWorkPerSample);
  if (threads <= 1) return fit_group(jobs, c);
  std::vector<std::size_t> order(jobs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&work](std::size_t a, std::size_t b) { return work[a] > work[b]; });
  std::vector<std::vector<std::size_t>> share(static_cast<std::size_t>(threads));
  std::vector<double> load(static_cast<std::size_t>(threads), 0.0);
  for (const std::size_t i : order) {
    const auto t =
        static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    load[t] += work[i];
    share[t].push_back(i);
  }
  std::vector<std::vector<FitJob>> part(share.size());
  for (std::size_t t = 0; t < share.size(); ++t)
    for (const std::size_t i : share[t]) part[t].push_back(std::move(jobs[i]));
  // One thread per share.
  qtz::parallel_for(threads, threads, 1,
                    [&](std::int64_t t) { fit_group(part[static_cast<std::size_t>(t)], c); });
  for (std::size_t t = 0; t < share.size(); ++t)
    for (std::size_t k = 0; k < share[t].size(); ++k) {
      FitJob& j = jobs[share[t][k]];
      j = std::move(part[t][k]);
      j.task = SearchTask{};  // (it pointed into the moved job; the result is in `out`)
    }
}

Vec as_vector(const Problem& pr, const Params& p) {
  Vec x(static_cast<Eigen::Index>(pr.dims()));
  x(0) = p.alpha;
  Eigen::Index i = 1;
  if (pr.trend) x(i++) = p.alpha > 0 ? std::min(1.0, p.beta / p.alpha) : 0.0;
  if (pr.m >= 2) x(i++) = p.alpha < 1 ? std::min(1.0, p.gamma / (1.0 - p.alpha)) : 0.0;
  if (pr.damped) x(i) = p.phi;
  return x;
}

// A model without trend: the parameter search on alpha (and gamma) from the start
// heuristic's state with its trend taken out, parameter sets that forecast a value at or
// below the floor (c.positive_floor) left out.
FitJob without_trend_job(const std::vector<double>& y, int m, const HoltWintersConfig& c) {
  Problem pr = make_problem(y, m, c, 0, true);
  pr.trend = false;
  pr.damped = false;
  State init = start_state(y, m, c.multiplicative, kInitialStateSeasons);
  init.level += init.trend;  // the level at the first sample
  init.trend = 0;
  return parameters_job(pr, init);
}

Estimate estimate_without_trend(const std::vector<double>& y, int m, const HoltWintersConfig& c) {
  std::vector<FitJob> jobs{without_trend_job(y, m, c)};
  fit_many(jobs, c);
  return jobs[0].out;
}

// Estimates the parameters and the initial state on all of y. Two candidates:
//   "joint"  - initial state and parameters estimated together (fit_jointly), from the
//              start heuristic on the first kInitialStateSeasons seasons;
//   "start"  - initial state from the first kStartSeasons seasons, parameters searched.
// Both search the smoothing parameters in the region beta <= alpha, gamma <= 1 - alpha
// (Problem::to_params): a trend that adapts faster than the level, or a season that
// takes up more of each error than the level leaves, lets the search fit the training
// samples by chasing their noise (alpha near 0 with beta near 1, say: every small move
// of the level becomes a trend), and such fits forecast worse than the constrained ones.
// The joint one fits the one-step errors at least as well, but its seasonal indices
// describe the whole series rather than its start, and the search may then keep that
// average season (gamma near 0) where the later data has left it. So the choice is made
// out of sample: both are fitted on the samples before each of kValidationOrigins
// origins one season apart (without a season: one origin, before the last
// kValidationSteps samples, at most a quarter of them) and judged on the summed
// training metric of their 1..H-step forecasts of the season after each origin; the
// start candidate wins only with an error below kSwitchRatio times the joint one's. The
// winner is then fitted again on all samples, both from its parameters (and, for the
// joint one, from its initial state) and afresh, and the lower training loss kept.
// Series shorter than one hold-out plus max(2, kStartSeasons) seasons use the joint
// estimate; an earlier origin is used only where that much is left before it. With a
// held-out training loss (num_held_out > 0) the loss is out of sample itself and the
// lower one wins; limit_parameter_search keeps the grid search from the heuristic start
// alone. `positive`: see Problem::positive and estimate().

// `grid`: the grid losses of an earlier call on the same series and form (the floor
// aside), or an empty one that this call fills.
struct SharedGrid {
  GridMemo memo;
  bool ready = false;
  SearchLog log;
};

// `start_won`: which candidate the out-of-sample choice took (true: "start"), set by the
// call that makes the choice; a call given one already takes that candidate without the
// fits at the origins and fits it afresh on all samples (see estimate()).
Estimate estimate_with(const std::vector<double>& y, int m, const HoltWintersConfig& c,
                       bool positive, SharedGrid* grid = nullptr,
                       std::optional<Estimate>* without_trend = nullptr,
                       std::optional<bool>* start_won = nullptr) {
  const std::size_t n = y.size();
  const std::size_t least = m >= 2 ? 2 * static_cast<std::size_t>(m) : 3;
  const std::size_t H = static_cast<std::size_t>(c.num_held_out);
  const std::size_t held = (H > 0 && n >= H + least) ? H : 0;
  Problem pr = make_problem(y, m, c, held, positive);
  const State wide = start_state(y, m, c.multiplicative, kInitialStateSeasons);
  if (c.limit_parameter_search) return fit_parameters(pr, wide, c);
  if (c.quick_fit) return fit_jointly(pr, wide, c);
  const State early = start_state(y, m, c.multiplicative, kStartSeasons);
  if (held > 0) {
    // The loss is out of sample already: the lower one wins.
    Estimate joint = fit_jointly(pr, wide, c);
    Estimate first = fit_parameters(pr, early, c);
    return first.loss < joint.loss ? first : joint;
  }
  const std::size_t v = m >= 2 ? static_cast<std::size_t>(m) : std::min(kValidationSteps, n / 4);
  if (v == 0 ||
      n < v + std::max(least, m >= 2 ? kStartSeasons * static_cast<std::size_t>(m) : least))
    return fit_jointly(pr, wide, c);
  // The grid losses of both start states on the samples before each origin and on all
  // samples, in one pass over the series for each state (the fits below look them up).
  std::vector<std::size_t> lengths;
  for (std::size_t o = m >= 2 ? kValidationOrigins : 1; o >= 1; --o)
    if (o == 1 || n >= o * v + std::max(least, kStartSeasons * static_cast<std::size_t>(m)))
      lengths.push_back(n - o * v);
  lengths.push_back(n);
  SharedGrid own;
  if (!grid) grid = &own;
  if (!grid->ready) {
    grid->memo = grid_memo(pr, {&wide, &early}, lengths);
    grid->ready = true;
  }
  const GridMemo& memo = grid->memo;
  pr.memo = &memo;
  SearchLog* const log = reuse_on.load(std::memory_order_relaxed) ? &grid->log : nullptr;
  pr.log = log;
  std::vector<FitJob> jobs;
  if (start_won && start_won->has_value()) {
    // The candidate chosen before, fitted afresh on all samples (with the model without
    // trend where asked).
    jobs.push_back(**start_won ? parameters_job(pr, early) : joint_job(pr, wide));
    if (without_trend) jobs.push_back(without_trend_job(y, m, c));
    fit_many(jobs, c);
    if (without_trend) *without_trend = jobs.back().out;
    return jobs.front().out;
  }
  // Both candidates fitted on the samples before each origin, judged on their forecasts
  // of the v samples after it (the summed errors of the origins); the fits of all origins
  // made together.
  struct Origin {
    std::vector<double> head, upto;
  };
  std::vector<Origin> origins;
  origins.reserve(kValidationOrigins);
  for (std::size_t o = m >= 2 ? kValidationOrigins : 1; o >= 1; --o) {
    const std::size_t cut = o * v;
    if (o > 1 && n < cut + std::max(least, kStartSeasons * static_cast<std::size_t>(m))) continue;
    origins.push_back(
        {std::vector<double>(y.begin(), y.end() - static_cast<std::ptrdiff_t>(cut)),
         std::vector<double>(y.begin(), y.end() - static_cast<std::ptrdiff_t>(cut - v))});
  }
  jobs.reserve(2 * origins.size());
  for (const Origin& org : origins) {
    Problem ph = make_problem(org.head, m, c, 0, positive);
    ph.memo = &memo;
    ph.log = log;
    ph.whole = y.data();
    jobs.push_back(joint_job(ph, start_state(org.head, m, c.multiplicative, kInitialStateSeasons)));
    jobs.push_back(parameters_job(ph, early));
  }
  if (without_trend) jobs.push_back(without_trend_job(y, m, c));
  fit_many(jobs, c);
  if (without_trend) *without_trend = jobs.back().out;
  double joint_err = 0, first_err = 0;
  Estimate joint_v, first_v;
  for (std::size_t i = 0; i < origins.size(); ++i) {
    joint_v = jobs[2 * i].out;
    first_v = jobs[2 * i + 1].out;
    Problem check = make_problem(origins[i].upto, m, c, v, false);
    // The error of an estimate's forecasts of the v samples after the origin.
    auto forecast_error = [&check](const Estimate& e) {
      if (!std::isfinite(e.loss)) return kInf;
      check.init = e.init;
      const Vec x = as_vector(check, e.params);
      return check.loss(x.data());
    };
    joint_err += forecast_error(joint_v);
    first_err += forecast_error(first_v);
  }
  // The winner is fitted again on all samples, from its parameters. That local search
  // can stop in a valley that the last season has made worse than another one (a trend
  // that follows the level closely, say, where the whole series wants a steady one), so
  // a search of the same candidate afresh on all samples is made too and the lower
  // training loss kept (both fits made together).
  jobs.clear();
  const bool start_wins = first_err < kSwitchRatio * joint_err ||
                          (!std::isfinite(joint_err) && std::isfinite(first_v.loss));
  if (start_won) *start_won = start_wins;
  if (start_wins) {
    const Vec x = as_vector(pr, first_v.params);
    jobs.push_back(parameters_job(pr, early, &x, kRefitEvaluations));
    jobs.push_back(parameters_job(pr, early));
    fit_many(jobs, c);
    return jobs[1].out.loss < jobs[0].out.loss ? jobs[1].out : jobs[0].out;
  }
  jobs.push_back(joint_job(pr, wide));
  if (std::isfinite(joint_v.loss)) {
    const Vec x = as_vector(pr, joint_v.params);
    jobs.push_back(joint_job(pr, joint_v.init, &x, kRefitEvaluations, 1));
  }
  fit_many(jobs, c);
  if (jobs.size() == 1) return jobs[0].out;
  return jobs[0].out.loss < jobs[1].out.loss ? jobs[0].out : jobs[1].out;
}

// The state after the training samples y, from the estimate's initial state.
State end_state(const std::vector<double>& y, const Estimate& e, bool mult) {
  // The search's recursion (the same operations, its coefficients worked out once);
  // where a prediction is not finite it stops, and the model's steps carry on instead.
  State s;
  std::vector<double> sea;
  double acc = 0;
  std::size_t count = 0;
  if (run_series(mult, false, y.data(), y.size(), e.params, e.init, sea, acc, count, nullptr, &s))
    return s;
  s = e.init;
  for (double v : y) advance(s, e.params, mult, v, predict_one(s, e.params, mult));
  return s;
}

}  // namespace

// The estimate. On a series of values above the floor (c.positive_floor: 0 on the
// caller's scale) whose estimate forecasts a value at or below it at some step of
// positive_horizon() (a falling trend, or a season swing larger than the level as a
// false season gives), two other candidates: the estimate again with such parameter sets
// left out of the search, and a model without trend. Those searches press on the edge of
// what they may forecast, so a candidate that stays above the floor may still forecast
// next to nothing; a forecast that falls far below anything the series has shown (under
// kPlausibleShare of the way from the floor up to the series' lowest value) is no better
// than one below the floor. So the candidate of lower training error is taken among
// those that stay above that plausible bound at every step of the horizon; when neither
// does, the two searches are made again with the plausible bound as their floor; when
// those fail too, the candidate of lower training error among those above the floor, and
// the first estimate only when none is.
Estimate estimate(const std::vector<double>& y, int m, const HoltWintersConfig& c) {
  SharedGrid grid;
  Estimate e = estimate_with(y, m, c, false, &grid);
  const double floor = c.positive_floor;
  bool above = true, any = false;
  double lowest_value = kInf;
  for (double v : y) {
    if (!std::isfinite(v)) continue;
    any = true;
    above = above && v > floor;
    lowest_value = std::min(lowest_value, v);
  }
  if (!above || !any || !std::isfinite(e.loss)) return e;
  const bool mult = c.multiplicative;
  const std::int64_t horizon = positive_horizon(y.size(), m);
  if (positive_ahead(end_state(y, e, mult), e.params, mult, horizon, floor)) return e;
  const double plausible = floor + kPlausibleShare * (lowest_value - floor);
  // Of the candidates whose forecasts stay above `bar`, the one of lower training error.
  const auto pick = [&](std::vector<Estimate>& cands, double bar) -> std::optional<Estimate> {
    std::optional<Estimate> best;
    for (Estimate& cand : cands) {
      if (!std::isfinite(cand.loss) ||
          !positive_ahead(end_state(y, cand, mult), cand.params, mult, horizon, bar))
        continue;
      if (!best || cand.loss < best->loss) best = std::move(cand);
    }
    return best;
  };
  // The estimate with its forecasts kept above `bar`, and the model without trend. The
  // searches under the floor choose between the candidates out of sample; those under the
  // plausible bound fit the candidate chosen there afresh (its fits at the forecast
  // origins would be made again under a floor that changes little).
  std::optional<bool> start_won;
  const auto kept_above = [&](double bar) {
    HoltWintersConfig kept = c;
    kept.positive_floor = bar;
    std::optional<Estimate> flat;
    std::vector<Estimate> out = {estimate_with(y, m, kept, true, &grid, &flat, &start_won)};
    out.push_back(flat ? *flat : estimate_without_trend(y, m, kept));
    return out;
  };
  std::vector<Estimate> cands = kept_above(floor);
  // (pick moves a candidate out of the list only when it returns one)
  if (auto best = pick(cands, plausible)) return *std::move(best);
  std::vector<Estimate> again = kept_above(plausible);
  if (auto best = pick(again, plausible)) return *std::move(best);
  if (auto best = pick(cands, floor)) return *std::move(best);
  return e;
}

int pick_season(const std::vector<int>& cands) {
  if (cands.empty()) return 0;
  const int s = cands.front();
  int best = s;
  for (int c : cands) {
    if (c <= best) continue;
    double q = double(c) / double(s);
    double r = std::round(q);
    if (r >= 2 && std::fabs(c - r * s) <= std::max(1.0, 0.02 * c)) best = c;
  }
  return best;
}

}  // namespace qtz::engine::hw_fit
