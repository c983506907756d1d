#pragma once
// Internal to the engine (not installed): the Holt-Winters recursions shared by the
// online model (holt_winters.cpp: its step, forecasts and bytes) and by the fitting
// code, the fitting entry points the model calls when it trains, and the parts of the
// fit, one to a file:
//   holt_winters_recursion.cpp      the recursion over a whole series for one parameter
//                                   set (the scalar form the faster ones must match)
//   holt_winters_lanes.cpp          the same for several parameter sets at once, in the
//                                   lanes of vectors (speed)
//   holt_winters_positivity.cpp     whether the forecasts stay above a floor
//   holt_winters_initial_state.cpp  the start heuristic and its least-squares refinement
//   holt_winters_search.cpp         the loss, the grid and the local parameter searches
//   holt_winters_memo.cpp           grid losses worked out ahead, searches and refinements
//                                   taken again (speed)
//   holt_winters_jobs.cpp           the fits of parameters, or of parameters and initial
//                                   state together, several made together
//   holt_winters_threads.cpp        the fits of separate series on threads (speed)
//   holt_winters_estimate.cpp       the candidates and the choice of the estimate
#include <Eigen/Dense>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "qtz/engine/holt_winters.hpp"

namespace qtz::engine::hw_fit {

using State = HoltWintersState;
using Params = HoltWintersParameters;

// One step of the recursions: the model's online update (HoltWinters::step), its
// forecasts and the training loss all run these functions.

inline double predict_one(const State& s, const Params& p, bool mult) {
  double base = s.level + p.phi * s.trend;
  if (s.seasonal.empty()) return base;
  double sea = s.seasonal[s.pos];
  return mult ? base * sea : base + sea;
}

// The level and trend after an observation from the level and trend before it and the
// deseasonalised observation u (additive: y - s, multiplicative: y / s, without season:
// y). With prev = level + phi * trend, the updates
//   level' = alpha * u + (1 - alpha) * prev
//   trend' = beta * (level' - level) + (1 - beta) * phi * trend
// are taken as
//   level' = (1 - alpha) * prev + alpha * u
//   trend' = -alpha * beta * level + phi * (1 - alpha * beta) * trend + alpha * beta * u,
// whose dependent operations from one step to the next are fewer (the parameter search
// runs them on long series).
struct LinearUpdate {
  double ab, ll, tl, tt;
  explicit LinearUpdate(const Params& p)
      : ab(p.alpha * p.beta),
        ll(1.0 - p.alpha),
        tl(-(p.alpha * p.beta)),
        tt(p.phi * (1.0 - p.alpha * p.beta)) {}
};

// Advances the state by the observation y (NaN: by the prediction `pred`). The seasonal
// index takes gamma of its own error: s' = gamma * (y - prev) + (1 - gamma) * s, or
// gamma * y / prev + (1 - gamma) * s, as s + gamma * (... - s) (additive: s + gamma times
// the one-step error (y - s) - prev). The parameter search runs the same operations.
inline void advance(State& s, const Params& p, bool mult, double y, double pred) {
  if (std::isnan(y)) y = pred;
  const double prev = s.level + p.phi * s.trend;  // level + damped trend before y
  double u = y;
  if (!s.seasonal.empty()) {
    double& sea = s.seasonal[s.pos];
    if (mult) {
      u = sea != 0.0 ? y / sea : y;
      const double yl = prev != 0.0 ? y / prev : sea;
      sea = sea + p.gamma * (yl - sea);
    } else {
      u = y - sea;
      sea = sea + p.gamma * (u - prev);
    }
    if (++s.pos == s.seasonal.size()) s.pos = 0;
  }
  const LinearUpdate c(p);
  const double level = c.ll * prev + p.alpha * u;
  s.trend = c.tl * s.level + c.tt * s.trend + c.ab * u;
  s.level = level;
}

inline double damped_sum(double phi, std::int64_t h) {
  if (phi == 1.0) return static_cast<double>(h);
  return phi * (1.0 - std::pow(phi, static_cast<double>(h))) / (1.0 - phi);
}

// The forecast from the state s at a step whose damped-trend multiplier is d and whose
// seasonal index is `sea` (unused without season) (forecast_h and the positivity check).
inline double forecast_at(const State& s, bool mult, double d, double sea) {
  const double base = s.level + d * s.trend;
  if (s.seasonal.empty()) return base;
  return mult ? base * sea : base + sea;
}

inline double forecast_h(const State& s, const Params& p, bool mult, std::int64_t h) {
  const double d = damped_sum(p.phi, h);
  if (s.seasonal.empty()) return forecast_at(s, mult, d, 0.0);
  const std::int64_t m = static_cast<std::int64_t>(s.seasonal.size());
  const std::size_t idx =
      static_cast<std::size_t>((static_cast<std::int64_t>(s.pos) + (h - 1) % m) % m);
  return forecast_at(s, mult, d, s.seasonal[idx]);
}

// The lowest forecast from the state s at the steps 1..horizon (NaN when one is not finite).
double lowest_ahead(const State& s, const Params& p, bool mult, std::int64_t horizon);

// True when the forecasts from the state s stay above `floor` at every step 1..horizon:
// the verdict of lowest_ahead(...) > floor, worked out with fewer powers.
bool positive_ahead(const State& s, const Params& p, bool mult, std::int64_t horizon, double floor);

// The parameter search runs its recursions in vectors of the width qtz::simd::lanes()
// gives (qtz/common/simd.hpp); every width gives the same estimate. use_lanes(false) runs
// them one parameter set at a time by the scalar recursion instead (holt_winters_lanes.cpp
// aside), for the whole process, and returns the setting before: the estimate is the same.
bool use_lanes(bool on);

// estimate() takes the result of a local search or state refinement it has made before
// where the same one would end alike (the searches under the floor repeat many of those
// without it). reuse_searches(false) makes every one afresh, for the whole process, and
// returns the setting before; reused_searches() counts those taken again in this process.
// Either setting gives the same results; the switch lets a test compare them.
bool reuse_searches(bool on);
std::uint64_t reused_searches();

// An additive model with a season of at least kLongSeason and no missing value refines
// its initial state by the structured solve (holt_winters_initial_state.cpp,
// long_season_step). solve_long_seasons(false) takes the dense step instead, for the whole
// process, and returns the setting before: the state is the same up to rounding.
// long_season_steps() counts the structured steps of this process.
bool solve_long_seasons(bool on);
std::uint64_t long_season_steps();

// estimate() runs the fits of separate series (its forecast origins) on threads where the
// threading policy (qtz/common/threads.hpp) gives more than one; the estimate is the same on
// any number. threaded_regions() counts the loops of this process that ran on more than one
// thread.
std::uint64_t threaded_regions();

// A fitted parameter set with the initial state it starts from.
struct Estimate {
  Params params;
  State init;
  double loss = std::numeric_limits<double>::infinity();
};

// Initial state and parameters of a model of season m (0: none) on the training
// values y, by the rules of holt_winters.hpp.
Estimate estimate(const std::vector<double>& y, int m, const HoltWintersConfig& c);

// The season from the selector's candidates (strongest first): the longest whole
// multiple of the strongest candidate.
int pick_season(const std::vector<int>& cands);

// ---------------------------------------------------------------------------------
// The parts of the fit (the files named at the top).

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();
// Rounds of initial-state refinement alternating with the local parameter search.
inline constexpr int kRefineRounds = 1;

using Vec = Eigen::VectorXd;

// holt_winters_recursion.cpp

// The recursion of predict_one and advance over the first n values of y from the state s,
// specialised on the form and kept in local variables (the parameter search spends its
// time here): sums the squared (abs_err: absolute) one-step errors of the finite
// observations into `acc` / `count` and, with `out`, stores every prediction; with `end`,
// the state after the series goes there. `sea` is scratch space (a copy of the seasonal
// state). Returns false as soon as a prediction is not finite.
bool run_series(bool mult, bool abs_err, const double* y, std::size_t n, const Params& p,
                const State& s, std::vector<double>& sea, double& acc, std::size_t& count,
                double* out, State* end = nullptr);

// The state after the training samples y, from the estimate's initial state.
State end_state(const std::vector<double>& y, const Estimate& e, bool mult);

// holt_winters_lanes.cpp

// Sums and states of the lanes after the first at[i] samples (ascending), as a run over
// those samples alone gives them: acc[i * K + k], used[i] and, with `end`, end[i * K + k].
struct LaneCuts {
  const std::size_t* at = nullptr;
  std::size_t count = 0;
  double* acc = nullptr;
  std::size_t* used = nullptr;
  State* end = nullptr;
};

// K parameter sets over the first n values of y at once, their recursions interleaved in
// the lanes of vectors (one alone is bound by the latency of its level/trend chain), for
// the form of a model. Each lane takes the same operations in the same order as
// run_series, so its sums are those of a run of its own. Stores each set's error sum in
// acc[k] (infinite once one of its predictions is not finite) and returns the count of
// finite samples. Each set starts from its own state s[k] (all of the same season and
// phase); with `out`, set k's predictions go to out[k]; with `end`, set k's state after
// the series goes to end[k]; with `cuts`, the sums and states at the cuts. `sea` is
// scratch space. K is 2, 4, 8, 12, 16 or 24.
template <int K>
std::size_t run_lanes(bool mult, bool abs_err, const double* y, std::size_t n, const Params* p,
                      const State* const* s, std::vector<double>& sea, double* acc,
                      double* const* out = nullptr, State* end = nullptr,
                      const LaneCuts* cuts = nullptr);

// The same as run_lanes, each parameter set by run_series (K of them): the results of
// run_lanes, to the bit, slower. run_lanes runs this where use_lanes(false) is in force.
std::size_t run_lanes_by_series(int K, bool mult, bool abs_err, const double* y, std::size_t n,
                                const Params* p, const State* const* s, std::vector<double>& sea,
                                double* acc, double* const* out, State* end, const LaneCuts* cuts);

// True where an additive form's passes run on vectors of eight lanes: a pass of 16 or 24
// lanes costs less per lane than one of 8 there, so its callers take wider ones.
bool wide_additive(bool mult);

// out[i] = (col[i] - base[i]) / h for i < n, in vectors (the divisions take most of the
// time of a Jacobian's assembly; each value is the one the scalar expression gives).
void difference_quotients(const double* col, const double* base, double h, std::size_t n,
                          double* out);

// holt_winters_positivity.cpp

// The horizon over which the forecasts of a positive series are kept above the floor: as many
// steps as the training samples, and at least two seasons.
std::int64_t positive_horizon(std::size_t n, int m);

// The horizon a forecast is plausibly used at, over which the forecasts of a positive series
// are kept above the plausible bound (estimate()): two seasons, and without a season the
// steps the fit is judged on out of sample; no more than positive_horizon(). A bound checked
// further on flattens a falling trend whose forecasts are plausible wherever they are used.
// (holt_winters_estimate.cpp)
std::int64_t use_horizon(std::size_t n, int m);

// holt_winters_memo.cpp (the memos) and holt_winters_search.cpp (the loss)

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
  // The axes of the grid the entries hold (make_grid).
  std::vector<std::vector<double>> axes;

