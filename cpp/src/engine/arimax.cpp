/*
 * Runs a regression on exogenous columns with ARMA errors as a streaming model: observations are
 * buffered until there are enough to fit, then the fitted process replaces the buffer and follows
 * each new value. update_exog checks the rows and lends them to observe through pending_rows_ for
 * the length of one update; without them the last row seen is repeated. The column count k_ is -1
 * until the first observations fix it, and it sets the layout of the buffers and rows. Forecasts
 * come from the process and are NaN before it exists.
 */
#include "qtz/engine/arimax.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "qtz/engine/serial.hpp"

namespace qtz::engine {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A cell is one value or one exogenous entry; 2^27 doubles take 1 GiB.
constexpr std::size_t kMaxBufferedCells = std::size_t{1} << 27;
}  // namespace

ModelKind Arimax::kind() const {
  switch (config_.variant) {
    case ArimaxVariant::Palr:
      return ModelKind::ArimaxPalr;
    case ArimaxVariant::Rar:
      return ModelKind::ArimaxRar;
    case ArimaxVariant::Rsar:
      return ModelKind::ArimaxRsar;
    case ArimaxVariant::Dmlr:
      return ModelKind::Dmlr;
    default:
      return ModelKind::Arimax;
  }
}

arima::FitOptions Arimax::fit_options() const {
  arima::FitOptions o;
  o.exog_rule = true;
  o.difference_all_data = config_.difference_all_data;
  o.disable_difference = config_.disable_difference;
  o.diff_eta = config_.diff_eta;
  o.bounds.p_min = 0;
  o.bounds.q_min = 0;
  o.bounds.p_max = arima::kDefaultMaxOrder;
  o.bounds.q_max = arima::kDefaultMaxOrder;
  // The variants differ only here: Rar and Rsar drop the MA part, Dmlr drops both parts, and Palr,
  // Rsar and Dmlr turn joint off.
  switch (config_.variant) {
    case ArimaxVariant::Palr:
      o.joint = false;
      break;
    case ArimaxVariant::Rar:
      o.bounds.q_max = 0;
      break;
    case ArimaxVariant::Rsar:
      o.joint = false;
      o.bounds.q_max = 0;
      break;
    case ArimaxVariant::Dmlr:
      o.joint = false;
      o.bounds.p_max = 0;
      o.bounds.q_max = 0;
      break;
    default:
      break;
  }
  return o;
}

std::int64_t Arimax::training_size() const {
  // k_ is still -1 before the first observations and then counts as no columns. Each difference
  // costs an observation, hence the added kMaxDifference.
  const int k = std::max(k_, 0);
  // the regression with white-noise errors and a constant, after up to two differences
  return static_cast<std::int64_t>(arima::min_observations(0, 0, k + 1)) + arima::kMaxDifference;
}

void Arimax::update_exog(const double* values, const double* rows, std::size_t n, std::size_t k) {
  if (k > static_cast<std::size_t>(kMaxExogenousColumns))
    throw std::invalid_argument("too many exogenous columns: " + std::to_string(k));
  if (k_ >= 0 && static_cast<std::size_t>(k_) != k && n > 0)
    throw std::invalid_argument("the model was trained with " + std::to_string(k_) +
                                " exogenous columns, got " + std::to_string(k));
  // An empty update returns before k_ is set, so it does not fix the number of columns.
  if (n == 0) return;
  if (k > 0 && rows == nullptr) throw std::invalid_argument("exogenous rows are missing");
  // The whole batch is checked before anything is stored, so a bad row leaves the model unchanged.
  for (std::size_t i = 0; i < n * k; ++i)
    if (!std::isfinite(rows[i]))
      throw std::invalid_argument("exogenous values must be finite numbers");
  std::vector<std::int64_t> ts(n);
  // Rows come without time stamps and get consecutive ones after the last seen: 0, 1, 2 for a
  // first batch of three.
  std::int64_t next = has_observations() ? last_time_updated() + 1 : 0;
  for (std::size_t i = 0; i < n; ++i) ts[i] = next + static_cast<std::int64_t>(i);
  if (k_ < 0) k_ = static_cast<int>(k);
  pending_rows_ = rows;
  try {
    update(ts.data(), values, n);
  } catch (...) {
    // The rows belong to the caller. If the pointer stayed set after an exception, a later plain
    // update would read them again, possibly after they are gone.
    pending_rows_ = nullptr;
    throw;
  }
  pending_rows_ = nullptr;
}

