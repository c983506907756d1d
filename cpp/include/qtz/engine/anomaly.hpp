#pragma once
// Anomaly detectors of the engine.
//
// Confidence: every detector takes a confidence c in (0, 1) (std::invalid_argument
// otherwise). Bound-based detectors turn it into z, the two-sided standard-normal
// quantile (z = Phi^-1((1 + c) / 2): 1.96 for 0.95); the windowed KNN detector uses it
// as the quantile of its empirical score distribution.
//
// PointwiseAnomalyDetector(confidence): holds nothing but z. is_anomaly(model, t, v):
//   v is anomalous when |v - model.forecast_at(t)| > z * model.one_step_scale(). No
//   bounds (untrained model, no error scale yet): not anomalous.
//
// Detectors that learn as they detect (UpdatableAnomalyDetector): update_and_detect(t,
// v) takes one observation (time stamps strictly increasing, else TimestampOrderError)
// and tells whether it is anomalous; is_initialized() tells whether it can detect yet
// (before that every answer is false).
//
// BoundedAnomalyDetector(model, confidence, update_anomalies):
//   the forecast of the model at t with bounds +- z * scale, scale the root mean square
//   of the one-step residuals of the non-anomalous points seen so far (the model's own
//   one_step_scale() until 10 residuals are in). Then the model is updated: with v
//   when it is not anomalous or update_anomalies is true; otherwise with a missing
//   value (NaN) at t, so the model's clock moves on but the anomaly is not learned.
//   Initialised once the model is and a scale exists.
//
// Windowed detectors first put the observations on a regular grid of step
// `regular_interval` (time units of the stamps, >= 1) starting at the first stamp: an
// observation goes to the nearest grid slot; slots skipped between two observations
// are filled by the interpolator (linear when none is given); an observation that
// falls into a slot already filled is not used (answer false). The answer for an
// observation is that of its own slot.
//
// WindowedKNNAnomalyDetector(confidence, k, min_windows, regular_interval,
//                            window_size, history_length, interpolator):
//   for every slot, the window of the last window_size slot values is compared with
//   the past windows (windows ending at most window_size slots before it, so they do
//   not overlap it; at most history_length of them, newest kept) by Euclidean
//   distance; its score is the mean distance to its k nearest past windows. The slot
//   is anomalous when at least min_windows earlier scores exist (the newest
//   history_length kept) and its score exceeds their empirical quantile at the
//   confidence. Every score joins the history. Settings: k >= 1, window_size >= 1,
//   history_length >= k, min_windows >= 1.
//
// WindowedResidualAnomalyDetector(regular_interval, window_size, interpolator, model,
//                                 detector):
//   for every slot, the residual of the model's one-step forecast (when the model is
//   trained), then the model is updated with the slot value. The mean residual of the
//   last window_size slots is anomalous when it differs from the mean of the earlier
//   ordinary (non-anomalous) window means by more than z times their standard
//   deviation (z from the point-wise detector given; window means rather than single
//   residuals, so that correlated residuals do not narrow the bounds). Initialised once
//   10 ordinary window means exist. A sustained shift of the level or of the seasonal
//   shape shows here before any single point leaves its bounds.
//
// Sharing: a detector holds the model (and the point-wise detector) it is given as a
// shared object: updates made through the detector are seen by every holder of the
// model. serialise() writes the detector with a copy of its model; a detector read
// back owns that copy.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "qtz/engine/forecasting_model.hpp"
#include "qtz/engine/interpolators.hpp"

namespace qtz::engine {

// Two-sided standard-normal quantile of a confidence in (0, 1).
double confidence_z(double confidence);

class PointwiseAnomalyDetector {
 public:
  explicit PointwiseAnomalyDetector(double confidence);
  double confidence() const { return confidence_; }
  double z() const { return z_; }
  bool is_anomaly(const ForecastingModel& model, double timestamp, double value) const;

