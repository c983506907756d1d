#pragma once
// Dynamic selection: several forecasting models run side by side on the same
// observations, and the forecast is the one of the model whose recent one-step errors
// are lowest.
//
// Candidates, in this fixed order (the order breaks ties):
//   0. Holt-Winters, additive, with the season the candidates share (below; no season
//      when none is found);
//   1. BATS without Box-Cox (bats.hpp);
//   2. ARIMA with automatic orders, differencing and season (seasonal terms where the
//      season selector finds a season; arima.hpp), falling back to the mean or a
//      random walk when no model fits.
// The selection only needs candidates that forecast well, not each model's best fit,
// so every candidate trains by a lean rule that the selection sets and that is not
// stored (it decides how the model trains, nothing after that):
//   - the season is found once, on the values the candidates train on: the caller's
//     season (suggest_season), else the FFT season selector's strongest season, or the
//     longest of its seasons that is a whole multiple of it (the season the
//     Holt-Winters candidate's own selector would find). Holt-Winters takes it as its
//     fixed season and BATS fits it alone (no season when there is none), instead of
//     the season sets of its own selector. ARIMA keeps its own rule (the selector's
//     strongest season where the seasonal strength is clear), the caller's season
//     when one is given;
//   - Holt-Winters: the joint estimate alone (HoltWintersConfig::quick_fit), without
//     the out-of-sample choice against the start estimate and its refits;
//   - BATS: the quick fit (BatsConfig::quick): no trend or a damped one, small search
//     budgets, no ARMA errors (the ARIMA candidate models the autocorrelation);
//   - ARIMA: the quick search (ArimaConfig::quick_search: conditional fits only,
//     candidates screened after one Levenberg-Marquardt iteration, the seasonal search
//     moving one order at a time, automatic orders up to 2 and seasonal ones up to 1).
// Together these cost about a tenth of the candidates' full fits; on real series the
// selection forecasts about as well as with the full fits.
// Every candidate is built to train on all the observations of its first update.
// Candidates count time in observations: they receive the time stamps 0, 1, 2, ...,
// and the model turns its own time stamps into step counts (forecast_at).
//
// Life of a model:
//   1. Untrained: observations are buffered until
//        max(min_training_data, 8)                 (min_training_data > 0)
//        max(size of the first update() call, 8)   (0 or negative: automatic)
//      are there. At the end of the update() call that reaches that count the model
//      initialises on every buffered observation (n of them): each candidate is
//      trained on the first n - H in one update and then takes the last H one at a
//      time, its absolute one-step error being recorded before each of them, with
//        H = max(L, min(n / 5, 50)), lowered to n - 8 (0 when n <= 8),
//      so that the first choice rests on errors on observations the candidates had
//      not been trained on, while every candidate has seen every observation.
//   2. Trained: each observation is first scored against each initialised
//      candidate's one-step forecast (absolute error, when both are finite), then
//      passed on to every candidate. A candidate that was not initialised keeps
//      buffering by its own rules and joins once it initialises.
//   Judging, so that one lucky step never decides: the score of a candidate is the
//   mean of its last W absolute one-step errors, W = max(L, H) with L =
//   error_history_length (at least 1) and H the held-out stretch of the
//   initialisation, so that the first choice rests on all H held-out errors and the
//   caller's length only widens the window afterwards.
//   The selected candidate is the initialised one with the lowest score (a candidate
//   without any error yet counts only when no initialised candidate has one); it is
//   chosen again after every update() call, and the choice moves from a scored,
//   initialised candidate only to one whose score is lower by more than
//   kSwitchMargin (2 %) of its own, so that near-equal candidates do not take turns.
//   Models stored before the held-out judgement (format version 1) keep W = L.
//   is_initialized() is true once the model has initialised and a candidate is
//   initialised. forecast_ahead/forecast_at are the selected candidate's.
// The state is the candidates' own state (each O(model)) and W errors per candidate;
// model bytes of a started model (and of one given a season) carry format version 2.
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <vector>

#include "qtz/engine/bats.hpp"  // kResponseLimit, kResponseSteps
#include "qtz/engine/forecasting_model.hpp"

