#pragma once
// Holt-Winters exponential smoothing as an online ForecastingModel.
//
// Model (season length m; m <= 1 means no seasonal component, i.e. Holt's linear
// trend method, optionally damped):
//   additive:        yhat(t+h) = l + phi_h * b + s[(t+h) mod m]
//   multiplicative:  yhat(t+h) = (l + phi_h * b) * s[(t+h) mod m]
//   phi_h = phi + phi^2 + ... + phi^h when damped, h otherwise.
// Smoothing of level l, trend b and season s with alpha, beta, gamma (and the damping
// factor phi) after each observation, as in the usual error-correction form.
//
// Life of a model:
//   1. Untrained: observations are buffered. The training size is
//        training_sample_count                        when it is > 0, else
//        m * training_season_count                    (fixed season m >= 2), or
//        max_samples_per_season * training_season_count (season selector, max > 0),
//      and otherwise (0 or negative everywhere) "all samples of the first update": the
//      number of observations in the first update() call. The size is raised to
//      max(3, 2m) for a fixed season m >= 2 and to 3 otherwise.
//      The training size is how many observations the model needs before it can
//      forecast, not how many it learns from.
//   2. At the end of an update() call that brought the buffer to the training size or
//      beyond, it trains on every buffered observation (so the update that initialises
//      a model trains on all the observations it brings, not only on the first
//      `training size` of them):
//        - the season length: fixed, or found by the selector on the training samples
//          (limited to training size / 2, so two full seasons are always available, and
//          to max_samples_per_season when > 0). Of the selector's candidates the model
//          takes the longest one that is a whole multiple of the strongest one (so a
//          season of 12 whose harmonic 6 is stronger is still found as 12);
//        - initial state and parameters: the one-step errors of all training samples
//          (or, with num_held_out = H > 0, the 1..H-step forecasts of the last H
//          training samples made from the samples before them) are scored with the
//          training error metric and minimised by a deterministic bounded search
//          (qtz/common/optimize.hpp): a coarse grid over the box, then a projected
//          Nelder-Mead refinement; alpha in [0, 1], beta in [0, alpha], gamma in
//          [0, 1 - alpha], phi in [0.8, 0.995] (phi = 1 when not damped). The search
//          runs on alpha and the shares beta / alpha and gamma / (1 - alpha) in [0, 1],
//          its grid reaching both ends of the share of gamma. The region keeps the trend from
//          adapting faster than the level and the season from taking more of an error
//          than the level leaves: outside it the search fitted the training samples by
//          chasing their noise (alpha near 0 with beta near 1: every small move of the
//          level taken as a trend) and forecast worse. Two estimates are made:
//            joint: from a start heuristic on the first (at most ten) seasons (level
//              and trend from the season means, seasonal indices from the detrended
//              data), the parameter search, then a least-squares refinement of the
//              initial state (level, trend, seasonal indices: exact for additive
//              models, Gauss-Newton steps for multiplicative ones; seasons up to 398,
//              at most 4M Jacobian cells, rows beyond that left out of it) and the
//              parameter search again, kept only when the error falls (initial state
//              and parameters estimated together);
//            start: the initial state from the start heuristic on the first three
//              seasons, kept as it is, and the parameter search.
//          The joint estimate always fits the training samples at least as well, but
//          its seasonal indices are those of the whole series and the search may keep
//          them (gamma near 0) where the season has changed. Which of the two the
//          model takes is decided out of sample, at two forecast origins: both are
//          fitted on the samples before the last season and, where three seasons are
//          left before it, on those before the season before the last (without season:
//          one origin, before the last min(12, n / 4) samples), and the start estimate
//          is taken only when its forecasts of the season after each origin have a
//          summed error below 0.9 times the joint one's; the one taken is then fitted again on all
//          training samples, from where it stood and afresh, and the lower training
//          error kept. Series shorter than four seasons (without season: the hold-out
//          plus three samples) take the joint estimate; with num_held_out > 0 the lower
//          training error decides; limit_parameter_search keeps only the grid search
//          from the ten-season heuristic;
//        - on a series of positive values, an estimate that forecasts a value <= 0 at
//          some step 1..H, H = max(training samples, two seasons) (a falling trend, or a
//          swing larger than the level as a false season gives), is replaced by the one
//          of lower training error of two candidates whose forecasts stay above 0 at
//          every step 1..H: the estimate made again with the parameter sets that forecast
//          a value <= 0 within H left out of the search, and a model without trend
//          (beta = 0, trend 0). Those searches press on the edge of what they may
//          forecast, so a candidate is taken first only when its forecasts also stay
//          above a quarter of the series' lowest value over the steps a forecast is used
//          at, U = min(H, max(two seasons, 12)) (lower ones fall far below anything the
//          series has shown: a positive forecast that is not plausible is no better than
//          a negative one; a bound checked further on would flatten a steady fall whose
//          forecasts are plausible wherever they are used); when the one with a trend does
//          not and its trend falls (or neither does), both searches are made again with
//          that bound over U as well, and the one of lower error above both bounds is
//          taken. Where that is the model without
//          trend, an undamped form first tries a trend held fixed (beta = 0) at the first
//          estimate's end trend made as gentle as the bounds need, taken when it fits
//          better. Only when none stays above the bound is the lower-error candidate
//          above 0 taken, and the first estimate stands only when no candidate stays
//          above 0. The test is exact for every step: the trend part of the forecast
//          moves monotonically in h, so each phase's lowest forecast within a horizon is
//          that of its first or its last step there.
//          "Positive" and "0" are those of the caller's scale: a model trained on
//          transformed values is told the value its 0 maps to (positive_floor, e.g. ln 2
//          for ln(v + 2)), and the rule, its plausible bound included, holds above it;
//        - the state is then the filter state after the training samples.
//      The loss runs the same recursion (predict/advance) as the online update.
//      Training is refused (the model stays uninitialised, keeps its newest `training
//      size` observations and tries again at the end of every later update() call on
//      all it then holds) when:
//        - the model is multiplicative and a training value is <= 0 (it then drops the
//          observations up to the newest such value: no window holding one can train,
//          and waits for `training size` observations after it), or NaN-only;
//        - fewer than max(3, 2m) usable samples are available for the season found;
//        - the selector finds no season and forced_initialization is false (with
//          forced_initialization true the model falls back to no season).
//   3. Trained: every observation updates the state online with the fitted parameters
//      (a NaN observation advances the state by its one-step forecast). A multiplicative
//      model that meets a value <= 0 after training keeps going (the value is used as
//      it is); only training is refused on such values.
//      Parameters and the season are never re-estimated after training: reset()
//      followed by a new update() trains afresh.
//
// error_horizon_length / use_full_error_history size the running one-step error
// statistic one_step_error() (mean absolute one-step error after training, over the
// last error_horizon_length updates, or over all of them), kept and stored as
// error_window.hpp's Lifetime tally.
// variance_scale_optimization_threshold_percent is the convergence threshold of the
// Nelder-Mead refinement: it stops when the spread of its simplex errors falls below
// that percent of the best error (and after at most a fixed number of evaluations).
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "qtz/engine/error_metric.hpp"
#include "qtz/engine/error_window.hpp"
#include "qtz/engine/forecasting_model.hpp"
#include "qtz/engine/season_selector.hpp"

