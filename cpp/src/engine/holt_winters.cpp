#include "qtz/engine/holt_winters.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include <Eigen/Dense>

#include "qtz/common/optimize.hpp"
#include "qtz/engine/interpolators.hpp"
#include "qtz/engine/serial.hpp"

namespace qtz::engine {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPhiMin = 0.8, kPhiMax = 0.98;
constexpr int kMaxSeason = 1 << 24;
constexpr std::size_t kMaxStoredValues = std::size_t{1} << 27;
constexpr std::size_t kMaxLeastSquaresStates = 400;
constexpr std::size_t kMaxLeastSquaresCells = std::size_t{1} << 22;

// ---------------------------------------------------------------------------------
// Filter state and one step of the recursions.
struct State {
  double level = 0, trend = 0;
  std::vector<double> seasonal;  // by phase; empty without season
  std::size_t pos = 0;           // phase of the next observation
};

struct Params {
  double alpha, beta, gamma, phi;
};

inline double predict_one(const State& s, const Params& p, bool mult) {
  double base = s.level + p.phi * s.trend;
  if (s.seasonal.empty()) return base;
  double sea = s.seasonal[s.pos];
  return mult ? base * sea : base + sea;
}

// Advances the state by the observation y (NaN: by the prediction `pred`).
inline void advance(State& s, const Params& p, bool mult, double y, double pred) {
  if (std::isnan(y)) y = pred;
  const double prev = s.level + p.phi * s.trend;  // level + damped trend before y
  if (s.seasonal.empty()) {
    double l = p.alpha * y + (1.0 - p.alpha) * prev;
    s.trend = p.beta * (l - s.level) + (1.0 - p.beta) * p.phi * s.trend;
    s.level = l;
    return;
  }
  double& sea = s.seasonal[s.pos];
  double l;
  if (mult) {
    double ys = sea != 0.0 ? y / sea : y;
    l = p.alpha * ys + (1.0 - p.alpha) * prev;
    double yl = prev != 0.0 ? y / prev : sea;
    sea = p.gamma * yl + (1.0 - p.gamma) * sea;
  } else {
    l = p.alpha * (y - sea) + (1.0 - p.alpha) * prev;
    sea = p.gamma * (y - prev) + (1.0 - p.gamma) * sea;
  }
  s.trend = p.beta * (l - s.level) + (1.0 - p.beta) * p.phi * s.trend;
  s.level = l;
  if (++s.pos == s.seasonal.size()) s.pos = 0;
}

inline double damped_sum(double phi, std::int64_t h) {
  if (phi == 1.0) return static_cast<double>(h);
  return phi * (1.0 - std::pow(phi, static_cast<double>(h))) / (1.0 - phi);
}

inline double forecast_h(const State& s, const Params& p, bool mult, std::int64_t h) {
  double base = s.level + damped_sum(p.phi, h) * s.trend;
  if (s.seasonal.empty()) return base;
  const std::int64_t m = static_cast<std::int64_t>(s.seasonal.size());
  const std::size_t idx = static_cast<std::size_t>((static_cast<std::int64_t>(s.pos) + (h - 1) % m) % m);
  double sea = s.seasonal[idx];
  return mult ? base * sea : base + sea;
}

// ---------------------------------------------------------------------------------
// Initial state from the training data (NaN filled linearly for this purpose only).
State initial_state(const std::vector<double>& raw, int m, bool mult) {
  std::vector<double> y = raw;
  fill_non_finite_linear(y);
  const std::size_t n = y.size();
  State s;
  if (m < 2) {
    // Line through the first few points.
    std::size_t k = std::min<std::size_t>(n, 10);
    double st = 0, sy = 0, stt = 0, sty = 0;
    for (std::size_t i = 0; i < k; ++i) {
      st += double(i);
      sy += y[i];
      stt += double(i) * double(i);
      sty += double(i) * y[i];
    }
    double den = double(k) * stt - st * st;
    double b = den > 0 ? (double(k) * sty - st * sy) / den : 0.0;
    double a = (sy - b * st) / double(k);
    s.level = a - b;
    s.trend = b;
    return s;
  }
  const std::size_t mm = static_cast<std::size_t>(m);
  const std::size_t seasons = n / mm;  // >= 1 (callers ensure n >= 2m normally)
  std::vector<double> means(seasons, 0.0);
  for (std::size_t j = 0; j < seasons; ++j) {
    double acc = 0;
    for (std::size_t i = 0; i < mm; ++i) acc += y[j * mm + i];
    means[j] = acc / double(m);
  }
  // Line through the season means at the centres of their seasons.
  double b = 0.0, a = means[0] - b * (double(m) - 1.0) / 2.0;
  if (seasons >= 2) {
    // Use at most the first four seasons for the trend: the start of the series matters.
    std::size_t k = std::min<std::size_t>(seasons, 4);
    double st = 0, sy = 0, stt = 0, sty = 0;
    for (std::size_t j = 0; j < k; ++j) {
      double t = double(j * mm) + (double(m) - 1.0) / 2.0;
      st += t;
      sy += means[j];
      stt += t * t;
      sty += t * means[j];
    }
    double den = double(k) * stt - st * st;
    b = den > 0 ? (double(k) * sty - st * sy) / den : 0.0;
    a = (sy - b * st) / double(k);
  }
  s.seasonal.assign(mm, 0.0);
  std::vector<double> cnt(mm, 0.0);
  // One observation's share of the seasonal index of phase i, against the base value
  // (moving average or trend line) at its time.
  auto add_index = [&](std::size_t i, double v, double base) {
    if (mult && base == 0.0) return;
    s.seasonal[i] += mult ? v / base : v - base;
    cnt[i] += 1;
  };
  if (seasons >= 3) {
    // Classical decomposition: detrend by the centred moving average of one season
    // (2 x m for an even m), which follows a wandering level as well.
    const std::size_t half = mm / 2;
    std::vector<double> csum(n + 1, 0.0);
    for (std::size_t t = 0; t < n; ++t) csum[t + 1] = csum[t] + y[t];
    for (std::size_t t = half; t + half < n; ++t) {
      double ma;
      if (mm % 2 == 1) {
        ma = (csum[t + half + 1] - csum[t - half]) / double(m);
      } else {
        if (t + half >= n) continue;
        double inner = csum[t + half] - csum[t - half + 1];
        ma = (inner + 0.5 * (y[t - half] + y[t + half])) / double(m);
      }
      add_index(t % mm, y[t], ma);
    }
  } else {
    for (std::size_t j = 0; j < seasons; ++j)
      for (std::size_t i = 0; i < mm; ++i) {
        std::size_t t = j * mm + i;
        add_index(i, y[t], a + b * double(t));
      }
  }
  double norm = 0;
  for (std::size_t i = 0; i < mm; ++i) {
    s.seasonal[i] = cnt[i] > 0 ? s.seasonal[i] / cnt[i] : (mult ? 1.0 : 0.0);
    norm += s.seasonal[i];
  }
  norm /= double(m);
  for (double& v : s.seasonal) {
    if (mult)
      v = norm != 0.0 ? v / norm : 1.0;
    else
      v -= norm;
  }
  s.level = a - b;  // level "before" observation 0
  s.trend = b;
  s.pos = 0;
  return s;
}

// ---------------------------------------------------------------------------------
// Loss of a parameter vector over the training data.
struct Problem {
  const std::vector<double>* y;
  int m;
  bool mult;
  bool damped;
  ErrorMetric metric;
  std::size_t held_out;  // > 0: validate on the last held_out samples
  State init;
  mutable std::vector<double> pred;
  mutable State work;