  // The entry of a search from `init` on the first n samples on a grid of these axes.
  const Entry* find(const State& init, std::size_t n,
                    const std::vector<std::vector<double>>& grid_axes) const {
    if (grid_axes != axes) return nullptr;
    for (const Entry& e : entries)
      if (e.n == n && e.init.level == init.level && e.init.trend == init.trend &&
          e.init.pos == init.pos && e.init.seasonal == init.seasonal)
        return &e;
    return nullptr;
  }
};

struct SearchLog;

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
  // positive, a bound above the floor: the forecasts are kept above it too, over
  // use_horizon() (the plausible bound of estimate()).
  double bar = -kInf;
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

  // True when the forecasts from the state `end` after n samples stay above the floor over
  // positive_horizon() and above the bar over use_horizon() (holt_winters_positivity.cpp).
  bool kept_above(const State& end, const Params& p, std::size_t n) const;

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
  void loss_batch(const double* xs, std::size_t count, double* out) const;

  // The loss of a lane of run_lanes over the first n samples from its error sum, the
  // count of finite samples and (positive) its state after them.
  double lane_loss(double acc, std::size_t used, const State* end, const Params& p,
                   std::size_t n) const;

  // The loss of the parameter vector x (dims() values).
  double loss(const double* x) const;
};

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
                 double threshold_percent, int evaluations) const;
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
    bool repeats(const Problem& pr, const Params& with, const State& st, double tol) const;
  };
  // The fits of an estimate may run on several threads (fit_many): each look-up and
  // record holds the lock, and a look-up copies what it finds. A look-up that finds one
  // counts in reused_searches().
  // The result of a search of `pr` from `from` made before, into x and f (true), or false.
  bool find(const Problem& pr, const Vec& from, double from_f, double step,
            double threshold_percent, int evaluations, Vec& x, double& f) const;
  // The result of refining `st` made before: the refined state into st where it improved,
  // and whether it did; nothing when none was made.
  std::optional<bool> find(const Problem& pr, const Params& p, State& st, double tol) const;
  void add(Search s);
  void add(Refinement r);

 private:
  mutable std::mutex mutex_;
  std::vector<Search> searches_;
  std::vector<Refinement> refinements_;
};

