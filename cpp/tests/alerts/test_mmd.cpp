/*
 * Checks rbf_mmd, the unbiased squared MMD estimate under Gaussian kernels, against hand-worked
 * values and against slow loops written out here. Flat random vectors are built first, views are
 * laid over them, and the output is compared entry by entry in the order gamma, X set, Y set.
 * Further tests cover helpers of the same library: the thread policy, the vectorised exponential
 * and the four-row distance kernel, each held to a scalar counterpart or to known edge values.
 * Generators have fixed seeds, so a failing case can be repeated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "qtz/alerts/mmd.hpp"
#include "qtz/common/threads.hpp"

using qtz::ConstView;
using qtz::contiguous_view;
using qtz::alerts::rbf_mmd;
using qtz::alerts::RbfMmdSettings;

namespace {

// Plain unbiased estimate, written out pair by pair.
double plain_mmd2(const std::vector<double>& x, int n, const std::vector<double>& y, int m, int d,
                  double g) {
  auto k = [&](const double* a, const double* b) {
    double s = 0;
    for (int i = 0; i < d; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
    return std::exp(-g * s);
  };
  // The sums run over ordered pairs, so each unordered pair within a set counts twice; leaving out
  // i == j gives n(n - 1) terms, which is the divisor used in the return.
  double xx = 0, yy = 0, xy = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (i != j) xx += k(&x[i * d], &x[j * d]);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j)
      if (i != j) yy += k(&y[i * d], &y[j * d]);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < m; ++j) xy += k(&x[i * d], &y[j * d]);
  // The 1.0 and the cast to double keep the products out of int arithmetic. Both sets need at
  // least two rows, as a single row makes its divisor zero.
  return xx / (n * (n - 1.0)) + yy / (m * (m - 1.0)) - 2 * xy / (double(n) * m);
}

// The same estimate from its three means, each computed once per set (for large sets).
double plain_kernel_mean(const double* x, int n, const double* y, int m, int d, double g,
                         bool same) {
  double s = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < m; ++j) {
      // With same set, x and y are one set, and a row's kernel value with itself (1) must stay out
      // of the mean for the estimate to be unbiased.
      if (same && i == j) continue;
      double d2 = 0;
      for (int c = 0; c < d; ++c)
        d2 += (x[i * d + c] - y[j * d + c]) * (x[i * d + c] - y[j * d + c]);
      s += std::exp(-g * d2);
    }
  return same ? s / (n * (n - 1.0)) : s / (double(n) * m);
}

}  // namespace

TEST(RbfMmd, HandWorkedPairIsNegativeUnderTheUnbiasedEstimator) {
  // X = {0, 1}, Y = {0, 2}, g = 1: e^-1 + e^-4 - (1 + e^-4 + 2 e^-1) / 2 = (e^-4 - 1) / 2
  std::vector<double> x{0.0, 1.0}, y{0.0, 2.0};
  std::vector<ConstView<double>> X{contiguous_view<const double>(x.data(), 2, 1)};
  std::vector<ConstView<double>> Y{contiguous_view<const double>(y.data(), 2, 1)};
  std::vector<double> gammas{1.0, 0.5};
  std::vector<double> out(2), self(2);
  rbf_mmd(X, Y, gammas, RbfMmdSettings{}, out, self);
  EXPECT_NEAR(out[0], (std::exp(-4.0) - 1.0) / 2.0, 1e-15);
  // g = 0.5: e^-0.5 + e^-2 - (1 + e^-2 + 2 e^-0.5) / 2
  EXPECT_NEAR(out[1],
              std::exp(-0.5) + std::exp(-2.0) - (1 + std::exp(-2.0) + 2 * std::exp(-0.5)) / 2,
              1e-15);
  // self receives the mean kernel value within each X set, per gamma. X has one distinct pair at
  // squared distance 1, so the mean is e^-g.
  EXPECT_NEAR(self[0], std::exp(-1.0), 1e-15);
  EXPECT_NEAR(self[1], std::exp(-0.5), 1e-15);
  // not squared: the root of a negative estimate is 0
  RbfMmdSettings root;
  root.squared = false;
  rbf_mmd(X, Y, gammas, root, out, {});
  // The squared estimate is about -0.491 here, so a plain square root would give NaN.
  EXPECT_EQ(out[0], 0.0);
}

TEST(RbfMmd, MatchesPlainEstimateForEveryPairLayoutAndThreadCount) {
  std::mt19937 rng(7);
  std::normal_distribution<double> nd;
  const int d = 5;
  // Unequal set sizes and different numbers of X and Y sets make a swapped index or divisor show
  // up. Size 2 is the smallest set the estimator accepts.
  std::vector<int> nx{3, 7, 2}, ny{4, 2};
  std::vector<std::vector<double>> xs, ys;
  for (int n : nx) {
    xs.emplace_back(n * d);
    for (auto& v : xs.back()) v = nd(rng);
  }
  for (int n : ny) {
    ys.emplace_back(n * d);
    for (auto& v : ys.back()) v = nd(rng) + 0.3;
  }
  std::vector<ConstView<double>> X, Y;
  for (std::size_t a = 0; a < xs.size(); ++a)
    X.push_back(contiguous_view<const double>(xs[a].data(), nx[a], d));
  for (std::size_t b = 0; b < ys.size(); ++b)
    Y.push_back(contiguous_view<const double>(ys[b].data(), ny[b], d));
  std::vector<double> gammas{0.1, 0.5, 2.0};
  // 64 threads exceed the 3 x 2 = 6 set pairs, so the split also has to cope with more threads
  // than pairs.
  for (int threads : {1, 3, 64}) {
    std::vector<double> out(gammas.size() * X.size() * Y.size());
    RbfMmdSettings s;
    s.n_threads = threads;
    rbf_mmd(X, Y, gammas, s, out, {});
    // The Y set varies fastest and gamma slowest: g = 1, a = 2, b = 1 lands at (1 * 3 + 2) * 2 + 1
    // = 11 of 18 entries.
    for (std::size_t g = 0; g < gammas.size(); ++g)
      for (std::size_t a = 0; a < X.size(); ++a)
        for (std::size_t b = 0; b < Y.size(); ++b)
          EXPECT_NEAR(out[(g * X.size() + a) * Y.size() + b],
                      plain_mmd2(xs[a], nx[a], ys[b], ny[b], d, gammas[g]), 1e-13);
  }
}

TEST(RbfMmd, ManySetsAndSetsLargerThanAChunk) {
  // the vectors of y are taken some thousands at a time: sets that share a chunk, and one set
  // larger than a chunk on its own
  std::mt19937 rng(8);
  std::normal_distribution<double> nd;
  const int d = 2;
  std::vector<int> nx{3, 40}, ny{2100, 1500, 4100, 3};
  // The 150 sets of 5 rows bring Y to 154 sets and 8453 vectors, so many small sets follow the
  // large ones.
  std::vector<int> many(150, 5);
  ny.insert(ny.end(), many.begin(), many.end());
  std::vector<std::vector<double>> xs, ys;
  for (int n : nx) {
    xs.emplace_back(n * d);
    for (auto& v : xs.back()) v = nd(rng);
  }
  for (int n : ny) {
    ys.emplace_back(n * d);
    for (auto& v : ys.back()) v = nd(rng) + 0.2;
  }
  std::vector<ConstView<double>> X, Y;
  for (std::size_t a = 0; a < xs.size(); ++a)
    X.push_back(contiguous_view<const double>(xs[a].data(), nx[a], d));
  for (std::size_t b = 0; b < ys.size(); ++b)
    Y.push_back(contiguous_view<const double>(ys[b].data(), ny[b], d));
  const double g = 0.7;
  // The within-set means don't depend on the partner set. Computing them once here spares
  // repeating the quadratic loops for each of the 308 pairs and both thread counts.
  std::vector<double> sx, sy;
  for (std::size_t a = 0; a < xs.size(); ++a)
    sx.push_back(plain_kernel_mean(xs[a].data(), nx[a], xs[a].data(), nx[a], d, g, true));
  for (std::size_t b = 0; b < ys.size(); ++b)
    sy.push_back(plain_kernel_mean(ys[b].data(), ny[b], ys[b].data(), ny[b], d, g, true));
  for (int threads : {1, 4}) {
    std::vector<double> out(X.size() * Y.size());
    RbfMmdSettings s;
    s.n_threads = threads;
    rbf_mmd(X, Y, std::vector<double>{g}, s, out, {});
    for (std::size_t a = 0; a < X.size(); ++a)
      for (std::size_t b = 0; b < Y.size(); ++b) {
        const double want =
            sx[a] + sy[b] -
            2 * plain_kernel_mean(xs[a].data(), nx[a], ys[b].data(), ny[b], d, g, false);
        // The tolerance is relative with a small absolute floor, because the three means can
        // nearly cancel and leave an estimate close to zero.
        EXPECT_NEAR(out[a * Y.size() + b], want, 1e-10 * std::fabs(want) + 1e-13) << a << " " << b;
      }
  }
}

TEST(RbfMmd, StridedViewsReadInPlace) {
  // a transposed 3 x 2 set (column-major storage) gives the result of its row-major copy
  std::vector<double> colmajor{0, 1, 3, 5, 2, 4};  // rows (0,5) (1,2) (3,4)
  std::vector<double> rowmajor{0, 5, 1, 2, 3, 4};
  std::vector<double> y{1, 1, 2, 0};
  // Row stride 1 and column stride 3 put element (r, c) at r + 3c, so (2, 1) reads slot 5, which
  // holds 4.
  std::vector<ConstView<double>> Xc{ConstView<double>(colmajor.data(), 3, 2, 1, 3)};
  std::vector<ConstView<double>> Xr{contiguous_view<const double>(rowmajor.data(), 3, 2)};
  std::vector<ConstView<double>> Y{contiguous_view<const double>(y.data(), 2, 2)};
  std::vector<double> gammas{0.3};
  double a = 0, b = 0;
  rbf_mmd(Xc, Y, gammas, RbfMmdSettings{}, {&a, 1}, {});
  rbf_mmd(Xr, Y, gammas, RbfMmdSettings{}, {&b, 1}, {});
  // Exact equality is intended: the memory layout of a set must not change even the last bit of
  // the result.
  EXPECT_EQ(a, b);
}

TEST(RbfMmd, RefusesSmallSetsMixedWidthsAndNoWidth) {
  std::vector<double> x{0, 1, 2, 3}, one{0, 1};
  std::vector<ConstView<double>> X{contiguous_view<const double>(x.data(), 2, 2)};
  std::vector<ConstView<double>> single{contiguous_view<const double>(one.data(), 1, 2)};
  // This set has one column against the two of X, which is the width mismatch tested below.
  std::vector<ConstView<double>> wide{contiguous_view<const double>(x.data(), 2, 1)};
  std::vector<double> gammas{1.0}, none;
  double out[4];
  EXPECT_THROW(rbf_mmd(X, single, gammas, RbfMmdSettings{}, out, {}), std::invalid_argument);
  EXPECT_THROW(rbf_mmd(X, wide, gammas, RbfMmdSettings{}, out, {}), std::invalid_argument);
  EXPECT_THROW(rbf_mmd(X, X, none, RbfMmdSettings{}, out, {}), std::invalid_argument);
}

// A kernel evaluation counts as kKernelEvaluationWeight element operations in the core's policy:
// one thread per 2^16 evaluations, never more than the machine's cores.
TEST(RbfMmd, ThreadsFollowTheCoresPolicyWithTheEvaluationWeight) {
  using qtz::alerts::kKernelEvaluationWeight;
  const int cap = qtz::thread_cap();
  // 2^40 evaluations would justify 2^24 threads at one per 2^16, and 1000 are asked for, yet the
  // core count still limits the result.
  EXPECT_LE(qtz::thread_count(qtz::Index(1) << 40, 1000, kKernelEvaluationWeight), cap);
  EXPECT_EQ(qtz::thread_count(10, 40, kKernelEvaluationWeight), 1);
  // 2^17 evaluations are worth two threads; the min keeps the expectation right on a machine with
  // one core.
  EXPECT_EQ(qtz::thread_count(qtz::Index(1) << 17, 0, kKernelEvaluationWeight), std::min(2, cap));
}

TEST(VectorExp, WithinTwoUlpOfStdExpAndEdgeValues) {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> u(0.0, 1500.0);
  // 4099 is odd, so a loop working on several values at a time is left with a remainder to handle.
  std::vector<double> d2(4099), out(d2.size());
  for (auto& v : d2) v = u(rng);
  const double inf = std::numeric_limits<double>::infinity();
  d2[0] = 0.0;
  d2[1] = inf;
  d2[2] = std::nan("");
  d2[3] = 1e-300;
  d2[4] = 708.0 / 0.885;  // the smallest value kept, then just below it
  d2[5] = 708.5 / 0.885;
  qtz::alerts::exp_neg_scaled(d2.data(), static_cast<qtz::Index>(d2.size()), 0.885, out.data());
  EXPECT_EQ(out[0], 1.0);
  EXPECT_EQ(out[1], 0.0);
  EXPECT_TRUE(std::isnan(out[2]));
  EXPECT_EQ(out[3], 1.0);
  EXPECT_EQ(out[5], 0.0);
  for (std::size_t i = 0; i < d2.size(); ++i) {
    // Both entries were checked above. NaN has to be left out because EXPECT_NEAR fails on it.
    if (i == 2 || i == 5) continue;
    const double want = std::exp(-0.885 * d2[i]);
    // Draws go up to 1500, so exponents reach about -1327, where std::exp underflows. Near and
    // below the smallest normal double a relative bound means little, so the result only has to be
    // tiny too.
    if (want < 1e-307)
      EXPECT_LT(out[i], 1e-307) << d2[i];
    else
      EXPECT_NEAR(out[i], want, 4.5e-16 * want) << d2[i];
  }
  // a negative width: growth up to overflow
  std::vector<double> big{1.0, 700.0, 710.0}, got(3);
  // The scale -1 turns each input into a positive exponent: e^700 still fits in a double, while
  // e^710 lies past the limit near e^709.78 and must become infinity.
  qtz::alerts::exp_neg_scaled(big.data(), 3, -1.0, got.data());
  EXPECT_NEAR(got[0], std::exp(1.0), 4.5e-16 * std::exp(1.0));
  EXPECT_NEAR(got[1], std::exp(700.0), 4.5e-16 * std::exp(700.0));
  EXPECT_EQ(got[2], inf);
}

TEST(SquaredDistances, FourAtOnceEqualTheOneByOneDistanceExactly) {
  std::mt19937_64 rng(4);
  std::normal_distribution<double> nd;
  const qtz::Index dim = 7, n = 600;  // more columns than one chunk of the kernel
  std::vector<double> u(4 * dim), rows(n * dim), rt(dim * n);
  for (auto& v : u) v = nd(rng);
  for (auto& v : rows) v = 3.0 * nd(rng);
  // rt is the transpose of rows: coordinate k of all n rows lies contiguously from k * n, the
  // layout the four-row kernel reads.
  for (qtz::Index r = 0; r < n; ++r)
    for (qtz::Index k = 0; k < dim; ++k) rt[k * n + r] = rows[r * dim + k];
  std::vector<double> d(4 * n);
  const double* up[4] = {u.data(), u.data() + dim, u.data() + 2 * dim, u.data() + 3 * dim};
  double* dp[4] = {d.data(), d.data() + n, d.data() + 2 * n, d.data() + 3 * n};
  qtz::alerts::squared_distances_4(up, rt.data(), n, n, dim, dp);
  // ASSERT_EQ demands identical bits in effect, so a distance can't depend on whether its row went
  // through the grouped or the single path. Output j occupies d[j * n] onwards.
  for (int j = 0; j < 4; ++j)
    for (qtz::Index r = 0; r < n; ++r)
      ASSERT_EQ(d[j * n + r], qtz::alerts::squared_distance(up[j], rows.data() + r * dim, dim));
}