  std::size_t dims() const { return (m >= 2 ? 3 : 2) + (damped ? 1 : 0); }

  Params to_params(const double* x) const {
    Params p{x[0], x[1], 0.0, 1.0};
    std::size_t i = 2;
    if (m >= 2) p.gamma = x[i++];
    if (damped) p.phi = x[i];
    return p;
  }

  // Same as the generic path for additive models and the metrics MSE, RMSE and MAE,
  // without storing the predictions (the hot loop of the parameter search).
  double additive_loss(const Params& p) const {
    const std::vector<double>& ys = *y;
    const std::size_t n = ys.size();
    double l = work.level, b = work.trend;
    double* sv = work.seasonal.data();
    const std::size_t mm = work.seasonal.size();
    std::size_t pos = work.pos;
    const bool abs_err = metric == ErrorMetric::MAE;
    double acc = 0.0;
    std::size_t count = 0;
    const double a = p.alpha, bt = p.beta, g = p.gamma, phi = p.phi;
    for (std::size_t t = 0; t < n; ++t) {
      const double sea = mm ? sv[pos] : 0.0;
      const double base = l + phi * b;
      const double pr = base + sea;
      if (!std::isfinite(pr)) return kInf;
      double yv = ys[t];
      if (std::isnan(yv)) {
        yv = pr;
      } else if (std::isfinite(yv)) {
        const double e = yv - pr;
        acc += abs_err ? std::fabs(e) : e * e;
        ++count;
      }
      const double ln = a * (yv - sea) + (1.0 - a) * base;
      if (mm) {
        sv[pos] = g * (yv - base) + (1.0 - g) * sea;
        if (++pos == mm) pos = 0;
      }
      b = bt * (ln - l) + (1.0 - bt) * phi * b;
      l = ln;
    }
    if (count == 0) return kInf;
    const double mean = acc / static_cast<double>(count);
    return metric == ErrorMetric::RMSE ? std::sqrt(mean) : mean;
  }

