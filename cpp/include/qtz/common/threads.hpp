#pragma once
// The threading policy of the core, shared by every kernel that runs threads.
//
// A kernel counts its work in steps and weighs each step by a documented factor, the number
// of simple element operations (a value read, compared or written) one step costs. It then
// runs on thread_count(steps, requested, weight) threads:
//  - one thread per kWorkPerThread units of weighed work, so that a loop of less than twice
//    that many units stays on the calling thread: a parallel region costs more than it saves
//    on small loops, and far more on a loaded machine;
//  - at most the thread cap: the caller's request when it makes one (requested > 0, such as a
//    transformer's n_jobs; 0 or less asks for no limit of its own, in every kernel), and never
//    more than thread_cap(): the cores the process may run on, OMP_NUM_THREADS when it is set
//    to a positive count, and the limit of set_thread_limit.
// The count depends on the work and the cap alone, never on timing, so a kernel whose
// reduction order follows its thread count gives the same result on every run of one machine.
//
// Every parallel region runs through parallel_chunks (or parallel_for): the calling thread
// and threads - 1 std::threads started for the region and joined before it returns. No pool
// outlives a call, so a kernel works the same in a child started by fork (whatever the parent
// ran before the fork) and when several threads of the caller run kernels at once; a thread
// started per region costs tens of microseconds, against the milliseconds of work that make
// the policy start it. A region that fails keeps the first exception of its work and
// rethrows it once every thread has joined (RegionErrors).

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qtz {

// Units of work per thread (about a millisecond of simple element operations).
constexpr std::int64_t kWorkPerThread = std::int64_t{1} << 20;

namespace detail {

// OMP_NUM_THREADS as the first count of its list ("4" or "4,2"); 0 when unset or not a
// positive count. Read once, as OpenMP runtimes read it.
inline int environment_thread_limit() {
  static const int limit = [] {
    const char* text = std::getenv("OMP_NUM_THREADS");
    if (text == nullptr) return 0;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (end == text || n <= 0 || (*end != '\0' && *end != ',')) return 0;
    return static_cast<int>(std::min<long>(n, std::numeric_limits<int>::max()));
  }();
  return limit;
}

// The cores of the process's affinity mask (taskset, container limits), else the machine's.
inline int available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1 : static_cast<int>(hardware);
}

inline std::atomic<int>& thread_limit_value() {
  static std::atomic<int> limit{0};
  return limit;
}

}  // namespace detail

// Lowers the thread cap of every later kernel to `limit` threads (0 or less: no limit of its
// own), for the whole process; returns the limit it replaces.
inline int set_thread_limit(int limit) {
  return detail::thread_limit_value().exchange(std::max(0, limit));
}

// The most threads any kernel runs: the cores the process may run on, at most OMP_NUM_THREADS
// when it is set and at most the limit of set_thread_limit.
inline int thread_cap() {
  int cores = detail::available_cores();
  if (const int env = detail::environment_thread_limit(); env > 0) cores = std::min(cores, env);
  if (const int own = detail::thread_limit_value().load(); own > 0) cores = std::min(cores, own);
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

// The first exception thrown by the work of a parallel region, kept and rethrown after the region:
// every task runs through run(), and once one has failed the others are skipped; a long-running
// task polls failed() to stop early.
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

// Runs body(begin, end, worker) over [0, count) in chunks of `chunk` consecutive indices
// ([begin, end), the last one shorter), handed out in order from a shared counter to
// `threads` threads: the calling thread and threads - 1 std::threads started for the call.
// `worker`, in [0, threads), names the thread that runs the chunk, so that a kernel can keep
// scratch per thread (allocated before the call). Returns when every chunk is done. The first
// exception of a chunk stops the others at their next chunk and is rethrown after every thread
// has joined. With one thread, or no more than one chunk, the chunks run in order on the
// calling thread. When the system refuses to start a thread, the threads already running do
// the work. A chunk may be given to any thread, so the result of a chunk must not depend on
// which thread runs it.
template <class Body>
void parallel_chunks(std::int64_t count, int threads, std::int64_t chunk, Body&& body) {
  if (count <= 0) return;
  chunk = std::max<std::int64_t>(1, chunk);
  const std::int64_t chunks = (count - 1) / chunk + 1;
  threads = static_cast<int>(std::min<std::int64_t>(std::max(1, threads), chunks));
  if (threads == 1) {
    for (std::int64_t begin = 0; begin < count; begin += chunk)
      body(begin, std::min(count, begin + chunk), 0);
    return;
  }
  std::atomic<std::int64_t> next{0};
  RegionErrors errors;
  auto work = [&](int worker) {
    errors.run([&] {
      for (;;) {
        if (errors.failed()) return;
        const std::int64_t c = next.fetch_add(1, std::memory_order_relaxed);
        if (c >= chunks) return;
        const std::int64_t begin = c * chunk;
        body(begin, std::min(count, begin + chunk), worker);
      }
    });
  };
  std::vector<std::thread> helpers;
  try {
    helpers.reserve(static_cast<std::size_t>(threads - 1));
    for (int t = 1; t < threads; ++t) helpers.emplace_back(work, t);
  } catch (...) {
    // no more threads to be had: the ones started (and this one) take every chunk
  }
  work(0);
  for (auto& t : helpers) t.join();
  errors.rethrow();
}

// parallel_chunks calling body(i) for every index of [0, count).
template <class Body>
void parallel_for(std::int64_t count, int threads, std::int64_t chunk, Body&& body) {
  parallel_chunks(count, threads, chunk, [&](std::int64_t begin, std::int64_t end, int) {
    for (std::int64_t i = begin; i < end; ++i) body(i);
  });
}

// The chunk size that gives each of `threads` threads one equal share of `count` indices: for
// a loop whose steps cost alike.
inline std::int64_t even_chunk(std::int64_t count, int threads) {
  return std::max<std::int64_t>(1, (count + std::max(1, threads) - 1) / std::max(1, threads));
}

}  // namespace qtz