namespace qtz::engine {

// Engine defaults (the binding layer exposes them as the algorithm's static fields).
inline constexpr bool kHwDefaultIsDamped = false;
inline constexpr double kHwDefaultVarianceScaleOptimizationThresholdPercent = 0.01;
inline constexpr ErrorMetric kHwDefaultTrainingErrorMetric = ErrorMetric::MSE;
inline constexpr bool kHwDefaultLimitParameterGridSearch = false;

struct HoltWintersConfig {
  int error_horizon_length = 1;
  bool use_full_error_history = true;
  int num_held_out = 0;
  // Fixed season length (used when season_selector is null); <= 1: no season.
  int samples_per_season = 0;
  // Season selector; when set, max_samples_per_season bounds the season it may pick
  // (<= 0: no bound besides the training size).
  std::shared_ptr<SeasonSelector> season_selector;
  int max_samples_per_season = 0;
  bool multiplicative = false;
  int training_season_count = 0;
  std::int64_t training_sample_count = 0;
  bool forced_initialization = true;
  bool damped = kHwDefaultIsDamped;
  double variance_scale_optimization_threshold_percent =
      kHwDefaultVarianceScaleOptimizationThresholdPercent;
  ErrorMetric training_error_metric = kHwDefaultTrainingErrorMetric;
  bool limit_parameter_search = kHwDefaultLimitParameterGridSearch;
  // The value that stands for 0 on the caller's scale, where the caller trains the model
  // on transformed values (ln(v + 2): ln 2): the positivity rule of training holds for a
  // series above it and keeps the forecasts above it.
  double positive_floor = 0.0;
  // Quick fit (not a factory argument, not stored: it only decides how the model trains;
  // the dynamic selection's candidate trains so): the joint estimate alone, without the
  // out-of-sample choice against the start estimate and its refits.
  bool quick_fit = false;
};

// Throws std::invalid_argument for settings that cannot work: negative
// error_horizon_length, num_held_out or training_season_count, a negative or
// non-finite threshold.
void validate(const HoltWintersConfig& config);

struct HoltWintersParameters {
  double alpha = 0, beta = 0, gamma = 0, phi = 1;
};

// Filter state: level, trend and the seasonal indices by phase.
struct HoltWintersState {
  double level = 0, trend = 0;
  std::vector<double> seasonal;  // by phase; empty without season
  std::size_t pos = 0;           // phase of the next observation
};

class HoltWinters final : public ForecastingModel {
 public:
  explicit HoltWinters(HoltWintersConfig config);  // validates

