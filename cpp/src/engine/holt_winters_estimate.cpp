// The estimate of a fit: its candidates (the joint fit and the fit from the start of the
// series), the out-of-sample choice between them, the refits on all samples, and the
// positivity rule's candidates.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "holt_winters_fit.hpp"

namespace qtz::engine::hw_fit {

namespace {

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
// Forecasts of a positive series that stay below this share of the way from the floor up
// to the series' lowest value fall far below anything the series has shown.
constexpr double kPlausibleShare = 0.25;

Problem make_problem(const std::vector<double>& y, int m, const HoltWintersConfig& c,
                     std::size_t held_out, bool positive, double bar = -kInf) {
  Problem pr;
  pr.y = &y;
  pr.m = m;
  pr.mult = c.multiplicative;
  pr.damped = c.damped;
  pr.metric = c.training_error_metric;
  pr.held_out = held_out;
  pr.positive = positive;
  pr.floor = c.positive_floor;
  pr.bar = bar;
  return pr;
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
// below the floor (c.positive_floor), or the bar (Problem::bar), left out. With a `trend`
// other than 0, a model whose trend stays that one (beta = 0 keeps the trend state as it
// starts), its start level set so that it predicts the first sample as the heuristic does.
FitJob without_trend_job(const std::vector<double>& y, int m, const HoltWintersConfig& c,
                         double bar, double trend = 0) {
  Problem pr = make_problem(y, m, c, 0, true, bar);
  pr.trend = false;
  pr.damped = false;
  State init = start_state(y, m, c.multiplicative, kInitialStateSeasons);
  init.level += init.trend - trend;  // (trend 0: the level at the first sample)
  init.trend = trend;
  return parameters_job(pr, init);
}

Estimate estimate_without_trend(const std::vector<double>& y, int m, const HoltWintersConfig& c,
                                double bar, double trend = 0) {
  std::vector<FitJob> jobs{without_trend_job(y, m, c, bar, trend)};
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
// alone. `positive` and `bar`: see Problem::positive, Problem::bar and estimate().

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
                       std::optional<bool>* start_won = nullptr, double bar = -kInf) {
  const std::size_t n = y.size();
  const std::size_t least = m >= 2 ? 2 * static_cast<std::size_t>(m) : 3;
  const std::size_t H = static_cast<std::size_t>(c.num_held_out);
  const std::size_t held = (H > 0 && n >= H + least) ? H : 0;
  Problem pr = make_problem(y, m, c, held, positive, bar);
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
  SearchLog* const log = reusing_searches() ? &grid->log : nullptr;
  pr.log = log;
  std::vector<FitJob> jobs;
  if (start_won && start_won->has_value()) {
    // The candidate chosen before, fitted afresh on all samples (with the model without
    // trend where asked).
    jobs.push_back(**start_won ? parameters_job(pr, early) : joint_job(pr, wide));
    if (without_trend) jobs.push_back(without_trend_job(y, m, c, bar));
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
    Problem ph = make_problem(org.head, m, c, 0, positive, bar);
    ph.memo = &memo;
    ph.log = log;
    ph.whole = y.data();
    jobs.push_back(joint_job(ph, start_state(org.head, m, c.multiplicative, kInitialStateSeasons)));
    jobs.push_back(parameters_job(ph, early));
  }
  if (without_trend) jobs.push_back(without_trend_job(y, m, c, bar));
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

// A model whose trend stays fixed (beta = 0) at the largest share of the first estimate
// `e`'s falling trend at the end of y whose forecasts from e's end state stay above the
// floor over positive_horizon() and above `plausible` over `near` (halved, up to a few
// times, where the fitted level ends lower than e's and so breaks them), or none.
std::optional<Estimate> gentle_trend(const std::vector<double>& y, int m,
                                     const HoltWintersConfig& c, const Estimate& e,
                                     std::int64_t near, double plausible) {
  const bool mult = c.multiplicative;
  const std::int64_t horizon = positive_horizon(y.size(), m);
  const State end = end_state(y, e, mult);
  if (!(end.trend < 0) || !std::isfinite(end.level)) return std::nullopt;
  const Params fixed{e.params.alpha, 0.0, e.params.gamma, 1.0};
  const auto kept = [&](const State& s) {
    return positive_ahead(s, fixed, mult, horizon, c.positive_floor) &&
           positive_ahead(s, fixed, mult, near, plausible);
  };
  State s = end;
  const auto kept_with = [&](double share) {
    s.trend = share * end.trend;
    return kept(s);
  };
  if (!kept_with(0.0)) return std::nullopt;
  double lo = 0, hi = 1;  // kept at lo, not at hi
  for (int i = 0; i < 40; ++i) {
    const double mid = 0.5 * (lo + hi);
    (kept_with(mid) ? lo : hi) = mid;
  }
  for (int i = 0; i < 4 && lo > 0x1p-10; ++i, lo *= 0.5) {
    Estimate cand = estimate_without_trend(y, m, c, plausible, lo * end.trend);
    if (!std::isfinite(cand.loss)) continue;
    const State after = end_state(y, cand, mult);
    if (kept(after)) return cand;
  }
  return std::nullopt;
}

}  // namespace

std::int64_t use_horizon(std::size_t n, int m) {
  const auto validation = static_cast<std::int64_t>(kValidationSteps);
  return std::min(positive_horizon(n, m), std::max(2 * std::int64_t{m}, validation));
}

// The estimate. On a series of values above the floor (c.positive_floor: 0 on the
// caller's scale) whose estimate forecasts a value at or below it at some step of
// positive_horizon() (a falling trend, or a season swing larger than the level as a
// false season gives), two other candidates: the estimate again with such parameter sets
// left out of the search, and a model without trend. Those searches press on the edge of
// what they may forecast, so a candidate that stays above the floor may still forecast
// next to nothing; a forecast that falls far below anything the series has shown (under
// kPlausibleShare of the way from the floor up to the series' lowest value) where it is
// used (use_horizon()) is no better than one below the floor. So the candidate of lower
// training error is taken among those that stay above that plausible bound at every step
// of use_horizon(); when the one with a trend does not and its trend falls (or neither
// does), the two searches are made again with their forecasts kept above the plausible
// bound there too, and the candidate of lower training error above the bound among all
// four taken. Where that drops the trend,
// an undamped form tries a trend held fixed at the first estimate's, made as gentle as the
// bounds need (gentle_trend()), and takes it where it fits better. When no candidate stays
// above the plausible bound, the one of lower training error among those above the floor,
// and the first estimate only when none is.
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
  const std::int64_t near = use_horizon(y.size(), m);
  // True when the candidate's forecasts stay above the floor, and (plausible) above the
  // plausible bound where they are used.
  const auto kept = [&](const Estimate& cand, bool plausibly) {
    if (!std::isfinite(cand.loss)) return false;
    const State end = end_state(y, cand, mult);
    return positive_ahead(end, cand.params, mult, horizon, floor) &&
           (!plausibly || positive_ahead(end, cand.params, mult, near, plausible));
  };
  // Of the candidates kept so, the one of lower training error.
  const auto pick = [&](std::vector<Estimate>& cands, bool plausibly) -> std::optional<Estimate> {
    std::optional<Estimate> best;
    for (Estimate& cand : cands) {
      if (!kept(cand, plausibly)) continue;
      if (!best || cand.loss < best->loss) best = std::move(cand);
    }
    return best;
  };
  // The estimate with its forecasts kept above the floor (and `bar` over use_horizon()),
  // and the model without trend. The searches under the floor alone choose between the
  // candidates out of sample; those under the plausible bound fit the candidate chosen
  // there afresh (its fits at the forecast origins would be made again under bounds that
  // change little).
  std::optional<bool> start_won;
  const auto kept_above = [&](double bar) {
    std::optional<Estimate> flat;
    std::vector<Estimate> out = {estimate_with(y, m, c, true, &grid, &flat, &start_won, bar)};
    out.push_back(flat ? *flat : estimate_without_trend(y, m, c, bar));
    return out;
  };
  std::vector<Estimate> cands = kept_above(-kInf);
  std::vector<Estimate> pool;
  // A falling trend that breaks the plausible bound is searched for again under it before
  // the model without trend may take its place; otherwise (a season swing, say) that search
  // is made only where no candidate stays above the bound.
  const bool falls =
      std::isfinite(cands.front().loss) && end_state(y, cands.front(), mult).trend < 0;
  if (!kept(cands.front(), true) && (falls || !kept(cands.back(), true)))
    pool = kept_above(plausible);
  pool.insert(pool.end(), cands.begin(), cands.end());
  std::optional<Estimate> best = pick(pool, true);
  // Where that drops the trend (the model without trend fits better than any trend the
  // searches allow: on a steady fall every trend they reach ends near the fall's own), a
  // trend that stays as the first estimate's ends, made as gentle as the bounds need, is
  // tried before none at all.
  if (best && best->params.beta == 0 && best->init.trend == 0 && !c.damped)
    if (auto gentle = gentle_trend(y, m, c, e, near, plausible);
        gentle && gentle->loss < best->loss)
      return *std::move(gentle);
  if (best) return *std::move(best);
  if (auto floored = pick(cands, false)) return *std::move(floored);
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
