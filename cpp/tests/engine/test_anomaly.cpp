#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "qtz/common/errors.hpp"
#include "qtz/engine/anomaly.hpp"
#include "qtz/engine/holt_winters.hpp"

using namespace qtz::engine;

namespace {
const double kPattern[12] = {3, 5, 9, 4, -2, -6, -8, -5, 0, 2, 1, -3};

// Seasonal series with unit noise and a level that wanders by `wander` a step.
std::vector<double> seasonal(std::size_t n, unsigned seed, double wander = 0.0) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> y(n);
  double level = 50;
  for (std::size_t t = 0; t < n; ++t) {
    level += wander * g(rng);
    y[t] = level + kPattern[t % 12] + g(rng);
  }
  return y;
}

std::shared_ptr<ForecastingModel> hw_model(int seasons = 10) {
  HoltWintersConfig c;
  c.samples_per_season = 12;
  c.training_season_count = seasons;
  return make_holt_winters(c);
}

struct Rates {
  double detected, false_alarms;
};

// Runs the detector over y from `start` on (time stamps 0, 1, ...); `truth` holds the
// anomalous positions; `tolerance` slots after an anomaly count as detecting it.
template <class Detect>
Rates rates(Detect&& detect, const std::vector<double>& y, std::size_t start,
            const std::set<std::size_t>& truth, std::size_t tolerance = 0) {
  std::set<std::size_t> hits;
  std::size_t alarms = 0, clean = 0;
  for (std::size_t t = 0; t < y.size(); ++t) {
    const bool a = detect(static_cast<std::int64_t>(t), y[t]);
    if (t < start) continue;
    bool near = false;
    for (std::size_t d = 0; d <= tolerance && d <= t; ++d)
      if (truth.count(t - d)) {
        near = true;
        if (a) hits.insert(t - d);
      }
    if (!near) {
      ++clean;
      alarms += a ? 1 : 0;
    }
  }
  return {double(hits.size()) / double(truth.size()), double(alarms) / double(clean)};
}
}  // namespace

TEST(Confidence, QuantileAndRange) {
  EXPECT_NEAR(confidence_z(0.95), 1.959964, 1e-5);
  EXPECT_NEAR(confidence_z(0.5), 0.674490, 1e-5);
  for (double bad : {0.0, 1.0, -0.1, 95.0, std::nan("")})
    EXPECT_THROW(confidence_z(bad), std::invalid_argument);
}

// Spikes of 8 noise sizes on a seasonal series: all found, false alarms about the
// two-sided 0.1 % of the bounds (at most 1 %).
TEST(BoundedAnomalyDetector, FindsSpikesWithFewFalseAlarms) {
  std::vector<double> y = seasonal(1200, 3, 0.1);
  std::set<std::size_t> spikes;
  for (std::size_t t = 150; t < y.size(); t += 97) {
    y[t] += (t % 2 ? 8.0 : -8.0);
    spikes.insert(t);
  }
  BoundedAnomalyDetector d(hw_model(), 0.999, false);
  Rates r =
      rates([&](std::int64_t t, double v) { return d.update_and_detect(t, v); }, y, 100, spikes);
  EXPECT_TRUE(d.is_initialized());
  EXPECT_EQ(r.detected, 1.0);
  EXPECT_LT(r.false_alarms, 0.01);
}

TEST(BoundedAnomalyDetector, AnomaliesReachTheModelOnlyWhenAsked) {
  std::vector<double> y = seasonal(200, 4, 0.5);
  auto run = [&](bool update_anomalies) {
    auto model = hw_model();
    BoundedAnomalyDetector d(model, 0.999999, update_anomalies);  // no false alarm here
    for (std::size_t t = 0; t < 150; ++t) d.update_and_detect(static_cast<std::int64_t>(t), y[t]);
    EXPECT_TRUE(d.update_and_detect(150, y[150] + 100.0));
    EXPECT_EQ(model->last_time_updated(), 150);  // the shared model saw the time stamp
    return model->forecast_ahead(12);            // level and the spike's own seasonal index
  };
  auto clean = hw_model();
  for (std::size_t t = 0; t < 150; ++t) clean->update(static_cast<std::int64_t>(t), y[t]);
  clean->update(150, std::nan(""));
  EXPECT_DOUBLE_EQ(run(false), clean->forecast_ahead(12));  // the spike came in as missing
  EXPECT_GT(run(true), clean->forecast_ahead(12) + 5.0);    // the spike was learned
}

