/*
 * Buffers observations until there are enough to fit the smoothing parameters, then carries a
 * level, trend and seasonal state forward one observation at a time. Training replays the buffer
 * with the fitted parameters, so the live state starts where the training data ended. After that
 * each value is predicted before it is absorbed, which makes the recorded errors true one-step
 * errors. The saved form holds the settings as well as the state, and reading it back checks that
 * the two agree.
 */
#include "qtz/engine/holt_winters.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "holt_winters_fit.hpp"
#include "qtz/engine/interpolators.hpp"
#include "qtz/engine/serial.hpp"

namespace qtz::engine {

namespace {

using hw_fit::advance;
using hw_fit::forecast_h;
using hw_fit::predict_one;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kMaxSeason = 1 << 24;
constexpr std::size_t kMaxStoredValues = std::size_t{1} << 27;

// The order and width of these fields must match read_config. The positive floor is left out here,
// since write_state appends it at the very end when it is not zero.
void write_config(ByteWriter& w, const HoltWintersConfig& c) {
  w.i64(c.error_horizon_length);
  w.boolean(c.use_full_error_history);
  w.i64(c.num_held_out);
  w.i64(c.samples_per_season);
  w.boolean(static_cast<bool>(c.season_selector));
  if (c.season_selector) c.season_selector->write(w);
  w.i64(c.max_samples_per_season);
  w.boolean(c.multiplicative);
  w.i64(c.training_season_count);
  w.i64(c.training_sample_count);
  w.boolean(c.forced_initialization);
  w.boolean(c.damped);
  w.f64(c.variance_scale_optimization_threshold_percent);
  w.u8(static_cast<std::uint8_t>(c.training_error_metric));
  w.boolean(c.limit_parameter_search);
}

// The window depends on the settings, so it has to be rebuilt whenever config_ is replaced, as
// read does.
AbsoluteErrorWindow error_window_of(const HoltWintersConfig& c) {
  return {AbsoluteErrorWindow::Tally::Lifetime, c.use_full_error_history, c.error_horizon_length};
}

int read_int(ByteReader& r) {
  return r.i64_as_int("invalid model bytes: integer setting out of range");
}

HoltWintersConfig read_config(ByteReader& r) {
  HoltWintersConfig c;
  c.error_horizon_length = read_int(r);
  c.use_full_error_history = r.boolean();
  c.num_held_out = read_int(r);
  c.samples_per_season = read_int(r);
  if (r.boolean()) c.season_selector = read_season_selector(r);
  c.max_samples_per_season = read_int(r);
  c.multiplicative = r.boolean();
  c.training_season_count = read_int(r);
  c.training_sample_count = r.i64();
  c.forced_initialization = r.boolean();
  c.damped = r.boolean();
  c.variance_scale_optimization_threshold_percent = r.f64();
  c.training_error_metric = error_metric_from_code(r.u8());
  c.limit_parameter_search = r.boolean();
  // Stored settings pass the same checks as ones given by a caller; the rethrow only adds the
  // prefix that marks the bytes as the cause. The positive floor still has its default here, so
  // read checks it separately.
  try {
    validate(c);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string("invalid model bytes: ") + e.what());
  }
  return c;
}

}  // namespace

// -----------------------------------------------------------------------------------
void validate(const HoltWintersConfig& c) {
  if (c.error_horizon_length < 0) throw std::invalid_argument("error horizon length must be >= 0");
  if (c.num_held_out < 0) throw std::invalid_argument("number of held-out samples must be >= 0");
  if (c.training_season_count < 0)
    throw std::invalid_argument("training season count must be >= 0");
  if (!std::isfinite(c.variance_scale_optimization_threshold_percent) ||
      c.variance_scale_optimization_threshold_percent < 0)
    throw std::invalid_argument("optimisation threshold percent must be a finite number >= 0");
  if (c.samples_per_season > kMaxSeason || c.max_samples_per_season > kMaxSeason)
    throw std::invalid_argument("season length too large");
  int code = static_cast<int>(c.training_error_metric);
  if (code < 0 || code > 7) throw std::invalid_argument("unknown training error metric");
  if (!std::isfinite(c.positive_floor))
    throw std::invalid_argument("positive floor must be a finite number");
}

// The window is built from the member, because the argument has already been moved from; this
// needs config_ to be declared before errors_.
HoltWinters::HoltWinters(HoltWintersConfig config)
    : config_(std::move(config)), errors_(error_window_of(config_)) {
  validate(config_);
}

std::unique_ptr<ForecastingModel> HoltWinters::clone() const {
  return std::unique_ptr<ForecastingModel>(new HoltWinters(*this));
}