 private:
  double confidence_;
  double z_;
};

class UpdatableAnomalyDetector {
 public:
  virtual ~UpdatableAnomalyDetector() = default;
  virtual bool update_and_detect(std::int64_t timestamp, double value) = 0;
  virtual bool is_initialized() const = 0;
  virtual ModelKind kind() const = 0;
  virtual std::unique_ptr<UpdatableAnomalyDetector> clone() const = 0;
  // The detector bytes (serial.hpp envelope, kind() as object kind).
  std::string serialise() const;

 protected:
  virtual void write_state(ByteWriter& out) const = 0;
};

// Reads detector bytes made by serialise(); std::invalid_argument for bad bytes.
std::unique_ptr<UpdatableAnomalyDetector> deserialise_detector(const std::string& bytes);

// Running root mean square of residuals.
struct ResidualScale {
  std::int64_t count = 0;
  double sum_squares = 0;
  void add(double r) {
    ++count;
    sum_squares += r * r;
  }
  double rms() const;
};

class BoundedAnomalyDetector final : public UpdatableAnomalyDetector {
 public:
  BoundedAnomalyDetector(std::shared_ptr<ForecastingModel> model, double confidence,
                         bool update_anomalies);
  bool update_and_detect(std::int64_t timestamp, double value) override;
  bool is_initialized() const override;
  ModelKind kind() const override { return ModelKind::BoundedAnomalyDetector; }
  std::unique_ptr<UpdatableAnomalyDetector> clone() const override;
  const std::shared_ptr<ForecastingModel>& model() const { return model_; }
  double confidence() const { return confidence_; }
  bool update_anomalies() const { return update_anomalies_; }
  static std::unique_ptr<BoundedAnomalyDetector> read(ByteReader& in);

 protected:
  void write_state(ByteWriter& out) const override;

 private:
  double scale() const;
  std::shared_ptr<ForecastingModel> model_;
  double confidence_, z_;
  bool update_anomalies_;
  ResidualScale residuals_;
};

// Puts observations on a regular grid (see the header comment).
class RegularGrid {
 public:
  RegularGrid(std::int64_t interval, Interpolator interpolator);
  struct Slot {
    std::int64_t time;
    double value;
  };
  // What an observation completes: `gap` slots skipped since the previous slot, filled
  // by interpolating between the values either side (`from`, `to`), then its own slot
  // (`own` false when it falls into the slot filled last: nothing is completed).
  struct Advance {
    std::int64_t gap = 0;
    std::int64_t first_slot = 0;  // slot index of the first skipped slot
    double from = 0, to = 0;
    bool own = false;
    std::int64_t own_slot = 0;
  };
  // Checks the order, moves the grid to the observation and tells what it completed,
  // without materialising the skipped slots. Throws TimestampOrderError when the stamp
  // is not after the previous one, and std::invalid_argument when it lies more than
  // `max_gap` slots ahead or beyond the grid's range; either leaves the grid as it was.
  Advance advance(std::int64_t timestamp, double value, std::int64_t max_gap);
  // Value of skipped slot g (0 <= g < a.gap): the same as interpolating over the gap.
  double gap_value(const Advance& a, std::int64_t g) const;
  std::int64_t slot_time(std::int64_t slot) const { return origin_ + slot * interval_; }
  // Slots completed by the observation (skipped ones first, its own last), all of them
  // materialised; for short gaps (at most `max_gap`).
  std::vector<Slot> add(std::int64_t timestamp, double value, std::int64_t max_gap);
  std::int64_t interval() const { return interval_; }
  const Interpolator& interpolator() const { return interp_; }
  void write(ByteWriter& out) const;
  static RegularGrid read(ByteReader& in);

