/*
 * Flags unusual values in a time-ordered stream, one observation per call, and saves and restores
 * the detectors that do so. One detector compares a value with a model's forecast. Another
 * compares the newest window of values with past windows. The third compares the mean of recent
 * forecast residuals with earlier means. The last two first map time stamps to slots of a regular
 * grid and fill skipped slots by interpolation. Each judges a value against state built from
 * earlier ones and then takes it in, so calls must come in increasing time order.
 */
#include "qtz/engine/anomaly.hpp"

#include <algorithm>
#include <boost/math/distributions/normal.hpp>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "qtz/common/errors.hpp"
#include "qtz/engine/serial.hpp"

namespace qtz::engine {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Residuals a detector collects before it trusts its own scale.
constexpr std::int64_t kMinResiduals = 10;
constexpr std::size_t kMaxBlob = std::size_t{1} << 30;
// 2^24 fits in an int, so checked_int can narrow a stored 64-bit setting without loss once it has
// passed this limit.
constexpr int kMaxWindow = 1 << 24;
// Longest gaps (in skipped slots) an observation may open: the KNN detector skips most
// of a long gap (positions stay exact doubles up to 2^52), the residual detector feeds
// every skipped slot to its model.
constexpr std::int64_t kMaxKnnGap = std::int64_t{1} << 52;
// The KNN detector uses this limit as well, for long gaps whose filled values are neither all
// moderate nor NaN.
constexpr std::int64_t kMaxResidualGap = 10'000'000;
// Element operations one windowed-KNN update may spend catching up over a gap.
constexpr double kMaxCatchUpWork = 4.0e9;
// Element operations of one windowed-KNN slot (history length x window size).
constexpr double kMaxUpdateWork = double(1 << 30);

void check_confidence(double c) {
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
  if (!(c > 0.0 && c < 1.0))
    throw std::invalid_argument("confidence must lie strictly between 0 and 1");
}

// A 64-bit length goes before the raw bytes, so read_blob knows where the nested object ends and
// the next field begins.
void write_blob(ByteWriter& w, const std::string& b) {
  w.u64(b.size());
  for (char c : b) w.u8(static_cast<std::uint8_t>(c));
}

std::string read_blob(ByteReader& r) {
  const std::uint64_t n = r.u64();
  // The length is checked before the string is allocated, so a corrupt count cannot ask for more
  // memory than the input could fill.
  if (n > r.remaining() || n > kMaxBlob)
    throw std::invalid_argument("invalid detector bytes: nested object length");
  std::string out(static_cast<std::size_t>(n), '\0');
  for (auto& c : out) c = static_cast<char>(r.u8());
  return out;
}

void write_interp(ByteWriter& w, const Interpolator& i) {
  w.u8(static_cast<std::uint8_t>(i.kind));
  w.f64(i.value);
}

Interpolator read_interp(ByteReader& r) {
  const std::uint8_t k = r.u8();
  // This range test relies on Fill being the highest enumerator. A kind added after it would be
  // written by write_interp but refused here.
  if (k > static_cast<std::uint8_t>(InterpolatorKind::Fill))
    throw std::invalid_argument("invalid detector bytes: interpolator");
  return {static_cast<InterpolatorKind>(k), r.f64()};
}

void write_doubles(ByteWriter& w, const std::deque<double>& d) {
  w.f64_vector(std::vector<double>(d.begin(), d.end()));
}

std::deque<double> read_doubles(ByteReader& r) {
  // The cap of 4 x 2^24 elements leaves room for the longest legal history: with window and
  // history length both below 2^24, h + 2w - 1 stays under 3 x 2^24.
  std::vector<double> v = r.f64_vector(static_cast<std::size_t>(kMaxWindow) * 4);
  return {v.begin(), v.end()};
}

std::shared_ptr<ForecastingModel> read_model(ByteReader& r) {
  return deserialise_model(read_blob(r));
}

// Zero passes here. Settings that must be at least 1 are caught afterwards by the detector's
// constructor.
int checked_int(std::int64_t v, const char* what) {
  if (v < 0 || v > kMaxWindow)
    throw std::invalid_argument(std::string("invalid detector bytes: ") + what);
  return static_cast<int>(v);
}

}  // namespace

double confidence_z(double confidence) {
  check_confidence(confidence);
  // The confidence is two-sided, so half of the remainder goes to each tail: 0.95 asks for the
  // 0.975 quantile, about 1.96.
  return boost::math::quantile(boost::math::normal_distribution<double>(), 0.5 + 0.5 * confidence);
}

