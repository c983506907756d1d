/*
 * Forecasts a series by running several model kinds side by side and answering with the one whose
 * recent one-step errors are smallest. Values are buffered until a training size is reached; then
 * the candidates are fitted to the head of the buffer and the held-out rest is replayed to them
 * one value at a time, each value being scored before it is fed. Later values take the same
 * score-then-update path. The choice prefers candidates whose forecasts respond moderately to a
 * new error and changes only for a clear gain. Candidates see positions 0, 1, 2 and so on as time
 * stamps, and reading stored bytes checks them against that count.
 */
#include "qtz/engine/dynamic_selection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "holt_winters_fit.hpp"
#include "qtz/engine/arima.hpp"
#include "qtz/engine/arima_core.hpp"
#include "qtz/engine/bats.hpp"
#include "qtz/engine/holt_winters.hpp"
#include "qtz/engine/interpolators.hpp"
#include "qtz/engine/season_selector.hpp"
#include "qtz/engine/serial.hpp"

namespace qtz::engine {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The candidates, in their fixed order.
const ModelKind kCandidateKinds[] = {ModelKind::HoltWinters, ModelKind::Bats, ModelKind::Arima};
// The position in this array is the candidate's index everywhere: in selected_, in
// candidate_kind() and in the stored bytes. Reordering or extending it makes read() refuse models
// stored earlier.
constexpr std::size_t kCandidateCount = sizeof kCandidateKinds / sizeof kCandidateKinds[0];

// Only a lean candidate set uses the shared season, and only for Holt-Winters and BATS; otherwise
// these two find their own. ARIMA receives the configured season in both modes, where 0 leaves the
// detection to it.
std::unique_ptr<ForecastingModel> make_candidate(ModelKind kind, int season, int shared,
                                                 bool lean) {
  switch (kind) {
    case ModelKind::HoltWinters: {
      HoltWintersConfig c;
      if (lean) {
        c.samples_per_season = shared;  // what its own selector and pick would find
      } else {
        c.season_selector = make_fft_season_selector(0.0, 0);
        c.forced_initialization = true;  // no season found: no season
      }
      c.quick_fit = lean;  // the joint estimate alone (holt_winters.hpp)
      return make_holt_winters(c);
    }
    case ModelKind::Bats: {
      BatsConfig c;    // without Box-Cox
      c.quick = lean;  // one season set, lean searches (bats.hpp)
      c.season = lean ? shared : 0;
      return make_bats(c);
    }
    case ModelKind::Arima: {
      ArimaConfig c;  // automatic orders, differencing and season (arima.hpp)
      c.min_training_data = 0;
      c.force_model = true;  // nothing fits: the mean or a random walk
      c.season = season;
      c.quick_search = lean;  // conditional fits only (arima.hpp)
      return make_arima(c);
    }
    default:
      throw std::logic_error("no such candidate");
  }
}

// Within kResponseLimit + h at step h (bats.hpp), up to the slack for rounding.
bool within_response_limit(double psi, int h) {
  // The limit grows by one per step, so a response rising linearly like h + 1 keeps pace with it,
  // while a faster one can break through. A NaN response fails the comparison and counts as
  // outside.
  return std::fabs(psi) <= (kResponseLimit + double(h)) * (1.0 + kResponseSlack);
}

// The length goes first so that read_blob() knows where a nested model's bytes end and the next
// field begins.
void write_blob(ByteWriter& w, const std::string& s) {
  w.u64(s.size());
  for (char c : s) w.u8(static_cast<std::uint8_t>(c));
}

std::string read_blob(ByteReader& r) {
  std::uint64_t n = r.u64();
  // The length comes from the input, so it is compared with the bytes left before a string of that
  // size is allocated.
  if (n > r.remaining()) throw std::invalid_argument("invalid model bytes: truncated");
  std::string s(static_cast<std::size_t>(n), '\0');
  for (auto& c : s) c = static_cast<char>(r.u8());
  return s;
}

}  // namespace

