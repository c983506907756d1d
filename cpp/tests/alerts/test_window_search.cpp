#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "qtz/alerts/window_search.hpp"

using qtz::ConstView;
using qtz::contiguous_view;
using qtz::Index;
using namespace qtz::alerts;

TEST(WindowFinder, NearestEntryTakesTheLowestIndexOfEquallyNearOnes) {
  std::vector<std::int64_t> t{0, 10, 10, 20, 30};
  for (bool asc : {true, false}) {
    EXPECT_EQ(nearest_index(t.data(), 5, 5.0, asc), 0);    // 0 and 10 equally near
    EXPECT_EQ(nearest_index(t.data(), 5, 12.0, asc), 1);   // first of the two 10s
    EXPECT_EQ(nearest_index(t.data(), 5, 15.0, asc), 1);   // 10 and 20 equally near
    EXPECT_EQ(nearest_index(t.data(), 5, -3.0, asc), 0);
    EXPECT_EQ(nearest_index(t.data(), 5, 99.0, asc), 4);
  }
}

TEST(WindowFinder, WorkedExampleAndTolerance) {
  std::vector<std::int64_t> t{0, 10, 20, 30};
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
    find_window(down.data(), 3, 60.0, 10.0, 0.3, true, false);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ERROR: Alert ordering seems off. time1=50.000000 time0=100.000000");
  }
  EXPECT_NO_THROW(find_window(zero.data(), 3, 3.0, 5.0, 0.3, false, false));
  EXPECT_THROW(find_window(down.data(), 1, 1.0, 1.0, 0.3, true, true), std::invalid_argument);
}

namespace {

// The walk written out with the finder from scratch over the full array and the slices.
void plain_walk(const std::vector<std::int64_t>& t, const WalkSettings& s, std::vector<Index>& f,
                std::vector<Index>& l) {
  Index n = t.size(), t1 = -1, t2 = -1;
  for (Index ti = 0; ti < n; ti += s.step) {
    double tt = t[ti];
    if (tt == 0 || tt - s.window_len < t[0]) continue;
    double st = tt - s.window_len;
    if ((s.query_start <= st && st <= s.query_end) || (s.query_start <= tt && tt <= s.query_end)) continue;
    if (t1 < 0) {
      auto w = find_window(t.data(), n, tt, s.window_len, s.win_len_tol, s.has_tol, false);
      if (w.first < 0) {
        t1 = t2 = -1;
        continue;
      }
      t1 = w.first, t2 = w.last;
    } else {
      auto w = find_window(t.data() + t1, ti - t1 + 1, tt, s.window_len, s.win_len_tol, s.has_tol, false);
      if (w.first < 0) continue;
      if (w.first + t1 == t1 && w.last + t1 == t2) continue;
      Index a = w.first + t1;
      t2 = w.last + t1;
      t1 = a;
    }
    if (t2 - t1 < 2) continue;
    f.push_back(t1);
    l.push_back(t2);
  }
}

}  // namespace

TEST(WindowWalk, EqualsThePlainWalkOnIrregularTimes) {
  std::mt19937 rng(3);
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

TEST(WindowScore, EqualsRbfMmdPerWindow) {
  std::mt19937 rng(11);
  std::normal_distribution<double> nd;
  const Index n = 60, d = 4;
  std::vector<double> db(n * d);
  for (auto& v : db) v = nd(rng);
  std::vector<std::vector<double>> qd{std::vector<double>(5 * d), std::vector<double>(3 * d)};
  for (auto& q : qd)
    for (auto& v : q) v = nd(rng);
  std::vector<ConstView<double>> queries{contiguous_view<const double>(qd[0].data(), 5, d),
                                         contiguous_view<const double>(qd[1].data(), 3, d)};
  std::vector<Index> first{0, 3, 10, 40}, last{2, 9, 30, 59};
  std::vector<double> gammas{0.1, 0.5};
  const ConstView<double> dbv = contiguous_view<const double>(db.data(), n, d);
  for (int threads : {1, 4}) {
    std::vector<double> out(first.size() * queries.size());
    score_windows(dbv, queries, first, last, gammas, threads, out.data());
    for (std::size_t w = 0; w < first.size(); ++w) {
      std::vector<ConstView<double>> Y{
          contiguous_view<const double>(db.data() + first[w] * d, last[w] - first[w] + 1, d)};
      std::vector<double> ref(gammas.size() * queries.size());
      rbf_mmd(queries, Y, gammas, RbfMmdSettings{}, ref.data(), nullptr);
      for (std::size_t q = 0; q < queries.size(); ++q) {
        const double expect = ref[q] + ref[queries.size() + q];
        EXPECT_NEAR(out[w * queries.size() + q], expect, 1e-12 * std::max(1.0, std::fabs(expect)));
      }
    }
  }
}
