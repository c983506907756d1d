/*
 * Holds the time bookkeeping shared by the forecasting models and leaves the numeric work to the
 * derived class. An update checks the time stamps and then passes only the values on, so a
 * forecast for a time is first converted to a number of steps using the average spacing seen so
 * far. Saved bytes carry the time fields first and the derived state after them, inside a wrapper
 * whose kind selects the reader on the way back.
 */
#include "qtz/engine/forecasting_model.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "qtz/common/errors.hpp"
#include "qtz/engine/arima.hpp"
#include "qtz/engine/arimax.hpp"
#include "qtz/engine/bats.hpp"
#include "qtz/engine/dynamic_selection.hpp"
#include "qtz/engine/holt_winters.hpp"
#include "qtz/engine/serial.hpp"

namespace qtz::engine {

void ForecastingModel::update(const std::int64_t* timestamps, const double* values, std::size_t n) {
  if (n == 0) return;
  // Check the whole batch before anything changes.
  bool have = count_ > 0;
  // The loop works on local copies, so a rejected batch leaves the stored times and count as they
  // were. Equal time stamps are rejected too, within a batch and across batches.
  std::int64_t prev = last_time_;
  for (std::size_t i = 0; i < n; ++i) {
    if (have && timestamps[i] <= prev) {
      throw TimestampOrderError("time stamp " + std::to_string(timestamps[i]) +
                                " is not after the last update time " + std::to_string(prev));
    }
    have = true;
    prev = timestamps[i];
  }
  if (count_ == 0) first_time_ = timestamps[0];
  last_time_ = timestamps[n - 1];
  count_ += static_cast<std::int64_t>(n);
  observe(values, n);
}

// With fewer than two observations there is no gap to measure, and 1.0 gives steps_ahead a usable
// divisor. Times 10, 20, 40 give 30 / 2 = 15.
double ForecastingModel::average_interval() const {
  if (count_ < 2) return 1.0;
  // (last - first) fits in double; the difference of two int64 may overflow int64.
  double span = static_cast<double>(last_time_) - static_cast<double>(first_time_);
  return span / static_cast<double>(count_ - 1);
}

std::int64_t ForecastingModel::steps_ahead(double timestamp) const {
  if (std::isnan(timestamp)) return 0;
  double h =
      std::round((timestamp - static_cast<double>(last_time_updated())) / average_interval());
  // Converting a double outside the int64 range is undefined, so the step count is clamped before
  // the cast.
  constexpr double kLimit = 4611686018427387904.0;  // 2^62
  if (h > kLimit) return static_cast<std::int64_t>(kLimit);
  if (h < -kLimit) return -static_cast<std::int64_t>(kLimit);
  return static_cast<std::int64_t>(h);
}

// An infinite time throws even on an untrained model, whereas NaN or an untrained model gives NaN.
double ForecastingModel::forecast_at(double timestamp) const {
  if (std::isinf(timestamp))
    throw std::invalid_argument(std::string("time stamp must be finite, got ") +
                                (timestamp > 0 ? "inf" : "-inf"));
  if (std::isnan(timestamp) || !is_initialized()) return std::numeric_limits<double>::quiet_NaN();
  return forecast_ahead(steps_ahead(timestamp));
}

double ForecastingModel::one_step_scale() const { return std::numeric_limits<double>::quiet_NaN(); }

void ForecastingModel::reset() {
  first_time_ = last_time_ = 0;
  count_ = 0;
  reset_state();
}

std::string ForecastingModel::serialise() const {
  ByteWriter w;
  w.i64(first_time_);
  w.i64(last_time_);
  w.i64(count_);
  write_state(w);
  return wrap_payload(static_cast<std::uint16_t>(kind()), w.bytes(), format_version());
}

std::uint16_t ForecastingModel::format_version() const { return kFormatVersion; }

bool ForecastingModel::suggest_season(int) { return false; }

// Accepts only what update can produce: zeros without observations, equal ends for one, and a wide
// enough span for more. Four observations starting at 10 must end at 13 or later. The fields are
// assigned after the checks, so a throw leaves them untouched.
void ForecastingModel::read_time_state(ByteReader& in) {
  std::int64_t first = in.i64(), last = in.i64(), count = in.i64();
  bool ok = count >= 0;
  if (ok && count == 0) ok = first == 0 && last == 0;
  if (ok && count == 1) ok = first == last;
  if (ok && count > 1) {
    // strictly increasing integer time stamps: last - first >= count - 1
    ok = last > first && static_cast<long double>(last) - static_cast<long double>(first) >=
                             static_cast<long double>(count - 1);
  }
  if (!ok) throw std::invalid_argument("invalid model bytes: inconsistent time stamps");
  first_time_ = first;
  last_time_ = last;
  count_ = count;
}

std::unique_ptr<ForecastingModel> deserialise_model(const std::string& bytes) {
  std::size_t begin = 0, size = 0;
  std::uint16_t version = kFormatVersion;
  std::uint16_t kind = unwrap_payload(bytes, begin, size, &version);
  // Only these kinds may carry a version other than the base one; the reader receives the version
  // and can branch on it.
  const bool extended_kind = static_cast<ModelKind>(kind) == ModelKind::Arima ||
                             static_cast<ModelKind>(kind) == ModelKind::Arma ||
                             static_cast<ModelKind>(kind) == ModelKind::DynamicSelection ||
                             static_cast<ModelKind>(kind) == ModelKind::HoltWinters;
  if (version != kFormatVersion && !extended_kind)
    throw std::invalid_argument("invalid model bytes: unsupported format version " +
                                std::to_string(version));
  ByteReader in(bytes.data() + begin, size, version);
  std::unique_ptr<ForecastingModel> model;
  switch (static_cast<ModelKind>(kind)) {
    case ModelKind::HoltWinters:
      model = HoltWinters::read(in);
      break;
    case ModelKind::Bats:
      model = Bats::read(in);
      break;
    case ModelKind::DynamicSelection:
      model = DynamicSelection::read(in);
      break;
    case ModelKind::Arima:
    case ModelKind::Arma:
      model = Arima::read(in, static_cast<ModelKind>(kind) == ModelKind::Arma);
      break;
    case ModelKind::Arimax:
      model = Arimax::read(in, ArimaxVariant::Arimax);
      break;
    case ModelKind::ArimaxPalr:
      model = Arimax::read(in, ArimaxVariant::Palr);
      break;
    case ModelKind::ArimaxRar:
      model = Arimax::read(in, ArimaxVariant::Rar);
      break;
    case ModelKind::ArimaxRsar:
      model = Arimax::read(in, ArimaxVariant::Rsar);
      break;
    case ModelKind::Dmlr:
      model = Arimax::read(in, ArimaxVariant::Dmlr);
      break;
    default:
      throw std::invalid_argument("invalid model bytes: unknown model kind " +
                                  std::to_string(kind));
  }
  // Leftover bytes mean that reader and writer disagree on the layout, so they are rejected too.
  in.expect_end();
  return model;
}

}  // namespace qtz::engine
