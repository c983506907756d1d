// The fits of one initial state's parameters, or of parameters and initial state together,
// one at a time or several made together (fit_group: their searches share passes).
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "holt_winters_fit.hpp"

namespace qtz::engine::hw_fit {

// Fits are described as jobs, and a single fit is just a group of one, so single and grouped fits
// follow the same path. A group first searches parameters with every job's state held fixed. Joint
// jobs then alternate between refining the state under the current parameters and searching again
// from those parameters, until a round brings no gain or their rounds run out. Search tasks point
// into the jobs, so the job vector must not be resized while a group runs.
Estimate fit_parameters(const Problem& pr, const State& init, const HoltWintersConfig& c,
                        const Vec* start, int evaluations_per_dim) {
  std::vector<FitJob> jobs{parameters_job(pr, init, start, evaluations_per_dim)};
  fit_group(jobs, c);
  return jobs[0].out;
}

// With rounds at 0 only the first search runs, so the result is the heuristic state with the
// parameters found for it.
Estimate fit_jointly(const Problem& pr, const State& heuristic, const HoltWintersConfig& c,
                     const Vec* start, int evaluations_per_dim, int rounds) {
  std::vector<FitJob> jobs{joint_job(pr, heuristic, start, evaluations_per_dim, rounds)};
  fit_group(jobs, c);
  return jobs[0].out;
}

// The start is copied into the job, so the caller's vector need not outlive this call; a null
// start leaves the choice to the grid in fit_group.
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
    // The search reads the state through j.pr, which refinement later replaces; j.init keeps the
    // state the job came with.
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
      // (the best grid point)
      const std::vector<Vec> starts = grid_starts(j.pr, 1);
      if (starts.empty()) {
        // Clearing the flag changes the job itself, so the later loops treat it as a parameter fit
        // and return j.init unrefined.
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
  // The longest job sets the number of shared rounds; with rounds of 2 and 5 the loop may run 5
  // times, and the first job drops out at round 2.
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
      // A loss that is not finite ends the job here, with its first search as the result.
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
      // Refinement works on a copy, so j.pr.init is still intact if it brings no improvement.
      refined[i] = j.pr.init;
      // The threshold is a percentage and is passed on as a fraction: 1 becomes 0.01.
      improved[i] = refine_state(j.pr, j.pr.to_params(j.xs.data()), refined[i], threshold / 100.0);
    }
    for (std::size_t i = 0; i < refining.size(); ++i) {
      FitJob& j = *refining[i];
      if (!improved[i]) {
        j.refining = false;
        continue;
      }
      // The old state is kept because the search that follows may still end with a worse loss.
      j.keep = std::move(j.pr.init);
      j.pr.init = std::move(refined[i]);
      j.task = SearchTask{};
      j.task.pr = &j.pr;
      // The search starts from the job's best parameters, which stay in xs until the new result is
      // accepted.
      j.task.start = &j.xs;
      j.task.step_frac = 0.05;
      j.task.evaluations_per_dim = j.evaluations_per_dim;
      tasks.push_back(&j.task);
    }
    if (tasks.empty()) break;
    search_many(tasks, threshold);
    // Jobs still marked as refining are exactly those searched in this round.
    for (FitJob& j : jobs) {
      if (!j.joint || !j.refining) continue;
      // Written as a negation so that a NaN loss is rejected too. Against a loss of 10.0, a new
      // 10.0 is accepted and 10.1 is not; on rejection xs and f still belong to the restored
      // state.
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
    // Here xs, f and j.pr.init belong together, since each round replaces all three or leaves all
    // three as they were.
    j.out.params = j.pr.to_params(j.xs.data());
    j.out.init = j.pr.init;
    j.out.loss = j.f;
  }
}

}  // namespace qtz::engine::hw_fit
