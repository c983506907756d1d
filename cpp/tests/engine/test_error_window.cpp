#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "qtz/engine/arima.hpp"
#include "qtz/engine/error_window.hpp"
#include "qtz/engine/holt_winters.hpp"
#include "qtz/engine/serial.hpp"

using namespace qtz::engine;
using Tally = AbsoluteErrorWindow::Tally;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kLargest = std::numeric_limits<double>::max();

// The three stored fields, as a window writes them.
struct Stored {
  std::vector<double> errors;
  double sum;
  std::int64_t count;
};

std::string bytes_of(const Stored& s) {
  ByteWriter w;
  w.f64_vector(s.errors);
  w.f64(s.sum);
  w.i64(s.count);
  return w.bytes();
}

std::string bytes_of(const AbsoluteErrorWindow& window) {
  ByteWriter w;
  window.write(w);
  return w.bytes();
}

Stored stored_of(const AbsoluteErrorWindow& window) {
  const std::string b = bytes_of(window);
  ByteReader r(b.data(), b.size());
  Stored s{r.f64_vector(b.size()), r.f64(), r.i64()};
  r.expect_end();
  return s;
}

// A window of `tally` whose stored fields are `s` (read back with at most `max_errors`).
AbsoluteErrorWindow read_back(Tally tally, bool full, int length, const Stored& s,
                              std::size_t max_errors) {
  AbsoluteErrorWindow w(tally, full, length);
  const std::string b = bytes_of(s);
  ByteReader r(b.data(), b.size());
  w.read(r, max_errors);
  r.expect_end();
  return w;
}

void expect_same(double a, double b, const std::string& what) {
  if (std::isnan(a))
    EXPECT_TRUE(std::isnan(b)) << what;
  else
    EXPECT_EQ(a, b) << what;
}
}  // namespace

// What each tally stores after the same errors: hand-worked fields and means.
struct StoredCase {
  const char* name;
  Tally tally;
  bool full;
  int length;
  std::vector<std::pair<double, double>> observed_predicted;
  Stored want;
  double mean;
  friend void PrintTo(const StoredCase& c, std::ostream* os) { *os << c.name; }
};

class ErrorWindowStores : public ::testing::TestWithParam<StoredCase> {};

TEST_P(ErrorWindowStores, FieldsAndMeanAfterTheErrors) {
  const StoredCase& c = GetParam();
  AbsoluteErrorWindow w(c.tally, c.full, c.length);
  EXPECT_TRUE(std::isnan(w.mean()));
  for (auto [y, p] : c.observed_predicted) w.record(y, p);
  EXPECT_EQ(bytes_of(w), bytes_of(c.want));
  EXPECT_EQ(w.count(), c.want.count);
  expect_same(w.mean(), c.mean, c.name);
  EXPECT_EQ(w.fault(), nullptr);
  // read back, it writes the same fields and gives the same mean
  AbsoluteErrorWindow back = read_back(c.tally, c.full, c.length, c.want, w.capacity());
  EXPECT_EQ(back.fault(), nullptr);
  EXPECT_EQ(bytes_of(back), bytes_of(c.want));
  expect_same(back.mean(), c.mean, c.name);
  // cleared, it stores nothing
  w.clear();
  EXPECT_EQ(bytes_of(w), bytes_of(Stored{{}, 0, 0}));
  EXPECT_TRUE(std::isnan(w.mean()));
}

// errors 1, 2, 4 (with a missing observation and an overflowing prediction in between)
const std::vector<std::pair<double, double>> kThreeErrors = {
    {3, 2}, {kNaN, 1}, {0, 2}, {5, kInf}, {-1, 3}};

