/*
 * Runs an ARIMA model as an online forecaster. Observations collect in buffer_ until
 * training_size() is reached; try_train() then fits a process and drops the buffer, and every
 * later value goes through step(), which updates that process without refitting. Negative orders
 * in the configuration mean automatic, and validate() and fit_options() resolve them with the same
 * helpers, so what is checked is what is fitted. write_state() and read() must agree on the order
 * of the fields, and the format version decides whether the season is among them.
 */
#include "qtz/engine/arima.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "qtz/engine/season_selector.hpp"
#include "qtz/engine/serial.hpp"

namespace qtz::engine {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

int lower_bound_of(int v) { return v < 0 ? 0 : v; }
// An automatic maximum is raised to the minimum when that lies above the default, so the range is
// never empty.
int upper_bound_of(int v, int lo) { return v < 0 ? std::max(arima::kDefaultMaxOrder, lo) : v; }

// The season is left to write_state(), since only the extended layout has it, and `arma` is not
// stored: the caller of read() passes it in.
void write_config(ByteWriter& w, const ArimaConfig& c) {
  w.i64(c.error_horizon_length);
  w.boolean(c.use_full_error_history);
  w.boolean(c.force_model);
  w.i64(c.min_training_data);
  w.i64(c.p_min);
  w.i64(c.p_max);
  w.i64(c.d);
  w.i64(c.q_min);
  w.i64(c.q_max);
}

AbsoluteErrorWindow error_window_of(const ArimaConfig& c) {
  return {AbsoluteErrorWindow::Tally::Covered, c.use_full_error_history, c.error_horizon_length};
}

int read_int(ByteReader& r) {
  return r.i64_as_int("invalid model bytes: ARIMA setting out of range");
}
}  // namespace

ArimaConfig arma_config(std::int64_t min_training_data, int p_min, int p_max, int q_min,
                        int q_max) {
  ArimaConfig c;
  c.min_training_data = min_training_data;
  c.p_min = p_min;
  c.p_max = p_max;
  c.q_min = q_min;
  c.q_max = q_max;
  // validate() refuses an ARMA model with any other d, including a negative (automatic) one.
  c.d = 0;
  c.arma = true;
  return c;
}

void validate(const ArimaConfig& c) {
  const int p_lo = lower_bound_of(c.p_min), q_lo = lower_bound_of(c.q_min);
  const int p_hi = upper_bound_of(c.p_max, p_lo), q_hi = upper_bound_of(c.q_max, q_lo);
  if (p_lo > arima::kMaxOrder || p_hi > arima::kMaxOrder || q_lo > arima::kMaxOrder ||
      q_hi > arima::kMaxOrder)
    throw std::invalid_argument("ARIMA orders above " + std::to_string(arima::kMaxOrder) +
                                " are not supported");
  // Only an explicit maximum can fail here: p_min = 3 with p_max = 1 throws, while p_max = -1 has
  // already been resolved to at least 3.
  if (p_hi < p_lo) throw std::invalid_argument("p_max must not be below p_min");
  if (q_hi < q_lo) throw std::invalid_argument("q_max must not be below q_min");
  if (c.d > arima::kMaxDifference)
    throw std::invalid_argument("differencing orders above " +
                                std::to_string(arima::kMaxDifference) + " are not supported");
  if (c.arma && c.d != 0) throw std::invalid_argument("an ARMA model has no differencing order");
  if (c.season < 0 || c.season > arima::kMaxSeason)
    throw std::invalid_argument("season lengths above " + std::to_string(arima::kMaxSeason) +
                                " are not supported");
  if (c.arma && c.season > 1) throw std::invalid_argument("an ARMA model has no season");
}

// A season of 1 turns the search off and 2 or more fixes the length. With 0 the season is looked
// for only if p_max, q_max and d are all automatic, so setting d = 1 alone gives a non-seasonal
// model.
bool seasonal_search_allowed(const ArimaConfig& c) {
  if (c.arma || c.season == 1) return false;
  if (c.season >= 2) return true;
  return c.p_max < 0 && c.q_max < 0 && c.d < 0;
}

// errors_ is built from config_, so config_ must be declared before it in the class.
Arima::Arima(ArimaConfig config) : config_(config), errors_(error_window_of(config_)) {
  validate(config_);
}