// True unless reuse_searches(false) is in force: estimate() keeps a SearchLog.
bool reusing_searches();

// The grid losses of each initial state over the first `lengths` samples of pr's series
// (ascending, at most its length), one interleaved pass over the longest for all of them:
// the values grid_starts would find for those prefixes, without a pass for each.
GridMemo grid_memo(const Problem& pr, const std::vector<const State*>& inits,
                   const std::vector<std::size_t>& lengths);

// refine_state_afresh, or the result of the same refinement made before (pr.log).
bool refine_state(const Problem& pr, const Params& p, State& st, double tolerance);

// holt_winters_initial_state.cpp

// Start heuristic on the first `seasons` seasons of y (the start of the series is what
// the initial state describes).
State start_state(const std::vector<double>& y, int m, bool mult, std::size_t seasons);

// Refines the initial state `st` of pr for the parameters p (see the definition); false,
// with st unchanged, where it does not lower the squared one-step errors.
bool refine_state_afresh(const Problem& pr, const Params& p, State& st, double tolerance);

// holt_winters_search.cpp

// The coarse grid of the parameter search: an axis of values per dimension of pr, and
// every point of their product (the last axis fastest) by its coordinates x[i * d + j] and
// its indices on the axes at[i * d + j].
struct Grid {
  std::vector<std::vector<double>> axes;
  std::size_t d = 0, count = 0;
  std::vector<double> x;
  std::vector<std::size_t> at;
};
Grid make_grid(const Problem& pr);