INSTANTIATE_TEST_SUITE_P(
    Tallies, ErrorWindowStores,
    ::testing::Values(
        // Covered: sum and count of the errors the mean covers
        StoredCase{"covered_window", Tally::Covered, false, 2, kThreeErrors, {{2, 4}, 6, 2}, 3},
        StoredCase{"covered_full", Tally::Covered, true, 2, kThreeErrors, {{}, 7, 3}, 7.0 / 3},
        StoredCase{"covered_length_0_is_1", Tally::Covered, false, 0, kThreeErrors, {{4}, 4, 1}, 4},
        // an error too large to represent is not measured; the sum stays representable
        StoredCase{"covered_overflow",
                   Tally::Covered,
                   true,
                   1,
                   {{1e308, -1e308}, {1e308, 0}, {1e308, 0}},
                   {{}, kLargest, 2},
                   kLargest / 2},
        // Lifetime: the count of every error, the sum with the full history only
        StoredCase{"lifetime_window", Tally::Lifetime, false, 2, kThreeErrors, {{2, 4}, 0, 3}, 3},
        StoredCase{"lifetime_full", Tally::Lifetime, true, 2, kThreeErrors, {{}, 7, 3}, 7.0 / 3},
        StoredCase{
            "lifetime_length_0_is_1", Tally::Lifetime, false, 0, kThreeErrors, {{4}, 0, 3}, 4},
        // an overflowing difference is kept as +inf
        StoredCase{"lifetime_overflow",
                   Tally::Lifetime,
                   false,
                   2,
                   {{1e308, -1e308}, {1e308, 0}},
                   {{kInf, 1e308}, 0, 2},
                   kInf},
        StoredCase{"lifetime_full_overflow",
                   Tally::Lifetime,
                   true,
                   2,
                   {{1e308, 0}, {1e308, 0}},
                   {{}, kInf, 2},
                   kInf}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The reader's judgement of stored fields, per tally: which it takes and which it
// refuses, and in what words.
struct ReadCase {
  const char* name;
  Tally tally;
  bool full;
  Stored stored;
  const char* fault;  // nullptr: taken
  friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

class ErrorWindowReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ErrorWindowReads, JudgesTheStoredFields) {
  const ReadCase& c = GetParam();
  const AbsoluteErrorWindow w = read_back(c.tally, c.full, 3, c.stored, 100);
  if (c.fault == nullptr) {
    EXPECT_EQ(w.fault(), nullptr);
    EXPECT_EQ(bytes_of(w), bytes_of(c.stored));  // taken as written
  } else {
    ASSERT_NE(w.fault(), nullptr);
    EXPECT_STREQ(w.fault(), c.fault);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tallies, ErrorWindowReads,
    ::testing::Values(
        ReadCase{"covered_window", Tally::Covered, false, {{1, 2}, 3, 2}, nullptr},
        ReadCase{"covered_empty", Tally::Covered, false, {{}, 0, 0}, nullptr},
        ReadCase{"covered_full", Tally::Covered, true, {{}, 1e9, 50}, nullptr},
        ReadCase{"covered_negative_count", Tally::Covered, true, {{}, 0, -1}, "error count"},
        ReadCase{"covered_full_with_errors", Tally::Covered, true, {{1}, 1, 1}, "error history"},
        ReadCase{"covered_count_is_not_the_window",
                 Tally::Covered,
                 false,
                 {{1, 2}, 3, 5},
                 "error history"},
        ReadCase{"covered_nan_error", Tally::Covered, false, {{kNaN}, 1, 1}, "error history"},
        ReadCase{"covered_negative_error", Tally::Covered, false, {{-1}, 1, 1}, "error history"},
        ReadCase{"covered_infinite_error", Tally::Covered, false, {{kInf}, 1, 1}, "error history"},
        ReadCase{"covered_negative_sum", Tally::Covered, false, {{1}, -1, 1}, "error sum"},
        ReadCase{"covered_infinite_sum", Tally::Covered, true, {{}, kInf, 1}, "error sum"},
        ReadCase{"covered_nan_sum", Tally::Covered, true, {{}, kNaN, 1}, "error sum"},
        // Lifetime takes what Covered refuses, except counts below 0 and histories
        // that the settings cannot hold
        ReadCase{"lifetime_window", Tally::Lifetime, false, {{1, 2}, 0, 40}, nullptr},
        ReadCase{"lifetime_infinite", Tally::Lifetime, false, {{kInf}, kNaN, 1}, nullptr},
        ReadCase{"lifetime_full_infinite_sum", Tally::Lifetime, true, {{}, kInf, 2}, nullptr},
        ReadCase{"lifetime_negative_count", Tally::Lifetime, false, {{}, 0, -1}, "error count"},
        ReadCase{"lifetime_full_with_errors", Tally::Lifetime, true, {{1}, 1, 1}, "error history"},
        ReadCase{"lifetime_window_too_long",
                 Tally::Lifetime,
                 false,
                 {{1, 2, 3, 4}, 0, 4},
                 "error history"},
        // values no model holds: a detector over such a model never flagged a spike
        ReadCase{"lifetime_full_negative_sum", Tally::Lifetime, true, {{}, -1e9, 5}, "error sum"},
        ReadCase{"lifetime_full_nan_sum", Tally::Lifetime, true, {{}, kNaN, 5}, "error sum"},
        ReadCase{
            "lifetime_negative_error", Tally::Lifetime, false, {{1, -1}, 0, 5}, "error history"},
        ReadCase{"lifetime_nan_error", Tally::Lifetime, false, {{kNaN}, 0, 5}, "error history"},
        ReadCase{"lifetime_more_errors_than_measured",
                 Tally::Lifetime,
                 false,
                 {{1, 2}, 0, 1},
                 "error history"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(ErrorWindow, ReadingStopsAtTheLongestHistoryItIsGiven) {
  const Stored four{{1, 2, 3, 4}, 10, 4};
  EXPECT_THROW(read_back(Tally::Covered, false, 3, four, 3), std::invalid_argument);
  EXPECT_NO_THROW(read_back(Tally::Covered, false, 4, four, 4));
  // truncated fields
  const std::string b = bytes_of(four);
  for (std::size_t len = 0; len < b.size(); ++len) {
    AbsoluteErrorWindow w(Tally::Lifetime, false, 4);
    ByteReader r(b.data(), len);
    EXPECT_THROW(w.read(r, 4), std::invalid_argument) << len;
  }
}

// A long run whose errors span many orders of magnitude (subtracting an evicted error
// rounds): the Covered window's running sum stays close to the window's exact sum, is
// never negative, and its fields read back at every step; the Lifetime window's mean
// is the window's mean.
TEST(ErrorWindow, LongRunsKeepTheMeanOfTheLastErrors) {
  std::mt19937 rng(7);
  std::normal_distribution<double> g(0, 1);
  for (int length : {1, 3, 16}) {
    AbsoluteErrorWindow covered(Tally::Covered, false, length);
    AbsoluteErrorWindow lifetime(Tally::Lifetime, false, length);
    std::vector<double> seen;
    for (int t = 0; t < 3000; ++t) {
      const double e = std::fabs(g(rng)) * std::pow(10.0, (t % 23 == 0) ? 9 : -6);
      covered.record(e, 0);
      lifetime.record(0, -e);
      seen.push_back(e);
      const std::size_t n = std::min<std::size_t>(seen.size(), static_cast<std::size_t>(length));
      double exact = 0;
      for (std::size_t i = seen.size() - n; i < seen.size(); ++i) exact += seen[i];
      exact /= static_cast<double>(n);
      const Stored s = stored_of(covered);
      ASSERT_GE(s.sum, 0.0) << length << " " << t;
      ASSERT_EQ(s.count, static_cast<std::int64_t>(n));
      ASSERT_NEAR(covered.mean(), exact, 1e-9 * exact + 1e-6) << length << " " << t;
      ASSERT_EQ(read_back(Tally::Covered, false, length, s, covered.capacity()).fault(), nullptr);
      double fresh = 0;
      for (std::size_t i = seen.size() - n; i < seen.size(); ++i) fresh += seen[i];
      ASSERT_EQ(lifetime.mean(), fresh / static_cast<double>(n));
      ASSERT_EQ(lifetime.count(), t + 1);
    }
  }
}

namespace {
// The error fields at the end of a model's payload (a window of `length` errors).
Stored stored_tail(const std::string& model_bytes, std::size_t length) {
  const std::size_t tail = 8 + 8 * length + 8 + 8;
  const std::size_t end = model_bytes.size() - kEnvelopeTrailer;
  ByteReader r(model_bytes.data() + end - tail, tail);
  Stored s{r.f64_vector(length), r.f64(), r.i64()};
  r.expect_end();
  return s;
}

std::vector<double> seasonal_series(std::size_t n) {
  std::mt19937 rng(3);
  std::normal_distribution<double> g(0, 0.5);
  std::vector<double> y(n);
  for (std::size_t t = 0; t < n; ++t)
    y[t] = 50 + 0.1 * double(t) + 6 * std::sin(double(t) * 3.14159265 / 6) + g(rng);
  return y;
}
}  // namespace

// Each model keeps its stored meaning: with a window of 3, ARIMA stores the window's
// sum and count (3), Holt-Winters a count of every online error and a zero sum; both
// means are those of the last three one-step errors.
TEST(ErrorWindow, EachModelStoresItsOwnTally) {
  const std::vector<double> y = seasonal_series(80);
  ArimaConfig a;
  a.d = 1;
  a.p_max = a.q_max = 1;
  a.min_training_data = 40;
  a.use_full_error_history = false;
  a.error_horizon_length = 3;
  HoltWintersConfig h;
  h.samples_per_season = 12;
  h.training_season_count = 4;
  h.use_full_error_history = false;
  h.error_horizon_length = 3;
  Arima arima(a);
  HoltWinters hw(h);
  std::vector<double> arima_errors, hw_errors;
  for (std::size_t t = 0; t < y.size(); ++t) {
    // a trained model measures the error of its prediction for each observation
    const bool arima_steps = arima.is_initialized(), hw_steps = hw.is_initialized();
    arima.update(static_cast<std::int64_t>(t), y[t]);
    hw.update(static_cast<std::int64_t>(t), y[t]);
    if (arima_steps) arima_errors.push_back(std::fabs(y[t] - arima.forecast_ahead(0)));
    if (hw_steps) hw_errors.push_back(std::fabs(y[t] - hw.forecast_ahead(0)));
  }
  ASSERT_EQ(arima_errors.size(), 40u);
  ASSERT_EQ(hw_errors.size(), 32u);
  const std::vector<double> arima_last(arima_errors.end() - 3, arima_errors.end());
  const std::vector<double> hw_last(hw_errors.end() - 3, hw_errors.end());

  const Stored sa = stored_tail(arima.serialise(), 3);
  EXPECT_EQ(sa.errors, arima_last);
  EXPECT_EQ(sa.count, 3);
  EXPECT_NEAR(sa.sum, arima_last[0] + arima_last[1] + arima_last[2], 1e-12);
  EXPECT_DOUBLE_EQ(arima.one_step_error(), sa.sum / 3);

  const Stored sh = stored_tail(hw.serialise(), 3);
  EXPECT_EQ(sh.errors, hw_last);
  EXPECT_EQ(sh.count, 32);
  EXPECT_EQ(sh.sum, 0.0);
  EXPECT_EQ(hw.one_step_error(), (hw_last[0] + hw_last[1] + hw_last[2]) / 3);
}