  double loss(const double* x) const {
    const Params p = to_params(x);
    const std::vector<double>& ys = *y;
    const std::size_t n = ys.size();
    work.level = init.level;
    work.trend = init.trend;
    work.seasonal = init.seasonal;
    work.pos = init.pos;
    if (held_out == 0 && !mult &&
        (metric == ErrorMetric::MSE || metric == ErrorMetric::RMSE || metric == ErrorMetric::MAE))
      return additive_loss(p);
    if (held_out == 0) {
      pred.resize(n);
      for (std::size_t t = 0; t < n; ++t) {
        double pr = predict_one(work, p, mult);
        if (!std::isfinite(pr)) return kInf;
        pred[t] = pr;
        advance(work, p, mult, ys[t], pr);
      }
      return compute_error(metric, ys.data(), pred.data(), n, m);
    }
    const std::size_t fit_n = n - held_out;
    for (std::size_t t = 0; t < fit_n; ++t) {
      double pr = predict_one(work, p, mult);
      if (!std::isfinite(pr)) return kInf;
      advance(work, p, mult, ys[t], pr);
    }
    pred.resize(held_out);
    for (std::size_t h = 1; h <= held_out; ++h) {
      double f = forecast_h(work, p, mult, static_cast<std::int64_t>(h));
      if (!std::isfinite(f)) return kInf;
      pred[h - 1] = f;
    }
    return compute_error(metric, ys.data() + fit_n, pred.data(), held_out, m);
  }
};

using Vec = Eigen::VectorXd;

qtz::common::Bounds bounds_for(const Problem& pr) {
  const auto d = static_cast<Eigen::Index>(pr.dims());
  qtz::common::Bounds b = qtz::common::Bounds::uniform(d, 0.0, 1.0);
  if (pr.damped) {
    b.lower(d - 1) = kPhiMin;
    b.upper(d - 1) = kPhiMax;
  }
  return b;
}

// Deterministic bounded search: coarse grid, then projected Nelder-Mead.
// With `start`, the grid is skipped and Nelder-Mead starts there.
Vec search(const Problem& pr, bool limit, double threshold_percent, double& best_f, const Vec* start = nullptr,
           double step_frac = 0.1) {
  const auto d = static_cast<Eigen::Index>(pr.dims());
  const auto loss = [&pr](const Vec& x) { return pr.loss(x.data()); };
  Vec best;
  if (start) {
    best = *start;
    best_f = loss(best);
  } else {
    std::vector<std::vector<double>> axes{{0.05, 0.2, 0.4, 0.6, 0.8, 0.95}, {0.0, 0.02, 0.1, 0.3}};
    if (pr.m >= 2) axes.push_back({0.0, 0.05, 0.2, 0.5});
    if (pr.damped) axes.push_back({0.85, 0.94});
    qtz::common::OptimizeResult g = qtz::common::grid_search(loss, axes);
    best = std::move(g.x);
    best_f = g.value;
  }
  if (!std::isfinite(best_f)) {  // nothing finite on the grid: a mild, safe default
    best = Vec::Zero(d);
    best(0) = 0.3;
    best(1) = 0.05;
    Eigen::Index i = 2;
    if (pr.m >= 2) best(i++) = 0.1;
    if (pr.damped) best(i) = kPhiMax;
    best_f = loss(best);
    return best;
  }
  if (limit) return best;
  qtz::common::NelderMeadSettings nm;
  nm.initial_step = step_frac;
  nm.relative_tolerance = std::max(threshold_percent, 0.0) / 100.0;
  // The start and the initial simplex, then 60 evaluations per dimension.
  nm.max_evaluations = static_cast<int>(61 * d + 1);
  qtz::common::OptimizeResult r = qtz::common::nelder_mead_bounded(loss, best, bounds_for(pr), nm);
  best_f = r.value;
  return std::move(r.x);
}

// Least-squares initial state of an additive model for fixed parameters. The one-step
// predictions are affine in the initial state (level, trend, seasonal indices), so the
// state minimising the squared one-step errors solves a linear least-squares problem:
// one filter run from the zero state with the data gives the offset, one run per state
// component from the unit state with zero data (NaN kept where the data has NaN) gives
// the sensitivities. Level and seasonal indices are collinear; the minimum-norm solution
// is taken and the seasonal indices re-centred onto the level.
bool least_squares_state(const Problem& pr, const Params& p, State& out) {
  const std::vector<double>& y = *pr.y;
  const std::size_t n = y.size();
  const std::size_t m = pr.init.seasonal.size();
  const std::size_t k = 2 + m;
  // Keep the dense system small (long seasons on long series use the heuristic state).
  if (k > kMaxLeastSquaresStates || n * k > kMaxLeastSquaresCells) return false;
  Eigen::MatrixXd D(n, k);
  Eigen::VectorXd c(n);
  std::vector<double> zeros(n, 0.0);
  for (std::size_t t = 0; t < n; ++t)
    if (std::isnan(y[t])) zeros[t] = kNaN;
  auto run = [&](State s, const std::vector<double>& data, double* col) {
    for (std::size_t t = 0; t < n; ++t) {
      double pr1 = predict_one(s, p, false);
      col[t] = pr1;
      advance(s, p, false, data[t], pr1);
    }
  };
  State z;
  z.seasonal.assign(m, 0.0);
  run(z, y, c.data());
  for (std::size_t j = 0; j < k; ++j) {
    State u;
    u.seasonal.assign(m, 0.0);
    if (j == 0) u.level = 1.0;
    else if (j == 1) u.trend = 1.0;
    else u.seasonal[j - 2] = 1.0;
    run(u, zeros, D.col(static_cast<Eigen::Index>(j)).data());
  }
  // Rows with an observed value only.
  std::vector<Eigen::Index> rows;
  rows.reserve(n);
  for (std::size_t t = 0; t < n; ++t)
    if (std::isfinite(y[t])) rows.push_back(static_cast<Eigen::Index>(t));
  if (rows.size() < k) return false;
  Eigen::MatrixXd A(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(k));
  Eigen::VectorXd r(static_cast<Eigen::Index>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    A.row(static_cast<Eigen::Index>(i)) = D.row(rows[i]);
    r(static_cast<Eigen::Index>(i)) = y[static_cast<std::size_t>(rows[i])] - c(rows[i]);
  }
  const std::optional<Eigen::VectorXd> solved = qtz::common::least_squares(A, r);
  if (!solved) return false;
  const Eigen::VectorXd& x = *solved;
  out.level = x(0);
  out.trend = x(1);
  out.seasonal.assign(m, 0.0);
  double mean = 0;
  for (std::size_t j = 0; j < m; ++j) mean += (out.seasonal[j] = x(static_cast<Eigen::Index>(j + 2)));
  if (m > 0) {
    mean /= double(m);
    for (double& v : out.seasonal) v -= mean;
    out.level += mean;
  }
  out.pos = 0;
  return true;
}

// Picks the season from the selector's candidates: the longest whole multiple of the
// strongest candidate.
int pick_season(const std::vector<int>& cands) {
  if (cands.empty()) return 0;
  const int s = cands.front();
  int best = s;
  for (int c : cands) {
    if (c <= best) continue;
    double q = double(c) / double(s);
    double r = std::round(q);
    if (r >= 2 && std::fabs(c - r * s) <= std::max(1.0, 0.02 * c)) best = c;
  }
  return best;
}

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

int read_int(ByteReader& r) {
  std::int64_t v = r.i64();
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    throw std::invalid_argument("invalid model bytes: integer setting out of range");
  return static_cast<int>(v);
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
  if (!std::isfinite(c.variance_scale_optimization_threshold_percent) ||
      c.variance_scale_optimization_threshold_percent < 0)
    throw std::invalid_argument("optimisation threshold percent must be a finite number >= 0");
  if (c.samples_per_season > kMaxSeason || c.max_samples_per_season > kMaxSeason)
    throw std::invalid_argument("season length too large");
  int code = static_cast<int>(c.training_error_metric);
  if (code < 0 || code > 7) throw std::invalid_argument("unknown training error metric");
}

HoltWinters::HoltWinters(HoltWintersConfig config) : config_(std::move(config)) { validate(config_); }

std::unique_ptr<ForecastingModel> HoltWinters::clone() const {
  return std::unique_ptr<ForecastingModel>(new HoltWinters(*this));
}

std::unique_ptr<ForecastingModel> make_holt_winters(const HoltWintersConfig& config) {
  return std::make_unique<HoltWinters>(config);
}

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
  const std::int64_t least = fixed_season ? std::max<std::int64_t>(3, 2 * std::int64_t{c.samples_per_season}) : 3;
  return std::max(t, least);
}