void Arimax::observe(const double* values, std::size_t n) {
  if (k_ < 0) k_ = 0;
  const std::size_t k = static_cast<std::size_t>(k_);
  // Until rows have been given, the row to repeat is all zeros.
  if (last_row_.size() != k) last_row_.assign(k, 0.0);
  auto row_of = [&](std::size_t i) -> const double* {
    return pending_rows_ ? pending_rows_ + i * k : last_row_.data();
  };
  if (process_) {
    for (std::size_t i = 0; i < n; ++i) {
      const double* x = row_of(i);
      // Predict first: once the value is observed, the process has moved on to the next step.
      last_prediction_ = process_->predict_next(x);
      process_->observe(values[i], x);
      if (pending_rows_) std::copy(x, x + k, last_row_.begin());
    }
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double* x = row_of(i);
    buffer_y_.push_back(values[i]);
    buffer_x_.insert(buffer_x_.end(), x, x + k);
    if (pending_rows_) std::copy(x, x + k, last_row_.begin());
  }
  // keep the newest observations within the cell budget
  const std::size_t per = k + 1;
  if (buffer_y_.size() * per > kMaxBufferedCells) {
    // Both buffers lose the same oldest observations, so values and rows stay aligned. With 3
    // columns an observation takes 4 cells and the newest 2^25 are kept.
    const std::size_t keep = kMaxBufferedCells / per;
    const std::size_t drop = buffer_y_.size() - keep;
    buffer_y_.erase(buffer_y_.begin(), buffer_y_.begin() + static_cast<std::ptrdiff_t>(drop));
    buffer_x_.erase(buffer_x_.begin(), buffer_x_.begin() + static_cast<std::ptrdiff_t>(drop * k));
  }
  if (static_cast<std::int64_t>(buffer_y_.size()) >= training_size()) try_train();
}

// Fits on the whole buffer, which can be longer than training_size(). On failure the buffer stays,
// and the next observe tries again.
bool Arimax::try_train() {
  const arima::FitOptions o = fit_options();
  std::optional<arima::ArimaProcess> proc = arima::ArimaProcess::fit(buffer_y_, buffer_x_, k_, o);
  if (!proc) {
    // the regression with white-noise errors, at the differencing order of the rule
    arima::FitOptions white = o;
    white.joint = false;
    white.bounds.p_max = white.bounds.q_max = 0;
    proc = arima::ArimaProcess::fit(buffer_y_, buffer_x_, k_, white);
  }
  if (!proc) return false;
  process_ = std::move(proc);
  last_prediction_ = process_->last_fitted();
  buffer_y_.clear();
  buffer_y_.shrink_to_fit();
  buffer_x_.clear();
  buffer_x_.shrink_to_fit();
  return true;
}

double Arimax::forecast_ahead(std::int64_t steps) const { return forecast_with(steps, nullptr, 0); }

double Arimax::forecast_with(std::int64_t steps, const double* row, std::size_t row_size) const {
  const std::size_t k = static_cast<std::size_t>(std::max(k_, 0));
  // The row is checked even when there is no process yet, so a wrong one throws instead of giving
  // NaN.
  if (row && row_size != k)
    throw std::invalid_argument("the exogenous row has " + std::to_string(row_size) +
                                " values, the model " + std::to_string(k));
  if (row)
    for (std::size_t j = 0; j < k; ++j)
      if (!std::isfinite(row[j]))
        throw std::invalid_argument("exogenous values must be finite numbers");
  if (!process_) return kNaN;
  // Zero or fewer steps return the latest one-step prediction, and the row is not used.
  if (steps <= 0) return last_prediction_;
  return process_->forecast(steps, row ? row : last_row_.data());
}