// Up to `count` starts for the local search: the best grid points, each more than one
// grid step (in some parameter) from the better ones already taken, so that separate
// valleys of a flat loss are all explored. Points with a non-finite loss are left out. With
// `values`, their losses are appended to it.
std::vector<Vec> grid_starts(const Problem& pr, std::size_t count,
                             std::vector<double>* values = nullptr);

// Deterministic bounded search: coarse grid, then projected Nelder-Mead.
// With `start`, the grid is skipped and Nelder-Mead starts there.
Vec search(const Problem& pr, bool limit, double threshold_percent, double& best_f,
           const Vec* start = nullptr, double step_frac = 0.1, int evaluations_per_dim = 60);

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

// Several searches at once: each takes the steps of search() with its arguments, the
// points of all of them scored together where their losses have interleaved passes.
void search_many(const std::vector<SearchTask*>& tasks, double threshold_percent);

// holt_winters_jobs.cpp

// The parameters for a fixed initial state: grid then local search (or, from `start`,
// the local search alone); fit_group of the one job.
Estimate fit_parameters(const Problem& pr, const State& init, const HoltWintersConfig& c,
                        const Vec* start = nullptr, int evaluations_per_dim = 60);

// Parameters and initial state estimated together: a local parameter search, then, a
// few times, a least-squares refinement of the initial state alternating with a local
// parameter search (coordinate descent on both), each round kept only when the loss
// falls; fit_group of the one job.
Estimate fit_jointly(const Problem& pr, const State& heuristic, const HoltWintersConfig& c,
                     const Vec* start = nullptr, int evaluations_per_dim = 60,
                     int rounds = kRefineRounds);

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
                 int evaluations_per_dim = 60, int rounds = kRefineRounds);
FitJob parameters_job(const Problem& pr, const State& init, const Vec* start = nullptr,
                      int evaluations_per_dim = 60);

// The fits of `jobs`, each with the result it has alone, their searches made together
// (search_many): first every fit's search, then each round of the joint fits'
// refinements and searches.
void fit_group(std::vector<FitJob>& jobs, const HoltWintersConfig& c);

// holt_winters_threads.cpp

// fit_group of `jobs`, on threads where the policy gives more than one (the results of
// one fit_group of all of them).
void fit_many(std::vector<FitJob>& jobs, const HoltWintersConfig& c);

}  // namespace qtz::engine::hw_fit