double HoltWinters::one_step_error() const {
  if (abs_error_count_ == 0) return kNaN;
  if (config_.use_full_error_history) return abs_error_sum_ / double(abs_error_count_);
  double s = 0;
  for (double e : abs_errors_) s += e;
  return abs_errors_.empty() ? kNaN : s / double(abs_errors_.size());
}

double HoltWinters::forecast_ahead(std::int64_t steps) const {
  if (!initialized_) return kNaN;
  if (steps <= 0) return last_prediction_;
  double base = level_ + damped_sum(params_.phi, steps) * trend_;
  if (season_ < 2) return base;
  const std::int64_t m = season_;
  const std::size_t idx = static_cast<std::size_t>((pos_ + (steps - 1) % m) % m);
  double sea = seasonal_[idx];
  return config_.multiplicative ? base * sea : base + sea;
}

void HoltWinters::step(double y) {
  State s;
  s.level = level_;
  s.trend = trend_;
  s.seasonal.swap(seasonal_);
  s.pos = static_cast<std::size_t>(pos_);
  const Params p{params_.alpha, params_.beta, params_.gamma, params_.phi};
  double pr = predict_one(s, p, config_.multiplicative);
  last_prediction_ = pr;
  if (std::isfinite(y) && std::isfinite(pr)) {
    double e = std::fabs(y - pr);
    ++abs_error_count_;
    if (config_.use_full_error_history) {
      abs_error_sum_ += e;
    } else {
      abs_errors_.push_back(e);
      std::size_t cap = static_cast<std::size_t>(std::max(1, config_.error_horizon_length));
      while (abs_errors_.size() > cap) abs_errors_.pop_front();
    }
  }
  advance(s, p, config_.multiplicative, y, pr);
  level_ = s.level;
  trend_ = s.trend;
  seasonal_.swap(s.seasonal);
  pos_ = static_cast<std::int64_t>(s.pos);
}