TEST(BoundedAnomalyDetector, UntrainedModelDetectsNothingAndOrderIsChecked) {
  BoundedAnomalyDetector d(hw_model(), 0.95, true);
  EXPECT_FALSE(d.update_and_detect(0, 1e9));
  EXPECT_FALSE(d.is_initialized());
  EXPECT_THROW(d.update_and_detect(0, 1.0), qtz::TimestampOrderError);
  EXPECT_THROW(BoundedAnomalyDetector(nullptr, 0.95, true), std::invalid_argument);
  EXPECT_THROW(BoundedAnomalyDetector(hw_model(), 1.5, true), std::invalid_argument);
}

TEST(PointwiseAnomalyDetector, UsesTheModelsBounds) {
  auto model = hw_model();
  std::vector<double> y = seasonal(120, 5);
  std::vector<std::int64_t> ts(y.size());
  for (std::size_t t = 0; t < y.size(); ++t) ts[t] = static_cast<std::int64_t>(t);
  PointwiseAnomalyDetector p(0.99);
  EXPECT_FALSE(p.is_anomaly(*model, 0, 1e9));  // untrained: no bounds
  model->update(ts.data(), y.data(), y.size());
  const double f = model->forecast_at(120), s = model->one_step_scale();
  ASSERT_GT(s, 0.0);
  EXPECT_FALSE(p.is_anomaly(*model, 120, f + 2.0 * s));
  EXPECT_TRUE(p.is_anomaly(*model, 120, f + 3.0 * s));
  EXPECT_TRUE(p.is_anomaly(*model, 120, f - 3.0 * s));
}

namespace {
WindowedKNNSettings knn_settings() {
  WindowedKNNSettings s;
  s.confidence = 0.995;
  s.k = 3;
  s.min_windows = 100;
  s.regular_interval = 1;
  s.window_size = 12;
  s.history_length = 240;
  return s;
}
}  // namespace

// Spikes and a season whose shape changes: detected within a window of them; false
// alarms on the clean part near the 0.5 % the confidence allows (at most 2 %).
TEST(WindowedKNNAnomalyDetector, FindsSpikesAndAChangedSeasonalShape) {
  std::vector<double> y = seasonal(2000, 6);
  std::set<std::size_t> truth;
  for (std::size_t t = 500; t < 1500; t += 400) {
    y[t] += 10.0;
    truth.insert(t);
  }
  for (std::size_t t = 1800; t < 1812; ++t) y[t] -= 2 * kPattern[t % 12];  // flipped season
  truth.insert(1800);
  WindowedKNNAnomalyDetector d(knn_settings());
  Rates r =
      rates([&](std::int64_t t, double v) { return d.update_and_detect(t, v); }, y, 400, truth, 11);
  EXPECT_TRUE(d.is_initialized());
  EXPECT_EQ(r.detected, 1.0);
  EXPECT_LT(r.false_alarms, 0.02);
}

TEST(WindowedKNNAnomalyDetector, GridScanAndBytesAgree) {
  std::vector<double> y = seasonal(600, 7);
  y[450] += 12;
  WindowedKNNSettings every10 = knn_settings();
  every10.regular_interval = 10;
  WindowedKNNAnomalyDetector stepped(every10), scanned(knn_settings());
  std::vector<std::uint8_t> flags(y.size());
  std::vector<double> scores(y.size());
  scanned.scan(y, flags, scores);
  for (std::size_t t = 0; t < 300; ++t) {
    EXPECT_EQ(stepped.update_and_detect(static_cast<std::int64_t>(10 * t), y[t]), flags[t] == 1)
        << t;
  }
  // A stepped copy read back from bytes answers like the original.
  auto back = deserialise_detector(stepped.serialise());
  for (std::size_t t = 300; t < y.size(); ++t) {
    const bool a = stepped.update_and_detect(static_cast<std::int64_t>(10 * t), y[t]);
    EXPECT_EQ(back->update_and_detect(static_cast<std::int64_t>(10 * t), y[t]), a);
    EXPECT_EQ(a, flags[t] == 1);
  }
  EXPECT_EQ(flags[450], 1);
}