// Season length from the first n values of y, which must hold at least that many. A given length
// of 2 or more wins unseen; fewer than 4 values give 0, meaning no season. Gaps are filled in a
// copy, so the caller's series keeps its missing values for the fits.
int selection_season(const std::vector<double>& y, std::size_t n, int given) {
  if (given >= 2) return given;
  if (n < 4) return 0;
  std::vector<double> filled(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n));
  fill_non_finite_linear(filled);
  const RegularFFTSeasonSelector selector(0.0, 0);
  const std::vector<int> cands =
      selector.season_lengths_limited(filled.data(), n, 5, static_cast<int>(n / 2));
  const int m = hw_fit::pick_season(cands);  // as the Holt-Winters candidate would
  return m >= 2 ? m : 0;
}

// Number of newest values kept back from the first fit to score the candidates. It starts as a
// fifth of the series, capped at kMaxHeldOut, but no less than L: with n = 100 and L = 30, n / 5
// is 20, so H starts at 30. A series no longer than the training minimum holds nothing out, and
// its candidates begin without scores.
std::size_t selection_hold_out(std::size_t n, std::size_t L) {
  std::size_t H =
      std::max<std::size_t>(L, std::min<std::size_t>(n / 5, static_cast<std::size_t>(kMaxHeldOut)));
  const std::size_t least = static_cast<std::size_t>(kDynamicSelectionMinTrainingSamples);
  if (n <= least)
    H = 0;
  else if (n - H < least)
    H = n - least;
  return H;
}

// Only the upper end is checked: zero and negative lengths are accepted because window() treats
// them as 1.
void validate(const DynamicSelectionConfig& c) {
  if (c.error_history_length > kMaxErrorHistoryLength)
    throw std::invalid_argument("error history length must be at most " +
                                std::to_string(kMaxErrorHistoryLength));
}

DynamicSelection::DynamicSelection(DynamicSelectionConfig config) : config_(config) {
  validate(config_);
}

// The candidates own their models through unique pointers, so each one is cloned and the rest of
// its record copied by hand. A new member of the class or of Candidate has to be added here too,
// or clones will lose it.
DynamicSelection::DynamicSelection(const DynamicSelection& o)
    : ForecastingModel(o),
      config_(o.config_),
      buffer_(o.buffer_),
      seen_update_(o.seen_update_),
      first_update_size_(o.first_update_size_),
      started_(o.started_),
      selected_(o.selected_),
      fed_(o.fed_),
      hold_out_(o.hold_out_) {
  for (const Candidate& c : o.candidates_) {
    Candidate k;
    k.model = c.model->clone();
    k.errors = c.errors;
    k.sum = c.sum;
    k.checked = c.checked;
    k.steady = c.steady;
    candidates_.push_back(std::move(k));
  }
}

std::unique_ptr<ForecastingModel> DynamicSelection::clone() const {
  return std::unique_ptr<ForecastingModel>(new DynamicSelection(*this));
}

std::unique_ptr<ForecastingModel> make_dynamic_selection(const DynamicSelectionConfig& config) {
  return std::make_unique<DynamicSelection>(config);
}

// Number of errors a candidate's score averages. It is at least the held-out stretch, so the
// errors from the first replay are not dropped during that replay: a history length of 10 with 40
// values held out gives 40.
std::size_t DynamicSelection::window() const {
  return std::max(static_cast<std::size_t>(std::max(1, config_.error_history_length)),
                  static_cast<std::size_t>(hold_out_));
}

// Number of buffered values that starts training: the configured size or, without one, the size of
// the first update, raised to the minimum either way. 0 means that no target is known yet.
std::int64_t DynamicSelection::training_size() const {
  std::int64_t t = config_.min_training_data > 0 ? config_.min_training_data : first_update_size_;
  if (t <= 0) return 0;
  return std::max(t, kDynamicSelectionMinTrainingSamples);
}

// Training alone is not enough: if no candidate could be initialised, selected_ stays -1. The
// candidates are still fed, and a later choose() can pick one that has become ready.
bool DynamicSelection::is_initialized() const { return started_ && selected_ >= 0; }

