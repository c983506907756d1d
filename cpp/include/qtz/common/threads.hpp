#pragma once
// The threading policy of the core, shared by every kernel that runs threads, whether through
// an OpenMP loop or through std::thread workers.
//
// A kernel counts its work in units of about one simple element operation (a value read,
// compared or written); a kernel whose step costs more weighs each step by a documented
// factor. It then runs on thread_count(work, requested) threads:
//  - one thread per kWorkPerThread units, so that a loop of less than twice that many units
//    stays on the calling thread: a parallel region costs more than it saves on small loops,
//    and far more on a loaded machine;
//  - at most the thread cap: the caller's request when it makes one (requested > 0, such as a
//    transformer's n_jobs), and never more than the OpenMP maximum (OMP_NUM_THREADS, or the
//    hardware threads when the core is built without OpenMP).
// The count depends on the work and the cap alone, never on timing, so a kernel whose
// reduction order follows its thread count gives the same result on every run of one machine.

#include <algorithm>
#include <cstdint>
#include <thread>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace qtz {

// Units of work per thread (about a millisecond of simple element operations).
constexpr std::int64_t kWorkPerThread = std::int64_t{1} << 20;

// The most threads any kernel runs: the OpenMP maximum, or the hardware threads.
inline int thread_cap() {
#ifdef _OPENMP
  return std::max(1, omp_get_max_threads());
#else
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
#endif
}

// Threads for a loop of `work` units; `requested` > 0 lowers the cap to the caller's request.
inline int thread_count(std::int64_t work, int requested = 0) {
  int cap = thread_cap();
  if (requested > 0) cap = std::min(cap, requested);
  const std::int64_t wanted = std::max<std::int64_t>(1, work / kWorkPerThread);
  return static_cast<int>(std::min<std::int64_t>(wanted, cap));
}

}  // namespace qtz