bool HoltWinters::try_train() {
  std::vector<double> y(buffer_.begin(), buffer_.end());
  const std::size_t n = y.size();
  std::size_t finite = 0;
  for (double v : y) {
    if (!std::isfinite(v)) continue;
    if (config_.multiplicative && v <= 0.0) return false;
    ++finite;
  }
  if (finite < 3) return false;

  int m = 0;
  if (config_.season_selector) {
    std::vector<int> cands = config_.season_selector->season_lengths_limited(
        y.data(), n, 5, config_.max_samples_per_season > 0 ? config_.max_samples_per_season : 0);
    m = pick_season(cands);
    if (m < 2) {
      if (!config_.forced_initialization) return false;
      m = 0;
    }
  } else {
    m = config_.samples_per_season >= 2 ? config_.samples_per_season : 0;
  }
  if (m >= 2 && n < 2 * static_cast<std::size_t>(m)) return false;

  Problem pr;
  pr.y = &y;
  pr.m = m;
  pr.mult = config_.multiplicative;
  pr.damped = config_.damped;
  pr.metric = config_.training_error_metric;
  const std::size_t least = m >= 2 ? 2 * static_cast<std::size_t>(m) : 3;
  const std::size_t H = static_cast<std::size_t>(config_.num_held_out);
  pr.held_out = (H > 0 && n >= H + least) ? H : 0;
  pr.init = initial_state(y, m, config_.multiplicative);
  double best_f = kInf;
  Vec x = search(pr, config_.limit_parameter_search, config_.variance_scale_optimization_threshold_percent, best_f);
  // Additive models: alternate least-squares initial states and a local parameter
  // search, twice (coordinate descent on initial state and parameters).
  if (!config_.multiplicative && !config_.limit_parameter_search && std::isfinite(best_f)) {
    for (int round = 0; round < 2; ++round) {
      State ls;
      if (!least_squares_state(pr, pr.to_params(x.data()), ls)) break;
      const State keep = pr.init;
      pr.init = ls;
      double f = kInf;
      Vec x2 = search(pr, false, config_.variance_scale_optimization_threshold_percent, f, &x, 0.05);
      if (!(f <= best_f)) {
        pr.init = keep;
        break;
      }
      x = x2;
      best_f = f;
    }
  }
  Params p = pr.to_params(x.data());

  // Final pass over the training samples with the chosen parameters.
  State s = pr.init;
  double last = kNaN;
  for (std::size_t t = 0; t < n; ++t) {
    last = predict_one(s, p, pr.mult);
    advance(s, p, pr.mult, y[t], last);
  }
  initialized_ = true;
  season_ = m;
  params_ = {p.alpha, p.beta, p.gamma, p.phi};
  level_ = s.level;
  trend_ = s.trend;
  seasonal_ = std::move(s.seasonal);
  pos_ = static_cast<std::int64_t>(s.pos);
  last_prediction_ = last;
  training_error_ = best_f;
  buffer_.clear();
  buffer_.shrink_to_fit();
  attempted_ = false;
  pending_ = false;
  return true;
}