std::shared_ptr<PointwiseAnomalyDetector> make_pointwise_detector(double confidence) {
  return std::make_shared<PointwiseAnomalyDetector>(confidence);
}
std::unique_ptr<UpdatableAnomalyDetector> make_bounded_detector(
    std::shared_ptr<ForecastingModel> model, double confidence, bool update_anomalies) {
  return std::make_unique<BoundedAnomalyDetector>(std::move(model), confidence, update_anomalies);
}
std::unique_ptr<UpdatableAnomalyDetector> make_windowed_knn_detector(
    const WindowedKNNSettings& settings) {
  return std::make_unique<WindowedKNNAnomalyDetector>(settings);
}
std::unique_ptr<UpdatableAnomalyDetector> make_windowed_residual_detector(
    std::int64_t regular_interval, int window_size, Interpolator interpolator,
    std::shared_ptr<ForecastingModel> model, std::shared_ptr<PointwiseAnomalyDetector> detector) {
  return std::make_unique<WindowedResidualAnomalyDetector>(
      regular_interval, window_size, interpolator, std::move(model), std::move(detector));
}
void windowed_knn_scan(const WindowedKNNSettings& settings, std::span<const double> values,
                       qtz::OutSpan<std::uint8_t> out, qtz::OutSpan<double> scores) {
  // The detector lives only for this call, so the scan starts with no history and the first values
  // get NaN scores.
  WindowedKNNAnomalyDetector d(settings);
  d.scan(values, out, scores);
}

// ---------------------------------------------------------------------------------
PointwiseAnomalyDetector::PointwiseAnomalyDetector(double confidence)
    : confidence_(confidence), z_(confidence_z(confidence)) {}

// Answers false whenever no judgement is possible: an uninitialised model, a non-finite value or
// forecast, or a scale that is not positive and finite. The model is only read, so the caller
// decides when to update it.
bool PointwiseAnomalyDetector::is_anomaly(const ForecastingModel& model, double timestamp,
                                          double value) const {
  if (!model.is_initialized() || !std::isfinite(value)) return false;
  const double f = model.forecast_at(timestamp);
  const double scale = model.one_step_scale();
  if (!std::isfinite(f) || !(scale > 0.0) || !std::isfinite(scale)) return false;
  // With z = 1.96 and a scale of 2, a value is flagged once it is more than 3.92 from the
  // forecast, on either side.
  return std::fabs(value - f) > z_ * scale;
}

// ---------------------------------------------------------------------------------
std::string UpdatableAnomalyDetector::serialise() const {
  ByteWriter w;
  // write_state gives only the fields. The kind stored around them is what deserialise_detector
  // uses to choose the matching read().
  write_state(w);
  return wrap_payload(static_cast<std::uint16_t>(kind()), w.bytes());
}

std::unique_ptr<UpdatableAnomalyDetector> deserialise_detector(const std::string& bytes) {
  std::size_t begin = 0, size = 0;
  const std::uint16_t kind = unwrap_payload(bytes, begin, size);
  ByteReader in(bytes.data() + begin, size);
  std::unique_ptr<UpdatableAnomalyDetector> d;
  // A new detector type needs a case here as well as its own kind(), or its saved bytes cannot be
  // loaded again.
  switch (static_cast<ModelKind>(kind)) {
    case ModelKind::BoundedAnomalyDetector:
      d = BoundedAnomalyDetector::read(in);
      break;
    case ModelKind::WindowedKNNAnomalyDetector:
      d = WindowedKNNAnomalyDetector::read(in);
      break;
    case ModelKind::WindowedResidualAnomalyDetector:
      d = WindowedResidualAnomalyDetector::read(in);
      break;
    default:
      throw std::invalid_argument("invalid detector bytes: unknown kind " + std::to_string(kind));
  }
  in.expect_end();
  return d;
}

// The spread is taken around zero, not around the mean residual, so a steady forecast bias widens
// it. Two residuals with a square sum of 25 give sqrt(12.5), about 3.54.
double ResidualScale::rms() const {
  return count > 0 ? std::sqrt(sum_squares / double(count)) : kNaN;
}

// ---------------------------------------------------------------------------------
BoundedAnomalyDetector::BoundedAnomalyDetector(std::shared_ptr<ForecastingModel> model,
                                               double confidence, bool update_anomalies)
    : model_(std::move(model)),
      confidence_(confidence),
      z_(confidence_z(confidence)),
      update_anomalies_(update_anomalies) {
  // The model is shared with the caller, not copied: update_and_detect advances the same object.
  // Use clone() for a detector with a model of its own.
  if (!model_) throw std::invalid_argument("the bounded detector needs a forecasting model");
}

