// The fits of one initial state's parameters, or of parameters and initial state together,
// one at a time or several made together (fit_group: their searches share passes).
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "holt_winters_fit.hpp"

namespace qtz::engine::hw_fit {

namespace {

// Separate starts of the local parameter search.
constexpr std::size_t kSearchStarts = 1;

}  // namespace

// The parameters for a fixed initial state: grid then local search (or, from `start`,
// the local search alone).
Estimate fit_parameters(Problem& pr, const State& init, const HoltWintersConfig& c,
                        const Vec* start, int evaluations_per_dim) {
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
                     const Vec* start, int evaluations_per_dim, int rounds) {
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

FitJob joint_job(const Problem& pr, const State& heuristic, const Vec* start,
                 int evaluations_per_dim, int rounds) {
  FitJob j;
  j.pr = pr;
  j.init = heuristic;
  j.joint = true;
  if (start) j.start = *start;
  j.evaluations_per_dim = evaluations_per_dim;
  j.rounds = rounds;
  return j;
}

FitJob parameters_job(const Problem& pr, const State& init, const Vec* start,
                      int evaluations_per_dim) {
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

}  // namespace qtz::engine::hw_fit
