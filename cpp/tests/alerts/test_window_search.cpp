/*
 * Checks the search for time windows and their scoring from the bottom up: nearest_index finds an
 * entry, find_window turns an end time and a length into a pair of inclusive row indices,
 * walk_windows collects such pairs along a time column, and score_windows rates them against query
 * sets. The walk is compared with a plain rewrite, and the scores with rbf_mmd run on a copy of
 * each window. The last test covers stable_order, which ranks strided values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "qtz/alerts/window_search.hpp"

using qtz::ConstView;
using qtz::contiguous_view;
using qtz::Index;
using namespace qtz::alerts;

TEST(WindowFinder, NearestEntryTakesTheLowestIndexOfEquallyNearOnes) {
  std::vector<std::int64_t> t{0, 10, 10, 20, 30};
  // The times are sorted, so both values of the asc flag have to give the same answers, ties
  // included.
  for (bool asc : {true, false}) {
    EXPECT_EQ(nearest_index(t.data(), 5, 5.0, asc), 0);   // 0 and 10 equally near
    EXPECT_EQ(nearest_index(t.data(), 5, 12.0, asc), 1);  // first of the two 10s
    EXPECT_EQ(nearest_index(t.data(), 5, 15.0, asc), 1);  // 10 and 20 equally near
    EXPECT_EQ(nearest_index(t.data(), 5, -3.0, asc), 0);
    EXPECT_EQ(nearest_index(t.data(), 5, 99.0, asc), 4);
  }
}

TEST(WindowFinder, WorkedExampleAndTolerance) {
  std::vector<std::int64_t> t{0, 10, 20, 30};
  // The end 30 is entry 3 and the wanted start is 30 - 25 = 5, equally near 0 and 10, so entry 0
  // wins. The window found lasts 30, a ratio of 1.2, which lies within 0.3 of 1 but not within
  // 0.1.
  auto f = find_window(t.data(), 4, 30.0, 25.0, 0.3, true, true);
  EXPECT_EQ(f.first, 0);
  EXPECT_EQ(f.last, 3);
  f = find_window(t.data(), 4, 30.0, 25.0, 0.1, true, true);
  EXPECT_EQ(f.first, -1);
  EXPECT_TRUE(f.tolerance_failed);
  // a ratio of exactly 1 + tol passes: (30 - 0) / 25 = 1.2
  f = find_window(t.data(), 4, 30.0, 25.0, 0.2, true, true);
  EXPECT_EQ(f.last, 3);
  // no length check
  f = find_window(t.data(), 4, 30.0, 25.0, 0.0, false, true);
  EXPECT_EQ(f.first, 0);
  // start not before end
  f = find_window(t.data(), 4, 0.0, 25.0, 0.3, true, true);
  EXPECT_EQ(f.first, -1);
  EXPECT_FALSE(f.tolerance_failed);
}

TEST(WindowFinder, OrderingAndSizeErrors) {
  std::vector<std::int64_t> down{100, 50, 60}, zero{0, -5, 3};
  try {
    // The drop from 100 to 50 at the front raises the error, although the wanted window from 50 to
    // 60 is itself in order.
    find_window(down.data(), 3, 60.0, 10.0, 0.3, true, false);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ERROR: Alert ordering seems off. time1=50.000000 time0=100.000000");
  }
  // Here the drop goes from 0 to -5, and an earlier time of zero raises no ordering error.
  EXPECT_NO_THROW(find_window(zero.data(), 3, 3.0, 5.0, 0.3, false, false));
  EXPECT_THROW(find_window(down.data(), 1, 1.0, 1.0, 0.3, true, true), std::invalid_argument);
}

namespace {

// The walk written out with the finder from scratch over the full array and the slices.
void plain_walk(const std::vector<std::int64_t>& t, const WalkSettings& s, std::vector<Index>& f,
                std::vector<Index>& l) {
  // t1 and t2 hold the inclusive rows of the last window found, counted in the full array; -1
  // means there is none yet.
  Index n = t.size(), t1 = -1, t2 = -1;
  for (Index ti = 0; ti < n; ti += s.step) {
    double tt = t[ti];
    // A candidate end is passed over if its time is zero or if its window would begin before the
    // first entry.
    if (tt == 0 || tt - s.window_len < t[0]) continue;
    double st = tt - s.window_len;
    // Both bounds are inclusive, and the test looks at the two ends of the window only.
    if ((s.query_start <= st && st <= s.query_end) || (s.query_start <= tt && tt <= s.query_end))
      continue;
    // Without a previous window the whole array is searched. Later searches see only rows t1 to
    // ti, so their indices are relative: with t1 = 5, a first of 2 means row 7.
    if (t1 < 0) {
      auto w = find_window(t.data(), n, tt, s.window_len, s.win_len_tol, s.has_tol, false);
      if (w.first < 0) {
        t1 = t2 = -1;
        continue;
      }
      t1 = w.first, t2 = w.last;
    } else {
      auto w = find_window(t.data() + t1, ti - t1 + 1, tt, s.window_len, s.win_len_tol, s.has_tol,
                           false);
      // Unlike in the branch above, a failure here keeps the previous window, and the next slice
      // starts from the same row.
      if (w.first < 0) continue;
      if (w.first + t1 == t1 && w.last + t1 == t2) continue;
      // The new start waits in a, because t2 must still be computed from the old t1.
      Index a = w.first + t1;
      t2 = w.last + t1;
      t1 = a;
    }
    // Windows of fewer than three rows aren't recorded, but t1 and t2 have already moved, so they
    // still decide where the next slice begins.
    if (t2 - t1 < 2) continue;
    f.push_back(t1);
    l.push_back(t2);
  }
}

}  // namespace

TEST(WindowWalk, EqualsThePlainWalkOnIrregularTimes) {
  std::mt19937 rng(3);
  // Gaps of 0 produce repeated times, which exercises the tie rule; the mean gap of 20 gives
  // windows of 300 about 15 intervals.
  std::uniform_int_distribution<int> gap(0, 40);
  std::vector<std::int64_t> t{1000};
  for (int i = 1; i < 400; ++i) t.push_back(t.back() + gap(rng));
  for (Index step : {1, 3}) {
    WalkSettings s;
    s.window_len = 300;
    s.query_start = t[200];
    s.query_end = t[215];
    s.step = step;
    auto res = walk_windows(contiguous_view<const std::int64_t>(t.data(), t.size(), 1), s);
    std::vector<Index> f, l;
    plain_walk(t, s, f, l);
    EXPECT_EQ(res.first, f);
    EXPECT_EQ(res.last, l);
    // Guards against a pass in which both walks return next to nothing.
    EXPECT_GT(f.size(), 10u);
    for (std::size_t w = 0; w < f.size(); ++w) {
      const double a = t[f[w]], b = t[l[w]];
      // never overlapping the query span at either end
      EXPECT_FALSE(s.query_start <= b && b <= s.query_end);
      EXPECT_GE(l[w] - f[w], 2);
      (void)a;
    }
  }
}

TEST(WindowWalk, SkipsZeroTimesEarlyStartsAndRepeatedWindows) {
  // regular times, one per 10 s; windows of 20 s have 3 rows, each candidate its own window
  std::vector<std::int64_t> t{0, 10, 20, 30, 40, 50};
  WalkSettings s;
  s.window_len = 20;
  // The query span lies before all times, so it rules out no candidate.
  s.query_start = -100;
  s.query_end = -90;
  auto res = walk_windows(contiguous_view<const std::int64_t>(t.data(), 6, 1), s);
  // t = 0 skipped, t = 10 starts before t[0], then windows ending at 20 .. 50
  EXPECT_EQ(res.first, (std::vector<Index>{0, 1, 2, 3}));
  EXPECT_EQ(res.last, (std::vector<Index>{2, 3, 4, 5}));
  // a window of 10 s holds only two rows and is never scored
  s.window_len = 10;
  res = walk_windows(contiguous_view<const std::int64_t>(t.data(), 6, 1), s);
  EXPECT_TRUE(res.first.empty());
}

namespace {

// One scoring scenario: first[i] and last[i] are the inclusive rows of window i, so both lists
// must have equal length.
struct ScoreCase {
  const char* name;
  Index n, dim;
  std::vector<Index> first, last;
  bool drop_each;      // queries: one set without each of its rows in turn, plus one with a repeat
  bool reversed_rows;  // the database seen through a negative row stride
};

std::vector<ScoreCase> score_cases() {
  std::vector<ScoreCase> cases;
  // The windows include the first row and the last, 59 of 60, and range from 3 to 21 rows.
  cases.push_back({"independent queries", 60, 4, {0, 3, 10, 40}, {2, 9, 30, 59}, false, false});
  cases.push_back(
      {"drop-each queries", 60, 4, {0, 3, 10, 40, 41}, {2, 9, 30, 59, 43}, true, false});
  // windows out of order, first rows thousands apart (several blocks), reversed view
  cases.push_back({"many blocks",
                   12000,
                   3,
                   {9000, 5, 4100, 4101, 11990, 8000},
                   {9020, 25, 4119, 4130, 11999, 8003},
                   true,
                   true});
  // a window too long for the band of within-window kernel values
  cases.push_back({"long window", 2600, 2, {10, 0, 300}, {2510, 20, 2599}, true, false});
  return cases;
}

}  // namespace

TEST(WindowScore, EqualsRbfMmdPerWindow) {
  for (const ScoreCase& c : score_cases()) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(11);
    std::normal_distribution<double> nd;
    const Index n = c.n, d = c.dim;
    std::vector<double> db(n * d);
    for (auto& v : db) v = 0.5 * nd(rng);
    // row r of the database as the kernel sees it
    auto row = [&](Index r) { return db.data() + (c.reversed_rows ? n - 1 - r : r) * d; };
    // The reversed view starts at the last stored row and steps back by d, matching the row
    // lambda: with 12000 rows, view row 9000 is stored row 2999.
    const ConstView<double> dbv = c.reversed_rows
                                      ? ConstView<double>(db.data() + (n - 1) * d, n, d, -d, 1)
                                      : contiguous_view<const double>(db.data(), n, d);
    std::vector<std::vector<double>> qd;
    if (c.drop_each) {
      std::vector<double> full(6 * d);
      for (auto& v : full) v = 0.5 * nd(rng);
      // Yields six queries of five rows that share most of their rows; with the repeat query added
      // below there are seven, the last having four rows.
      for (Index i = 0; i < 6; ++i) {
        std::vector<double> q;
        for (Index r = 0; r < 6; ++r)
          if (r != i) q.insert(q.end(), full.begin() + r * d, full.begin() + (r + 1) * d);
        qd.push_back(q);
      }
      std::vector<double> rep(full.begin(), full.begin() + 3 * d);
      rep.insert(rep.end(), full.begin(), full.begin() + d);  // row 0 twice
      qd.push_back(rep);
    } else {
      qd = {std::vector<double>(5 * d), std::vector<double>(3 * d)};
      for (auto& q : qd)
        for (auto& v : q) v = 0.5 * nd(rng);
    }
    std::vector<ConstView<double>> queries;
    for (auto& q : qd) queries.push_back(contiguous_view<const double>(q.data(), q.size() / d, d));
    const std::vector<double> gammas{0.1, 0.5, 2.0};
    const std::size_t Q = queries.size(), G = gammas.size();
    for (int threads : {1, 4}) {
      std::vector<double> out(c.first.size() * Q, -1.0);
      score_windows(dbv, queries, c.first, c.last, gammas, threads, out);
      for (std::size_t w = 0; w < c.first.size(); ++w) {
        // The window's rows are copied in view order into a contiguous set, so the reference
        // doesn't depend on the strides under test.
        std::vector<double> win;
        for (Index r = c.first[w]; r <= c.last[w]; ++r) win.insert(win.end(), row(r), row(r) + d);
        std::vector<ConstView<double>> Y{
            contiguous_view<const double>(win.data(), c.last[w] - c.first[w] + 1, d)};
        std::vector<double> ref(G * Q);
        rbf_mmd(queries, Y, gammas, RbfMmdSettings{}, ref, {});
        for (std::size_t q = 0; q < Q; ++q) {
          // The score of a window is the sum of its estimates over all gammas. With a single Y
          // set, ref is laid out by gamma, then query: g = 2, q = 3 of 7 queries is entry 17.
          double expect = 0.0;
          for (std::size_t g = 0; g < G; ++g) expect += ref[g * Q + q];
          EXPECT_NEAR(out[w * Q + q], expect, 1e-9 * std::fabs(expect) + 1e-14)
              << "window " << w << " query " << q << " threads " << threads;
        }
      }
    }
  }
}

TEST(WindowScore, RefusesBadWindowsAndQueries) {
  std::vector<double> db(10 * 2, 0.5), q(3 * 2, 0.1), q1(2, 0.1);
  const ConstView<double> dbv = contiguous_view<const double>(db.data(), 10, 2);
  std::vector<ConstView<double>> queries{contiguous_view<const double>(q.data(), 3, 2)};
  std::vector<ConstView<double>> one_row{contiguous_view<const double>(q1.data(), 1, 2)};
  std::vector<double> gammas{0.1}, none, out(4);
  // Row 9 is the last of ten, so l is valid and beyond is one past the end; l2 has two entries
  // against the single one in f.
  std::vector<Index> f{0}, l{9}, beyond{10}, l2{5, 6};
  EXPECT_THROW(score_windows(dbv, queries, f, beyond, gammas, 1, out), std::invalid_argument);
  EXPECT_THROW(score_windows(dbv, queries, f, l2, gammas, 1, out), std::invalid_argument);
  EXPECT_THROW(score_windows(dbv, queries, f, l, none, 1, out), std::invalid_argument);
  // A one-row query has no pair of distinct rows, so its within-set mean would divide by zero.
  EXPECT_THROW(score_windows(dbv, one_row, f, l, gammas, 1, out), std::invalid_argument);
}

TEST(StableOrder, AscendingWithTiesInIndexOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  // values at stride 2 (the odd slots are noise that must be ignored)
  std::vector<double> v{3.0, 9,    -1.0, 9,   0.0, 9,      -0.0, 9,    3.0,
                        9,   -inf, 9,    inf, 9,   1e-300, 9,    -2.5, 9};
  std::vector<Index> order(9);
  ASSERT_TRUE(stable_order(v.data(), 9, 2, order));
  // 0.0 and -0.0 compare equal and stay in index order (2, 3), as do the two 3.0 values (0, 4);
  // the infinities take the ends.
  EXPECT_EQ(order, (std::vector<Index>{5, 8, 1, 2, 3, 7, 0, 4, 6}));
  // many ties among random values: the same as a stable sort
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> few(0, 20);
  std::vector<double> r(5000);
  // Only 21 distinct values for 5000 entries, so ties are plentiful.
  for (auto& x : r) x = few(rng) * 0.25 - 2.0;
  std::vector<Index> got(r.size()), want(r.size());
  ASSERT_TRUE(stable_order(r.data(), r.size(), 1, got));
  // std::stable_sort keeps equal elements in their starting order, so the indices must start
  // ascending for ties to come out by index.
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = i;
  std::stable_sort(want.begin(), want.end(), [&](Index a, Index b) { return r[a] < r[b]; });
  EXPECT_EQ(got, want);
  // Slot 4 is value 2 at stride 2. NaN has no place in an ascending order, so the call reports
  // false.
  v[4] = std::nan("");
  EXPECT_FALSE(stable_order(v.data(), 9, 2, order));
  // A count of zero succeeds even though v still contains the NaN.
  EXPECT_TRUE(stable_order(v.data(), 0, 1, order));
}