double BoundedAnomalyDetector::scale() const {
  // Until ten residuals are collected the model's own one-step scale stands in. From the tenth on,
  // the observed forecast errors decide.
  if (residuals_.count >= kMinResiduals) return residuals_.rms();
  return model_->one_step_scale();
}

bool BoundedAnomalyDetector::is_initialized() const {
  const double s = scale();
  return model_->is_initialized() && std::isfinite(s) && s > 0.0;
}

bool BoundedAnomalyDetector::update_and_detect(std::int64_t timestamp, double value) {
  // Order is checked against the model's clock, so a model that was already fed observations also
  // limits the first stamp accepted here.
  if (model_->has_observations() && timestamp <= model_->last_time_updated())
    throw TimestampOrderError("time stamp " + std::to_string(timestamp) +
                              " is not after the last update time " +
                              std::to_string(model_->last_time_updated()));
  bool anomalous = false;
  double residual = kNaN;
  if (model_->is_initialized() && std::isfinite(value)) {
    // The forecast is made before the model sees the value. Updating first would let an outlier
    // pull the forecast towards itself and hide.
    const double f = model_->forecast_at(static_cast<double>(timestamp));
    residual = value - f;
    const double s = scale();
    if (std::isfinite(residual) && std::isfinite(s) && s > 0.0)
      anomalous = std::fabs(residual) > z_ * s;
  }
  // An anomaly is replaced by NaN unless update_anomalies_ is set, so the model still receives the
  // time stamp but not the outlying value.
  model_->update(timestamp, anomalous && !update_anomalies_ ? kNaN : value);
  // Flagged residuals stay out of the scale even when the model takes the value, so a spike does
  // not widen the band for later ones. Residuals seen while no usable scale exists do count; after
  // ten of them rms() takes over from the model's scale.
  if (!anomalous && std::isfinite(residual)) residuals_.add(residual);
  return anomalous;
}

std::unique_ptr<UpdatableAnomalyDetector> BoundedAnomalyDetector::clone() const {
  auto d = std::make_unique<BoundedAnomalyDetector>(*this);
  d->model_ = model_->clone();  // a clone is independent of the original's model
  return d;
}

// The order of these fields is the format, and read() must take them in the same order. z_ is not
// stored because the constructor derives it from the confidence.
void BoundedAnomalyDetector::write_state(ByteWriter& w) const {
  w.f64(confidence_);
  w.boolean(update_anomalies_);
  w.i64(residuals_.count);
  w.f64(residuals_.sum_squares);
  write_blob(w, model_->serialise());
}

std::unique_ptr<BoundedAnomalyDetector> BoundedAnomalyDetector::read(ByteReader& in) {
  const double c = in.f64();
  const bool upd = in.boolean();
  ResidualScale rs;
  rs.count = in.i64();
  rs.sum_squares = in.f64();
  // The negated comparison also refuses a NaN sum, which would make the scale NaN and silence the
  // detector.
  if (rs.count < 0 || !(rs.sum_squares >= 0))
    throw std::invalid_argument("invalid detector bytes: residual scale");
  std::shared_ptr<ForecastingModel> model = read_model(in);
  std::unique_ptr<BoundedAnomalyDetector> d;
  // The constructor repeats its checks on the stored settings. Its error is rethrown with the
  // prefix that the other loading errors carry.
  try {
    d = std::make_unique<BoundedAnomalyDetector>(std::move(model), c, upd);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string("invalid detector bytes: ") + e.what());
  }
  d->residuals_ = rs;
  return d;
}

// ---------------------------------------------------------------------------------
RegularGrid::RegularGrid(std::int64_t interval, Interpolator interpolator)
    : interval_(interval), interp_(interpolator) {
  // advance() divides by the interval, so zero must not get in.
  if (interval_ < 1) throw std::invalid_argument("regular interval must be >= 1");
}

