#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "qtz/common/threads.hpp"

namespace {

constexpr std::int64_t kUnit = qtz::kWorkPerThread;

TEST(ThreadPolicy, SmallLoopsStayOnTheCallingThread) {
  EXPECT_EQ(qtz::thread_count(0), 1);
  EXPECT_EQ(qtz::thread_count(-5), 1);
  EXPECT_EQ(qtz::thread_count(2 * kUnit - 1), 1);
  EXPECT_EQ(qtz::thread_count(2 * kUnit - 1, 8), 1);
}

TEST(ThreadPolicy, OneThreadPerUnitUpToTheCap) {
  const int cap = qtz::thread_cap();
  ASSERT_GE(cap, 1);
  EXPECT_EQ(qtz::thread_count(2 * kUnit), std::min(2, cap));
  EXPECT_EQ(qtz::thread_count(1000 * kUnit), cap);
  // a huge loop does not overflow into a negative or zero count
  EXPECT_EQ(qtz::thread_count(std::int64_t{1} << 62), cap);
}

TEST(ThreadPolicy, TheCallersRequestLowersTheCap) {
  EXPECT_EQ(qtz::thread_count(1000 * kUnit, 1), 1);
  EXPECT_EQ(qtz::thread_count(1000 * kUnit, 2), std::min(2, qtz::thread_cap()));
  // no request (0 or less) leaves the cap as it is
  EXPECT_EQ(qtz::thread_count(1000 * kUnit, 0), qtz::thread_cap());
  EXPECT_EQ(qtz::thread_count(1000 * kUnit, -3), qtz::thread_cap());
}

TEST(ThreadPolicy, AWeightCountsEachStepAsThatManyUnits) {
  const int cap = qtz::thread_cap();
  EXPECT_EQ(qtz::thread_count(2 * kUnit / 16 - 1, 0, 16), 1);
  EXPECT_EQ(qtz::thread_count(2 * kUnit / 16, 0, 16), std::min(2, cap));
  EXPECT_EQ(qtz::thread_count(2 * kUnit / 16, 0, 16), qtz::thread_count(2 * kUnit));
  // a weighed count past the 64-bit range saturates instead of wrapping
  EXPECT_EQ(qtz::thread_count(std::int64_t{1} << 60, 0, 1 << 10), cap);
  EXPECT_EQ(qtz::thread_count(1000 * kUnit, 3, 0), std::min(3, cap));  // a weight below 1 is 1
}

TEST(ThreadPolicy, TheCapIsAtMostTheMachinesThreads) {
  const unsigned hardware = std::thread::hardware_concurrency();
  if (hardware > 0) {
    EXPECT_LE(qtz::thread_cap(), static_cast<int>(hardware));
  }
  EXPECT_GE(qtz::thread_cap(), 1);
}

// An exception thrown by a task of a parallel region comes out after the region (the first one
// thrown), and the tasks after it are skipped.
TEST(ThreadPolicy, RegionErrorsRethrowTheFirstFailureAfterTheRegion) {
  constexpr int kTasks = 64;
  std::vector<int> done(kTasks, 0);
  qtz::RegionErrors errors;
  qtz::parallel_for(kTasks, 4, 1, [&](std::int64_t i) {
    errors.run([&] {
      if (i == 5) throw std::invalid_argument("task 5 failed");
      done[i] = 1;
    });
  });
  EXPECT_THROW(
      {
        try {
          errors.rethrow();
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "task 5 failed");
          throw;
        }
      },
      std::invalid_argument);
  EXPECT_EQ(done[5], 0);
  EXPECT_TRUE(errors.failed());
  qtz::RegionErrors none;
  for (int i = 0; i < 3; ++i) none.run([&] { done[i] = 2; });
  EXPECT_FALSE(none.failed());
  EXPECT_NO_THROW(none.rethrow());
  EXPECT_EQ(done[0], 2);
}

TEST(ThreadPolicy, TheThreadLimitLowersTheCapUntilLifted) {
  const int before = qtz::set_thread_limit(1);
  EXPECT_EQ(qtz::thread_cap(), 1);
  EXPECT_EQ(qtz::thread_count(1000 * kUnit), 1);
  EXPECT_EQ(qtz::set_thread_limit(0), 1);
  EXPECT_GE(qtz::thread_cap(), 1);
  qtz::set_thread_limit(before);
}

// (count, threads, chunk): every index is visited exactly once, by a worker below the thread
// count, in chunks of the given size that start on a multiple of it.
class ParallelChunks
    : public ::testing::TestWithParam<std::tuple<std::int64_t, int, std::int64_t>> {};

TEST_P(ParallelChunks, VisitEveryIndexOnceInWholeChunks) {
  const auto [count, threads, chunk] = GetParam();
  std::vector<std::atomic<int>> seen(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  std::atomic<int> bad_chunks{0}, bad_workers{0};
  qtz::parallel_chunks(count, threads, chunk, [&](std::int64_t begin, std::int64_t end, int w) {
    const std::int64_t size = std::max<std::int64_t>(chunk, 1);
    if (begin % size != 0 || end - begin > size || (end - begin < size && end != count))
      ++bad_chunks;
    if (w < 0 || w >= std::max(threads, 1)) ++bad_workers;
    for (std::int64_t i = begin; i < end; ++i) ++seen[static_cast<std::size_t>(i)];
  });
  EXPECT_EQ(bad_chunks.load(), 0);
  EXPECT_EQ(bad_workers.load(), 0);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].load(), 1) << i;
}

INSTANTIATE_TEST_SUITE_P(Shapes, ParallelChunks,
                         ::testing::Values(std::make_tuple(std::int64_t{0}, 4, std::int64_t{8}),
                                           std::make_tuple(std::int64_t{1}, 4, std::int64_t{8}),
                                           std::make_tuple(std::int64_t{1000}, 1, std::int64_t{7}),
                                           std::make_tuple(std::int64_t{1000}, 4, std::int64_t{7}),
                                           std::make_tuple(std::int64_t{1000}, 8, std::int64_t{0}),
                                           std::make_tuple(std::int64_t{5}, 16, std::int64_t{1}),
                                           std::make_tuple(std::int64_t{4096}, 3,
                                                           std::int64_t{1000})));

// The parallel regions run the same in a child started by fork after the parent ran them (a
// pool of threads kept by the parent would not exist in the child), within a time limit.
TEST(ParallelChunks, RunInAChildStartedByForkAfterTheParentRanThem) {
  auto region = [] {
    std::vector<int> v(1 << 16, 0);
    qtz::parallel_for(static_cast<std::int64_t>(v.size()), 4, 64,
                      [&](std::int64_t i) { v[static_cast<std::size_t>(i)] = 1; });
    std::int64_t sum = 0;
    for (int x : v) sum += x;
    return sum == static_cast<std::int64_t>(v.size());
  };
  ASSERT_TRUE(region());
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(region() ? 0 : 3);
  int status = 0;
  pid_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the child did not finish its parallel region";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
