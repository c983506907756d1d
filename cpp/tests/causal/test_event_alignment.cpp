#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "qtz/causal/event_alignment.hpp"

namespace qtz::causal {
namespace {

std::vector<Index> buckets(const std::vector<double>& ts, double t0, double res, Index g,
                           BucketRule rule) {
  std::vector<Index> b(ts.size());
  assign_buckets(ts.data(), static_cast<Index>(ts.size()), t0, res, g, rule, b.data());
  return b;
}

TEST(EventAlignment, BucketRulesOnFourPointGrid) {
  const std::vector<double> ts{-5, 0, 4.9, 5, 9.99, 10, 15, 25, 29.9, 30, 1000};
  EXPECT_EQ(buckets(ts, 0, 10, 4, BucketRule::min_distance),
            (std::vector<Index>{0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 3}));
  EXPECT_EQ(buckets(ts, 0, 10, 4, BucketRule::causal),
            (std::vector<Index>{0, 0, 0, 0, 0, 1, 1, 2, 2, 3, 3}));
}

TEST(EventAlignment, OneBucketGridAndNaN) {
  EXPECT_EQ(buckets({-3, 7, 100}, 7, 10, 1, BucketRule::min_distance), (std::vector<Index>{0, 0, 0}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(buckets({0, nan}, 0, 10, 3, BucketRule::causal), std::domain_error);
}

TEST(EventAlignment, IntegerTimeStamps) {
  const std::vector<std::int64_t> ts{0, 4, 12, 35};
  std::vector<Index> b(4), w(5), cnt(5);
  assign_buckets(ts.data(), 4, 0, 10, 5, BucketRule::min_distance, b.data());
  EXPECT_EQ(b, (std::vector<Index>{0, 0, 1, 4}));
  EXPECT_EQ(reconcile_nearest(ts.data(), b.data(), 4, 0, 10, 5, w.data(), cnt.data()), 1);
  EXPECT_EQ(w, (std::vector<Index>{0, 2, -1, -1, 3}));
  EXPECT_EQ(cnt, (std::vector<Index>{2, 1, 0, 0, 1}));
}

TEST(EventAlignment, ReconcileTiesGoToFirstPosition) {
  const std::vector<double> ts{12, 8, 11};
  const std::vector<Index> b{0, 0, 0};
  std::vector<Index> w(1), cnt(1);
  EXPECT_EQ(reconcile_nearest(ts.data(), b.data(), 3, 10, 10, 1, w.data(), cnt.data()), 2);
  EXPECT_EQ(w[0], 2);
  EXPECT_EQ(reconcile_nearest(ts.data(), b.data(), 2, 10, 10, 1, w.data(), cnt.data()), 1);
  EXPECT_EQ(w[0], 0);
  const std::vector<Index> bad{0, 5, 0};
  EXPECT_THROW(reconcile_nearest(ts.data(), bad.data(), 3, 10, 10, 1, w.data(), cnt.data()),
               std::out_of_range);
}

TEST(EventAlignment, DropRuleKeepsFirstSlotsOfEachRun) {
  // events at 0, 10, 50, 60, 100 on 11 points: two gaps of three padded slots
  const std::vector<Index> w{0, 1, -1, -1, -1, 2, 3, -1, -1, -1, 5};
  std::vector<Index> kb(11), orig(11);
  const Index skipped_for[] = {6, 4, 2, 0};
  for (Index d = 1; d <= 4; ++d) {
    SlotResult r = emit_slots(w.data(), 11, true, d, kb.data(), orig.data());
    EXPECT_EQ(r.skipped, skipped_for[d - 1]) << d;
    EXPECT_EQ(r.kept + r.skipped, 11);
  }
  SlotResult r = emit_slots(w.data(), 11, true, 2, kb.data(), orig.data());
  EXPECT_EQ(std::vector<Index>(kb.begin(), kb.begin() + r.kept),
            (std::vector<Index>{0, 1, 2, 5, 6, 7, 10}));
  r = emit_slots(w.data(), 11, true, 0, kb.data(), orig.data());
  EXPECT_EQ(r.kept, 0);
  r = emit_slots(w.data(), 11, false, 0, kb.data(), orig.data());
  EXPECT_EQ(r.kept, 11);
}

std::vector<Index> windows(Index n, Index wlen, Index step, bool head, bool tail) {
  std::vector<Index> out(window_count(n, wlen, step, head, tail) * wlen);
  window_index(n, wlen, step, head, tail, out.data());
  return out;
}

TEST(EventAlignment, WindowIndexByMode) {
  EXPECT_EQ(windows(5, 3, 2, false, false), (std::vector<Index>{0, 1, 2, 2, 3, 4}));
  EXPECT_EQ(windows(5, 3, 2, true, false), (std::vector<Index>{-1, -1, 0, 0, 1, 2, 2, 3, 4}));
  EXPECT_EQ(windows(5, 3, 2, false, true), (std::vector<Index>{0, 1, 2, 2, 3, 4, 4, -1, -1}));
  EXPECT_EQ(windows(4, 3, 1, false, true),
            (std::vector<Index>{0, 1, 2, 1, 2, 3, 2, 3, -1, 3, -1, -1}));
  EXPECT_EQ(windows(6, 3, 2, false, false), (std::vector<Index>{0, 1, 2, 2, 3, 4}));
  EXPECT_EQ(windows(3, 2, 10, true, false), (std::vector<Index>{-1, 0}));
  EXPECT_EQ(window_count(2, 3, 1, false, false), 0);
  EXPECT_EQ(window_count(0, 3, 1, false, true), 0);
  EXPECT_THROW(window_count(3, 0, 1, false, false), std::invalid_argument);
}

}  // namespace
}  // namespace qtz::causal
