// The fits of separate series on threads (a speed device: one thread gives the same
// estimate; fit_group of all jobs is what fit_many does on one).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "holt_winters_fit.hpp"
#include "qtz/common/threads.hpp"

namespace qtz::engine::hw_fit {

namespace {

// The weight of the fit's parallel loop (fit_many) for the threading policy
// (qtz/common/threads.hpp), in element operations (about a nanosecond each), from its times
// on monthly series of 500 to 4,000 samples: its jobs take 300 to 800 per sample of each
// job's series (their searches score a few hundred parameter sets).
constexpr std::int64_t kFitWorkPerSample = 512;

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

}  // namespace

std::uint64_t threaded_regions() { return threaded_count.load(std::memory_order_relaxed); }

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

}  // namespace qtz::engine::hw_fit