TEST(WindowedKNNAnomalyDetector, IrregularStampsAreRegularisedAndSettingsChecked) {
  WindowedKNNSettings s = knn_settings();
  s.regular_interval = 5;
  s.min_windows = 1;
  s.window_size = 2;
  s.history_length = 3;
  s.k = 1;
  WindowedKNNAnomalyDetector d(s);
  d.update_and_detect(0, 1.0);
  d.update_and_detect(21, 5.0);                // slot 4: slots 1..3 interpolated (2, 3, 4)
  EXPECT_FALSE(d.update_and_detect(22, 9.0));  // slot 4 again: not used
  EXPECT_THROW(d.update_and_detect(22, 1.0), qtz::TimestampOrderError);
  using Spoil = void (*)(WindowedKNNSettings&);
  const Spoil spoils[] = {[](WindowedKNNSettings& x) { x.k = 0; },
                          [](WindowedKNNSettings& x) { x.window_size = 0; },
                          [](WindowedKNNSettings& x) { x.history_length = 2; },
                          [](WindowedKNNSettings& x) { x.min_windows = 0; },
                          [](WindowedKNNSettings& x) { x.regular_interval = 0; },
                          [](WindowedKNNSettings& x) { x.confidence = 1.0; }};
  for (Spoil bad : spoils) {
    WindowedKNNSettings b = knn_settings();
    bad(b);
    EXPECT_THROW(WindowedKNNAnomalyDetector{b}, std::invalid_argument);
  }
}

// A level shift of 2 noise sizes is too small for point bounds but its windowed mean
// residual stands out; before it the clean part raises few alarms (overlapping
// windows make them come in runs).
TEST(WindowedResidualAnomalyDetector, FindsALevelShift) {
  std::vector<double> y = seasonal(900, 8);
  for (std::size_t t = 700; t < y.size(); ++t) y[t] += 2.0;
  auto model = hw_model(30);
  auto point = std::make_shared<PointwiseAnomalyDetector>(0.999);
  WindowedResidualAnomalyDetector d(1, 12, Interpolator::linear(), model, point);
  // The model keeps its level, so every window after the shift stands out: false
  // alarms are counted on the clean part before it.
  std::size_t alarms = 0, found = 0;
  for (std::size_t t = 0; t < y.size(); ++t) {
    const bool a = d.update_and_detect(static_cast<std::int64_t>(t), y[t]);
    if (t >= 400 && t < 700) alarms += a ? 1 : 0;
    if (t >= 700 && t < 724) found += a ? 1 : 0;
  }
  EXPECT_TRUE(d.is_initialized());
  EXPECT_GT(found, 0u);
  EXPECT_LT(double(alarms) / 300.0, 0.05);     // 4 %: one excursion of overlapping windows
  EXPECT_EQ(model->last_time_updated(), 899);  // the shared model was updated

  auto back = deserialise_detector(d.serialise());
  auto copy = d.clone();
  for (std::int64_t t = 900; t < 950; ++t) {
    const double v = 52.0 + kPattern[t % 12];
    const bool a = d.update_and_detect(t, v);
    EXPECT_EQ(back->update_and_detect(t, v), a);
    EXPECT_EQ(copy->update_and_detect(t, v), a);
  }
  EXPECT_EQ(model->last_time_updated(), 949);
  std::string bytes = d.serialise();
  bytes[30] ^= 1;
  EXPECT_THROW(deserialise_detector(bytes), std::invalid_argument);
}

