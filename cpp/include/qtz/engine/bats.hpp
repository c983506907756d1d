#pragma once
// BATS: exponential smoothing state space model with an optional Box-Cox transform,
// a (damped) trend, ARMA errors and one or more seasons, as an online ForecastingModel.
//
// Model, on the transformed scale z_t = boxcox(y_t, lambda) (z = y without transform;
// lambda = 0 is the logarithm):
//   z_t       = l_{t-1} + phi * b_{t-1} + sum_i s_i(t) + d_t
//   l_t       = l_{t-1} + phi * b_{t-1} + alpha * d_t
//   b_t       = phi * b_{t-1} + beta * d_t                (no trend: b = 0)
//   s_i(t+m_i) = s_i(t) + gamma_i * d_t                   (season i of length m_i)
//   d_t       = sum_k ar_k d_{t-k} + sum_k ma_k e_{t-k} + e_t   (ARMA(p, q) errors)
// e_t is the one-step error. Each season is held as a ring buffer of its m_i indices
// with the phase of the next observation, so one observation costs O(number of
// seasons + p + q): an update never touches the whole state.
//
// Life of a model:
//   1. Untrained: observations are buffered. The model needs
//        max(training_sample_size, 8) observations           (training_sample_size > 0)
//        max(size of the first update() call, 8)             (0 or negative: automatic)
//      before it can forecast; at the end of the update() call that reaches that
//      count it is trained on every buffered observation (the whole first batch, not
//      only the first `training size` of it). A training that is refused (fewer than 8
//      finite values) is tried again at the end of later update() calls; the buffer
//      keeps at most the newest kMaxBatsTrainingSamples observations.
//   2. Training:
//        - seasons: the FFT season selector on the training values (two full cycles
//          needed, so at most n / 2) gives up to 5 candidates; the season sets tried
//          are each candidate that does not divide a stronger one (a season covers
//          its harmonics), the main season (the longest whole multiple of the
//          strongest candidate), and the main season with the next candidate that is
//          neither its divisor nor its multiple;
//        - variants: no season and each season set; no trend, trend, damped trend;
//          with Box-Cox (when box_cox_transform and every value is > 0) and without.
//          Each is fitted by maximum likelihood: the parameters by a bounded
//          Nelder-Mead search with the initial state fixed (started, among others,
//          from the fitted variants it extends, so a larger variant never starts
//          worse), alternated twice with a least-squares solve of the initial state
//          (level, trend, seasonal indices) for the parameters found. The first
//          initial state is the least-squares one for slow smoothing (alpha 0.09,
//          beta 0.05, gamma 0), which amounts to a regression on level, trend and
//          seasonal indices over the whole batch; under Box-Cox it is solved again
//          for each lambda tried (one filter run with a stored decomposition). After
//          the alternation each seasonal parameter is probed 0.1 and 0.2 either side
//          with its own least-squares state, and the search goes on from the best
//          probe that lowers the likelihood (the alternation can stop on a saddle,
//          typically gamma = 0). The variant of lowest AICc (parameters, initial states and
//          variance counted) is kept; a variant whose discount matrix has an eigenvalue outside the
//          unit circle (it would not forget its initial state) is never kept;
//        - ARMA errors: for each of the three variants of lowest AICc, orders p, q in
//          0..2 are chosen for its one-step errors (Hannan-Rissanen regressions, AIC);
//          when an order other than (0, 0) is chosen the variant is refitted with those
//          orders and with the first-order ones (1, 0) and (0, 1) (the smoothing may
//          have absorbed part of the autocorrelation, and the regressions then
//          overfit), each started from the regression coefficients and from zero; a
//          refit is kept when its AICc is the lowest. AR and MA parts are kept
//          stationary and invertible;
//        - bounds: alpha in [0, 2], beta in [-1, 1], gamma_i in [-1, 1], and only
//          parameters with which the model forgets its initial state (no eigenvalue
//          of the discount matrix outside the unit circle) and whose forecasts move
//          with a new observation no faster than the steepest smoothing (the response
//          of the h-step forecast to a one-step error at most 1 + h, for h up to
//          kResponseSteps; on a smooth, nearly exact series the likelihood
//          otherwise runs to the largest gains, a trend whose ARMA errors have an AR
//          part near a unit root among them, and the next noisy observation sends
//          the forecast along a parabola); the classical region 0 <= beta <= alpha,
//          alpha + sum gamma_i <= 1 without ARMA errors always qualifies; phi in
//          [0.8, 0.98], lambda in [0, 1];
//        - the state is the filter state after the last training observation.
//   3. Trained: every observation updates the state with the fitted parameters; a NaN
//      observation (or a value <= 0 under Box-Cox) advances the state by its one-step
//      forecast. Parameters are never re-estimated after training (reset and train
//      again to do so).
// Forecasts are back-transformed (the median of the forecast distribution under
// Box-Cox). forecast_ahead(h) costs O(state) for any h.
#include <cstdint>
#include <memory>
#include <vector>

