#include <gtest/gtest.h>

#include <stdexcept>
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
#pragma omp parallel for num_threads(4) schedule(static, 1)
  for (int i = 0; i < kTasks; ++i)
    errors.run([&] {
      if (i == 5) throw std::invalid_argument("task 5 failed");
      done[i] = 1;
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

}  // namespace
