#pragma once
// The online forecasting-model interface of the engine.
//
// A ForecastingModel takes observations (time stamp, value) in strictly increasing
// time order, trains itself once it has enough of them, and then keeps its state up to
// date with every new observation. Holt-Winters (holt_winters.hpp) is the first model;
// later models (ARIMA, ARMA, BATS, ...) derive from the same class and get their own
// ModelKind code, so that the binding layer holds every model the same way:
//
//     cdef class ...:
//         cdef unique_ptr[ForecastingModel] model
//
// Contract shared by every model (the core package relies on it):
//   * Time stamps are 64-bit integers; the binding layer accepts whole numbers only
//     (a fractional, non-finite or out-of-range stamp is refused, never rounded or
//     wrapped), so the order check below compares the stamps the caller gave.
//   * update(ts, values, n): the batch is checked first: every time stamp must be after
//     the previous one and after last_time_updated(); otherwise TimestampOrderError is
//     thrown and the model is left exactly as it was (the batch is all or nothing).
//     A NaN value is an observation with a missing value: a trained model advances its
//     state by its own one-step forecast in its place.
//   * is_initialized(): true once the model can forecast.
//   * forecast_at(t): h = round((t - last_time_updated()) / average_interval()) steps;
//     h >= 1 gives the h-step forecast, h <= 0 gives the one-step prediction that the
//     model made for its last observation. NaN while the model is not initialised, and
//     NaN for a NaN time stamp; an infinite time stamp throws std::invalid_argument
//     (it names no step). May be +-inf for a diverging model.
//   * forecast_ahead(h): the same with the step count given directly.
//   * last_time_updated(): time stamp of the newest observation (-1 before the first).
//   * average_interval(): (last - first) / (count - 1) of the observed time stamps;
//     1.0 while fewer than two observations have been seen.
//   * reset(): back to the untrained state, settings kept, observations forgotten.
//   * serialise(): the model bytes (serial.hpp), its complete state: a model read back
//     with deserialise_model() forecasts and updates exactly like the original.
//   * clone(): an independent copy in the same state.
// Thread safety: const member functions may run concurrently; update/reset may not run
// concurrently with anything else on the same object.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qtz::engine {

class ByteWriter;
class ByteReader;

// Kind codes of stored models. Never renumber: stored files rely on them.
enum class ModelKind : std::uint16_t {
  HoltWinters = 1,
  // reserved for later models of the engine
  Arima = 2,
  Arma = 3,
  Bats = 4,
  DynamicSelection = 5,
  Arimax = 6,
  ArimaxPalr = 7,
  ArimaxRar = 8,
  ArimaxRsar = 9,
  Dmlr = 10,
  // anomaly detectors (anomaly.hpp) and vector autoregression (var.hpp)
  BoundedAnomalyDetector = 11,
  WindowedKNNAnomalyDetector = 12,
  WindowedResidualAnomalyDetector = 13,
  Var = 14,
};

class ForecastingModel {
 public:
  virtual ~ForecastingModel() = default;

  // Takes n observations in. `timestamps` and `values` point to n elements each.
  void update(const std::int64_t* timestamps, const double* values, std::size_t n);
  void update(std::int64_t timestamp, double value) { update(&timestamp, &value, 1); }

  virtual bool is_initialized() const = 0;

  double forecast_at(double timestamp) const;
  // h-step forecast after the last observation (h <= 0: see the contract above).
  virtual double forecast_ahead(std::int64_t steps) const = 0;

  // Steps ahead that forecast_at(timestamp) uses (the rounding rule above); saturates
  // at +-2^62 for far-away time stamps. Undefined (returns 0) for a NaN time stamp.
  std::int64_t steps_ahead(double timestamp) const;

  bool has_observations() const { return count_ > 0; }
  std::int64_t observation_count() const { return count_; }
  std::int64_t last_time_updated() const { return count_ > 0 ? last_time_ : -1; }
  double average_interval() const;

  // Back to the untrained state; the settings stay.
  void reset();

  // Scale (standard deviation) of the model's one-step errors, for prediction bounds;
  // NaN when the model has none (the default) or none yet.
  virtual double one_step_scale() const;
  // A season length known to the caller (m >= 2), for models that search seasonal forms
  // and have not trained yet (ARIMA, dynamic selection); true when the model takes it.
  // Other models, trained models and models with a season setting of their own ignore it.
  virtual bool suggest_season(int m);

  virtual ModelKind kind() const = 0;
  virtual std::unique_ptr<ForecastingModel> clone() const = 0;

  // The model bytes (see serial.hpp).
  std::string serialise() const;

 protected:
  ForecastingModel() = default;
  ForecastingModel(const ForecastingModel&) = default;
  ForecastingModel& operator=(const ForecastingModel&) = default;

  // Called by update() after the time stamps have been checked and recorded.
  virtual void observe(const double* values, std::size_t n) = 0;
  // Called by reset() after the time bookkeeping has been cleared.
  virtual void reset_state() = 0;
  // Model-specific payload; the base writes/reads the time bookkeeping itself.
  virtual void write_state(ByteWriter& out) const = 0;
  // Envelope version of the payload that write_state writes (serial.hpp).
  virtual std::uint16_t format_version() const;

  // For deserialisers of derived classes: reads the time bookkeeping written by
  // serialise() (validated: count >= 0, first <= last, ...).
  void read_time_state(ByteReader& in);

 private:
  std::int64_t first_time_ = 0;
  std::int64_t last_time_ = 0;
  std::int64_t count_ = 0;
};

// Reads model bytes made by ForecastingModel::serialise() (any kind). Throws
// std::invalid_argument for corrupt, truncated or unknown bytes; never crashes.
std::unique_ptr<ForecastingModel> deserialise_model(const std::string& bytes);

}  // namespace qtz::engine