double Arimax::forecast_variance(std::int64_t steps) const {
  if (!process_) return kNaN;
  // Unlike in forecast_with, zero or negative steps count as one step here.
  return process_->forecast_variance(std::max<std::int64_t>(steps, 1));
}

std::unique_ptr<ForecastingModel> Arimax::clone() const {
  auto m = std::make_unique<Arimax>(*this);
  // The copied pointer would refer to rows lent to the original for one update only.
  m->pending_rows_ = nullptr;
  return m;
}

void Arimax::reset_state() {
  // With the count unset, the next observations may bring a different number of columns; config_
  // is kept.
  k_ = -1;
  buffer_y_.clear();
  buffer_x_.clear();
  last_row_.clear();
  process_.reset();
  last_prediction_ = 0;
}

// The order of the fields must match read. The variant is not written: read gets it from its
// caller.
void Arimax::write_state(ByteWriter& w) const {
  w.boolean(config_.difference_all_data);
  w.boolean(config_.disable_difference);
  w.boolean(config_.diff_eta);
  w.i64(k_);
  w.f64_vector(buffer_y_);
  w.f64_vector(buffer_x_);
  w.f64_vector(last_row_);
  w.boolean(process_.has_value());
  if (process_) process_->write(w);
  w.f64(last_prediction_);
}

std::unique_ptr<Arimax> Arimax::read(ByteReader& in, ArimaxVariant variant) {
  auto bad = [](const char* what) {
    throw std::invalid_argument(std::string("invalid model bytes: ") + what);
  };
  ArimaxConfig c;
  c.variant = variant;
  auto model = std::make_unique<Arimax>(c);
  model->read_time_state(in);
  c.difference_all_data = in.boolean();
  c.disable_difference = in.boolean();
  c.diff_eta = in.boolean();
  model->config_ = c;
  const std::int64_t k = in.i64();
  if (k < -1 || k > kMaxExogenousColumns) bad("exogenous column count out of range");
  model->k_ = static_cast<int>(k);
  model->buffer_y_ = in.f64_vector(kMaxBufferedCells);
  model->buffer_x_ = in.f64_vector(kMaxBufferedCells);
  model->last_row_ = in.f64_vector(static_cast<std::size_t>(kMaxExogenousColumns));
  const std::size_t ku = static_cast<std::size_t>(std::max<std::int64_t>(k, 0));
  if (model->buffer_x_.size() != model->buffer_y_.size() * ku)
    bad("exogenous buffer does not match the values");
  // An empty last row is valid: it is the state before any observation, and observe fills it with
  // zeros.
  if (!model->last_row_.empty() && model->last_row_.size() != ku)
    bad("last exogenous row has the wrong size");
  if (k < 0 && (model->has_observations() || !model->buffer_y_.empty()))
    bad("observations without a column count");
  for (double v : model->buffer_x_)
    if (!std::isfinite(v)) bad("exogenous values are not finite");
  for (double v : model->last_row_)
    if (!std::isfinite(v)) bad("exogenous values are not finite");
  const bool trained = in.boolean();
  if (trained) {
    // try_train empties the buffers when it sets the process, so write_state does not produce both
    // together.
    if (!model->buffer_y_.empty()) bad("trained model with a buffer");
    if (!model->has_observations()) bad("trained model without observations");
    model->process_ = arima::ArimaProcess::read(in);
    if (static_cast<std::size_t>(model->process_->exog_count()) != ku)
      bad("coefficient count does not match the columns");
  } else if (static_cast<std::int64_t>(model->buffer_y_.size()) > model->observation_count()) {
    // The buffer gains only observed values and may lose old ones, so it cannot outgrow the
    // observation count.
    bad("more buffered values than observations");
  }
  model->last_prediction_ = in.f64();
  return model;
}

std::unique_ptr<ForecastingModel> make_arimax(const ArimaxConfig& config) {
  return std::make_unique<Arimax>(config);
}

}  // namespace qtz::engine