std::unique_ptr<ForecastingModel> make_holt_winters(const HoltWintersConfig& config) {
  return std::make_unique<HoltWinters>(config);
}

// Gives the number of buffered observations that triggers training, or 0 while it is not yet
// known. An explicit sample count wins, then a number of seasons, and failing both the size of the
// first batch.
std::int64_t HoltWinters::training_size() const {
  const auto& c = config_;
  std::int64_t t = 0;
  const bool fixed_season = !c.season_selector && c.samples_per_season >= 2;
  if (c.training_sample_count > 0) {
    t = c.training_sample_count;
  } else if (fixed_season && c.training_season_count > 0) {
    t = std::int64_t{c.samples_per_season} * c.training_season_count;
  } else if (c.season_selector && c.max_samples_per_season > 0 && c.training_season_count > 0) {
    t = std::int64_t{c.max_samples_per_season} * c.training_season_count;
  } else {
    t = first_update_size_;
  }
  if (t <= 0) return 0;
  // A fixed season needs two full cycles whatever was asked for: length 12 with one training
  // season gives 12, which is raised to 24. Otherwise the floor is three observations.
  const std::int64_t least =
      fixed_season ? std::max<std::int64_t>(3, 2 * std::int64_t{c.samples_per_season}) : 3;
  return std::max(t, least);
}

double HoltWinters::one_step_error() const { return errors_.mean(); }

// Estimates the standard deviation of a one-step error. For normal errors it is the mean absolute
// error times sqrt(pi/2), about 1.2533, so a mean of 2 gives about 2.51. Live errors are preferred
// once there are ten, then the training loss if its metric can be converted, and then whatever
// live errors exist.
double HoltWinters::one_step_scale() const {
  const double half_pi_root = std::sqrt(std::acos(-1.0) / 2.0);
  const double online = one_step_error();
  if (errors_.count() >= 10 && std::isfinite(online)) return online * half_pi_root;
  if (initialized_ && std::isfinite(training_error_)) {
    switch (config_.training_error_metric) {
      case ErrorMetric::MSE:
        return std::sqrt(training_error_);
      case ErrorMetric::RMSE:
        return training_error_;
      case ErrorMetric::MAE:
        return training_error_ * half_pi_root;
      default:
        break;
    }
  }
  return std::isfinite(online) ? online * half_pi_root : kNaN;
}

// Being trained is not enough: a state that has overflowed also reports false. The trial forecast
// catches finite parts that combine into a non-finite result.
bool HoltWinters::is_initialized() const {
  if (!initialized_) return false;
  if (!std::isfinite(state_.level) || !std::isfinite(state_.trend)) return false;
  for (double v : state_.seasonal)
    if (!std::isfinite(v)) return false;
  return std::isfinite(forecast_h(state_, params_, config_.multiplicative, 1));
}

double HoltWinters::forecast_ahead(std::int64_t steps) const {
  // A state that has overflowed in any component is no longer initialised, whichever
  // seasonal index the forecast reads.
  if (!is_initialized()) return kNaN;
  // Zero or negative steps give the prediction made for the latest observation before it was
  // absorbed, not a fitted value from the current state.
  if (steps <= 0) return last_prediction_;
  return forecast_h(state_, params_, config_.multiplicative, steps);
}

// The prediction has to come before advance changes the state. For a missing value the window
// ignores the NaN error, while advance still runs so that it can account for the elapsed step.
void HoltWinters::step(double y) {
  const double pr = predict_one(state_, params_, config_.multiplicative);
  last_prediction_ = pr;
  errors_.record(y, pr);
  advance(state_, params_, config_.multiplicative, y, pr);
}

