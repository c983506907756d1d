// The initial state of a fit: the start heuristic on the first seasons, and its refinement
// by least squares for fixed parameters.
#include <Eigen/Dense>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "holt_winters_fit.hpp"
#include "qtz/common/optimize.hpp"
#include "qtz/engine/interpolators.hpp"
#include "season_state_solver.hpp"

namespace qtz::engine::hw_fit {

namespace {

// Initial-state refinement: at most this many state components (seasons up to 398)
// and this many Jacobian cells (rows beyond cells / components are left out of it).
constexpr std::size_t kMaxLeastSquaresStates = 400;
constexpr std::size_t kMaxLeastSquaresCells = std::size_t{1} << 22;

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

// Scratch space of refine_state, kept between calls on a thread (a long series makes it
// large, and each fit refines several times); beyond kKeptScratchCells cells of stored
// predictions it is given back after the call.
struct RefineScratch {
  Eigen::MatrixXd jacobian, columns;
  std::optional<qtz::common::LeastSquaresSolver> solver;
  std::vector<double> zeros, season, trend, errors;
};
constexpr Eigen::Index kKeptScratchCells = Eigen::Index{1} << 20;

std::atomic<bool> long_seasons_on{true};
std::atomic<std::uint64_t> long_season_count{0};

// The Gauss-Newton step of an additive model with one season of at least kLongSeason and
// every one of the first `rows` values observed, by the structured solve
// (season_state_solver.hpp): its predictions are linear in the state and the data, so the
// columns of the Jacobian are the predictions of runs with no data (every value 0) from
// a unit trend and from a unit seasonal index at phase 0, and the other seasonal columns
// are that one delayed. Two runs and O(rows m + m^3) in place of a run per state and the
// decomposition of a rows x (m + 1) Jacobian. `r` holds the one-step errors; none when the
// solver declines (the dense step is taken then).
std::optional<Eigen::VectorXd> long_season_step(const Problem& pr, const Params& p, std::size_t m,
                                                std::size_t rows, const Eigen::VectorXd& r,
                                                RefineScratch& sc) {
  sc.zeros.assign(rows, 0.0);
  sc.season.resize(rows);
  sc.trend.resize(rows);
  State unit;
  unit.seasonal.assign(m, 0.0);
  unit.seasonal[0] = 1.0;
  double acc = 0;
  std::size_t count = 0;
  if (!run_series(false, false, sc.zeros.data(), rows, p, unit, pr.work.seasonal, acc, count,
                  sc.season.data()))
    return std::nullopt;
  unit.seasonal[0] = 0.0;
  unit.trend = 1.0;
  if (!run_series(false, false, sc.zeros.data(), rows, p, unit, pr.work.seasonal, acc, count,
                  sc.trend.data()))
    return std::nullopt;
  SeasonStateSolver solver;
  if (!solver.build(sc.season, &sc.trend, m)) return std::nullopt;
  sc.errors.assign(r.data(), r.data() + r.size());
  Eigen::VectorXd x;
  if (!solver.solve(sc.errors, x)) return std::nullopt;
  Eigen::VectorXd delta(static_cast<Eigen::Index>(m + 2));
  delta(0) = 0.0;  // the level's column is left out, as in the dense step
  delta.tail(static_cast<Eigen::Index>(m + 1)) = x;
  long_season_count.fetch_add(1, std::memory_order_relaxed);
  return delta;
}

}  // namespace

bool solve_long_seasons(bool on) { return long_seasons_on.exchange(on, std::memory_order_relaxed); }
std::uint64_t long_season_steps() { return long_season_count.load(std::memory_order_relaxed); }

// Start heuristic on the first `seasons` seasons of y (the start of the series is what
// the initial state describes).
State start_state(const std::vector<double>& y, int m, bool mult, std::size_t seasons) {
  const std::size_t n = y.size();
  const std::size_t head = m >= 2 ? std::min(n, seasons * static_cast<std::size_t>(m)) : n;
  return initial_state(
      std::vector<double>(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(head)), m, mult);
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
// the decomposition of the whole Jacobian; an additive model with a season of at least
// kLongSeason and every value observed takes its step from the structure of its
// Jacobian instead (long_season_step). The seasonal indices are then re-centred
// (mean 0, or mean 1 for a multiplicative model) onto the level, which leaves every
// prediction unchanged.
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
  // (one step solves an additive model: the structured step needs no Jacobian, and only
  // the four columns of the step lengths tried)
  const bool long_season = !pr.mult && m >= kLongSeason && every_observed &&
                           long_seasons_on.load(std::memory_order_relaxed);
  const auto lanes = static_cast<Eigen::Index>(group);
  const Eigen::Index dense_cols = (jcols + lanes - 1) / lanes * lanes;
  Eigen::MatrixXd& cols = scratch.columns;
  cols.resize(static_cast<Eigen::Index>(rows), long_season ? 4 : dense_cols);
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
    std::optional<Eigen::VectorXd> delta;
    if (long_season) delta = long_season_step(pr, p, m, rows, r, scratch);
    if (!delta) {
      if (long_season) cols.resize(static_cast<Eigen::Index>(rows), dense_cols);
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

}  // namespace qtz::engine::hw_fit
