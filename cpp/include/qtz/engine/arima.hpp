#pragma once
// Automatic ARIMA and ARMA as online ForecastingModels (kinds Arima and Arma).
//
// Settings (ArimaConfig) and what the automatic values mean:
//   * p_min, p_max, q_min, q_max: bounds of the orders searched. A negative upper
//     bound means the largest order searched automatically, kDefaultMaxOrder (5); a
//     negative lower bound means 0. Orders above kMaxOrder (20) and an upper bound
//     below its lower bound are refused (std::invalid_argument).
//   * d: differencing order 0..2; negative: chosen by the KPSS unit-root test (up to
//     2). ARMA models never difference (d = 0).
//   * min_training_data: the number of observations the model waits for before it
//     trains; 0 or negative: automatic, the number that the smallest model within the
//     bounds needs (see arima::min_observations), or 1 with force_model.
//   * force_model: when no model within the bounds can be fitted, fall back to
//     ARIMA(0, d, 0) (the mean for d = 0, a random walk otherwise) instead of staying
//     uninitialised.
//   * error_horizon_length / use_full_error_history: size of the running one-step
//     error statistic one_step_error() (mean absolute one-step error over the last
//     error_horizon_length updates, or over all of them; <= 0 means 1), kept and
//     stored as error_window.hpp's Covered tally.
//   * season (not a factory argument; set by callers that know the season): 0
//     automatic, 1 no season, m >= 2 the season (at most kMaxSeason).
//
// Seasonal ARIMA(p, d, q)(P, D, Q)_m (ARIMA kind only):
//   * The seasonal search runs when the season is given (season >= 2), or when it is
//     automatic and the orders are: p_max, q_max and d all negative (the defaults).
//     Explicit upper bounds or an explicit d keep today's non-seasonal search.
//   * An automatic season is the strongest season of the FFT season selector
//     (season_selector.hpp) on the training data, used when the series holds at least
//     three of its cycles and its seasonal strength (arima::seasonal_strength) is at
//     least kDetectedSeasonStrength; otherwise the model has no season.
//   * A season is used only when the series holds 2m + 8 observations. D (0 or 1) by
//     the seasonal-strength test (arima::nsdiffs: strength >= 0.64), then d by KPSS on
//     the seasonally differenced series (d + D <= 2); a constant only when d + D <= 1.
//   * Orders: p, q within the bounds, P, Q up to 2 (fewer where the expanded state
//     would exceed arima::kMaxStateDim), stepwise by AICc, every candidate screened by
//     its conditional likelihood on the same observations and the leaders fitted by
//     exact likelihood (arima_core.hpp). When no seasonal candidate fits, the plain
//     search runs. A non-seasonal choice (P = D = Q = 0) is stored as a plain model.
//   * Model bytes of a model with a seasonal process or a season setting other than 0
//     carry format version 2 (serial.hpp): the season setting after the orders and the
//     seasonal fields of the process; every other model writes version 1, unchanged.
//
// Life of a model:
//   1. Untrained: observations are buffered.
//   2. At the end of an update() call that brings the buffer to the training size, the
//      model trains on every buffered observation (all of the first batch, not only
//      the first min_training_data of them): d by the unit-root test (unless fixed),
//      then the order search by AICc within the bounds (constant/drift included
//      where d <= 1), each candidate by conditional sum of squares refined by the
//      exact Gaussian likelihood (arima_core.hpp). A series that its differences and
//      the constant explain exactly (a constant, a straight line, a season repeated
//      exactly) has no noise to model: it gets that ARIMA(0, d, 0) model with
//      sigma2 = 0, whatever the lower order bounds (arima_process.hpp), from four
//      points on (two more than its coefficients). Where a constant is allowed, no
//      model without it is kept for a series whose mean lies far from zero
//      (arima::search_arma): such a series of fewer points than the smallest model
//      with the constant needs (6 for ARMA(0, 0)) stays untrained. Non-finite
//      values are filled linearly for training. If nothing fits and force_model is
//      false the model stays uninitialised and tries again, on all buffered
//      observations, at the end of every later update() call (the buffer keeps the
//      newest kMaxArimaBuffer).
//   3. Trained: the buffer is dropped; every observation moves the Kalman filter
//      (O(r^2), r = max(p, q + 1)); a NaN observation is replaced by its one-step
//      prediction. Parameters are never re-estimated afterwards, except by reset().
//
// forecast_ahead(h >= 1) is the h-step forecast, forecast_variance(h) its variance
// (sigma2 times the sum of the squared psi weights of the expanded, differenced
// polynomial); h <= 0: the one-step prediction made for the last observation.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "qtz/engine/arima_process.hpp"
#include "qtz/engine/error_window.hpp"
#include "qtz/engine/forecasting_model.hpp"