namespace qtz::engine {

inline constexpr std::int64_t kDynamicSelectionMinTrainingSamples = 8;
inline constexpr std::int64_t kMaxErrorHistoryLength = 1000000;
inline constexpr std::size_t kMaxDynamicSelectionBuffer = 300000;
inline constexpr std::int64_t kMaxHeldOut = 50;  // H below, unless L is longer
inline constexpr double kSwitchMargin = 0.02;    // see "Judging" above

struct DynamicSelectionConfig {
  int error_history_length = 1;        // <= 0: 1
  std::int64_t min_training_data = 0;  // <= 0: the first update's size
  int season = 0;  // a season the caller knows (suggest_season): given to the ARIMA candidate
  // The candidates train by the lean rules above (false: each by its own full rule, the
  // BATS one without the caller's season). Not stored: a model read back is lean.
  bool lean_candidates = true;
};

// Throws std::invalid_argument for an error history longer than kMaxErrorHistoryLength.
void validate(const DynamicSelectionConfig& config);

class DynamicSelection final : public ForecastingModel {
 public:
  explicit DynamicSelection(DynamicSelectionConfig config);  // validates
  DynamicSelection(const DynamicSelection& other);

  bool is_initialized() const override;
  double forecast_ahead(std::int64_t steps) const override;
  ModelKind kind() const override { return ModelKind::DynamicSelection; }
  std::unique_ptr<ForecastingModel> clone() const override;

  const DynamicSelectionConfig& config() const { return config_; }
  std::int64_t training_size() const;
  std::size_t candidate_count() const { return candidates_.size(); }
  // Before the candidates exist: the ARIMA candidate will search seasonal terms at m.
  bool suggest_season(int m) override;
  // Kind of candidate i, its score (NaN without errors) and the selected index
  // (-1 when none is initialised).
  ModelKind candidate_kind(std::size_t i) const;
  // Candidate i once the candidates exist (std::out_of_range before, or for i too large).
  const ForecastingModel& candidate(std::size_t i) const;
  double candidate_score(std::size_t i) const;
  // Whether candidate i is initialised and its forecasts respond steadily.
  bool candidate_steady(std::size_t i) const;
  int selected() const { return selected_; }

  static std::unique_ptr<DynamicSelection> read(ByteReader& in);

 protected:
  void observe(const double* values, std::size_t n) override;
  void reset_state() override;
  void write_state(ByteWriter& out) const override;
  std::uint16_t format_version() const override;

 private:
  struct Candidate {
    std::unique_ptr<ForecastingModel> model;
    std::deque<double> errors;  // newest last, at most window()
    double sum = 0;
    // its response judged (once initialised; not stored: judged again when read) and
    // found steady (steady_response)
    bool checked = false, steady = false;
  };
  void check_responses();
  std::size_t window() const;
  void build_candidates(int shared_season);
  void initialise();
  void score(Candidate& c, double y);
  void choose();

  DynamicSelectionConfig config_;
  std::vector<double> buffer_;
  bool seen_update_ = false;
  std::int64_t first_update_size_ = 0;
  bool started_ = false;  // candidates exist and have the observations
  std::vector<Candidate> candidates_;
  int selected_ = -1;
  std::int64_t fed_ = 0;       // observations passed to the candidates (their next time stamp)
  std::int64_t hold_out_ = 0;  // H of the initialisation (0: a model stored without it)
};

std::unique_ptr<ForecastingModel> make_dynamic_selection(const DynamicSelectionConfig& config);

// Whether the forecasts of a trained model respond steadily to a new observation: the
// response psi_h of its h-step forecast to the one-step error of the next observation
// within kResponseLimit + h for h = 1..kResponseSteps (bats.hpp: the classical smoothing
// region stays within it). Decided from the fitted parameters, so that a model read back
// is judged as the original was: BATS by detail::bounded_response, ARIMA and ARMA by the
// psi weights of their expanded, differenced polynomials; Holt-Winters fits keep to the
// classical region. False for a model that is not initialised.
bool steady_response(const ForecastingModel& model);

// The held-out stretch H of an initialisation on n observations with the error window
// L (see "Life of a model").
std::size_t selection_hold_out(std::size_t n, std::size_t L);
// The season the lean candidates share, from the first n values: `given` when it is
// 2 or more, else the selector's strongest season, or the longest of its seasons that
// is a whole multiple of it (as the Holt-Winters candidate takes it); 0 for none.
int selection_season(const std::vector<double>& values, std::size_t n, int given);

}  // namespace qtz::engine