// Attempts one fit on the whole buffer. On failure the trained fields stay unchanged, though in
// multiplicative mode the buffer may have lost its oldest part.
bool HoltWinters::try_train() {
  if (config_.multiplicative) {
    // No training window that holds a value <= 0 can succeed: drop the buffer up to the
    // newest such value and wait for enough observations after it.
    auto bad = std::find_if(buffer_.rbegin(), buffer_.rend(), [](double v) { return v <= 0.0; });
    if (bad != buffer_.rend()) {
      // The base of a reverse iterator points one past its element, so the offending value goes
      // too: 5, -1, 7, 8 becomes 7, 8. A NaN does not compare as <= 0 and stays as a missing
      // value.
      buffer_.erase(buffer_.begin(), bad.base());
      const std::int64_t target = training_size();
      // The lower bound of 1 stops an emptied buffer from going on to a fit.
      if (static_cast<std::int64_t>(buffer_.size()) < std::max<std::int64_t>(target, 1))
        return false;
    }
  }
  std::vector<double> y(buffer_.begin(), buffer_.end());
  const std::size_t n = y.size();
  std::size_t finite = 0;
  for (double v : y) {
    if (!std::isfinite(v)) continue;
    ++finite;
  }
  if (finite < 3) return false;

  int m = 0;
  if (config_.season_selector) {
    std::vector<int> cands = config_.season_selector->season_lengths_limited(
        y.data(), n, 5, config_.max_samples_per_season > 0 ? config_.max_samples_per_season : 0);
    m = hw_fit::pick_season(cands);
    // Without a usable season the attempt fails and waits for more data, unless forced
    // initialization allows a model with no seasonal part, for which m is 0.
    if (m < 2) {
      if (!config_.forced_initialization) return false;
      m = 0;
    }
  } else {
    m = config_.samples_per_season >= 2 ? config_.samples_per_season : 0;
  }
  // A selected season is not known when training_size is computed, so two full cycles are checked
  // again here.
  if (m >= 2 && n < 2 * static_cast<std::size_t>(m)) return false;

  const hw_fit::Estimate est = hw_fit::estimate(y, m, config_);
  const HoltWintersParameters& p = est.params;
  const bool mult = config_.multiplicative;

  // Final pass over the training samples with the chosen parameters.
  HoltWintersState s = est.init;
  double last = kNaN;
  // These predictions are not recorded in errors_, which therefore covers only observations seen
  // after training. The last one is kept for forecasts of zero or fewer steps.
  for (std::size_t t = 0; t < n; ++t) {
    last = predict_one(s, p, mult);
    advance(s, p, mult, y[t], last);
  }
  // The members are set only now, after every early return, so a failed attempt cannot leave a
  // half-trained model.
  initialized_ = true;
  season_ = m;
  params_ = p;
  state_ = std::move(s);
  last_prediction_ = last;
  training_error_ = est.loss;
  buffer_.clear();
  buffer_.shrink_to_fit();
  attempted_ = false;
  pending_ = false;
  return true;
}

void HoltWinters::observe(const double* values, std::size_t n) {
  if (!seen_update_) {
    seen_update_ = true;
    // This must be set before training_size is called below, which falls back on it. Later batches
    // do not change it.
    first_update_size_ = static_cast<std::int64_t>(n);
  }
  // A non-finite observation (NaN or +-inf) is a missing value.
  auto value = [values](std::size_t i) { return std::isfinite(values[i]) ? values[i] : kNaN; };
  if (initialized_) {
    for (std::size_t i = 0; i < n; ++i) step(value(i));
    return;
  }
  // Untrained: the whole batch is buffered, and training runs on everything buffered
  // once there is enough of it. A failed attempt keeps the newest `training size`
  // observations for the next one.
  for (std::size_t i = 0; i < n; ++i) buffer_.push_back(value(i));
  // With a target of 36 and a batch of 100, all 100 are used for the fit; if that fails, the
  // newest 36 stay and the next update tries again.
  const std::int64_t target = training_size();
  if (target <= 0 || static_cast<std::int64_t>(buffer_.size()) < target) return;
  if (!try_train()) {
    attempted_ = true;
    while (static_cast<std::int64_t>(buffer_.size()) > target) buffer_.pop_front();
  }
}

// Clears everything learned but keeps the settings, so the next batch counts as the first one
// again.
void HoltWinters::reset_state() {
  buffer_.clear();
  seen_update_ = false;
  first_update_size_ = 0;
  attempted_ = pending_ = false;
  initialized_ = false;
  season_ = 0;
  params_ = {};
  state_ = {};
  last_prediction_ = 0;
  training_error_ = 0;
  errors_.clear();
}

// The field order is the format: read consumes the same sequence, and the time fields have already
// been written by the base class.
void HoltWinters::write_state(ByteWriter& w) const {
  write_config(w, config_);
  w.boolean(seen_update_);
  w.i64(first_update_size_);
  w.boolean(attempted_);
  w.boolean(pending_);
  w.f64_vector(std::vector<double>(buffer_.begin(), buffer_.end()));
  w.boolean(initialized_);
  w.i64(season_);
  w.f64(params_.alpha);
  w.f64(params_.beta);
  w.f64(params_.gamma);
  w.f64(params_.phi);
  w.f64(state_.level);
  w.f64(state_.trend);
  w.f64_vector(state_.seasonal);
  w.i64(static_cast<std::int64_t>(state_.pos));
  w.f64(last_prediction_);
  w.f64(training_error_);
  errors_.write(w);
  // A model of a transformed scale (a floor other than 0) writes the extended format, so
  // that the bytes of every other model stay as they were.
  if (format_version() == kExtendedFormatVersion) w.f64(config_.positive_floor);
}