namespace qtz::engine {

inline constexpr std::size_t kMaxArimaBuffer = std::size_t{1} << 20;

struct ArimaConfig {
  int error_horizon_length = 1;
  bool use_full_error_history = true;
  bool force_model = false;
  std::int64_t min_training_data = -1;
  int p_min = 0, p_max = -1, d = -1, q_min = 0, q_max = -1;
  bool arma = false;  // the ARMA kind: d is always 0
  // Season of the seasonal search: 0 automatic (see above), 1 none, m >= 2 given.
  int season = 0;
  // Quick search (not a factory argument, not stored: it only decides how the model
  // trains): candidates compared by their conditional likelihood and the best kept with
  // its conditional estimates, no exact-likelihood fit (arima::SearchBounds::
  // conditional_only), automatic orders up to kQuickMaxOrder and seasonal ones up to
  // kQuickMaxSeasonalOrder. The dynamic selection's candidate trains so.
  bool quick_search = false;
};

// Largest orders of the quick search where the bounds are automatic: p, q up to 2 and
// P, Q up to 1.
inline constexpr int kQuickMaxOrder = 2;
inline constexpr int kQuickMaxSeasonalOrder = 1;

// A season found by the selector is used when the seasonal strength at that lag
// reaches this (arima::seasonal_strength).
inline constexpr double kDetectedSeasonStrength = 0.3;

// The ARMA settings of RegularARMAAlgorithm(min_training_data, p_min, p_max, q_min, q_max).
ArimaConfig arma_config(std::int64_t min_training_data, int p_min, int p_max, int q_min, int q_max);

// Throws std::invalid_argument for orders that cannot work (see above).
void validate(const ArimaConfig& config);

class Arima final : public ForecastingModel {
 public:
  explicit Arima(ArimaConfig config);  // validates

  bool is_initialized() const override { return process_.has_value(); }
  double forecast_ahead(std::int64_t steps) const override;
  double forecast_variance(std::int64_t steps) const;
  ModelKind kind() const override { return config_.arma ? ModelKind::Arma : ModelKind::Arima; }
  std::unique_ptr<ForecastingModel> clone() const override;

  const ArimaConfig& config() const { return config_; }
  // The fitted process (nothing before training).
  const arima::ProcessSpec* fitted() const { return process_ ? &process_->spec() : nullptr; }
  double one_step_error() const;
  std::int64_t training_size() const;
  // Takes m as the season setting when the model is untrained, not ARMA and its
  // setting is automatic (0).
  bool suggest_season(int m) override;

  static std::unique_ptr<Arima> read(ByteReader& in, bool arma);

 protected:
  void observe(const double* values, std::size_t n) override;
  void reset_state() override;
  void write_state(ByteWriter& out) const override;
  std::uint16_t format_version() const override;

 private:
  bool try_train();
  int season_for(const std::vector<double>& y) const;
  void step(double y);
  arima::FitOptions fit_options() const;

  ArimaConfig config_;
  std::deque<double> buffer_;
  std::optional<arima::ArimaProcess> process_;
  double last_prediction_ = 0;
  AbsoluteErrorWindow errors_;
};

std::unique_ptr<ForecastingModel> make_arima(const ArimaConfig& config);

}  // namespace qtz::engine