// Assigns a stamp to its nearest slot and reports how many slots were skipped since the last
// filled one. Each check that can throw comes before the first change to the grid, so a refused
// stamp leaves it as it was.
RegularGrid::Advance RegularGrid::advance(std::int64_t timestamp, double value,
                                          std::int64_t max_gap) {
  if (started_ && timestamp <= last_time_)
    throw TimestampOrderError("time stamp " + std::to_string(timestamp) +
                              " is not after the last update time " + std::to_string(last_time_));
  Advance a;
  if (!started_) {
    started_ = true;
    // The first stamp fixes the origin and fills slot 0. Later slots are counted from it, whatever
    // its own value.
    origin_ = last_time_ = timestamp;
    last_slot_ = 0;
    last_value_ = value;
    a.own = true;
    return a;
  }
  // Nearest slot (the difference of two stamps is taken in long double: no overflow).
  const long double offset =
      static_cast<long double>(timestamp) - static_cast<long double>(origin_);
  // Halves round up. With origin 100 and interval 10, stamp 114 gives 1.4 and slot 1, while 115
  // gives 1.5 and slot 2.
  const long double slot = std::floor(offset / static_cast<long double>(interval_) + 0.5L);
  // The slot's time must be a time stamp: origin + slot * interval inside 64 bits.
  const long double slot_stamp =
      static_cast<long double>(origin_) + slot * static_cast<long double>(interval_);
  // Rounding up can put a slot's time after the stamp itself, so a stamp near the 64-bit limit may
  // be valid while its slot is not.
  if (slot_stamp > static_cast<long double>(std::numeric_limits<std::int64_t>::max()))
    throw std::invalid_argument("time stamp " + std::to_string(timestamp) +
                                " lies beyond the last slot of the regular grid");
  const auto j = static_cast<std::int64_t>(slot);
  if (j > last_slot_ && j - last_slot_ - 1 > max_gap)
    throw std::invalid_argument("time stamp " + std::to_string(timestamp) + " lies " +
                                std::to_string(j - last_slot_) +
                                " regular intervals after the last one; at most " +
                                std::to_string(max_gap + 1) + " are accepted");
  // The clock moves even if the slot turns out to be taken, so the next stamp must still be later
  // than this one.
  last_time_ = timestamp;
  // The first value in a slot wins. With origin 0 and interval 10, stamps 8 and 12 both fall in
  // slot 1; the second returns with own unset and its value is not used.
  if (j <= last_slot_) return a;
  // Going from slot 1 to slot 4 gives a gap of 2 with first_slot 2. Both end values are kept so
  // gap_value can fill slots 2 and 3 on demand.
  a.gap = j - last_slot_ - 1;
  a.first_slot = last_slot_ + 1;
  a.from = last_value_;
  a.to = value;
  a.own = true;
  a.own_slot = j;
  last_slot_ = j;
  last_value_ = value;
  return a;
}

// g counts from 0 within the gap, hence the offset of one. For a gap of 2, g = 0 uses positions 0,
// 1, 3 and g = 1 uses 0, 2, 3. The NaN in the middle marks the value to fill.
double RegularGrid::gap_value(const Advance& a, std::int64_t g) const {
  // Interpolation over three positions (the two ends and the slot) gives what the
  // whole gap would: every kind looks only at the present neighbours of a slot.
  const double times[3] = {0.0, static_cast<double>(g + 1), static_cast<double>(a.gap + 1)};
  const double vals[3] = {a.from, kNaN, a.to};
  double out[3];
  interpolate(interp_, times, vals, out);
  return out[1];
}

// Builds the whole run of slots in memory, oldest first and ending with the observation's own. The
// result is empty if the slot was already filled. The detectors call advance() and gap_value()
// directly instead, so a long gap costs them no such storage.
std::vector<RegularGrid::Slot> RegularGrid::add(std::int64_t timestamp, double value,
                                                std::int64_t max_gap) {
  const Advance a = advance(timestamp, value, max_gap);
  std::vector<Slot> out;
  if (!a.own) return out;
  out.reserve(static_cast<std::size_t>(a.gap) + 1);
  for (std::int64_t g = 0; g < a.gap; ++g)
    out.push_back({slot_time(a.first_slot + g), gap_value(a, g)});
  out.push_back({slot_time(a.own_slot), value});
  return out;
}

void RegularGrid::write(ByteWriter& w) const {
  w.i64(interval_);
  write_interp(w, interp_);
  w.boolean(started_);
  w.i64(origin_);
  w.i64(last_time_);
  w.i64(last_slot_);
  w.f64(last_value_);
}

