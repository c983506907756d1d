/*
 * Checks per-column window features against values worked out by hand, then the table-level
 * computation built on windows, columns and threads. The small tests go through features_of(),
 * which treats a vector as one column of one window and returns the features' outputs back to back
 * in the order asked. The last test runs whole tables and checks the row layout, equality across
 * thread counts, rejected windows, columns and codes, and that integer codes match the
 * enumerators.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "qtz/features/window_features.hpp"

using qtz::features::Feature;
using qtz::features::Workspace;

namespace {

std::vector<double> features_of(const std::vector<double>& x, std::vector<Feature> fs) {
  Workspace ws(x.size());
  // The output is sized by row_width() first, since some features yield several values and the
  // count can depend on the window length.
  std::vector<double> out(qtz::features::row_width(fs, 1, x.size()));
  qtz::features::column_features(x.data(), 1, x.size(), fs, out.data(), ws);
  return out;
}

// Takes the first output value, so it suits features that yield a single number.
double one(const std::vector<double>& x, Feature f) { return features_of(x, {f}).at(0); }

}  // namespace

TEST(PairwiseSum, MatchesBlockedOrder) {
  // numpy sums this to 1e16 + 14 (a sequential sum gives 1e16): the ones of
  // the 8 accumulators are only added to the large value at the end
  std::vector<double> x(16, 1.0);
  // Doubles near 1e16 are 2 apart, so the 1 added to this accumulator is rounded away; the other
  // seven hold 2 each, which gives the 14.
  x[0] = 1e16;
  EXPECT_EQ(qtz::features::pairwise_sum(x.data(), x.size()), 1e16 + 14.0);
  std::vector<double> y(300);
  std::iota(y.begin(), y.end(), 1.0);
  // Every partial sum is a whole number far below 2^53, so the result is exact in any order, and a
  // skipped or repeated element would show.
  EXPECT_EQ(qtz::features::pairwise_sum(y.data(), y.size()), 300.0 * 301.0 / 2.0);
  EXPECT_EQ(qtz::features::pairwise_sum(y.data(), 0), 0.0);
  // The third argument is a stride: five terms are taken from every second element.
  EXPECT_EQ(qtz::features::pairwise_sum(y.data(), 5, 2), 1.0 + 3 + 5 + 7 + 9);
}

TEST(ColumnFeatures, HandWorkedMapFeatures) {
  const std::vector<double> x = {1, 3, 2, 6};
  // (6 - 1) / 1: the change from first to last, relative to the first value.
  EXPECT_DOUBLE_EQ(one(x, Feature::rate_of_change), 5.0);
  EXPECT_DOUBLE_EQ(one(x, Feature::sum_of_change), 5.0);
  EXPECT_DOUBLE_EQ(one(x, Feature::absolute_sum_of_change), 2 + 1 + 4);
  EXPECT_DOUBLE_EQ(one(x, Feature::abs_energy), 1 + 9 + 4 + 36);
  EXPECT_DOUBLE_EQ(one(x, Feature::mean_abs_change), 7.0 / 3.0);
  EXPECT_DOUBLE_EQ(one(x, Feature::mean_change), 5.0 / 3.0);
  // ((2 - 6 + 1) / 2 + (6 - 4 + 3) / 2) / 2
  EXPECT_DOUBLE_EQ(one(x, Feature::mean_second_derivative_central), (-1.5 + 2.5) / 2.0);
  // The 3 equals the mean and counts neither as above nor as below, so the two counts add up to 3,
  // not 4.
  EXPECT_DOUBLE_EQ(one(x, Feature::count_above_mean), 1.0);  // mean 3
  EXPECT_DOUBLE_EQ(one(x, Feature::count_below_mean), 2.0);
  // slope of 1,3,2,6 on 0..3: sum(dt*dx)/sum(dt^2) = 7/5
  EXPECT_DOUBLE_EQ(one(x, Feature::trend_slope), 1.4);
  // Locations are fractions of the length: the first maximum is at index 1, 1 / 4, while the last
  // one at index 2 is reported one past it, 3 / 4.
  EXPECT_DOUBLE_EQ(one({2, 5, 5, 1}, Feature::first_location_of_maximum), 0.25);
  EXPECT_DOUBLE_EQ(one({2, 5, 5, 1}, Feature::last_location_of_maximum), 0.75);
  // lag-1 pairs (1,3),(3,2),(2,6)
  const double du[] = {1 - 2.0, 3 - 2.0, 2 - 2.0},
               dv[] = {3 - 11 / 3.0, 2 - 11 / 3.0, 6 - 11 / 3.0};
  // Each side of the pairs is centred on its own mean, 2 and 11/3. This gives suv = -1, suu = 2
  // and svv = 26/3, a correlation of about -0.24.
  double suv = 0, suu = 0, svv = 0;
  for (int i = 0; i < 3; ++i) suv += du[i] * dv[i], suu += du[i] * du[i], svv += dv[i] * dv[i];
  EXPECT_NEAR(one(x, Feature::corr_coefficient), suv / std::sqrt(suu * svv), 1e-15);
}

TEST(ColumnFeatures, ArrayFeatures) {
  const double r2 = std::sqrt(2.0);
  // The padded input is 1, 3, 2, 2. The scaled pair sums come first, then the scaled differences,
  // first minus second.
  auto h = features_of({1, 3, 2}, {Feature::wavelet_haar});  // odd: last value repeated
  ASSERT_EQ(h.size(), 4u);
  EXPECT_DOUBLE_EQ(h[0], 4 / r2);
  EXPECT_DOUBLE_EQ(h[1], 4 / r2);
  EXPECT_DOUBLE_EQ(h[2], -2 / r2);
  EXPECT_DOUBLE_EQ(h[3], 0.0);
  // A real input of length n gives n / 2 + 1 coefficients, here 3; their imaginary parts are left
  // out.
  auto f = features_of({1, 2, 3, 4}, {Feature::fft_coefficient_real});
  ASSERT_EQ(f.size(), 3u);  // X0 = 10, X1 = -2 + 2i, X2 = -2
  EXPECT_NEAR(f[0], 10.0, 1e-14);
  EXPECT_NEAR(f[1], -2.0, 1e-14);
  EXPECT_NEAR(f[2], -2.0, 1e-14);
  auto id = features_of({4, 5}, {Feature::identity, Feature::agg_sum});
  EXPECT_EQ(id, (std::vector<double>{4, 5, 9}));
}

TEST(ColumnFeatures, QuantilesInterpolateLinearly) {
  // The position is q * (n - 1) in the sorted values, so the input order must not matter.
  const std::vector<double> x = {4, 1, 3, 2, 5};  // sorted 1..5: positions 1 and 3
  EXPECT_DOUBLE_EQ(one(x, Feature::quantile_25), 2.0);
  EXPECT_DOUBLE_EQ(one(x, Feature::quantile_75), 4.0);
  const std::vector<double> y = {1, 2, 3, 4};  // positions 0.75 and 2.25
  // Position 0.75 lies between 1 and 2: 1 + 0.75 * (2 - 1) = 1.75.
  EXPECT_DOUBLE_EQ(one(y, Feature::quantile_25), 1.75);
  EXPECT_DOUBLE_EQ(one(y, Feature::quantile_75), 3.25);
  EXPECT_DOUBLE_EQ(one(y, Feature::quantile_range), 1.5);
  EXPECT_DOUBLE_EQ(one({7}, Feature::quantile_75), 7.0);
}

TEST(ColumnFeatures, AggregationsFollowSampleDefinitions) {
  const std::vector<double> x = {1, 2, 3, 4, 10};
  // Deviations from the mean 4 are -3, -2, -1, 0 and 6, and the squares sum to 50; the variance
  // divides by n - 1.
  EXPECT_DOUBLE_EQ(one(x, Feature::agg_mean), 4.0);
  EXPECT_DOUBLE_EQ(one(x, Feature::agg_median), 3.0);
  EXPECT_DOUBLE_EQ(one(x, Feature::agg_max), 10.0);
  EXPECT_DOUBLE_EQ(one(x, Feature::agg_min), 1.0);
  EXPECT_DOUBLE_EQ(one(x, Feature::agg_var), 12.5);  // 50 / 4
  EXPECT_DOUBLE_EQ(one(x, Feature::agg_std), std::sqrt(12.5));
  // m2 = 50, m3 = -27-8-1+0+216 = 180, n = 5: 5*2/3 * 180/50^1.5
  EXPECT_NEAR(one(x, Feature::agg_skew), 5.0 * 2.0 / 3.0 * 180.0 / std::pow(50.0, 1.5), 1e-14);
  // m4 = 81+16+1+0+1296 = 1394: 5*6*4*1394/(3*2*2500) - 3*16/6
  EXPECT_NEAR(one(x, Feature::agg_kurt), 5.0 * 6 * 4 * 1394 / (3.0 * 2 * 2500) - 8.0, 1e-13);
  EXPECT_DOUBLE_EQ(one({1, 2, 3, 4}, Feature::agg_median), 2.5);
}

TEST(ColumnFeatures, MissingValuesAndShortAndConstantColumns) {
  const double nan = std::nan("");
  const std::vector<double> x = {1, nan, 3, 5};
  // The agg_ features skip missing values: 1, 3 and 5 remain, with mean 3 and variance (4 + 0 + 4)
  // / 2 = 4.
  EXPECT_DOUBLE_EQ(one(x, Feature::agg_mean), 3.0);
  EXPECT_DOUBLE_EQ(one(x, Feature::agg_sum), 9.0);
  EXPECT_DOUBLE_EQ(one(x, Feature::agg_var), 4.0);
  EXPECT_DOUBLE_EQ(one(x, Feature::agg_median), 3.0);
  // The sample kurtosis divides by n - 3, so it needs four valid values.
  EXPECT_TRUE(std::isnan(one(x, Feature::agg_kurt)));  // 3 valid values
  EXPECT_TRUE(std::isnan(one(x, Feature::abs_energy)));
  // One missing value spoils all four outputs, even those of the complete pair 3, 5.
  auto w = features_of(x, {Feature::wavelet_haar});
  for (double v : w) EXPECT_TRUE(std::isnan(v));
  auto id = features_of(x, {Feature::identity});
  EXPECT_TRUE(std::isnan(id[1]));
  EXPECT_EQ(id[2], 3.0);
  // With nothing valid the sum is the empty sum 0, while mean and maximum have no value.
  EXPECT_EQ(one({nan, nan}, Feature::agg_sum), 0.0);
  EXPECT_TRUE(std::isnan(one({nan, nan}, Feature::agg_mean)));
  EXPECT_TRUE(std::isnan(one({nan, nan}, Feature::agg_max)));
  EXPECT_TRUE(std::isnan(one({2.0}, Feature::agg_std)));
  EXPECT_TRUE(std::isnan(one({1, 2}, Feature::agg_skew)));
  // constant column: moments below the rounding threshold count as zero
  const std::vector<double> c(64, 0.1);
  // 0.1 has no exact binary form, so computed deviations may be tiny rather than zero, and a ratio
  // of them would be meaningless.
  EXPECT_EQ(one(c, Feature::agg_skew), 0.0);
  EXPECT_EQ(one(c, Feature::agg_kurt), 0.0);
  EXPECT_EQ(one(c, Feature::trend_slope), 0.0);
  EXPECT_EQ(one(c, Feature::corr_coefficient), 0.0);
  // The pairs are (2,2), (2,2), (2,9): the earlier side has no variance, so the result is defined
  // as 0 instead of 0 / 0.
  EXPECT_EQ(one({2.0, 2.0, 2.0, 9.0}, Feature::corr_coefficient), 0.0);  // first part constant
  // Two values make a single lag-1 pair, too few for a correlation; unlike a constant side this
  // gives NaN.
  EXPECT_TRUE(std::isnan(one({1.0, 2.0}, Feature::corr_coefficient)));
  EXPECT_TRUE(std::isnan(one({1.0}, Feature::mean_change)));
  // a zero start: the change relative to the mean absolute value
  EXPECT_DOUBLE_EQ(one({0.0, 1.0, 2.0}, Feature::rate_of_change), 2.0);
  EXPECT_EQ(one({0.0, 0.0}, Feature::rate_of_change), 0.0);
  // The divisor is the magnitude of the start: (-1 + 2) / |-2| = 0.5, so a rise from a negative
  // value stays positive.
  EXPECT_DOUBLE_EQ(one({-2.0, 1.0, -1.0}, Feature::rate_of_change), 0.5);
}

TEST(WindowFeatures, RowLayoutAndThreadIndependence) {
  // table of 40 rows x 3 columns; windows of 6 rows over columns 2 and 0
  const std::size_t n = 40, m = 3, L = 6;
  std::vector<double> data(n * m);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = std::sin(0.37 * static_cast<double>(i)) * 10;
  std::vector<std::int64_t> cols = {2, 0};
  std::vector<std::int64_t> starts;
  // Starts run 0, 3, ..., 33, which makes 12 overlapping windows; the last one ends at row 38.
  for (std::int64_t s = 0; s + static_cast<std::int64_t>(L) <= static_cast<std::int64_t>(n); s += 3)
    starts.push_back(s);
  std::vector<Feature> fs = {Feature::fft_coefficient_real, Feature::agg_mean, Feature::agg_kurt};
  const std::size_t width = qtz::features::row_width(fs, cols.size(), L);
  // For each of the two columns: 6 / 2 + 1 = 4 Fourier values, one mean and one kurtosis.
  ASSERT_EQ(width, 2u * (4 + 1 + 1));
  const auto table = qtz::contiguous_view<const double>(data.data(), static_cast<qtz::Index>(n),
                                                        static_cast<qtz::Index>(m));
  qtz::features::FeatureWindows t;
  // one output row per window of the current starts
  const auto out_view = [&](std::vector<double>& buf) {
    // Read at each call, so the view follows whatever starts are assigned later.
    const auto rows = static_cast<qtz::Index>(t.starts.size());
    return qtz::StridedView<double>(buf.data(), rows, static_cast<qtz::Index>(width),
                                    static_cast<qtz::Index>(width), 1);
  };
  t.columns = cols;
  t.starts = starts;
  t.length = L;
  std::vector<double> one_thread(starts.size() * width), four(starts.size() * width);
  qtz::features::compute_window_features(table, t, fs, out_view(one_thread), 1);
  qtz::features::compute_window_features(table, t, fs, out_view(four), 4);
  // Exact equality: the number of threads must not change a single value.
  EXPECT_EQ(one_thread, four);
  // window 2, second block (table column 0): its mean
  double s = 0;
  for (std::size_t i = 0; i < L; ++i) s += data[(starts[2] + i) * m + 0];
  // Skips two rows, the 6 values of the first column's block and the 4 Fourier values of the
  // second.
  EXPECT_NEAR(one_thread[2 * width + 6 + 4], s / L, 1e-12);

  // Start 35 is the first that does not fit: 35 + 6 = 41 rows of 40.
  std::vector<std::int64_t> bad = {static_cast<std::int64_t>(n - L + 1)};
  t.starts = bad;
  EXPECT_THROW(qtz::features::compute_window_features(table, t, fs, out_view(four), 1),
               std::invalid_argument);
  // Valid starts are put back first, so that the column, 3 where 0 to 2 exist, is the one thing
  // wrong.
  t.starts = starts;
  std::vector<std::int64_t> badc = {3};
  t.columns = badc;
  EXPECT_THROW(qtz::features::compute_window_features(table, t, fs, out_view(four), 1),
               std::invalid_argument);
  t.columns = cols;
  // 100 is accepted further down, so 55 is the code that must be refused, here and by row_width().
  const std::int32_t unknown[] = {100, 55};
  EXPECT_THROW(qtz::features::compute_window_features(table, t, unknown, 2, out_view(four), 1),
               std::invalid_argument);
  EXPECT_THROW(qtz::features::row_width(unknown, 2, 1, L), std::invalid_argument);
  // codes give the same rows as the features themselves
  const std::int32_t codes[] = {15, 100, 108};
  std::vector<double> by_code(starts.size() * width);
  qtz::features::compute_window_features(table, t, codes, 3, out_view(by_code), 3);
  EXPECT_EQ(by_code, one_thread);
}