 private:
  std::int64_t interval_;
  Interpolator interp_;
  bool started_ = false;
  std::int64_t origin_ = 0, last_time_ = 0, last_slot_ = 0;
  double last_value_ = 0;
};

struct WindowedKNNSettings {
  double confidence = 0.95;
  int k = 1;
  int min_windows = 1;
  std::int64_t regular_interval = 1;
  int window_size = 1;
  int history_length = 1;
  Interpolator interpolator;
};

class WindowedKNNAnomalyDetector final : public UpdatableAnomalyDetector {
 public:
  explicit WindowedKNNAnomalyDetector(const WindowedKNNSettings& settings);
  bool update_and_detect(std::int64_t timestamp, double value) override;
  bool is_initialized() const override;
  ModelKind kind() const override { return ModelKind::WindowedKNNAnomalyDetector; }
  std::unique_ptr<UpdatableAnomalyDetector> clone() const override;
  const WindowedKNNSettings& settings() const { return settings_; }
  // Score of the newest slot (NaN before one exists).
  double last_score() const { return last_score_; }
  // Scores the next n values as consecutive slots of the regular grid, without the
  // grid (for a series that is regular already; meant for a detector used through
  // scan only): out[i] = 1 when slot i is anomalous, else 0; scores[i] = its score
  // (NaN while there are fewer than k past windows). The same answers as
  // update_and_detect on stamps 0, interval, 2 interval, ... `out` and `scores` hold
  // n = values.size() values each (std::invalid_argument otherwise, before any slot).
  void scan(std::span<const double> values, qtz::OutSpan<std::uint8_t> out,
            qtz::OutSpan<double> scores);
  static std::unique_ptr<WindowedKNNAnomalyDetector> read(ByteReader& in);

 protected:
  void write_state(ByteWriter& out) const override;

 private:
  bool slot(double value);
  WindowedKNNSettings settings_;
  RegularGrid grid_;
  std::deque<double> values_;  // newest history_length + 2 * window_size - 1 slots
  std::deque<double> scores_;  // newest history_length scores
  double last_score_;
  std::vector<double> dist_;  // scratch
};

class WindowedResidualAnomalyDetector final : public UpdatableAnomalyDetector {
 public:
  WindowedResidualAnomalyDetector(std::int64_t regular_interval, int window_size,
                                  Interpolator interpolator,
                                  std::shared_ptr<ForecastingModel> model,
                                  std::shared_ptr<PointwiseAnomalyDetector> detector);
  bool update_and_detect(std::int64_t timestamp, double value) override;
  bool is_initialized() const override;
  ModelKind kind() const override { return ModelKind::WindowedResidualAnomalyDetector; }
  std::unique_ptr<UpdatableAnomalyDetector> clone() const override;
  const std::shared_ptr<ForecastingModel>& model() const { return model_; }
  const std::shared_ptr<PointwiseAnomalyDetector>& detector() const { return detector_; }
  static std::unique_ptr<WindowedResidualAnomalyDetector> read(ByteReader& in);

 protected:
  void write_state(ByteWriter& out) const override;

 private:
  bool slot(std::int64_t time, double value);
  RegularGrid grid_;
  int window_size_;
  std::shared_ptr<ForecastingModel> model_;
  std::shared_ptr<PointwiseAnomalyDetector> detector_;
  std::deque<double> window_;  // newest window_size residuals
  // Mean and spread of the ordinary window means so far (Welford).
  std::int64_t old_count_ = 0;
  double old_mean_ = 0, old_m2_ = 0;
};

// Factories for binding layers (the base-class handles they hold).
std::shared_ptr<PointwiseAnomalyDetector> make_pointwise_detector(double confidence);
std::unique_ptr<UpdatableAnomalyDetector> make_bounded_detector(
    std::shared_ptr<ForecastingModel> model, double confidence, bool update_anomalies);
std::unique_ptr<UpdatableAnomalyDetector> make_windowed_knn_detector(
    const WindowedKNNSettings& settings);
std::unique_ptr<UpdatableAnomalyDetector> make_windowed_residual_detector(
    std::int64_t regular_interval, int window_size, Interpolator interpolator,
    std::shared_ptr<ForecastingModel> model, std::shared_ptr<PointwiseAnomalyDetector> detector);
// Scores a regular series with a windowed KNN detector made from `settings` (see
// WindowedKNNAnomalyDetector::scan).
void windowed_knn_scan(const WindowedKNNSettings& settings, std::span<const double> values,
                       qtz::OutSpan<std::uint8_t> out, qtz::OutSpan<double> scores);

}  // namespace qtz::engine