  // True once trained and while the state can forecast finite values (a state that
  // has overflowed, e.g. from a value near the largest double, is not usable).
  bool is_initialized() const override;
  double forecast_ahead(std::int64_t steps) const override;
  ModelKind kind() const override { return ModelKind::HoltWinters; }
  std::unique_ptr<ForecastingModel> clone() const override;

  const HoltWintersConfig& config() const { return config_; }
  // Season length in use (0 before training or without season).
  int season_length() const { return initialized_ ? season_ : 0; }
  const HoltWintersParameters& parameters() const { return params_; }
  // Training error metric value at the chosen parameters (0 before training).
  double training_error() const { return training_error_; }
  // Mean absolute one-step error since training (NaN before any such error).
  double one_step_error() const;
  // Standard deviation of the one-step errors: from the mean absolute online error
  // (times sqrt(pi / 2)) once 10 online errors are in, else from the training error
  // when the training metric is MSE, RMSE or MAE; NaN otherwise.
  double one_step_scale() const override;
  // Training size the model waits for (0 while it is "all of the first update" and no
  // update has come yet).
  std::int64_t training_size() const;

  // Reads the payload written by write_state (called by deserialise_model).
  static std::unique_ptr<HoltWinters> read(ByteReader& in);

 protected:
  void observe(const double* values, std::size_t n) override;
  void reset_state() override;
  void write_state(ByteWriter& out) const override;
  // The extended format when the positive floor is not 0 (it is then written last).
  std::uint16_t format_version() const override;

 private:
  bool try_train();
  void step(double y);  // online update of the trained state

  HoltWintersConfig config_;
  // untrained
  std::deque<double> buffer_;  // newest observations, at most training_size()
  bool seen_update_ = false;
  std::int64_t first_update_size_ = 0;  // samples of the first update ("all of the first")
  bool attempted_ = false;              // a training attempt has failed at least once
  bool pending_ = false;                // always false; the field stays for the stored model bytes
  // trained
  bool initialized_ = false;
  int season_ = 0;
  HoltWintersParameters params_;
  HoltWintersState state_;
  double last_prediction_ = 0;  // one-step prediction made for the last observation
  double training_error_ = 0;
  AbsoluteErrorWindow errors_;
};

std::unique_ptr<ForecastingModel> make_holt_winters(const HoltWintersConfig& config);

}  // namespace qtz::engine