#include "qtz/engine/forecasting_model.hpp"

namespace qtz::engine {

inline constexpr std::int64_t kBatsMinTrainingSamples = 8;
inline constexpr std::size_t kMaxBatsTrainingSamples = 300000;
inline constexpr int kBatsMaxArmaOrder = 2;
inline constexpr int kBatsMaxSeasons = 2;
// How fast a forecast may move with a new observation: the response psi_h of the h-step
// forecast to the newest one-step error at most kResponseLimit + h for h = 1 to
// kResponseSteps (up to a relative kResponseSlack for the rounding of a response on the
// edge). The classical smoothing region stays within it (psi_h <= alpha + h beta + gamma
// <= 1 + h), and so does a level gain up to 2 without trend; a forecast within it stays
// within the range of the values seen widened by h times that range at step h after an
// outlier. A fit (and the dynamic selection's choice) keeps to it.
inline constexpr double kResponseLimit = 1.0;
inline constexpr int kResponseSteps = 24;
inline constexpr double kResponseSlack = 1e-6;

struct BatsConfig {
  // Observations needed before the model can forecast; <= 0: the first update's size.
  std::int64_t training_sample_size = 0;
  bool box_cox_transform = false;
  // Quick fit (not a factory argument, not stored: it only decides how the model trains;
  // the dynamic selection's candidate trains so): one season set, `season` alone (none
  // when it is below 2 or does not fit twice), no season selector; no trend or a damped
  // one (not the undamped trend); each variant fitted with small search budgets (two
  // starting smoothing levels, 10 then 6 evaluations per parameter, one alternation
  // with the least-squares initial state, no seasonal probes); no ARMA errors.
  bool quick = false;
  int season = 0;
};

// The fitted form and parameters of a trained model.
struct BatsParameters {
  std::vector<int> seasons;  // ascending; empty without season
  bool trend = false;
  bool damped = false;
  bool box_cox = false;
  double lambda = 1.0;  // Box-Cox parameter (1 when no transform)
  double alpha = 0, beta = 0, phi = 1;
  std::vector<double> gamma;  // one per season
  std::vector<double> ar, ma;
  double aic = 0;  // AICc of the kept variant, on its training data
};

class Bats final : public ForecastingModel {
 public:
  explicit Bats(BatsConfig config);

  // True once trained and while the state can forecast finite values (a state that
  // has overflowed, e.g. from a value near the largest double, is not usable).
  bool is_initialized() const override;
  double forecast_ahead(std::int64_t steps) const override;
  ModelKind kind() const override { return ModelKind::Bats; }
  std::unique_ptr<ForecastingModel> clone() const override;

  const BatsConfig& config() const { return config_; }
  // Fitted form and parameters (meaningful once initialised).
  const BatsParameters& parameters() const { return params_; }
  // Observations the model waits for (0 while automatic and no update has come yet).
  std::int64_t training_size() const;
  // One-step prediction (original scale) for the next observation; NaN untrained.
  double next_prediction() const { return forecast_ahead(1); }

  static std::unique_ptr<Bats> read(ByteReader& in);

 protected:
  void observe(const double* values, std::size_t n) override;
  void reset_state() override;
  void write_state(ByteWriter& out) const override;

 private:
  bool try_train();
  void step(double y);

  BatsConfig config_;
  // untrained
  std::vector<double> buffer_;
  bool seen_update_ = false;
  std::int64_t first_update_size_ = 0;
  // trained
  bool initialized_ = false;
  BatsParameters params_;
  double level_ = 0, trend_ = 0;
  std::vector<std::vector<double>> seasonal_;  // ring buffer of each season, by phase
  std::vector<std::int64_t> phase_;            // phase of the next observation per season
  std::vector<double> d_hist_, e_hist_;        // newest first, lengths p and q
  double last_prediction_ = 0;                 // one-step prediction for the last observation
};

std::unique_ptr<ForecastingModel> make_bats(const BatsConfig& config);

namespace detail {
// Whether a model with these parameters forgets its initial state: no eigenvalue of its
// discount matrix outside the unit circle besides the unit one each season shares with
// the level (decided on the characteristic polynomial, in O(states^2)).
bool forgets_initial_state(const BatsParameters& p);
// Whether the forecasts of a model with these parameters respond to a one-step error by
// at most kResponseLimit + h at step h, for h = 1..kResponseSteps (a fit keeps to it
// outside the classical region; models read back are not held to it).
bool bounded_response(const BatsParameters& p);
// The transform of the model (lambda in [0, 1], 0 the logarithm) and its inverse,
// accurate for lambda near 0.
double box_cox(double y, double lambda);
double inv_box_cox(double z, double lambda);
}  // namespace detail

}  // namespace qtz::engine
