// The recursion of the fit over a whole series for one parameter set: the scalar form, which
// the model's own steps (holt_winters_fit.hpp) take one at a time and which every faster form
// of it (holt_winters_lanes.cpp) must match to the bit.
#include <cmath>
#include <vector>

#include "holt_winters_fit.hpp"

namespace qtz::engine::hw_fit {

namespace {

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

}  // namespace

// run_series for the form of a model; `sea` is a scratch copy of the seasonal state. With
// `end`, the state after the series goes there (when every prediction is finite).
bool run_series(bool mult, bool abs_err, const double* y, std::size_t n, const Params& p,
                const State& s, std::vector<double>& sea, double& acc, std::size_t& count,
                double* out, State* end) {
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

std::size_t run_lanes_by_series(int K, bool mult, bool abs_err, const double* y, std::size_t n,
                                const Params* p, const State* const* s, std::vector<double>& sea,
                                double* acc, double* const* out, State* end, const LaneCuts* cuts) {
  const auto finite_count = [y](std::size_t upto) {
    std::size_t used = 0;
    for (std::size_t t = 0; t < upto; ++t) used += std::isfinite(y[t]) ? 1 : 0;
    return used;
  };
  // A lane's sum is infinite once one of its predictions is not finite (run_series stops
  // there; the state after it is then of no use but for its phase) or the sum overflows.
  const auto sum = [&](std::size_t k, std::size_t upto, double* pred, State* after) {
    double a = 0;
    std::size_t count = 0;
    if (run_series(mult, abs_err, y, upto, p[k], *s[k], sea, a, count, pred, after))
      return std::isfinite(a) ? a : kInf;
    if (after) {
      const std::size_t m = s[k]->seasonal.size();
      after->level = after->trend = kNaN;
      after->seasonal.assign(m, kNaN);
      after->pos = m > 0 ? (s[k]->pos + upto) % m : 0;
    }
    return kInf;
  };
  for (int k = 0; k < K; ++k) {
    const auto lane = static_cast<std::size_t>(k);
    acc[k] = sum(lane, n, out ? out[k] : nullptr, end ? &end[k] : nullptr);
    // a cut's sums are those of a run over the samples before it (the same additions)
    for (std::size_t c = 0; cuts && c < cuts->count; ++c) {
      const std::size_t at = cuts->at[c];
      if (at > n || at == 0) continue;
      cuts->acc[c * K + lane] =
          sum(lane, at, nullptr, cuts->end ? &cuts->end[c * K + lane] : nullptr);
      cuts->used[c] = finite_count(at);
    }
  }
  return finite_count(n);
}

}  // namespace qtz::engine::hw_fit