RegularGrid RegularGrid::read(ByteReader& r) {
  const std::int64_t interval = r.i64();
  if (interval < 1) throw std::invalid_argument("invalid detector bytes: regular interval");
  RegularGrid g(interval, read_interp(r));
  g.started_ = r.boolean();
  g.origin_ = r.i64();
  g.last_time_ = r.i64();
  g.last_slot_ = r.i64();
  g.last_value_ = r.f64();
  // advance() keeps both conditions: slots are counted up from 0 and no accepted stamp precedes
  // the origin.
  if (g.last_slot_ < 0 || g.last_time_ < g.origin_)
    throw std::invalid_argument("invalid detector bytes: grid");
  return g;
}

// ---------------------------------------------------------------------------------
namespace {
void validate(const WindowedKNNSettings& s) {
  check_confidence(s.confidence);
  if (s.k < 1) throw std::invalid_argument("k must be >= 1");
  if (s.window_size < 1 || s.window_size > kMaxWindow)
    throw std::invalid_argument("window size must be >= 1");
  // slot() sees at most history_length past windows, so a smaller history could never supply k
  // neighbours and no score would ever appear.
  if (s.history_length < s.k || s.history_length > kMaxWindow)
    throw std::invalid_argument("history length must be at least k");
  // One update compares a window with every past one: history x window operations.
  if (double(s.history_length) * double(s.window_size) > kMaxUpdateWork)
    throw std::invalid_argument("history length times window size must be at most 2^30");
  // With at least one score required, slot() does not take a quantile of an empty set, where
  // size() - 1 would wrap around.
  if (s.min_windows < 1) throw std::invalid_argument("min windows must be >= 1");
}
}  // namespace

WindowedKNNAnomalyDetector::WindowedKNNAnomalyDetector(const WindowedKNNSettings& settings)
    : settings_(settings),
      grid_(settings.regular_interval, settings.interpolator),
      last_score_(kNaN) {
  validate(settings_);
}

bool WindowedKNNAnomalyDetector::is_initialized() const {
  // Counts the finite scores kept, not the slots seen, so slots that score NaN do not bring the
  // detector closer to being ready.
  return scores_.size() >= static_cast<std::size_t>(settings_.min_windows);
}

// Scores the window that ends at the newest slot. Slot values are kept for the newest
// window, the gap of window_size - 1 slots between it and the newest past window, and
// history_length past windows (each window_size long, ending one slot apart).
bool WindowedKNNAnomalyDetector::slot(double value) {
  const std::size_t w = static_cast<std::size_t>(settings_.window_size);
  const std::size_t h = static_cast<std::size_t>(settings_.history_length);
  // For h = 4 and w = 3 this keeps 9 values: the newest window is 6..8 and past windows start at
  // 0..3. The last of those covers 3..5, so none shares a slot with the newest, which would make
  // its distance misleadingly small.
  const std::size_t keep = h + 2 * w - 1;
  values_.push_back(value);
  if (values_.size() > keep) values_.pop_front();
  const std::size_t n = values_.size();
  // Past windows end at positions e (exclusive end) with e <= n - w, e >= w.
  if (n < 2 * w) {
    last_score_ = kNaN;
    return false;
  }
  const std::size_t newest = n - w;        // start of the newest window
  const std::size_t past = n - 2 * w + 1;  // past windows start at 0 .. n - 2w
  // dist_ is a scratch buffer that is refilled on each full slot, so it is not part of the saved
  // state.
  dist_.resize(past);
  for (std::size_t p = 0; p < past; ++p) {
    double acc = 0;
    for (std::size_t i = 0; i < w; ++i) {
      const double d = values_[p + i] - values_[newest + i];
      acc += d * d;
    }
    dist_[p] = std::sqrt(acc);
  }
  const std::size_t k = static_cast<std::size_t>(settings_.k);
  // The first score needs 2w + k - 1 slots: with w = 3 and k = 2, seven slots give two past
  // windows.
  if (past < k) {
    last_score_ = kNaN;
    return false;
  }
  // Only the k smallest distances have to come first, in no particular order, because they are
  // averaged. Distances 5, 1, 4, 2 with k = 2 give a score of 1.5.
  std::nth_element(dist_.begin(), dist_.begin() + static_cast<std::ptrdiff_t>(k - 1), dist_.end());
  double sum = 0;
  for (std::size_t i = 0; i < k; ++i) sum += dist_[i];
  const double score = sum / double(k);
  last_score_ = score;
  bool anomalous = false;
  if (std::isfinite(score) && scores_.size() >= static_cast<std::size_t>(settings_.min_windows)) {
    // Empirical quantile of the earlier scores at the confidence (the "higher" rule).
    std::vector<double> sorted(scores_.begin(), scores_.end());
    // For 50 scores at confidence 0.95, ceil(47.5) - 1 is index 47, the 48th smallest. Confidence
    // above 0 makes the ceiling at least 1, so the subtraction cannot wrap.
    const std::size_t q = std::min(
        sorted.size() - 1,
        static_cast<std::size_t>(std::ceil(settings_.confidence * double(sorted.size()))) - 1);
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(q), sorted.end());
    anomalous = score > sorted[q];
  }
  // The score joins the history only after it has been judged, so it is not compared with itself.
  // Anomalous scores are kept too, so a lasting change gradually becomes normal.
  if (std::isfinite(score)) {
    scores_.push_back(score);
    if (scores_.size() > h) scores_.pop_front();
  }
  return anomalous;
}