// Works before the candidates are built, as it reads the fixed table; i must be below
// kCandidateCount.
ModelKind DynamicSelection::candidate_kind(std::size_t i) const { return kCandidateKinds[i]; }

const ForecastingModel& DynamicSelection::candidate(std::size_t i) const {
  if (i >= candidates_.size()) throw std::out_of_range("no such candidate");
  return *candidates_[i].model;
}

// Mean absolute one-step error over the window, or NaN when nothing has been scored, which callers
// must tell apart from a perfect 0.
double DynamicSelection::candidate_score(std::size_t i) const {
  if (i >= candidates_.size() || candidates_[i].errors.empty()) return kNaN;
  return candidates_[i].sum / double(candidates_[i].errors.size());
}

double DynamicSelection::forecast_ahead(std::int64_t steps) const {
  if (!is_initialized()) return kNaN;
  return candidates_[static_cast<std::size_t>(selected_)].model->forecast_ahead(steps);
}

// Must run before the model is updated with y, or the forecast would already know the value it is
// judged on. Missing values and unusable forecasts add no error, so candidates can have histories
// of different lengths. With a window of 3 and errors 1, 2, 3 (sum 6), a new error of 4 makes the
// sum 10, and dropping the 1 leaves 9.
void DynamicSelection::score(Candidate& c, double y) {
  if (!c.model->is_initialized() || !std::isfinite(y)) return;
  const double f = c.model->forecast_ahead(1);
  if (!std::isfinite(f)) return;
  const double e = std::fabs(y - f);
  if (!std::isfinite(e)) return;  // too large to represent: not measured
  c.errors.push_back(e);
  c.sum += e;
  while (c.errors.size() > window()) {
    c.sum -= c.errors.front();
    c.errors.pop_front();
  }
  // keep the running sum exact enough over long runs
  if (c.errors.size() == window() && (fed_ % 4096) == 0) {
    // Adding and subtracting leaves rounding residue in the sum, so it is rebuilt from the stored
    // errors. A candidate that records no error at a multiple of 4096 waits for a later one.
    c.sum = 0;
    for (double v : c.errors) c.sum += v;
  }
}

// Whether a new error moves the model's forecasts within the limit at every step checked. An
// uninitialised model has no parameters to judge and is not steady. The casts below rely on kind()
// matching the concrete class.
bool steady_response(const ForecastingModel& model) {
  if (!model.is_initialized()) return false;
  switch (model.kind()) {
    case ModelKind::Bats:
      return detail::bounded_response(static_cast<const Bats&>(model).parameters());
    case ModelKind::Arima:
    case ModelKind::Arma: {
      // the psi weights of the expanded, differenced polynomials
      const arima::ProcessSpec* s = static_cast<const Arima&>(model).fitted();
      if (!s) return false;
      // Entry h is the effect of the newest error on the forecast h steps ahead. Entry 0 belongs
      // to the error's own time, so one weight more than kResponseSteps is requested and the loop
      // starts at 1. A series differenced twice with no other terms has weights 1, 2, 3, and so
      // on.
      const std::vector<double> psi = arima::ArmaStateSpace::psi_weights_delta(
          arima::expand_ar(s->phi, s->sphi, s->m), arima::expand_ma(s->theta, s->stheta, s->m),
          arima::differencing_polynomial(s->d, s->D, s->m),
          static_cast<std::size_t>(kResponseSteps) + 1);
      for (int h = 1; h <= kResponseSteps; ++h)
        if (!within_response_limit(psi[static_cast<std::size_t>(h)], h)) return false;
      return true;
    }
    default:
      // Holt-Winters: its fit keeps the smoothing parameters in the classical region
      // (beta <= alpha <= 1, gamma <= 1 - alpha), where psi_h <= 1 + h
      return true;
  }
}