void HoltWinters::observe(const double* values, std::size_t n) {
  if (!seen_update_) {
    seen_update_ = true;
    first_update_size_ = static_cast<std::int64_t>(n);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (initialized_) {
      step(values[i]);
      continue;
    }
    buffer_.push_back(values[i]);
    const std::int64_t target = training_size();
    if (target > 0 && static_cast<std::int64_t>(buffer_.size()) > target) buffer_.pop_front();
    if (!attempted_) {
      if (target > 0 && static_cast<std::int64_t>(buffer_.size()) >= target) {
        if (!try_train()) {
          attempted_ = true;
          pending_ = false;
        }
      }
    } else {
      pending_ = true;
    }
  }
  if (!initialized_ && attempted_ && pending_) {
    pending_ = false;
    try_train();
  }
}

void HoltWinters::reset_state() {
  buffer_.clear();
  seen_update_ = false;
  first_update_size_ = 0;
  attempted_ = pending_ = false;
  initialized_ = false;
  season_ = 0;
  params_ = {};
  level_ = trend_ = 0;
  seasonal_.clear();
  pos_ = 0;
  last_prediction_ = 0;
  training_error_ = 0;
  abs_errors_.clear();
  abs_error_sum_ = 0;
  abs_error_count_ = 0;
}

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
  w.f64(level_);
  w.f64(trend_);
  w.f64_vector(seasonal_);
  w.i64(pos_);
  w.f64(last_prediction_);
  w.f64(training_error_);
  w.f64_vector(std::vector<double>(abs_errors_.begin(), abs_errors_.end()));
  w.f64(abs_error_sum_);
  w.i64(abs_error_count_);
}