bool WindowedKNNAnomalyDetector::update_and_detect(std::int64_t timestamp, double value) {
  // The detector remembers the newest `keep` slot values and the scores of the newest
  // history_length slots; a slot whose window holds a NaN scores NaN, which is not
  // kept. So after a long gap of finite values the state comes from its last
  // keep + history_length slots alone (every score before them is pushed out), and
  // after a long gap of NaN values from its last `keep` slots (they only replace the
  // values): the slots before are skipped, with the same state as feeding every one.
  // A long gap of other values (infinite ones) is refused; the grid is moved only once
  // the gap is accepted.
  RegularGrid grid = grid_;
  const RegularGrid::Advance a = grid.advance(timestamp, value, kMaxKnnGap);
  const std::int64_t keep = std::int64_t{settings_.history_length} + 2 * settings_.window_size - 1;
  const std::int64_t tail = keep + settings_.history_length;
  std::int64_t g = 0;
  if (a.own && a.gap > tail) {
    const double first = grid.gap_value(a, 0), last = grid.gap_value(a, a.gap - 1);
    const double big = 1e100;  // no distance of such values overflows
    auto ok = [big](double v) { return std::fabs(v) < big; };
    if (ok(first) && ok(last) && ok(value)) {
      // With h = 4 and w = 3, keep is 9 and tail is 13, so a gap of 100 starts at g = 87 and
      // replays only its last 13 slots.
      g = a.gap - tail;  // every skipped value lies between (or equals) these
    } else if (std::isnan(first) && std::isnan(last)) {
      g = a.gap - keep;
    } else if (a.gap > kMaxResidualGap) {
      throw std::invalid_argument("time stamp " + std::to_string(timestamp) + " lies " +
                                  std::to_string(a.gap + 1) +
                                  " regular intervals after the last one, across values that "
                                  "are not finite");
    }
  }
  // Each slot compares its window with up to history_length past ones, so a catch-up
  // costs about slots x history_length x window_size operations: a gap that would take
  // more than kMaxCatchUpWork of them is refused before anything changes.
  if (a.own && a.gap > 0) {
    // The observation's own slot is included. With h = 1000 and w = 100, a long finite gap replays
    // 2199 slots plus this one, about 2.2e8 operations, and is accepted.
    const double slots = double(a.gap - g + 1);
    const double work = slots * double(settings_.history_length) * double(settings_.window_size);
    if (work > kMaxCatchUpWork)
      throw std::invalid_argument(
          "time stamp " + std::to_string(timestamp) + " lies " + std::to_string(a.gap + 1) +
          " regular intervals after the last one: catching up would score " +
          std::to_string(a.gap - g + 1) + " windows against a history of " +
          std::to_string(settings_.history_length) + ", too much work for one update");
  }
  // Nothing after this point refuses the stamp, so the advanced copy becomes the detector's grid.
  // It is stored even when the slot was taken, to keep the newer last time.
  grid_ = grid;
  if (!a.own) return false;
  // Filled slots update values and scores, but their verdicts are dropped: the caller hears only
  // about the observation it passed.
  for (; g < a.gap; ++g) slot(grid_.gap_value(a, g));
  return slot(value);
}

// Treats the values as consecutive slots and bypasses the grid, so no time stamp is recorded.
// Output sizes are checked before the first slot changes any state.
void WindowedKNNAnomalyDetector::scan(std::span<const double> values,
                                      qtz::OutSpan<std::uint8_t> out, qtz::OutSpan<double> scores) {
  const std::size_t n = values.size();
  qtz::check_output(out, static_cast<qtz::Index>(n), "anomaly flags");
  qtz::check_output(scores, static_cast<qtz::Index>(n), "anomaly scores");
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = slot(values[i]) ? 1 : 0;
    // last_score_ belongs to the latest slot() call, so it must be read before the next one.
    scores[i] = last_score_;
  }
}