std::uint16_t HoltWinters::format_version() const {
  return config_.positive_floor != 0.0 ? kExtendedFormatVersion : kFormatVersion;
}

// Fills a default model field by field and then checks the fields against each other. The checks
// come last because several need values stored far apart, and a throw discards the unfinished
// model.
std::unique_ptr<HoltWinters> HoltWinters::read(ByteReader& in) {
  // Time bookkeeping first (written by ForecastingModel::serialise), into a holder.
  auto model = std::make_unique<HoltWinters>(HoltWintersConfig{});
  HoltWinters& h = *model;
  h.read_time_state(in);
  h.config_ = read_config(in);
  // This has to precede errors_.read, since fault later judges the stored errors by the mode and
  // capacity set here.
  h.errors_ = error_window_of(h.config_);
  auto bad = [](const char* what) {
    throw std::invalid_argument(std::string("invalid model bytes: ") + what);
  };
  h.seen_update_ = in.boolean();
  h.first_update_size_ = in.i64();
  h.attempted_ = in.boolean();
  h.pending_ = in.boolean();
  std::vector<double> buf = in.f64_vector(kMaxStoredValues);
  h.buffer_.assign(buf.begin(), buf.end());
  h.initialized_ = in.boolean();
  std::int64_t season = in.i64();
  h.params_.alpha = in.f64();
  h.params_.beta = in.f64();
  h.params_.gamma = in.f64();
  h.params_.phi = in.f64();
  h.state_.level = in.f64();
  h.state_.trend = in.f64();
  h.state_.seasonal = in.f64_vector(static_cast<std::size_t>(kMaxSeason));
  const std::int64_t pos = in.i64();
  h.last_prediction_ = in.f64();
  h.training_error_ = in.f64();
  h.errors_.read(in, kMaxStoredValues);
  if (in.version() == kExtendedFormatVersion) {
    h.config_.positive_floor = in.f64();
    // Zero is rejected because a model with a zero floor is written in the base format.
    if (!std::isfinite(h.config_.positive_floor) || h.config_.positive_floor == 0.0)
      bad("positive floor");
  }

  if (h.first_update_size_ < 0 || (!h.seen_update_ && h.first_update_size_ != 0))
    bad("first update size");
  if (h.seen_update_ != h.has_observations()) bad("update flag does not match the time stamps");
  // A season of 1 is never stored, since training turns anything below 2 into 0.
  if (season < 0 || season > kMaxSeason || season == 1) bad("season length");
  h.season_ = static_cast<int>(season);
  const std::size_t want = season >= 2 ? static_cast<std::size_t>(season) : 0;
  if (h.initialized_) {
    if (h.state_.seasonal.size() != want) bad("seasonal length");
    // The phase indexes the seasonal values, so it must lie in 0 to season - 1, and be 0 when
    // there are none.
    if (pos < 0 || (want > 0 && pos >= season) || (want == 0 && pos != 0)) bad("season phase");
    // Written as a positive test so that NaN, which fails both comparisons, is rejected.
    auto unit = [](double v) { return v >= 0.0 && v <= 1.0; };
    if (!unit(h.params_.alpha) || !unit(h.params_.beta) || !unit(h.params_.gamma) ||
        !unit(h.params_.phi) || h.params_.phi == 0.0)
      bad("smoothing parameters");
    if (!h.config_.damped && h.params_.phi != 1.0) bad("damping of an undamped model");
    if (!h.buffer_.empty()) bad("buffer of a trained model");
    // A season found by a selector can differ from the settings, so only a fixed one is compared.
    if (h.config_.season_selector == nullptr &&
        h.season_ != (h.config_.samples_per_season >= 2 ? h.config_.samples_per_season : 0))
      bad("season length does not match the settings");
  } else {
    if (!h.state_.seasonal.empty() || pos != 0 || h.season_ != 0)
      bad("state of an untrained model");
    // The target depends on the settings and the first update size, both restored by now. observe
    // trims the buffer to it after a failed attempt, so a longer one cannot arise.
    const std::int64_t target = h.training_size();
    if (target > 0 && static_cast<std::int64_t>(h.buffer_.size()) > target)
      bad("buffer longer than the training size");
    if (static_cast<std::int64_t>(h.buffer_.size()) > h.observation_count())
      bad("buffer longer than the observations");
  }
  // A metric of absolute or squared errors is never below 0 (+inf or NaN when the
  // training values overflow it).
  if (h.training_error_ < 0) bad("training error");
  // The cast waits until here because both branches above have ruled out a negative phase.
  h.state_.pos = static_cast<std::size_t>(pos);
  if (const char* fault = h.errors_.fault()) bad(fault);
  return model;
}

}  // namespace qtz::engine
