/*
 * Fits a vector autoregression to a stored window of observations and forecasts from it. Each
 * non-empty update appends rows, trims the window and refits from scratch: fit picks the lag order
 * by an information criterion and fit_at computes the coefficients and residual covariance for it.
 * Forecasts start from the last rows of the window and feed each prediction back in as a lag.
 * Serialised bytes hold the observations and the order, and loading rebuilds the coefficients by
 * refitting.
 */
#include "qtz/engine/var.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "qtz/common/optimize.hpp"
#include "qtz/engine/forecasting_model.hpp"

namespace qtz::engine {

namespace {
constexpr std::size_t kMaxDimension = 1 << 12;
// 2^27 doubles are 1 GiB, the most observation data that deserialise accepts.
constexpr std::size_t kMaxStoredValues = std::size_t{1} << 27;

// Lagged design of order p over rows first..n-1: [1, y_{t-1}, ..., y_{t-p}].
Eigen::MatrixXd design(const Eigen::MatrixXd& y, int p, Eigen::Index first) {
  // Callers need first >= p, or y.row(t - l) would reach before row 0. With k = 2 and p = 2 a row
  // has 5 columns: the constant, lag 1 in columns 1-2 and lag 2 in columns 3-4.
  const Eigen::Index n = y.rows(), k = y.cols();
  Eigen::MatrixXd x(n - first, 1 + k * p);
  for (Eigen::Index t = first; t < n; ++t) {
    x(t - first, 0) = 1.0;
    for (int l = 1; l <= p; ++l) x.block(t - first, 1 + (l - 1) * k, 1, k) = y.row(t - l);
  }
  return x;
}
}  // namespace

std::unique_ptr<Var> make_var(std::int64_t history_length) {
  return std::make_unique<Var>(history_length);
}

Var::Var(std::int64_t history_length) : history_length_(history_length) {
  if (history_length_ < 0)
    throw std::invalid_argument("history length must be >= 0 (0: keep everything)");
}

void Var::reset() {
  k_ = 0;
  data_.clear();
  order_ = 0;
  coef_.resize(0, 0);
  sigma_.resize(0, 0);
}

void Var::update(const double* values, std::size_t rows, std::size_t k) {
  if (rows == 0) return;
  if (k == 0 || k > kMaxDimension) throw std::invalid_argument("a VAR needs 1 or more series");
  if (k_ != 0 && k != k_)
    throw std::invalid_argument("observations have " + std::to_string(k) +
                                " series, the model has " + std::to_string(k_));
  // The whole batch is checked before anything is stored, so a rejected one leaves the window and
  // the fit as they were.
  for (std::size_t i = 0; i < rows * k; ++i)
    if (!std::isfinite(values[i])) throw std::invalid_argument("VAR observations must be finite");
  k_ = k;
  data_.insert(data_.end(), values, values + rows * k);
  if (history_length_ > 0) {
    // The cap counts values, not rows: a history of 50 with 3 series keeps 150 values. Whole rows
    // leave from the front, oldest first, so the data stays aligned to row boundaries.
    const std::size_t cap = static_cast<std::size_t>(history_length_) * k_;
    while (data_.size() > cap)
      data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(k_));
  }
  fit();
}

Eigen::MatrixXd Var::observations() const {
  const auto n = static_cast<Eigen::Index>(observation_count()), k = static_cast<Eigen::Index>(k_);
  Eigen::MatrixXd y(n, k);
  for (Eigen::Index t = 0; t < n; ++t)
    for (Eigen::Index j = 0; j < k; ++j) y(t, j) = data_[static_cast<std::size_t>(t * k + j)];
  return y;
}

// Regresses rows p..n-1 on their p predecessors, all series at once. After the transpose coef_ has
// one row per series: the constant in column 0, then one k by k block per lag.
void Var::fit_at(const Eigen::MatrixXd& y, int p) {
  const Eigen::Index n = y.rows(), k = y.cols();
  const Eigen::MatrixXd x = design(y, p, p);
  const Eigen::MatrixXd target = y.bottomRows(n - p);
  std::optional<Eigen::MatrixXd> b = qtz::common::least_squares_columns(x, target);
  if (!b) throw std::invalid_argument("VAR least-squares fit failed");
  const Eigen::MatrixXd resid = target - x * *b;
  // Each equation has k p + 1 coefficients, so n = 100, k = 2, p = 2 leaves 100 - 2 - 5 = 93
  // degrees of freedom.
  const double dof = double(n - p - (k * p + 1));
  coef_ = b->transpose();
  sigma_ = resid.transpose() * resid / (dof > 0 ? dof : double(n - p));
  order_ = p;
}