std::unique_ptr<UpdatableAnomalyDetector> WindowedKNNAnomalyDetector::clone() const {
  return std::make_unique<WindowedKNNAnomalyDetector>(*this);
}

void WindowedKNNAnomalyDetector::write_state(ByteWriter& w) const {
  w.f64(settings_.confidence);
  w.i64(settings_.k);
  w.i64(settings_.min_windows);
  w.i64(settings_.window_size);
  w.i64(settings_.history_length);
  // The grid carries the regular interval and the interpolator, which is why they are not written
  // among the settings; read() takes them back from it.
  grid_.write(w);
  write_doubles(w, values_);
  write_doubles(w, scores_);
  w.f64(last_score_);
}

std::unique_ptr<WindowedKNNAnomalyDetector> WindowedKNNAnomalyDetector::read(ByteReader& in) {
  WindowedKNNSettings s;
  s.confidence = in.f64();
  s.k = checked_int(in.i64(), "k");
  s.min_windows = checked_int(in.i64(), "min windows");
  s.window_size = checked_int(in.i64(), "window size");
  s.history_length = checked_int(in.i64(), "history length");
  RegularGrid grid = RegularGrid::read(in);
  s.regular_interval = grid.interval();
  s.interpolator = grid.interpolator();
  std::unique_ptr<WindowedKNNAnomalyDetector> d;
  try {
    d = std::make_unique<WindowedKNNAnomalyDetector>(s);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string("invalid detector bytes: ") + e.what());
  }
  // The constructor made an unstarted grid from the same settings. This puts back its origin, last
  // time and last slot.
  d->grid_ = grid;
  d->values_ = read_doubles(in);
  d->scores_ = read_doubles(in);
  d->last_score_ = in.f64();
  const std::size_t w = static_cast<std::size_t>(s.window_size),
                    h = static_cast<std::size_t>(s.history_length);
  // slot() removes at most one element per call from each deque, so one that was loaded too long
  // would never shrink to its limit.
  if (d->values_.size() > h + 2 * w - 1 || d->scores_.size() > h)
    throw std::invalid_argument("invalid detector bytes: history longer than its settings");
  return d;
}

// ---------------------------------------------------------------------------------
WindowedResidualAnomalyDetector::WindowedResidualAnomalyDetector(
    std::int64_t regular_interval, int window_size, Interpolator interpolator,
    std::shared_ptr<ForecastingModel> model, std::shared_ptr<PointwiseAnomalyDetector> detector)
    : grid_(regular_interval, interpolator),
      window_size_(window_size),
      model_(std::move(model)),
      detector_(std::move(detector)) {
  if (window_size_ < 1 || window_size_ > kMaxWindow)
    throw std::invalid_argument("window size must be >= 1");
  if (!model_) throw std::invalid_argument("the residual detector needs a forecasting model");
  // Only the confidence and its z are taken from this detector. The test itself is made in slot()
  // on window means, not through is_anomaly().
  if (!detector_) throw std::invalid_argument("the residual detector needs an anomaly detector");
}

bool WindowedResidualAnomalyDetector::is_initialized() const {
  // old_count_ counts ordinary window means, not residuals. With a window of 5 it takes at least
  // 14 finite residuals to reach ten means.
  return model_->is_initialized() && old_count_ >= kMinResiduals;
}