// The verdict is cached per candidate, since choose() runs after every update. A candidate not yet
// initialised stays unchecked and is looked at again next time; code that changes a model's
// parameters afterwards would have to clear the flag.
void DynamicSelection::check_responses() {
  for (Candidate& c : candidates_)
    if (!c.checked && c.model->is_initialized()) {
      c.steady = steady_response(*c.model);
      c.checked = true;
    }
}

bool DynamicSelection::candidate_steady(std::size_t i) const {
  return i < candidates_.size() && candidates_[i].checked && candidates_[i].steady;
}

// Picks the candidate that answers forecasts and stores its index, or -1 when none is initialised.
// Relies on the flags that check_responses() refreshes first.
void DynamicSelection::choose() {
  check_responses();
  // candidates whose forecasts respond steadily, unless none of the initialised ones does
  bool any_steady = false;
  for (const Candidate& c : candidates_) any_steady = any_steady || (c.checked && c.steady);
  int best = -1;
  bool best_scored = false;
  double best_score = 0;
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    const Candidate& c = candidates_[i];
    if (!c.model->is_initialized() || (any_steady && !c.steady)) continue;
    const bool scored = !c.errors.empty();
    const double s = scored ? c.sum / double(c.errors.size()) : 0.0;
    // A scored candidate beats an unscored one whatever its error, and among scored ones the lower
    // mean wins. Equal scores, or no scores at all, keep the earlier candidate in the fixed order.
    // With scores none, 5 and 4, the pick moves from the first to the second to the third.
    if (best < 0 || (scored && !best_scored) ||
        (scored == best_scored && scored && s < best_score)) {
      best = static_cast<int>(i);
      best_scored = scored;
      best_score = s;
    }
  }
  // the choice moves only to a candidate that is clearly better: between near-equal
  // candidates it would follow the noise of the newest errors
  if (best >= 0 && best_scored && selected_ >= 0 && best != selected_ &&
      static_cast<std::size_t>(selected_) < candidates_.size()) {
    // With a current score of 10, a challenger must score below 10 * (1 - kSwitchMargin) to take
    // over. The current candidate loses this protection when it is unsteady while another is
    // steady, or when it has no score.
    const Candidate& cur = candidates_[static_cast<std::size_t>(selected_)];
    if (cur.model->is_initialized() && (cur.steady || !any_steady) && !cur.errors.empty() &&
        best_score >= (1.0 - kSwitchMargin) * (cur.sum / double(cur.errors.size())))
      best = selected_;
  }
  selected_ = best;
}

void DynamicSelection::build_candidates(int shared) {
  candidates_.clear();
  for (ModelKind k : kCandidateKinds) {
    Candidate c;
    c.model = make_candidate(k, config_.season, shared, config_.lean_candidates);
    candidates_.push_back(std::move(c));
  }
}

// Runs once the buffer is long enough. With 100 values and 20 held out, positions 0 to 79 are
// fitted in one batch and 80 to 99 are scored and fed singly, so the first choice rests on
// forecasts of values the fit did not see.
void DynamicSelection::initialise() {
  const std::size_t n = buffer_.size();
  const std::size_t H = selection_hold_out(n, window());
  const std::size_t head = n - H;
  // The season is sought in the head alone, so the held-out values do not influence the candidates
  // they will judge.
  build_candidates(selection_season(buffer_, head, config_.season));
  // Set after window() has supplied the plain history length above and before any scoring, so that
  // the window is wide enough for the errors of the replay.
  hold_out_ = static_cast<std::int64_t>(H);
  std::vector<std::int64_t> ts(n);
  for (std::size_t i = 0; i < n; ++i) ts[i] = static_cast<std::int64_t>(i);
  for (Candidate& c : candidates_) c.model->update(ts.data(), buffer_.data(), head);
  fed_ = static_cast<std::int64_t>(head);
  for (std::size_t i = head; i < n; ++i) {
    for (Candidate& c : candidates_) {
      score(c, buffer_[i]);
      c.model->update(ts[i], buffer_[i]);
    }
    ++fed_;
  }
  started_ = true;
  // From here the candidates carry the state; read() refuses a started model whose buffer is not
  // empty.
  buffer_.clear();
  buffer_.shrink_to_fit();
  choose();
}

