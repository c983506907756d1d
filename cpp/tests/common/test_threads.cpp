#include <gtest/gtest.h>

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

}  // namespace