bool WindowedResidualAnomalyDetector::slot(std::int64_t time, double value) {
  // A model handed over already fitted may be ahead of the grid. Such slots are passed over until
  // the grid catches up.
  if (model_->has_observations() && time <= model_->last_time_updated())
    return false;  // model already past it
  double residual = kNaN;
  if (model_->is_initialized() && std::isfinite(value))
    residual = value - model_->forecast_at(static_cast<double>(time));
  // The model receives the value before the verdict is known, so unlike the bounded detector this
  // one also feeds it anomalies.
  model_->update(time, value);
  // Missing values leave the window alone, so it holds the latest finite residuals, which need not
  // come from adjacent slots.
  if (!std::isfinite(residual)) return false;
  window_.push_back(residual);
  if (window_.size() > static_cast<std::size_t>(window_size_)) window_.pop_front();
  if (window_.size() < static_cast<std::size_t>(window_size_)) return false;
  double mean = 0;
  for (double r : window_) mean += r;
  mean /= double(window_.size());
  bool anomalous = false;
  if (old_count_ >= kMinResiduals) {
    // Sample deviation of the earlier means. The minimum count keeps the divisor at 9 or more.
    const double sd = std::sqrt(old_m2_ / double(old_count_ - 1));
    anomalous = std::isfinite(sd) && sd > 0.0 && std::fabs(mean - old_mean_) > detector_->z() * sd;
  }
  // Anomalous means are left out so they do not widen the band. Worked step: one earlier mean of 2
  // and a new one of 4 give delta 2, new mean 3 and a square sum of 2 x (4 - 3) = 2.
  if (!anomalous) {  // the distribution of ordinary window means (Welford)
    const double delta = mean - old_mean_;
    const double new_mean = old_mean_ + delta / double(old_count_ + 1);
    const double new_m2 = old_m2_ + delta * (mean - new_mean);
    if (std::isfinite(new_mean) && std::isfinite(new_m2)) {  // overflowed means are left out
      ++old_count_;
      old_mean_ = new_mean;
      // Rounding must not leave a negative sum, whose square root would be NaN.
      old_m2_ = std::max(new_m2, 0.0);
    }
  }
  return anomalous;
}

bool WindowedResidualAnomalyDetector::update_and_detect(std::int64_t timestamp, double value) {
  // Every skipped slot updates the model: they are fed one by one (not materialised),
  // and a gap longer than kMaxResidualGap slots is refused.
  const RegularGrid::Advance a = grid_.advance(timestamp, value, kMaxResidualGap);
  if (!a.own) return false;
  for (std::int64_t g = 0; g < a.gap; ++g)
    slot(grid_.slot_time(a.first_slot + g), grid_.gap_value(a, g));
  // The model is given the slot's time rather than the raw stamp, so it sees evenly spaced
  // observations. The gap's slots went in first because the model needs increasing times.
  return slot(grid_.slot_time(a.own_slot), value);
}

std::unique_ptr<UpdatableAnomalyDetector> WindowedResidualAnomalyDetector::clone() const {
  // The member-wise copy still shares the model and the detector with the original, so both
  // pointers are replaced with copies below.
  auto d = std::make_unique<WindowedResidualAnomalyDetector>(*this);
  d->model_ = model_->clone();
  d->detector_ = std::make_shared<PointwiseAnomalyDetector>(*detector_);
  return d;
}

void WindowedResidualAnomalyDetector::write_state(ByteWriter& w) const {
  grid_.write(w);
  w.i64(window_size_);
  // The pointwise detector is reduced to its confidence, from which read() builds an equal one.
  w.f64(detector_->confidence());
  write_doubles(w, window_);
  w.i64(old_count_);
  w.f64(old_mean_);
  w.f64(old_m2_);
  write_blob(w, model_->serialise());
}

std::unique_ptr<WindowedResidualAnomalyDetector> WindowedResidualAnomalyDetector::read(
    ByteReader& in) {
  RegularGrid grid = RegularGrid::read(in);
  const int window = checked_int(in.i64(), "window size");
  const double c = in.f64();
  std::deque<double> win = read_doubles(in);
  const std::int64_t count = in.i64();
  // The comma separates two declarations, so mean is read before m2, as write_state wrote them.
  const double mean = in.f64(), m2 = in.f64();
  std::shared_ptr<ForecastingModel> model = read_model(in);
  std::unique_ptr<WindowedResidualAnomalyDetector> d;
  try {
    d = std::make_unique<WindowedResidualAnomalyDetector>(
        grid.interval(), window, grid.interpolator(), std::move(model),
        std::make_shared<PointwiseAnomalyDetector>(c));
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string("invalid detector bytes: ") + e.what());
  }
  bool finite = std::isfinite(mean) && std::isfinite(m2);
  for (double r : win) finite = finite && std::isfinite(r);
  // slot() stores only finite residuals and finite moments and keeps the square sum at zero or
  // more, so other values mean damaged input. A window longer than its setting would never shrink,
  // since slot() drops one residual for each one added.
  if (win.size() > static_cast<std::size_t>(window) || count < 0 || !(m2 >= 0) || !finite)
    throw std::invalid_argument("invalid detector bytes: residual window");
  d->grid_ = grid;
  d->window_ = std::move(win);
  d->old_count_ = count;
  d->old_mean_ = mean;
  d->old_m2_ = m2;
  return d;
}

}  // namespace qtz::engine
