/*
 * Checks the steps that put irregular event times on a regular grid: a stamp gets a grid point,
 * events are grouped by that point, one winner is picked per occupied point, and slots are emitted
 * for events and the empty points between them. Occupied points and winners travel as parallel
 * arrays, so entry k of one belongs to entry k of the other. Small hand-worked cases pin exact
 * indices, while the epoch-stamp test draws random times and checks a distance property instead.
 * Index windows padded with -1 are tested separately at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "qtz/causal/event_alignment.hpp"

namespace qtz::causal {
namespace {

std::vector<Index> buckets(const std::vector<double>& ts, double t0, double res, Index g,
                           BucketRule rule) {
  std::vector<Index> b(ts.size());
  assign_buckets(ConstView<double>(ts.data(), static_cast<Index>(ts.size()), 1, 1, 1), t0, res, g,
                 rule, b);
  return b;
}

TEST(EventAlignment, BucketRulesOnFourPointGrid) {
  const std::vector<double> ts{-5, 0, 4.9, 5, 9.99, 10, 15, 25, 29.9, 30, 1000};
  // The grid times are 0, 10, 20 and 30. Halfway stamps go to the even index: 5 lies at 0.5 steps
  // and gives 0, while 15 at 1.5 and 25 at 2.5 both give 2. Stamps outside the grid are clamped to
  // its ends.
  EXPECT_EQ(buckets(ts, 0, 10, 4, BucketRule::min_distance),
            (std::vector<Index>{0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 3}));
  EXPECT_EQ(buckets(ts, 0, 10, 4, BucketRule::causal),
            (std::vector<Index>{0, 0, 0, 0, 0, 1, 1, 2, 2, 3, 3}));
}

TEST(EventAlignment, OneBucketGridAndNaN) {
  EXPECT_EQ(buckets({-3, 7, 100}, 7, 10, 1, BucketRule::min_distance),
            (std::vector<Index>{0, 0, 0}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(buckets({0, nan}, 0, 10, 3, BucketRule::causal), std::domain_error);
}

// Fine grids at epoch stamps: the grid time of a point is rounded at the magnitude of t0 (0.01
// after 1.7e9 is 0.0099999905 away from it), yet every stamp of the span gets a point of the grid,
// the nearest one (min_distance) or the latest at or before it (causal), within a small tolerance.
TEST(EventAlignment, BucketsAtEpochStampsStayNearestAndInsideTheGrid) {
  std::mt19937_64 rng(20260159);
  for (const double t0 : {0.0, 1.7e9, 1.7e9 + 0.37, 4.2e9}) {
    for (const double res : {0.1, 0.01, 0.001, 1.0 / 3.0}) {
      const double span = 6 * 3600.0;
      const double tl = t0 + span;
      const Index g = static_cast<Index>(std::ceil((tl - t0) / res)) + 1;
      // A share of the stamps is drawn from the last three steps, because an index that rounds up
      // to g, one past the grid, would show up there.
      std::uniform_real_distribution<double> anywhere(t0, tl), last_steps(tl - 3 * res, tl);
      std::vector<double> ts{t0, tl};
      for (int i = 0; i < 4000; ++i) {
        ts.push_back(anywhere(rng));
        ts.push_back(last_steps(rng));
        ts.push_back(t0 + std::floor(anywhere(rng) - t0));  // whole seconds, as alerts have
      }
      ts.push_back(std::nextafter(t0 + static_cast<double>(g - 1) * res, t0));
      const auto grid_time = [&](Index b) { return t0 + static_cast<double>(b) * res; };
      // the grid times themselves carry the rounding of t0's magnitude
      const double tol = 1e-4 * res + 4 * (std::nextafter(tl, 2 * tl) - tl);
      // Near 1.7e9 neighbouring doubles are about 2.4e-7 apart, so for res 0.001 the tolerance is
      // roughly 1.05e-6, a thousandth of a step: room for rounding, but not for a wrong neighbour.
      for (const BucketRule rule : {BucketRule::min_distance, BucketRule::causal}) {
        const std::vector<Index> b = buckets(ts, t0, res, g, rule);
        Index misplaced = 0;
        for (std::size_t i = 0; i < ts.size(); ++i) {
          const double t = ts[i];
          ASSERT_GE(b[i], 0);
          ASSERT_LT(b[i], g) << "t0 " << t0 << " res " << res << " t " << t;
          const double here = std::abs(t - grid_time(b[i]));
          bool ok = true;
          if (rule == BucketRule::min_distance) {
            ok = (b[i] == 0 || here <= std::abs(t - grid_time(b[i] - 1)) + tol) &&
                 (b[i] == g - 1 || here <= std::abs(t - grid_time(b[i] + 1)) + tol);
          } else {
            ok = grid_time(b[i]) <= t + tol && (b[i] == g - 1 || t < grid_time(b[i] + 1) + tol);
          }
          misplaced += ok ? 0 : 1;
        }
        EXPECT_EQ(misplaced, 0) << "t0 " << t0 << " res " << res << " rule "
                                << static_cast<int>(rule);
      }
    }
  }
}

// Owns the arrays filled by group_by_bucket. Bucket occupied[j] holds the events order[start[j]]
// up to but excluding order[start[j + 1]], which is why start needs one entry more than there are
// occupied buckets.
struct Groups {
  std::vector<Index> order, occupied, start;
  Index k;
};

Groups group(const std::vector<Index>& b, Index g) {
  const Index n = static_cast<Index>(b.size());
  Groups r{std::vector<Index>(n), std::vector<Index>(n), std::vector<Index>(n + 1), 0};
  r.k = group_by_bucket(b.data(), n, g, r.order, r.occupied, r.start);
  // Up to n buckets can be occupied by n events, so the arrays are made for that case and cut to k
  // here.
  r.occupied.resize(r.k);
  r.start.resize(r.k + 1);
  return r;
}

TEST(EventAlignment, IntegerTimeStamps) {
  const std::vector<std::int64_t> ts{0, 4, 12, 35};
  std::vector<Index> b(4);
  assign_buckets(ConstView<std::int64_t>(ts.data(), 4, 1, 1, 1), 0, 10, 5, BucketRule::min_distance,
                 b);
  EXPECT_EQ(b, (std::vector<Index>{0, 0, 1, 4}));
  Groups gr = group(b, 5);
  EXPECT_EQ(gr.k, 3);
  EXPECT_EQ(gr.occupied, (std::vector<Index>{0, 1, 4}));
  EXPECT_EQ(gr.start, (std::vector<Index>{0, 2, 3, 4}));
  std::vector<Index> w(3);
  // Stamps 0 and 4 share grid time 0, and position 0 wins at distance 0 against 4. The returned 1
  // counts the event that lost its bucket.
  EXPECT_EQ(reconcile_nearest(ConstView<std::int64_t>(ts.data(), 4, 1, 1, 1), gr.order.data(),
                              gr.occupied.data(), gr.start.data(), 3, std::int64_t{0},
                              std::int64_t{10}, w),
            1);
  EXPECT_EQ(w, (std::vector<Index>{0, 2, 3}));
}

TEST(EventAlignment, GroupingIsStableAndRefusesOutsideBuckets) {
  // With 10^12 grid points the grouping cannot afford storage per point. Events of one bucket keep
  // their input order: 1 and 3 for bucket 0, 4 for bucket 1, 0 and 2 for bucket 3.
  Groups gr = group({3, 0, 3, 0, 1}, 1000000000000LL);
  EXPECT_EQ(gr.order, (std::vector<Index>{1, 3, 4, 0, 2}));
  EXPECT_EQ(gr.occupied, (std::vector<Index>{0, 1, 3}));
  EXPECT_THROW(group({0, 5, 0}, 5), std::out_of_range);
  EXPECT_THROW(group({0, -1}, 5), std::out_of_range);
}

TEST(EventAlignment, ReconcileTiesGoToFirstPosition) {
  const std::vector<double> ts{12, 8, 11};
  Groups gr = group({0, 0, 0}, 1);
  std::vector<Index> w(1);
  EXPECT_EQ(reconcile_nearest(ConstView<double>(ts.data(), 3, 1, 1, 1), gr.order.data(),
                              gr.occupied.data(), gr.start.data(), 1, 10.0, 10.0, w),
            2);
  EXPECT_EQ(w[0], 2);
  gr = group({0, 0}, 1);
  // Without the third stamp, 12 and 8 are both 2 away from grid time 10, so the earlier position
  // wins.
  EXPECT_EQ(reconcile_nearest(ConstView<double>(ts.data(), 3, 1, 1, 1), gr.order.data(),
                              gr.occupied.data(), gr.start.data(), 1, 10.0, 10.0, w),
            1);
  EXPECT_EQ(w[0], 0);
}

TEST(EventAlignment, DropRuleKeepsFirstSlotsOfEachRun) {
  // events at 0, 10, 50, 60, 100 on 11 points: two gaps of three padded slots
  const std::vector<Index> occ{0, 1, 5, 6, 10}, win{0, 1, 2, 3, 5};
  std::vector<Index> kb(11), orig(11);
  const Index skipped_for[] = {6, 4, 2, 0};
  for (Index d = 1; d <= 4; ++d) {
    // Empty output arrays ask for the counts alone. The limit d includes the event's own slot, so
    // a gap keeps d - 1 pads: d = 2 keeps one of three in both gaps and skips 4.
    SlotResult r = emit_slots(occ.data(), win.data(), 5, 11, true, d, {}, {});
    EXPECT_EQ(r.skipped, skipped_for[d - 1]) << d;
    EXPECT_EQ(r.kept + r.skipped, 11);
    EXPECT_EQ(r.trailing_pads, 0);
  }
  SlotResult r = emit_slots(occ.data(), win.data(), 5, 11, true, 2, kb, orig);
  EXPECT_EQ(std::vector<Index>(kb.begin(), kb.begin() + r.kept),
            (std::vector<Index>{0, 1, 2, 5, 6, 7, 10}));
  EXPECT_EQ(std::vector<Index>(orig.begin(), orig.begin() + r.kept),
            (std::vector<Index>{0, 1, -1, 2, 3, -1, 5}));
  r = emit_slots(occ.data(), win.data(), 5, 11, true, 0, {}, {});
  EXPECT_EQ(r.kept, 0);
  EXPECT_EQ(r.skipped, 11);
  r = emit_slots(occ.data(), win.data(), 5, 11, false, 0, {}, {});
  EXPECT_EQ(r.kept, 11);
}

TEST(EventAlignment, HugeSparseGridCostsOnlyItsOutput) {
  // two events 10^12 grid points apart, one leading and a long trailing empty run
  const Index g = 2000000000001LL + 500;
  const std::vector<Index> occ{1, 2000000000001LL}, win{0, 1};
  // The counts must come from arithmetic on gap lengths, since walking 2 * 10^12 slots would take
  // far too long. Pads after the last event go to trailing_pads, not to kept, and are not written
  // to the arrays.
  SlotResult r = emit_slots(occ.data(), win.data(), 2, g, true, 3, {}, {});
  EXPECT_EQ(r.kept, 1 + 1 + 2 + 1);  // leading pad, event, two pads, event
  EXPECT_EQ(r.trailing_pads, 2);
  EXPECT_EQ(r.kept + r.skipped + r.trailing_pads, g);
  std::vector<Index> kb(r.kept), orig(r.kept);
  emit_slots(occ.data(), win.data(), 2, g, true, 3, kb, orig);
  EXPECT_EQ(kb, (std::vector<Index>{0, 1, 2, 3, 2000000000001LL}));
  EXPECT_EQ(orig, (std::vector<Index>{-1, 0, -1, -1, 1}));
  r = emit_slots(occ.data(), win.data(), 2, g, false, 0, {}, {});
  EXPECT_EQ(r.kept, 2000000000002LL);
  EXPECT_EQ(r.trailing_pads, 499);
}

std::vector<Index> windows(Index n, Index wlen, Index step, bool head, bool tail) {
  std::vector<Index> out(window_count(n, wlen, step, head, tail) * wlen);
  window_index(n, wlen, step, head, tail, out);
  return out;
}

TEST(EventAlignment, WindowIndexByMode) {
  EXPECT_EQ(windows(5, 3, 2, false, false), (std::vector<Index>{0, 1, 2, 2, 3, 4}));
  // Head padding makes the first window end on position 0; tail padding lets windows start as late
  // as the last position.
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