// Before training, values are only collected; the call that reaches the target also trains.
// Afterwards each value is scored and fed to all candidates, including those not selected, so that
// their scores stay comparable.
void DynamicSelection::observe(const double* values, std::size_t n) {
  if (!seen_update_) {
    seen_update_ = true;
    // Capped like the buffer itself, since a training target beyond the buffer's limit could never
    // be reached.
    first_update_size_ =
        static_cast<std::int64_t>(std::min<std::size_t>(n, kMaxDynamicSelectionBuffer));
  }
  if (started_) {
    for (std::size_t i = 0; i < n; ++i) {
      for (Candidate& c : candidates_) {
        score(c, values[i]);
        c.model->update(fed_, values[i]);
      }
      ++fed_;
    }
    // The choice is made once per call, not per value. As it depends on the current selection, the
    // same values split into several calls can end in a different selection.
    choose();
    return;
  }
  buffer_.insert(buffer_.end(), values, values + n);
  if (buffer_.size() > kMaxDynamicSelectionBuffer)
    buffer_.erase(buffer_.begin(),
                  buffer_.end() - static_cast<std::ptrdiff_t>(kMaxDynamicSelectionBuffer));
  const std::int64_t target = training_size();
  if (target > 0 && static_cast<std::int64_t>(buffer_.size()) >= target) initialise();
}

// Takes a season length from outside only while it can still matter and none is set: the first
// accepted value stays, and later ones return false. An accepted season also switches the stored
// form to the extended version.
bool DynamicSelection::suggest_season(int m) {
  if (started_ || config_.season != 0 || m < 2 || m > arima::kMaxSeason) return false;
  config_.season = m;
  return true;
}

// Returns to the state before the first update but leaves config_ alone, so a season accepted by
// suggest_season() survives the reset.
void DynamicSelection::reset_state() {
  buffer_.clear();
  seen_update_ = false;
  first_update_size_ = 0;
  started_ = false;
  candidates_.clear();
  selected_ = -1;
  fed_ = 0;
  hold_out_ = 0;
}

// The extended layout is used only when there is a season or a held-out stretch to store; other
// models keep the plain one.
std::uint16_t DynamicSelection::format_version() const {
  return (started_ && hold_out_ > 0) || config_.season != 0 ? kExtendedFormatVersion
                                                            : kFormatVersion;
}

// The order of fields must match read(). Error sums and steadiness flags are not stored, because
// read() derives them again from the errors and the models.
void DynamicSelection::write_state(ByteWriter& w) const {
  const bool extended = format_version() == kExtendedFormatVersion;
  w.i64(config_.error_history_length);
  w.i64(config_.min_training_data);
  if (extended) w.i64(config_.season);
  w.boolean(seen_update_);
  w.i64(first_update_size_);
  w.f64_vector(buffer_);
  w.boolean(started_);
  if (!started_) return;
  w.i64(fed_);
  w.i64(selected_);
  if (extended) w.i64(hold_out_);
  w.u64(candidates_.size());
  for (const Candidate& c : candidates_) {
    write_blob(w, c.model->serialise());
    w.f64_vector(std::vector<double>(c.errors.begin(), c.errors.end()));
  }
}

