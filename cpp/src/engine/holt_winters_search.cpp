// The loss of a parameter set, the coarse grid and the local parameter searches: one
// search at a time, or several at once whose points are scored together in the lanes of
// shared passes (holt_winters_lanes.cpp).
#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "holt_winters_fit.hpp"
#include "qtz/common/optimize.hpp"

namespace qtz::engine::hw_fit {

namespace {

constexpr double kPhiMin = 0.8, kPhiMax = 0.995;

qtz::common::Bounds bounds_for(const Problem& pr) {
  const auto d = static_cast<Eigen::Index>(pr.dims());
  qtz::common::Bounds b = qtz::common::Bounds::uniform(d, 0.0, 1.0);
  if (pr.damped) {
    b.lower(d - 1) = kPhiMin;
    b.upper(d - 1) = kPhiMax;
  }
  return b;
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

}  // namespace

void Problem::loss_batch(const double* xs, std::size_t count, double* out) const {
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
      const std::size_t used = run_lanes<K>(mult, abs_err, y->data(), y->size(), p, states,
                                            work.seasonal, acc, nullptr, positive ? ends : nullptr);
      for (std::size_t k = 0; k < K; ++k)
        out[i + k] = lane_loss(acc[k], used, positive ? &ends[k] : nullptr, p[k], y->size());
      i += K;
    };
    while (i + 8 <= count) group(std::integral_constant<int, 8>{});
    while (i + 4 <= count) group(std::integral_constant<int, 4>{});
  }
  for (; i < count; ++i) out[i] = loss(xs + i * d);
}

double Problem::lane_loss(double acc, std::size_t used, const State* end, const Params& p,
                          std::size_t n) const {
  if (used == 0 || !std::isfinite(acc)) return kInf;
  if (positive && !kept_above(*end, p, n)) return kInf;
  if (watched() && watched_above &&
      (!end || !positive_ahead(*end, p, mult, positive_horizon(n, m), floor)))
    watched_above = false;
  const double v = acc / static_cast<double>(used);
  return metric == ErrorMetric::RMSE ? std::sqrt(v) : v;
}

double Problem::loss(const double* x) const {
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
    if (positive && !kept_above(tail, p, n)) return kInf;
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
    if (positive && !kept_above(tail, p, n)) return kInf;
    return compute_error(metric, ys.data(), pred.data(), n, m);
  }
  const std::size_t fit_n = n - held_out;
  if (!run_series(mult, false, ys.data(), fit_n, p, init, work.seasonal, acc, count, nullptr,
                  &tail))
    return kInf;
  pred.resize(held_out);
  const auto near = static_cast<std::size_t>(use_horizon(fit_n, m));
  for (std::size_t h = 1; h <= held_out; ++h) {
    double f = forecast_h(tail, p, mult, static_cast<std::int64_t>(h));
    if (!std::isfinite(f) || (positive && !(f > (h <= near ? std::max(floor, bar) : floor))))
      return kInf;
    pred[h - 1] = f;
  }
  return compute_error(metric, ys.data() + fit_n, pred.data(), held_out, m);
}

Grid make_grid(const Problem& pr) {
  Grid g;
  // alpha, then beta and gamma as shares of their bounds alpha and 1 - alpha (see
  // Problem::to_params). The share of gamma reaches 1 (gamma = 1 - alpha), where a
  // season that changes fast has its best fit and a local search from well inside the
  // box does not get; a share of beta of 1 made the forecasts worse on real series (a
  // trend fitted to the noise of the level), so its axis stays low.
  g.axes = {{0.05, 0.2, 0.4, 0.6, 0.8, 0.95}};
  if (pr.trend) g.axes.push_back({0.0, 0.02, 0.1, 0.3});
  if (pr.m >= 2) g.axes.push_back({0.0, 0.05, 0.2, 0.5, 1.0});
  if (pr.damped) g.axes.push_back({0.94});
  g.d = g.axes.size();
  g.count = 1;
  for (const std::vector<double>& a : g.axes) g.count *= a.size();
  g.at.resize(g.count * g.d);
  g.x.resize(g.count * g.d);
  std::vector<std::size_t> idx(g.d, 0);
  for (std::size_t i = 0; i < g.count; ++i) {
    for (std::size_t j = 0; j < g.d; ++j) {
      g.at[i * g.d + j] = idx[j];
      g.x[i * g.d + j] = g.axes[j][idx[j]];
    }
    for (std::size_t j = g.d; j-- > 0;) {
      if (++idx[j] < g.axes[j].size()) break;
      idx[j] = 0;
    }
  }
  return g;
}

// Up to `count` starts for the local search: the best grid points, each more than one
// grid step (in some parameter) from the better ones already taken, so that separate
// valleys of a flat loss are all explored. Points with a non-finite loss are left out. With
// `values`, their losses are appended to it.
std::vector<Vec> grid_starts(const Problem& pr, std::size_t count, std::vector<double>* values) {
  const Grid grid = make_grid(pr);
  const std::size_t d = grid.d, total = grid.count;
  const std::vector<std::size_t>& all_idx = grid.at;
  const std::vector<double>& xs = grid.x;
  std::vector<double> f(total);
  const GridMemo::Entry* known =
      pr.memo ? pr.memo->find(pr.init, pr.y->size(), grid.axes) : nullptr;
  if (known)
    std::copy(known->f.begin(), known->f.end(), f.begin());
  else
    pr.loss_batch(xs.data(), total, f.data());
  // The memo's losses are those without the floor: a point the floor would rule out
  // (lane_loss) is skipped where it would be taken. Only the few points the choice
  // reaches are checked, and a point that no start may take is passed over either way.
  const bool check_floor = known && pr.positive;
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
      if (!pr.kept_above(end, known->params[i], pr.y->size())) continue;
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

// Deterministic bounded search: coarse grid, then projected Nelder-Mead.
// With `start`, the grid is skipped and Nelder-Mead starts there.
Vec search(const Problem& pr, bool limit, double threshold_percent, double& best_f,
           const Vec* start, double step_frac, int evaluations_per_dim) {
  Vec best;
  if (!search_start(pr, limit, start, best, best_f)) return best;
  qtz::common::OptimizeResult r =
      nelder_mead(pr, best, bounds_for(pr),
                  search_settings(pr, threshold_percent, step_frac, evaluations_per_dim));
  best_f = r.value;
  return std::move(r.x);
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

}  // namespace qtz::engine::hw_fit