arima::FitOptions Arima::fit_options() const {
  arima::FitOptions o;
  o.d = config_.arma ? 0 : (config_.d < 0 ? -1 : config_.d);
  o.bounds.p_min = lower_bound_of(config_.p_min);
  o.bounds.q_min = lower_bound_of(config_.q_min);
  o.bounds.p_max = upper_bound_of(config_.p_max, o.bounds.p_min);
  o.bounds.q_max = upper_bound_of(config_.q_max, o.bounds.q_min);
  if (config_.quick_search) {
    // the quick search: conditional fits only, over smaller automatic orders
    o.bounds.conditional_only = true;
    // The smaller caps replace automatic maxima only; an explicit p_max or q_max stays as given.
    if (config_.p_max < 0) o.bounds.p_max = std::max(kQuickMaxOrder, o.bounds.p_min);
    if (config_.q_max < 0) o.bounds.q_max = std::max(kQuickMaxOrder, o.bounds.q_min);
    o.P_max = o.Q_max = kQuickMaxSeasonalOrder;
  }
  return o;
}

std::int64_t Arima::training_size() const {
  if (config_.min_training_data > 0) return config_.min_training_data;
  if (config_.force_model) return 1;
  const arima::FitOptions o = fit_options();
  const int d = o.d < 0 ? 0 : o.d;
  // The smallest orders allowed set the threshold, plus one value lost to each difference; an
  // automatic d counts as 0. With p_min = 2, q_min = 0 and d = 1, min_observations gives max(2 * 3
  // + 2, 2 + 4) = 8, so training starts at 9 values.
  return static_cast<std::int64_t>(arima::min_observations(o.bounds.p_min, o.bounds.q_min, 0)) + d;
}

// Takes effect only before training and while the season is still 0, so a configured length, a
// disabled season (1) or an earlier suggestion is kept.
bool Arima::suggest_season(int m) {
  if (process_ || config_.arma || config_.season != 0 || m < 2 || m > arima::kMaxSeason)
    return false;
  config_.season = m;
  return true;
}

int Arima::season_for(const std::vector<double>& y) const {
  if (!seasonal_search_allowed(config_)) return 0;
  if (config_.season >= 2) return config_.season;
  // automatic: the season selector's strongest season, where at least three cycles
  // show it clearly
  const RegularFFTSeasonSelector selector(0.0, 0);
  const int m = selector.season_length(y.data(), y.size());
  // Three full cycles are required: m = 12 needs at least 36 values.
  if (m < 2 || m > arima::kMaxSeason || y.size() < 3 * static_cast<std::size_t>(m)) return 0;
  std::vector<double> filled = y;
  // Filling runs forwards, so a run of gaps repeats the last finite value and leading gaps become
  // 0. The copy serves the strength test only; the fit gets the unfilled series.
  for (std::size_t i = 0; i < filled.size(); ++i)
    if (!std::isfinite(filled[i])) filled[i] = i > 0 ? filled[i - 1] : 0.0;
  return arima::seasonal_strength(filled, m) >= kDetectedSeasonStrength ? m : 0;
}

// On failure the buffer is left as it was, so the next call of observe() tries again with more
// data.
bool Arima::try_train() {
  std::vector<double> y(buffer_.begin(), buffer_.end());
  arima::FitOptions o = fit_options();
  o.season = season_for(y);
  std::optional<arima::ArimaProcess> proc = arima::ArimaProcess::fit(y, {}, 0, o);
  // Only force_model accepts a fallback process; it needs a definite d, so an automatic one is
  // estimated from the data first.
  if (!proc && config_.force_model) {
    int d = o.d >= 0 ? o.d : arima::ndiffs(y, arima::kMaxDifference);
    proc = arima::ArimaProcess::fallback(y, {}, 0, d);
  }
  if (!proc) return false;
  process_ = std::move(proc);
  last_prediction_ = process_->last_fitted();
  buffer_.clear();
  buffer_.shrink_to_fit();
  return true;
}

void Arima::step(double y) {
  // The prediction must come before process_->observe(), or the recorded error would be measured
  // on a value the process has already seen.
  const double pred = process_->predict_next(nullptr);
  errors_.record(y, pred);
  last_prediction_ = pred;
  process_->observe(y, nullptr);
}

void Arima::observe(const double* values, std::size_t n) {
  if (process_) {
    for (std::size_t i = 0; i < n; ++i) step(values[i]);
    return;
  }
  // The whole batch is buffered before the size is tested, so a large first batch leads to one fit
  // on all of it (up to the cap), not to a fit at the threshold followed by steps.
  for (std::size_t i = 0; i < n; ++i) buffer_.push_back(values[i]);
  while (buffer_.size() > kMaxArimaBuffer) buffer_.pop_front();
  if (static_cast<std::int64_t>(buffer_.size()) >= training_size()) try_train();
}