// Rebuilds a model from bytes, throwing invalid_argument on values that contradict each other. The
// settings are filled in after construction, past validate(), so their ranges are checked here.
std::unique_ptr<DynamicSelection> DynamicSelection::read(ByteReader& in) {
  auto bad = [](const char* what) {
    throw std::invalid_argument(std::string("invalid model bytes: ") + what);
  };
  auto model = std::make_unique<DynamicSelection>(DynamicSelectionConfig{});
  DynamicSelection& d = *model;
  d.read_time_state(in);
  std::int64_t L = in.i64();
  if (L < std::numeric_limits<int>::min() || L > kMaxErrorHistoryLength)
    bad("error history length");
  d.config_.error_history_length = static_cast<int>(L);
  d.config_.min_training_data = in.i64();
  const bool extended = in.version() == kExtendedFormatVersion;
  if (extended) {
    const std::int64_t season = in.i64();
    if (season < 0 || season > arima::kMaxSeason) bad("season");
    d.config_.season = static_cast<int>(season);
  }
  d.seen_update_ = in.boolean();
  d.first_update_size_ = in.i64();
  d.buffer_ = in.f64_vector(kMaxDynamicSelectionBuffer);
  d.started_ = in.boolean();
  if (d.seen_update_ != d.has_observations()) bad("update flag does not match the time stamps");
  if (d.first_update_size_ < 0 || (!d.seen_update_ && d.first_update_size_ != 0) ||
      d.first_update_size_ > static_cast<std::int64_t>(kMaxDynamicSelectionBuffer))
    bad("first update size");
  if (static_cast<std::int64_t>(d.buffer_.size()) > d.observation_count())
    bad("buffer longer than the observations");
  if (!d.started_) return model;
  if (!d.buffer_.empty()) bad("buffer of a started model");
  d.fed_ = in.i64();
  if (d.fed_ != d.observation_count()) bad("candidates out of step with the observations");
  std::int64_t sel = in.i64();
  // version 2: the held-out stretch that widens the window (version 1: the window is L)
  d.hold_out_ = 0;
  if (extended) {
    // Has to be known before the candidates are read, because window() bounds the length of their
    // error histories. The upper bound follows from selection_hold_out(), which starts from the
    // larger of the history length (at least 1) and a stretch of at most kMaxHeldOut.
    d.hold_out_ = in.i64();
    if (d.hold_out_ < 0 || d.hold_out_ > d.fed_ ||
        d.hold_out_ > std::max<std::int64_t>({L, 1, kMaxHeldOut}))
      bad("held-out stretch");
  }
  std::uint64_t count = in.u64();
  if (count != kCandidateCount) bad("candidate count");
  for (std::size_t i = 0; i < kCandidateCount; ++i) {
    Candidate c;
    c.model = deserialise_model(read_blob(in));
    if (c.model->kind() != kCandidateKinds[i]) bad("candidate kind");
    // Candidates were fed positions counted from 0, so after fed_ values the last time stamp must
    // be fed_ - 1.
    if (c.model->observation_count() != d.fed_ ||
        (d.fed_ > 0 && c.model->last_time_updated() != d.fed_ - 1))
      bad("candidate out of step with the observations");
    std::vector<double> errs = in.f64_vector(d.window());
    for (double e : errs) {
      if (!(e >= 0.0) || !std::isfinite(e)) bad("error history");
      c.sum += e;
    }
    c.errors.assign(errs.begin(), errs.end());
    d.candidates_.push_back(std::move(c));
  }
  // the stored choice stands (a fresh choice could differ in the last bit of a tie)
  bool any = false;
  for (const Candidate& c : d.candidates_) any = any || c.model->is_initialized();
  if (sel < -1 || sel >= static_cast<std::int64_t>(kCandidateCount)) bad("selected candidate");
  // A selected candidate must be initialised, and -1 is accepted only when none is, which are the
  // outcomes choose() can leave behind.
  if (sel >= 0 ? !d.candidates_[static_cast<std::size_t>(sel)].model->is_initialized() : any)
    bad("selected candidate");
  d.selected_ = static_cast<int>(sel);
  // a choice stored before the candidates' responses were judged stands only when it
  // responds steadily or no initialised candidate does
  d.check_responses();
  if (sel >= 0 && !d.candidates_[static_cast<std::size_t>(sel)].steady)
    for (const Candidate& c : d.candidates_)
      if (c.checked && c.steady) {
        // Without a current selection choose() starts afresh, with no margin in favour of the
        // stored one.
        d.selected_ = -1;
        d.choose();
        break;
      }
  return model;
}

}  // namespace qtz::engine