void Var::fit() {
  order_ = 0;
  const Eigen::MatrixXd y = observations();
  const auto n = static_cast<double>(y.rows());
  const auto k = static_cast<int>(k_);
  // The starting bound grows with the fourth root of n, then drops until the rows left exceed the
  // coefficients per equation. With n = 20 and k = 2 it starts at 8 and stops at 6, where 14 rows
  // face 13 coefficients.
  int pmax = static_cast<int>(std::floor(12.0 * std::pow(n / 100.0, 0.25)));
  while (pmax >= 1 && !(n - pmax > double(k) * pmax + 1)) --pmax;
  // Too few rows for even one lag is not an error: the order stays 0 and later updates try again.
  if (pmax < 1) return;
  // Order by Akaike's criterion on the common sample. The design of order p is the
  // first 1 + k p columns of the design of order p_max, so one Gram matrix serves every
  // order (normal equations, solved by LDLT; the chosen order is refitted below by an
  // orthogonal decomposition).
  const Eigen::MatrixXd common = y.bottomRows(y.rows() - pmax);
  const double T = double(common.rows());
  const Eigen::MatrixXd x = design(y, pmax, pmax);
  Eigen::MatrixXd gram = Eigen::MatrixXd::Zero(x.cols(), x.cols());
  gram.selfadjointView<Eigen::Lower>().rankUpdate(x.transpose());
  // rankUpdate fills only the lower triangle; this mirrors it into the upper one.
  gram = gram.selfadjointView<Eigen::Lower>();
  const Eigen::MatrixXd xy = x.transpose() * common;
  const Eigen::MatrixXd yy = common.transpose() * common;
  // Order 1 is the fallback if every candidate below is skipped.
  int best = 1;
  double best_ic = std::numeric_limits<double>::infinity();
  for (int p = 1; p <= pmax; ++p) {
    const Eigen::Index m = 1 + static_cast<Eigen::Index>(k) * p;
    Eigen::LDLT<Eigen::MatrixXd> ldlt(gram.topLeftCorner(m, m));
    if (ldlt.info() != Eigen::Success) continue;
    const Eigen::MatrixXd b = ldlt.solve(xy.topRows(m));
    if (!b.allFinite()) continue;
    // Because b solves the normal equations, the residual cross-product reduces to Y'Y - (X'Y)'b,
    // so no residuals need forming for each order.
    const Eigen::MatrixXd s = (yy - xy.topRows(m).transpose() * b) / T;
    const double det = s.determinant();
    // Written as a negation so that a NaN determinant is skipped too, along with values that have
    // no logarithm.
    if (!(det > 0)) continue;
    // The penalty counts the k^2 p lag coefficients and k constants: 14 for k = 2, p = 3. The
    // strict comparison below keeps the lower order on a tie.
    const double ic = std::log(det) + 2.0 * (double(k) * k * p + k) / T;
    if (ic < best_ic) {
      best_ic = ic;
      best = p;
    }
  }
  // The refit uses all rows from the chosen order on, not just the common sample that starts at
  // pmax.
  fit_at(y, best);
}

void Var::fit_order(int p) {
  const Eigen::MatrixXd y = observations();
  if (p < 1 || !(double(y.rows()) - p > double(k_) * p + 1))
    throw std::invalid_argument("order " + std::to_string(p) + " needs more observations");
  fit_at(y, p);
}

std::vector<double> Var::forecast(std::int64_t steps) const {
  if (!is_initialized() || steps < 1) return {};
  const auto k = static_cast<Eigen::Index>(k_);
  const Eigen::MatrixXd y = observations();
  std::vector<Eigen::VectorXd> hist;
  // Rows go in oldest first, so hist[hist.size() - l] is lag l at every step, including once
  // forecasts have been appended.
  for (int l = order_; l >= 1; --l) hist.push_back(y.row(y.rows() - l).transpose());
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(steps) * k_);
  for (std::int64_t h = 0; h < steps; ++h) {
    Eigen::VectorXd f = coef_.col(0);
    for (int l = 1; l <= order_; ++l)
      f += coef_.block(0, 1 + (l - 1) * k, k, k) * hist[hist.size() - l];
    hist.push_back(f);
    for (Eigen::Index j = 0; j < k; ++j) out.push_back(f(j));
  }
  return out;
}

namespace {
std::vector<double> row_major(const Eigen::MatrixXd& m) {
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(m.size()));
  // Eigen stores matrices by column by default, so the elements are read one by one to give row
  // order.
  for (Eigen::Index i = 0; i < m.rows(); ++i)
    for (Eigen::Index j = 0; j < m.cols(); ++j) out.push_back(m(i, j));
  return out;
}
}  // namespace

std::vector<double> Var::coefficient_values() const { return row_major(coef_); }
std::vector<double> Var::residual_covariance_values() const { return row_major(sigma_); }

// The field order here must match the reads in deserialise.
std::string Var::serialise() const {
  ByteWriter w;
  w.i64(history_length_);
  w.u64(k_);
  w.f64_vector(std::vector<double>(data_.begin(), data_.end()));
  w.i64(order_);
  return wrap_payload(static_cast<std::uint16_t>(ModelKind::Var), w.bytes());
}

std::unique_ptr<Var> Var::deserialise(const std::string& bytes) {
  std::size_t begin = 0, size = 0;
  if (unwrap_payload(bytes, begin, size) != static_cast<std::uint16_t>(ModelKind::Var))
    throw std::invalid_argument("invalid VAR bytes: not a VAR");
  ByteReader in(bytes.data() + begin, size);
  const std::int64_t history = in.i64();
  const std::uint64_t k = in.u64();
  std::vector<double> data = in.f64_vector(kMaxStoredValues);
  const std::int64_t order = in.i64();
  in.expect_end();
  // The k > 0 test guards the remainder against division by zero; k = 0 is valid only for a model
  // without data.
  if (history < 0 || k > kMaxDimension || (k == 0 && !data.empty()) ||
      (k > 0 && data.size() % k != 0))
    throw std::invalid_argument("invalid VAR bytes: dimensions");
  auto v = std::make_unique<Var>(history);
  v->k_ = static_cast<std::size_t>(k);
  v->data_.assign(data.begin(), data.end());
  // The coefficients are refitted from the stored observations, at the stored order.
  if (order > 0) {
    try {
      v->fit_order(static_cast<int>(order));
    } catch (const std::invalid_argument&) {
      throw std::invalid_argument("invalid VAR bytes: order");
    }
  } else if (order < 0) {
    throw std::invalid_argument("invalid VAR bytes: order");
  }
  return v;
}

}  // namespace qtz::engine