std::unique_ptr<HoltWinters> HoltWinters::read(ByteReader& in) {
  // Time bookkeeping first (written by ForecastingModel::serialise), into a holder.
  auto model = std::make_unique<HoltWinters>(HoltWintersConfig{});
  HoltWinters& h = *model;
  h.read_time_state(in);
  h.config_ = read_config(in);
  auto bad = [](const char* what) { throw std::invalid_argument(std::string("invalid model bytes: ") + what); };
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
  h.level_ = in.f64();
  h.trend_ = in.f64();
  h.seasonal_ = in.f64_vector(static_cast<std::size_t>(kMaxSeason));
  h.pos_ = in.i64();
  h.last_prediction_ = in.f64();
  h.training_error_ = in.f64();
  std::vector<double> errs = in.f64_vector(kMaxStoredValues);
  h.abs_errors_.assign(errs.begin(), errs.end());
  h.abs_error_sum_ = in.f64();
  h.abs_error_count_ = in.i64();

  if (h.first_update_size_ < 0 || (!h.seen_update_ && h.first_update_size_ != 0)) bad("first update size");
  if (h.seen_update_ != h.has_observations()) bad("update flag does not match the time stamps");
  if (season < 0 || season > kMaxSeason || season == 1) bad("season length");
  h.season_ = static_cast<int>(season);
  const std::size_t want = season >= 2 ? static_cast<std::size_t>(season) : 0;
  if (h.initialized_) {
    if (h.seasonal_.size() != want) bad("seasonal length");
    if (h.pos_ < 0 || (want > 0 && h.pos_ >= season) || (want == 0 && h.pos_ != 0)) bad("season phase");
    auto unit = [](double v) { return v >= 0.0 && v <= 1.0; };
    if (!unit(h.params_.alpha) || !unit(h.params_.beta) || !unit(h.params_.gamma) || !unit(h.params_.phi) ||
        h.params_.phi == 0.0)
      bad("smoothing parameters");
    if (!h.config_.damped && h.params_.phi != 1.0) bad("damping of an undamped model");
    if (!h.buffer_.empty()) bad("buffer of a trained model");
    if (h.config_.season_selector == nullptr && h.season_ != (h.config_.samples_per_season >= 2 ? h.config_.samples_per_season : 0))
      bad("season length does not match the settings");
  } else {
    if (!h.seasonal_.empty() || h.pos_ != 0 || h.season_ != 0) bad("state of an untrained model");
    const std::int64_t target = h.training_size();
    if (target > 0 && static_cast<std::int64_t>(h.buffer_.size()) > target) bad("buffer longer than the training size");
    if (static_cast<std::int64_t>(h.buffer_.size()) > h.observation_count()) bad("buffer longer than the observations");
  }
  if (h.abs_error_count_ < 0) bad("error count");
  if (h.config_.use_full_error_history ? !h.abs_errors_.empty()
                                       : h.abs_errors_.size() > static_cast<std::size_t>(std::max(1, h.config_.error_horizon_length)))
    bad("error history");
  return model;
}

}  // namespace qtz::engine
