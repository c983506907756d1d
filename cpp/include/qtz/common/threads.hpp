#pragma once
// The threading policy of the core, shared by every kernel that runs threads, whether through
// an OpenMP loop or through std::thread workers.
//
// A kernel counts its work in steps and weighs each step by a documented factor, the number
// of simple element operations (a value read, compared or written) one step costs. It then
// runs on thread_count(steps, requested, weight) threads:
//  - one thread per kWorkPerThread units of weighed work, so that a loop of less than twice
//    that many units stays on the calling thread: a parallel region costs more than it saves
//    on small loops, and far more on a loaded machine;
//  - at most the thread cap: the caller's request when it makes one (requested > 0, such as a
//    transformer's n_jobs; 0 or less asks for no limit of its own, in every kernel), and never
//    more than thread_cap(): the OpenMP maximum (OMP_NUM_THREADS) and the machine's cores.
// The count depends on the work and the cap alone, never on timing, so a kernel whose
// reduction order follows its thread count gives the same result on every run of one machine.
//
// Work a parallel region needs (buffers of each thread) is allocated before the region, or
// the region catches every exception and the kernel rethrows the first one after it: an
// exception must never leave an OpenMP region (that ends the process).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace qtz {

// Units of work per thread (about a millisecond of simple element operations).
constexpr std::int64_t kWorkPerThread = std::int64_t{1} << 20;

// The most threads any kernel runs: the machine's cores, and at most the OpenMP maximum.
inline int thread_cap() {
  const unsigned hardware = std::thread::hardware_concurrency();
  int cores = hardware == 0 ? 1 : static_cast<int>(hardware);
#ifdef _OPENMP
  cores = std::min({cores, omp_get_num_procs(), omp_get_max_threads()});
#endif
  return std::max(1, cores);
}

// Threads for a loop of `steps` steps of `weight` element operations each; `requested` > 0
// lowers the cap to the caller's request, 0 or less leaves it.
inline int thread_count(std::int64_t steps, int requested = 0, std::int64_t weight = 1) {
  int cap = thread_cap();
  if (requested > 0) cap = std::min(cap, requested);
  weight = std::max<std::int64_t>(1, weight);
  const std::int64_t work = steps > std::numeric_limits<std::int64_t>::max() / weight
                                ? std::numeric_limits<std::int64_t>::max()
                                : steps * weight;
  const std::int64_t wanted = std::max<std::int64_t>(1, work / kWorkPerThread);
  return static_cast<int>(std::min<std::int64_t>(wanted, cap));
}

// The index of the calling thread in the current parallel region (0 outside one).
inline int thread_index() {
#ifdef _OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}

// The first exception thrown by the work of a parallel region (an OpenMP loop or a set of
// std::thread workers), kept and rethrown after the region: every task runs through run(), and
// once one has failed the others are skipped; a long-running task polls failed() to stop early.
class RegionErrors {
 public:
  template <class Task>
  void run(Task&& task) noexcept {
    if (failed_.load(std::memory_order_relaxed)) return;
    try {
      task();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = std::current_exception();
      failed_.store(true, std::memory_order_relaxed);
    }
  }
  bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }
  // Rethrows the kept exception, if any; call it after the region has ended.
  void rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::exception_ptr error_;
};

}  // namespace qtz