// An observation far ahead: the KNN detector ends in the state it would reach by taking
// every skipped slot (the same bytes), without taking them one by one; the residual
// detector, whose model must see every slot, refuses a gap it cannot afford and stays
// as it was.
TEST(WindowedDetectors, LongGapsAreSkippedExactlyOrRefused) {
  WindowedKNNSettings s = knn_settings();
  s.history_length = 20;
  s.window_size = 3;
  s.min_windows = 5;
  const std::vector<double> y = seasonal(60, 9);
  for (const Interpolator ip : {Interpolator::linear(), Interpolator::prev(0.0)}) {
    s.interpolator = ip;
    WindowedKNNAnomalyDetector skip(s), every(s);
    for (std::size_t t = 0; t < y.size(); ++t) {
      skip.update_and_detect(static_cast<std::int64_t>(t), y[t]);
      every.update_and_detect(static_cast<std::int64_t>(t), y[t]);
    }
    const std::int64_t last = 59, gap = 500, at = last + gap + 1;
    const double from = y.back(), to = 80.0;
    const bool a = skip.update_and_detect(at, to);
    bool b = false;
    for (std::int64_t g = 1; g <= gap; ++g) {  // the skipped slots, filled as the grid fills them
      const double t = double(g) / double(gap + 1);
      const double v = ip.kind == InterpolatorKind::Linear ? from + t * (to - from) : from;
      every.update_and_detect(last + g, v);
    }
    b = every.update_and_detect(at, to);
    EXPECT_EQ(a, b);
    EXPECT_EQ(skip.serialise(), every.serialise());
    // Far gaps cost no more than near ones.
    EXPECT_NO_THROW(skip.update_and_detect(at + 100'000'000, 1.0));
    EXPECT_NO_THROW(skip.update_and_detect(at + 1'000'000'000'000LL, 2.0));
    EXPECT_TRUE(skip.is_initialized());
  }
  // Beyond the grid's range: refused, nothing changed.
  WindowedKNNAnomalyDetector edge(s);
  edge.update_and_detect(0, 1.0);
  const std::string before = edge.serialise();
  EXPECT_THROW(edge.update_and_detect(std::int64_t{1} << 62, 1.0), std::invalid_argument);
  EXPECT_EQ(edge.serialise(), before);

  auto model = hw_model(3);
  WindowedResidualAnomalyDetector r(1, 4, Interpolator::linear(), model,
                                    std::make_shared<PointwiseAnomalyDetector>(0.99));
  for (std::size_t t = 0; t < y.size(); ++t)
    r.update_and_detect(static_cast<std::int64_t>(t), y[t]);
  const std::string kept = r.serialise();
  EXPECT_THROW(r.update_and_detect(59 + 100'000'000, 1.0), std::invalid_argument);
  EXPECT_EQ(r.serialise(), kept);
  EXPECT_NO_THROW(r.update_and_detect(59 + 1000, 50.0));  // a gap it can feed
  EXPECT_EQ(model->last_time_updated(), 59 + 1000);
}

// A detector with a long history given a far observation: the catch-up would score
// about a million windows against a million past ones each, so the update is refused
// and the detector stays as it was; a near observation still goes in.
TEST(WindowedDetectors, CatchUpBeyondTheWorkBoundIsRefused) {
  WindowedKNNSettings s = knn_settings();
  s.history_length = 1'000'000;
  s.window_size = 1;
  s.min_windows = 1;
  WindowedKNNAnomalyDetector d(s);
  for (std::int64_t t = 0; t < 10; ++t) d.update_and_detect(t, double(t % 3));
  const std::string before = d.serialise();
  EXPECT_THROW(d.update_and_detect(1'000'000, 1.0), std::invalid_argument);
  EXPECT_EQ(d.serialise(), before);
  EXPECT_NO_THROW(d.update_and_detect(12, 1.0));
  // Settings whose every update would cost more than the bound are refused outright.
  s.window_size = 2'000;
  EXPECT_THROW(WindowedKNNAnomalyDetector{s}, std::invalid_argument);
}