double Arima::forecast_ahead(std::int64_t steps) const {
  if (!process_) return kNaN;
  // Zero or fewer steps return the one-step prediction made for the latest observation, or the
  // last fitted value just after training.
  if (steps <= 0) return last_prediction_;
  return process_->forecast(steps, nullptr);
}

double Arima::forecast_variance(std::int64_t steps) const {
  if (!process_) return kNaN;
  return process_->forecast_variance(std::max<std::int64_t>(steps, 1));
}

double Arima::one_step_error() const { return errors_.mean(); }

std::unique_ptr<ForecastingModel> Arima::clone() const { return std::make_unique<Arima>(*this); }

// The configuration stays, including a season taken from suggest_season().
void Arima::reset_state() {
  buffer_.clear();
  process_.reset();
  last_prediction_ = 0;
  errors_.clear();
}

std::uint16_t Arima::format_version() const {
  // The second condition covers a season found automatically, where config_.season is still 0 but
  // the process has seasonal terms to store.
  return config_.season != 0 || (process_ && process_->seasonal()) ? kExtendedFormatVersion
                                                                   : kFormatVersion;
}

void Arima::write_state(ByteWriter& w) const {
  const bool seasonal_layout = format_version() == kExtendedFormatVersion;
  write_config(w, config_);
  if (seasonal_layout) w.i64(config_.season);
  w.f64_vector(std::vector<double>(buffer_.begin(), buffer_.end()));
  w.boolean(process_.has_value());
  if (process_) process_->write(w, seasonal_layout);
  w.f64(last_prediction_);
  errors_.write(w);
}

std::unique_ptr<Arima> Arima::read(ByteReader& in, bool arma) {
  // Time bookkeeping first (written by ForecastingModel::serialise), into a holder.
  ArimaConfig holder;
  holder.arma = arma;
  // The holder passes through the validating constructor, which refuses an ARMA configuration
  // unless d is 0.
  if (arma) holder.d = 0;
  auto model = std::make_unique<Arima>(holder);
  model->read_time_state(in);
  ArimaConfig c;
  c.arma = arma;
  c.error_horizon_length = read_int(in);
  c.use_full_error_history = in.boolean();
  c.force_model = in.boolean();
  c.min_training_data = in.i64();
  c.p_min = read_int(in);
  c.p_max = read_int(in);
  c.d = read_int(in);
  c.q_min = read_int(in);
  c.q_max = read_int(in);
  const bool seasonal_layout = in.version() == kExtendedFormatVersion;
  if (seasonal_layout) c.season = read_int(in);
  // The constructor checked only the holder, so the settings just read need their own check before
  // they are used.
  validate(c);
  model->config_ = c;
  // The window must be rebuilt from the stored settings before its contents are read, because
  // errors_.read() below is given its capacity.
  model->errors_ = error_window_of(c);
  std::vector<double> buf = in.f64_vector(kMaxArimaBuffer);
  const bool trained = in.boolean();
  if (trained) {
    if (!buf.empty())
      throw std::invalid_argument("invalid model bytes: trained ARIMA model with a buffer");
    model->process_ = arima::ArimaProcess::read(in, seasonal_layout);
  }
  model->buffer_.assign(buf.begin(), buf.end());
  model->last_prediction_ = in.f64();
  model->errors_.read(in, model->errors_.capacity());
  if (model->errors_.fault())
    throw std::invalid_argument("invalid model bytes: ARIMA error statistic");
  // An untrained model still holds each observation up to the cap, so 50 observations must come
  // with exactly 50 buffered values.
  if (!trained && model->has_observations() &&
      static_cast<std::int64_t>(model->buffer_.size()) !=
          std::min<std::int64_t>(model->observation_count(),
                                 static_cast<std::int64_t>(kMaxArimaBuffer)))
    throw std::invalid_argument(
        "invalid model bytes: ARIMA buffer does not match the observation count");
  if (!trained && !model->has_observations() && !model->buffer_.empty())
    throw std::invalid_argument("invalid model bytes: ARIMA buffer without observations");
  if (trained && !model->has_observations())
    throw std::invalid_argument("invalid model bytes: trained ARIMA model without observations");
  return model;
}

std::unique_ptr<ForecastingModel> make_arima(const ArimaConfig& config) {
  return std::make_unique<Arima>(config);
}

}  // namespace qtz::engine
