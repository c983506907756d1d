/*
 * Fits ARIMA models, with optional regressors or seasonal terms, to one series, then takes in new
 * observations, forecasts, and writes or reads the result as bytes. Fitting tries a regression
 * without innovations first, then a seasonal search where one applies, then the plain search; the
 * fallback is a regression with no ARMA terms. These routes fill spec_ before init_filter runs,
 * because the filter is built from it. The regression is removed first, leaving u = y - x beta,
 * and the differences of u less the constant drive the filter. Prediction, update and forecast
 * share filter_ and u_tail_, the latest values of u with the oldest first, so observations must
 * arrive in time order.
 */
#include "qtz/engine/arima_process.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "arima_fit.hpp"
#include "qtz/common/optimize.hpp"
#include "qtz/engine/interpolators.hpp"
#include "qtz/engine/serial.hpp"

namespace qtz::engine::arima {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kExactSteps = 10000;  // forecasts iterate this far, then extrapolate

// Differenced columns of the row-major n x k matrix x, as an (n - d) x k matrix.
Eigen::MatrixXd differenced_columns(const std::vector<double>& x, std::size_t n, int k, int d) {
  // The sizes are unsigned, so n is compared with d before the subtraction; a series no longer
  // than d gives a matrix of zero rows instead of a wrapped size.
  const std::size_t m = n > static_cast<std::size_t>(d) ? n - static_cast<std::size_t>(d) : 0;
  Eigen::MatrixXd Z(static_cast<Eigen::Index>(m), k);
  std::vector<double> col(n);
  for (int j = 0; j < k; ++j) {
    for (std::size_t t = 0; t < n; ++t)
      col[t] = x[t * static_cast<std::size_t>(k) + static_cast<std::size_t>(j)];
    std::vector<double> w = difference(col, d);
    for (std::size_t t = 0; t < m; ++t) Z(static_cast<Eigen::Index>(t), j) = w[t];
  }
  return Z;
}

// Repairs the row-major regressors in place, each column on its own, so a gap is filled from the
// same regressor and not from its neighbours in the row.
void fill_columns(std::vector<double>& x, std::size_t n, int k) {
  std::vector<double> col(n);
  for (int j = 0; j < k; ++j) {
    for (std::size_t t = 0; t < n; ++t)
      col[t] = x[t * static_cast<std::size_t>(k) + static_cast<std::size_t>(j)];
    // A column that cannot be filled becomes zeros, which keeps the matrix finite for the least
    // squares and the column free of any effect.
    if (!fill_non_finite_linear(col)) std::fill(col.begin(), col.end(), 0.0);
    for (std::size_t t = 0; t < n; ++t)
      x[t * static_cast<std::size_t>(k) + static_cast<std::size_t>(j)] = col[t];
  }
}

// Residuals this far below the differenced series (relative to its largest value) are
// rounding: the regression explains the series exactly.
constexpr double kExactFitTolerance = 1e-12;

// Residual of y regressed on x and a constant (for the ARIMAX differencing rule); all
// zeros when it is only rounding, which the unit-root test would take for a series.
std::vector<double> regression_residual(const std::vector<double>& y, const std::vector<double>& x,
                                        int k) {
  const std::size_t n = y.size();
  Eigen::MatrixXd A(static_cast<Eigen::Index>(n), k + 1);
  Eigen::VectorXd b(static_cast<Eigen::Index>(n));
  for (std::size_t t = 0; t < n; ++t) {
    for (int j = 0; j < k; ++j)
      A(static_cast<Eigen::Index>(t), j) =
          x[t * static_cast<std::size_t>(k) + static_cast<std::size_t>(j)];
    A(static_cast<Eigen::Index>(t), k) = 1.0;
    b(static_cast<Eigen::Index>(t)) = y[t];
  }
  auto c = common::least_squares(A, b);
  // Without a solution the unit-root test runs on y itself.
  if (!c) return y;
  Eigen::VectorXd r = b - A * *c;
  // The n > 0 test guards maxCoeff, which needs at least one element. The tolerance is relative:
  // with values of y up to 1000, residuals up to 1e-9 count as zero.
  if (n > 0 && r.cwiseAbs().maxCoeff() <= kExactFitTolerance * b.cwiseAbs().maxCoeff()) r.setZero();
  return std::vector<double>(r.data(), r.data() + r.size());
}
}  // namespace

// Returns a process without ARMA terms when the regressors and the constant reproduce w to
// rounding, and nullopt otherwise, on which fit goes on to its searches. The coefficients come
// from the differenced data, but the filter is started on the undifferenced y and x.
std::optional<ArimaProcess> ArimaProcess::exact_regression(const std::vector<double>& y,
                                                           const std::vector<double>& x,
                                                           const std::vector<double>& w,
                                                           const Eigen::MatrixXd& Z, int d,
                                                           bool constant, int D, int m) {
  // Two observations more than the coefficients tell an exact fit from a coincidence
  // (any line passes through two points); fewer are explained by anything. A model
  // with innovations needs more (min_observations): a constant of four points is
  // its constant, where no likelihood can yet be fitted to it.
  const int k = static_cast<int>(Z.cols());
  // With k = 2 and a constant this asks for at least 5 values of w.
  if (w.size() < static_cast<std::size_t>(k + (constant ? 1 : 0)) + 2 ||
      static_cast<Eigen::Index>(w.size()) != Z.rows())
    return std::nullopt;
  const Eigen::VectorXd wv =
      Eigen::Map<const Eigen::VectorXd>(w.data(), static_cast<Eigen::Index>(w.size()));
  Eigen::MatrixXd A(Z.rows(), k + (constant ? 1 : 0));
  A.leftCols(k) = Z;
  if (constant) A.col(k).setOnes();
  Eigen::VectorXd coef = Eigen::VectorXd::Zero(A.cols());
  // With neither regressors nor a constant the residual is w itself, and the tolerance test below
  // then passes only when w is all zeros.
  if (A.cols() > 0) {
    auto solved = common::least_squares(A, wv);
    if (!solved) return std::nullopt;
    coef = *solved;
    // one step of refinement on the residual: a constant comes out as itself, not
    // off by the rounding of the decomposition
    if (auto delta = common::least_squares(A, wv - A * coef)) coef += *delta;
  }
  const Eigen::VectorXd r = wv - A * coef;
  // The finiteness test is needed beside the tolerance: a comparison with NaN is false, so a NaN
  // residual could otherwise pass as an exact fit.
  if (!r.allFinite() || r.cwiseAbs().maxCoeff() > kExactFitTolerance * wv.cwiseAbs().maxCoeff())
    return std::nullopt;
  ArimaProcess proc;
  ProcessSpec& sp = proc.spec_;
  sp.d = d;
  sp.constant = constant;
  sp.beta.assign(coef.data(), coef.data() + k);
  sp.c = constant ? coef(k) : 0.0;
  // Without a seasonal difference the season is not stored, and the process then follows the
  // plain, non-seasonal paths everywhere.
  if (D > 0) {
    sp.D = D;
    sp.m = m;
  }
  // no innovations: a likelihood fit would have zero variance, so none is made
  sp.sigma2 = 0.0;
  sp.loglik = kNaN;
  sp.aicc = kNaN;
  proc.init_filter(y, x);
  return proc;
}

// A null x contributes nothing, which is how a model without regressors is called.
double ArimaProcess::xbeta(const double* x) const {
  double s = 0;
  if (x)
    for (std::size_t j = 0; j < spec_.beta.size(); ++j) s += spec_.beta[j] * x[j];
  return s;
}

// Runs the filter over the whole training series and leaves the state just after its last point.
// It needs the orders, coefficients, constant and beta in spec_ to be final. On the way it records
// the one-step prediction of the last training value.
void ArimaProcess::init_filter(const std::vector<double>& y, const std::vector<double>& x) {
  ss_ = ArmaStateSpace(expand_ar(spec_.phi, spec_.sphi, spec_.m),
                       expand_ma(spec_.theta, spec_.stheta, spec_.m));
  ss_.start(filter_);
  const std::size_t n = y.size();
  const std::size_t k = spec_.beta.size();
  std::vector<double> u(n);
  // The pointer is formed only when there are regressors, since x may be empty otherwise.
  for (std::size_t t = 0; t < n; ++t) u[t] = y[t] - xbeta(k ? &x[t * k] : nullptr);
  if (spec_.D > 0) {
    // seasonal differences: undo the whole differencing polynomial
    delta_ = differencing_polynomial(spec_.d, spec_.D, spec_.m);
    // The polynomial is indexed by lag with a leading 1. For d = 0, D = 1, m = 4 it is 1 - B^4, so
    // deg is 4 and the prediction below adds u[i - 4] to the predicted difference.
    const std::size_t deg = delta_.size() - 1;
    std::vector<double> w = difference(seasonal_difference(u, spec_.D, spec_.m), spec_.d);
    double v, F;
    for (std::size_t t = 0; t < w.size(); ++t) {
      // The prediction is read before the step, while filter_.a[0] still rests on the earlier
      // points alone; after the step it would refer to the next point.
      if (t + 1 == w.size()) {
        const std::size_t i = t + deg;
        double pu = spec_.c + filter_.a[0];
        for (std::size_t j = 1; j <= deg; ++j) pu -= delta_[j] * u[i - j];
        last_fitted_ = pu + xbeta(k ? &x[i * k] : nullptr);
      }
      ss_.step(filter_, w[t] - spec_.c, v, F);
    }
    // The differences used up the whole series, so there is no prediction to record and the last
    // value stands in for it.
    if (w.empty() && n > 0) last_fitted_ = y[n - 1];
    u_tail_.assign(u.end() - static_cast<std::ptrdiff_t>(std::min(deg, n)), u.end());
    // predict_next and take index exactly deg values, so a short series is padded at the old end
    // with its oldest value: for deg = 5, the values 7, 8, 9 become 7, 7, 7, 8, 9.
    while (u_tail_.size() < deg)
      u_tail_.insert(u_tail_.begin(), u_tail_.empty() ? 0.0 : u_tail_.front());
    return;
  }
  std::vector<double> w = difference(u, spec_.d);
  double v, F;
  const std::size_t d = static_cast<std::size_t>(spec_.d);
  for (std::size_t t = 0; t < w.size(); ++t) {
    if (t + 1 == w.size()) {
      // prediction of y at the last training point: undo the differences of u
      const std::size_t i = t + d;  // index in y
      double pu = spec_.c + filter_.a[0];
      if (d == 1) pu += u[i - 1];
      if (d == 2) pu += 2.0 * u[i - 1] - u[i - 2];
      last_fitted_ = pu + xbeta(k ? &x[i * k] : nullptr);
    }
    ss_.step(filter_, w[t] - spec_.c, v, F);
  }
  if (w.empty() && n > 0) last_fitted_ = y[n - 1];
  u_tail_.assign(u.end() - static_cast<std::ptrdiff_t>(std::min(d, n)), u.end());
  while (u_tail_.size() < d)
    u_tail_.insert(u_tail_.begin(), u_tail_.empty() ? 0.0 : u_tail_.front());
}

// Returns nullopt when y cannot be filled, x does not hold n rows of k values, too few points
// remain after differencing, or no model can be fitted. A seasonal search that finds nothing is
// not a failure: control falls through to the plain search, which chooses its own d.
std::optional<ArimaProcess> ArimaProcess::fit(const std::vector<double>& yin,
                                              const std::vector<double>& xin, int k,
                                              const FitOptions& o) {
  std::vector<double> y = yin;
  if (!fill_non_finite_linear(y)) return std::nullopt;
  const std::size_t n = y.size();
  std::vector<double> x = xin;
  if (k > 0) {
    if (x.size() != n * static_cast<std::size_t>(k)) return std::nullopt;
    fill_columns(x, n, k);
  }
  // seasonal form: plain series only (the exogenous families never ask for it)
  const int m = (o.season >= 2 && o.season <= kMaxSeason && k == 0 && !o.exog_rule &&
                 n >= 2 * static_cast<std::size_t>(o.season) + 8)
                    ? o.season
                    : 0;
  int D = 0;
  if (m >= 2) {
    // A negative o.D asks for the seasonal test; a requested order is capped at 1.
    D = o.D >= 0 ? std::min(o.D, 1) : nsdiffs(y, m);
    if (n <= static_cast<std::size_t>(m * D) + 8) D = 0;
  }
  if (m >= 2) {
    const std::vector<double> ys = D > 0 ? seasonal_difference(y, D, m) : y;
    // The seasonal difference counts against kMaxDifference, so d may use only what D leaves. The
    // test sees the seasonally differenced series, where a seasonal pattern no longer passes for a
    // trend.
    int d = o.d < 0 ? ndiffs(ys, kMaxDifference - D) : std::min(o.d, kMaxDifference - D);
    std::vector<double> w = difference(ys, d);
    SearchBounds b = o.bounds;
    // A constant under two differences would be a quadratic trend in the forecasts, so it is
    // allowed only up to one difference in total.
    b.allow_constant = b.allow_constant && d + D <= 1;
    if (d + D >= kMaxDifference) b.max_gain = std::min(b.max_gain, kMaxGainAtLastDifference);
    b.m = m;
    b.P_max = o.P_max;
    b.Q_max = o.Q_max;
    const Eigen::MatrixXd Z(static_cast<Eigen::Index>(w.size()), 0);
    if (auto exact = exact_regression(y, x, w, Z, d, b.allow_constant, D, m)) return exact;
    ArmaFit f = search_arma(w, Z, b);
    if (f.ok) {
      ArimaProcess proc;
      ProcessSpec& sp = proc.spec_;
      sp.p = f.p;
      sp.d = d;
      sp.q = f.q;
      sp.constant = f.constant;
      sp.phi = f.phi;
      sp.theta = f.theta;
      // There are no regressors in the seasonal form, and the constant is the last coefficient.
      sp.c = f.constant ? f.beta.back() : 0.0;
      sp.sigma2 = f.sigma2;
      sp.loglik = f.loglik;
      sp.aicc = f.aicc;
      // The season is stored only if the chosen model uses it. Seasonal ARMA terms may occur with
      // D = 0; the season is then still needed to expand the polynomials, while the differences
      // are undone by the plain branches.
      if (f.seasonal.any() || D > 0) {
        sp.P = f.seasonal.any() ? f.seasonal.P : 0;
        sp.Q = f.seasonal.any() ? f.seasonal.Q : 0;
        sp.D = D;
        sp.m = m;
        sp.sphi = f.sphi;
        sp.stheta = f.stheta;
      }
      proc.init_filter(y, x);
      return proc;
    }
    // nothing seasonal fits: the plain search below
  }
  int d = o.d;
  if (d < 0) {
    if (o.exog_rule) {
      if (o.disable_difference) {
        d = 0;
      } else {
        d = o.difference_all_data ? ndiffs(y, kMaxDifference) : 0;
        // The regression residual can need more differences than y was given, so the larger of the
        // two orders is used; without regressors y itself is tested.
        if (o.diff_eta)
          d = std::max(d, ndiffs(k > 0 ? regression_residual(y, x, k) : y, kMaxDifference));
      }
    } else {
      d = ndiffs(y, kMaxDifference);
    }
  }
  // At least one differenced value must remain for the steps below.
  if (n <= static_cast<std::size_t>(d)) return std::nullopt;
  std::vector<double> w = difference(y, d);
  Eigen::MatrixXd Z = differenced_columns(x, n, k, d);
  SearchBounds b = o.bounds;
  b.allow_constant = b.allow_constant && d <= 1;
  if (d >= kMaxDifference) b.max_gain = std::min(b.max_gain, kMaxGainAtLastDifference);
  if (auto exact = exact_regression(y, x, w, Z, d, b.allow_constant, 0, 0)) return exact;

  ArmaFit f;
  std::vector<double> beta(static_cast<std::size_t>(k), 0.0);
  double c = 0;
  if (o.joint || k == 0) {
    f = search_arma(w, Z, b);
    if (!f.ok) return std::nullopt;
    for (int j = 0; j < k; ++j)
      beta[static_cast<std::size_t>(j)] = f.beta[static_cast<std::size_t>(j)];
    if (f.constant) c = f.beta.back();
  } else {
    // Least squares first, then the residual's ARMA. Where a constant is allowed it is
    // kept only where it lowers the AICc: the search runs with it, and the order found
    // is fitted again on the regression without it.
    Eigen::VectorXd wv =
        Eigen::Map<const Eigen::VectorXd>(w.data(), static_cast<Eigen::Index>(w.size()));
    // The staged regression already carries the constant as a column of its own, so the search on
    // its residual must not estimate a second one.
    SearchBounds b2 = b;
    b2.allow_constant = false;
    struct Staged {
      ArmaFit fit;
      Eigen::VectorXd coef;
    };
    // Regresses w on Z, with a column of ones last if cst is set, and searches an ARMA model for
    // the residual within the given bounds. The result is empty if either step fails.
    auto staged = [&](bool cst, const SearchBounds& bounds) -> std::optional<Staged> {
      Eigen::MatrixXd A(Z.rows(), k + (cst ? 1 : 0));
      A.leftCols(k) = Z;
      if (cst) A.col(k).setOnes();
      auto coef = common::least_squares(A, wv);
      if (!coef) return std::nullopt;
      Eigen::VectorXd r = wv - A * *coef;
      std::vector<double> res(r.data(), r.data() + r.size());
      ArmaFit a = search_arma(res, Eigen::MatrixXd(static_cast<Eigen::Index>(res.size()), 0),
                              bounds, k + (cst ? 1 : 0));
      if (!a.ok) return std::nullopt;
      // The search ran without a constant, so the flag is set here to record the one in the
      // regression; the code below relies on it to read coef(k).
      a.constant = cst;
      return Staged{std::move(a), std::move(*coef)};
    };
    std::optional<Staged> chosen = staged(b.allow_constant, b2);
    // the regression without the constant only for a residual centred on zero (a
    // level left in it is no zero-mean process)
    if (chosen && b.allow_constant &&
        fit_detail::centred_on_zero(fit_detail::prepare(w, Z, false).x,
                                    fit_detail::kLevelStandardErrors)) {
      // Fixing p and q at the orders already chosen makes the AICc comparison one of the constant
      // alone. On a tie the model with the constant stays.
      SearchBounds same = b2;
      same.p_min = same.p_max = chosen->fit.p;
      same.q_min = same.q_max = chosen->fit.q;
      std::optional<Staged> plain = staged(false, same);
      if (plain && plain->fit.aicc < chosen->fit.aicc) chosen = std::move(plain);
    }
    if (!chosen) return std::nullopt;
    // Only the fit is moved out of chosen; its regression coefficients are still read below.
    f = std::move(chosen->fit);
    for (int j = 0; j < k; ++j) beta[static_cast<std::size_t>(j)] = chosen->coef(j);
    if (f.constant) c = chosen->coef(k);
  }
  ArimaProcess proc;
  proc.spec_.p = f.p;
  proc.spec_.d = d;
  proc.spec_.q = f.q;
  proc.spec_.constant = f.constant;
  proc.spec_.phi = f.phi;
  proc.spec_.theta = f.theta;
  proc.spec_.c = c;
  proc.spec_.beta = beta;
  proc.spec_.sigma2 = f.sigma2;
  proc.spec_.loglik = f.loglik;
  proc.spec_.aicc = f.aicc;
  proc.init_filter(y, x);
  return proc;
}

// Builds a model without ARMA terms, marked as forced, for any y that can be filled and any x of
// the right size. Too large a d is lowered instead of refused, and a regression that cannot be
// solved leaves the regressor coefficients at zero.
std::optional<ArimaProcess> ArimaProcess::fallback(const std::vector<double>& yin,
                                                   const std::vector<double>& xin, int k, int d) {
  std::vector<double> y = yin;
  if (y.empty() || !fill_non_finite_linear(y)) return std::nullopt;
  const std::size_t n = y.size();
  std::vector<double> x = xin;
  if (k > 0) {
    if (x.size() != n * static_cast<std::size_t>(k)) return std::nullopt;
    fill_columns(x, n, k);
  }
  // The loop then lowers d until at least one difference remains: a single observation always ends
  // at d = 0.
  d = std::clamp(d, 0, kMaxDifference);
  while (d > 0 && n <= static_cast<std::size_t>(d)) --d;
  std::vector<double> w = difference(y, d);
  Eigen::MatrixXd Z = differenced_columns(x, n, k, d);
  ArimaProcess proc;
  proc.spec_.d = d;
  proc.spec_.forced = true;
  proc.spec_.beta.assign(static_cast<std::size_t>(k), 0.0);
  Eigen::VectorXd wv =
      Eigen::Map<const Eigen::VectorXd>(w.data(), static_cast<Eigen::Index>(w.size()));
  // The constant is fitted only to an undifferenced series; with d = 1 and no regressors the
  // forecast stays at the last value, without drift.
  const bool cst = d == 0;
  Eigen::MatrixXd A(Z.rows(), k + (cst ? 1 : 0));
  A.leftCols(k) = Z;
  if (cst) A.col(k).setOnes();
  Eigen::VectorXd r = wv;
  // Fewer rows than columns do not determine the coefficients. With n = 2, d = 0 and k = 3 there
  // are 4 columns, so beta stays zero and the constant is the mean of the two values.
  if (A.cols() > 0 && A.rows() >= A.cols()) {
    if (auto coef = common::least_squares(A, wv)) {
      for (int j = 0; j < k; ++j) proc.spec_.beta[static_cast<std::size_t>(j)] = (*coef)(j);
      if (cst) proc.spec_.c = (*coef)(k);
      r = wv - A * *coef;
    }
  } else if (cst && wv.size() > 0) {
    proc.spec_.c = wv.mean();
    r = wv.array() - proc.spec_.c;
  }
  proc.spec_.constant = cst;
  // The mean square of the residuals, without a correction for the number of coefficients.
  proc.spec_.sigma2 = r.size() > 0 ? r.squaredNorm() / double(r.size()) : 0.0;
  proc.spec_.loglik = kNaN;
  proc.spec_.aicc = kNaN;
  proc.init_filter(y, x);
  return proc;
}

double ArimaProcess::predict_next(const double* x) const {
  // one-step forecast of (1 - B)^d u, then undo the differences with the tail
  double inc = spec_.c + filter_.a[0];
  if (spec_.D > 0) {
    const std::size_t deg = delta_.size() - 1;
    double u = inc;
    // The tail is stored oldest first, so u_tail_[deg - j] is the value of u that lies j steps
    // back.
    for (std::size_t j = 1; j <= deg; ++j) u -= delta_[j] * u_tail_[deg - j];
    return u + xbeta(x);
  }
  double u = inc;
  if (spec_.d == 1) u = u_tail_[0] + inc;
  // With a tail of 10, 12 and an increment of 0 the line is continued to 2 * 12 - 10 = 14.
  if (spec_.d == 2) u = 2.0 * u_tail_[1] - u_tail_[0] + inc;
  return u + xbeta(x);
}

// Inverts predict_next: it forms the newest difference from the tail, steps the filter with it,
// and only then moves the tail on by one. For d = 2, a tail of 10, 12 and u = 15 give the
// difference 15 - 24 + 10 = 1.
void ArimaProcess::take(double y, const double* x) {
  const double u = y - xbeta(x);
  if (spec_.D > 0) {
    const std::size_t deg = delta_.size() - 1;
    double w = u;
    for (std::size_t j = 1; j <= deg; ++j) w += delta_[j] * u_tail_[deg - j];
    double v, F;
    ss_.step(filter_, w - spec_.c, v, F);
    u_tail_.erase(u_tail_.begin());
    u_tail_.push_back(u);
    return;
  }
  double w = u;
  if (spec_.d == 1) w = u - u_tail_[0];
  if (spec_.d == 2) w = u - 2.0 * u_tail_[1] + u_tail_[0];
  double v, F;
  ss_.step(filter_, w - spec_.c, v, F);
  // With d = 0 the tail is empty and must stay so; erasing from an empty vector is undefined.
  if (spec_.d > 0) {
    u_tail_.erase(u_tail_.begin());
    u_tail_.push_back(u);
  }
}

// The covariance and gain are tested only on request, since a steady filter leaves them alone and
// they are far larger than the state mean.
bool ArimaProcess::state_finite(bool with_covariance) const {
  auto finite = [](const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [](double e) { return std::isfinite(e); });
  };
  return finite(filter_.a) && finite(u_tail_) &&
         (!with_covariance || (finite(filter_.P) && finite(filter_.K)));
}

namespace {
// What one step of the filter changes: the state mean, the differencing tail and,
// until the filter is steady, the covariance and gain.
void copy_step_state(const ArmaFilter& f, const std::vector<double>& tail, bool covariance,
                     ArmaFilter& to, std::vector<double>& to_tail) {
  to.a = f.a;
  to.steady = f.steady;
  if (covariance) {
    to.P = f.P;
    to.K = f.K;
  }
  to_tail = tail;
}
}  // namespace

// A missing or infinite y is replaced by its prediction, so time still moves on by one step. If
// neither the value nor the prediction can be taken without overflow, the state stays as it was
// before the call.
void ArimaProcess::observe(double y, const double* x) {
  if (!std::isfinite(y)) y = predict_next(x);
  // the state before the step, put back if the step overflows it
  const bool covariance = !filter_.steady;
  // The buffers are reused by all processes on the thread to save allocations. For a steady filter
  // their covariance and gain may be left from another process; the same covariance flag governs
  // saving and restoring, so these are never copied back.
  thread_local ArmaFilter kept;
  thread_local std::vector<double> kept_tail;
  copy_step_state(filter_, u_tail_, covariance, kept, kept_tail);
  for (int attempt = 0; attempt < 2; ++attempt) {  // the observation, then its prediction
    const double value = attempt == 0 ? y : predict_next(x);
    if (!std::isfinite(value)) continue;
    take(value, x);
    if (state_finite(covariance)) return;
    copy_step_state(kept, kept_tail, covariance, filter_, u_tail_);
  }
}

// Gives the point forecast h steps ahead, with x the regressors of that step; h below 1 is treated
// as 1. Neither the filter nor the tail is changed. Work and memory are bounded by kExactSteps,
// and longer horizons are continued in closed form.
double ArimaProcess::forecast(std::int64_t h, const double* x) const {
  if (h < 1) h = 1;
  const std::int64_t H = std::min(h, kExactSteps);
  std::vector<double> eta(static_cast<std::size_t>(H));
  ss_.forecast(filter_, static_cast<std::size_t>(H), eta.data());
  if (spec_.D > 0) {
    const std::size_t deg = delta_.size() - 1;
    std::vector<double> path(u_tail_);  // u, oldest first; step s at deg - 1 + s
    path.reserve(deg + eta.size());
    for (double e : eta) {
      double u = spec_.c + e;
      for (std::size_t j = 1; j <= deg; ++j) u -= delta_[j] * path[path.size() - j];
      path.push_back(u);
    }
    auto at = [&](std::int64_t step) { return path[deg - 1 + static_cast<std::size_t>(step)]; };
    if (h == H) return path.back() + xbeta(x);
    // beyond: eta has died out; each season repeats the last one, plus c per season
    // (d = 0) or plus the last season-on-season change (d = 1)
    const std::int64_t m = spec_.m;
    // Rounds up to the number of whole seasons that bring h back into the computed path. For H =
    // 10000, m = 12 and h = 10013 this is (13 + 11) / 12 = 2, and back is 9989, at the same place
    // in the season.
    const std::int64_t seasons = (h - H + m - 1) / m;
    const std::int64_t back = h - seasons * m;
    double u = at(back);
    // In a fitted model d = 1 together with D = 1 rules out a constant, so the change over the
    // last season is the whole trend there.
    if (spec_.d == 0)
      u += double(seasons) * spec_.c;
    else
      u += double(seasons) * (at(back) - at(back - m));
    return u + xbeta(x);
  }
  double u = 0;
  if (spec_.d == 0) {
    // Past the exact steps the ARMA part counts as zero, and the forecast is the constant plus the
    // regression.
    u = spec_.c + (h == H ? eta.back() : 0.0);
  } else if (spec_.d == 1) {
    double level = u_tail_[0];
    for (double e : eta) level += spec_.c + e;
    level += double(h - H) * spec_.c;
    u = level;
  } else {
    double prev = u_tail_[0], level = u_tail_[1];
    for (double e : eta) {
      double next = 2.0 * level - prev + spec_.c + e;
      prev = level;
      level = next;
    }
    const double m = double(h - H);
    const double slope = level - prev;
    // Each further step raises the slope by c, so m steps add c * (1 + ... + m). With slope 2, c =
    // 1 and m = 3 the steps are 3, 4 and 5, together 12, as in 6 + 6.
    u = level + m * slope + spec_.c * m * (m + 1.0) / 2.0;
  }
  return u + xbeta(x);
}

// Sums the squares of the first h weights with which past innovations enter the forecast error,
// times the innovation variance. The uncertainty of the estimated coefficients is not included.
double ArimaProcess::forecast_variance(std::int64_t h) const {
  if (h < 1) h = 1;
  const std::int64_t H = std::min(h, kExactSteps);
  // The test is on the season and not on D, because seasonal ARMA terms without a seasonal
  // difference also need the expanded polynomials. The differencing polynomial is built here,
  // since delta_ is set only for D > 0.
  if (spec_.m >= 2) {
    const std::vector<double> delta = differencing_polynomial(spec_.d, spec_.D, spec_.m);
    std::vector<double> psi = ArmaStateSpace::psi_weights_delta(
        expand_ar(spec_.phi, spec_.sphi, spec_.m), expand_ma(spec_.theta, spec_.stheta, spec_.m),
        delta, static_cast<std::size_t>(H));
    double s = 0;
    for (double v : psi) s += v * v;
    // Without differences the weights die out and nothing is added past H. With them the last
    // season's mean square is added per step: for weights 1, 0, 0, 0 repeating with m = 4 that is
    // 0.25 a step, or 1 a season.
    if (h > H && spec_.d + spec_.D > 0) {
      // the weights of the last season, repeated
      const std::size_t m = std::min(psi.size(), static_cast<std::size_t>(spec_.m));
      double last = 0;
      for (std::size_t j = psi.size() - m; j < psi.size(); ++j) last += psi[j] * psi[j];
      s += double(h - H) * last / double(m);
    }
    return spec_.sigma2 * s;
  }
  std::vector<double> psi =
      ArmaStateSpace::psi_weights(spec_.phi, spec_.theta, spec_.d, static_cast<std::size_t>(H));
  double s = 0;
  for (double v : psi) s += v * v;
  // For a random walk all the weights are 1, so each step past H adds one more sigma2 and the
  // variance stays proportional to h.
  if (h > H && spec_.d > 0) s += double(h - H) * psi.back() * psi.back();
  return spec_.sigma2 * s;
}

// ---------------------------------------------------------------------------------
void ArimaProcess::write(ByteWriter& w, bool seasonal_layout) const {
  // The plain layout has no room for the seasonal fields, and bytes without them would restore a
  // different model, so writing them is refused.
  if (seasonal() && !seasonal_layout)
    throw std::logic_error("a seasonal ARIMA process needs the seasonal layout");
  // The order of the fields is the format: read takes them in the same sequence, and a change here
  // needs the same change there. The state-space matrices and delta_ are left out because read
  // rebuilds them from the coefficients.
  w.i64(spec_.p);
  w.i64(spec_.d);
  w.i64(spec_.q);
  w.boolean(spec_.constant);
  w.boolean(spec_.forced);
  w.f64_vector(spec_.phi);
  w.f64_vector(spec_.theta);
  w.f64(spec_.c);
  w.f64_vector(spec_.beta);
  w.f64(spec_.sigma2);
  w.f64(spec_.loglik);
  w.f64(spec_.aicc);
  if (seasonal_layout) {
    w.i64(spec_.P);
    w.i64(spec_.D);
    w.i64(spec_.Q);
    w.i64(spec_.m);
    w.f64_vector(spec_.sphi);
    w.f64_vector(spec_.stheta);
  }
  // The filter state and the tail let a restored process go on observing and forecasting without
  // its training series.
  w.f64_vector(filter_.a);
  w.f64_vector(filter_.P);
  w.f64_vector(filter_.K);
  w.boolean(filter_.steady);
  w.f64_vector(u_tail_);
  w.f64(last_fitted_);
}

// Restores what write produced with the same seasonal_layout, and throws std::invalid_argument
// when orders, sizes or values do not fit together. The checks come before the values are used to
// size or index anything.
ArimaProcess ArimaProcess::read(ByteReader& in, bool seasonal_layout) {
  auto bad = [](const char* what) {
    throw std::invalid_argument(std::string("invalid model bytes: ") + what);
  };
  auto finite = [](const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
  };
  ArimaProcess pr;
  ProcessSpec& s = pr.spec_;
  std::int64_t p = in.i64(), d = in.i64(), q = in.i64();
  // The range is tested on the 64-bit values, since narrowing to int first could turn a huge order
  // into a valid one.
  if (p < 0 || p > kMaxOrder || q < 0 || q > kMaxOrder || d < 0 || d > kMaxDifference)
    bad("ARIMA orders out of range");
  s.p = static_cast<int>(p);
  s.d = static_cast<int>(d);
  s.q = static_cast<int>(q);
  s.constant = in.boolean();
  s.forced = in.boolean();
  s.phi = in.f64_vector(kMaxOrder);
  s.theta = in.f64_vector(kMaxOrder);
  if (s.phi.size() != static_cast<std::size_t>(p) || s.theta.size() != static_cast<std::size_t>(q))
    bad("ARIMA coefficient counts do not match the orders");
  s.c = in.f64();
  s.beta = in.f64_vector(std::size_t{1} << 16);
  s.sigma2 = in.f64();
  // The likelihood and AICc are not tested for finiteness: exact regressions and fallbacks store
  // NaN in them.
  s.loglik = in.f64();
  s.aicc = in.f64();
  // The innovation variance is +inf when the errors of the fit are too large to square
  // (a series that holds 1e200): the fit and its forecasts stand, their variance does not.
  if (!finite(s.phi) || !finite(s.theta) || !finite(s.beta) || !std::isfinite(s.c) ||
      !(s.sigma2 >= 0))
    bad("ARIMA parameters are not finite");
  if (seasonal_layout) {
    // sizes first: the expanded state must be small before anything is built
    std::int64_t P = in.i64(), D = in.i64(), Q = in.i64(), m = in.i64();
    if (P < 0 || P > kMaxSeasonalOrder || Q < 0 || Q > kMaxSeasonalOrder || D < 0 || D > 1 ||
        d + D > kMaxDifference)
      bad("seasonal ARIMA orders out of range");
    // A season must be present exactly when some seasonal order is, and zero otherwise.
    if (P + D + Q > 0 ? (m < 2 || m > kMaxSeason) : m != 0) bad("seasonal ARIMA season");
    // The state grows with the season: p = 2, P = 1, q = 2, Q = 1 and m = 12 need max(14, 15) = 15
    // dimensions, and the covariance holds the square of that.
    if (std::max(p + m * P, q + m * Q + 1) > kMaxStateDim) bad("seasonal ARIMA state too large");
    s.P = static_cast<int>(P);
    s.D = static_cast<int>(D);
    s.Q = static_cast<int>(Q);
    s.m = static_cast<int>(m);
    s.sphi = in.f64_vector(kMaxSeasonalOrder);
    s.stheta = in.f64_vector(kMaxSeasonalOrder);
    if (s.sphi.size() != static_cast<std::size_t>(P) ||
        s.stheta.size() != static_cast<std::size_t>(Q))
      bad("seasonal ARIMA coefficient counts do not match the orders");
    if (!finite(s.sphi) || !finite(s.stheta)) bad("ARIMA parameters are not finite");
    // The long seasonal forecast with d = 1 has no term for a constant, so such a model is
    // refused.
    if (s.constant && D > 0 && d + D > 1) bad("seasonal ARIMA constant with two differences");
  }
  pr.ss_ = ArmaStateSpace(expand_ar(s.phi, s.sphi, s.m), expand_ma(s.theta, s.stheta, s.m));
  // The sizes of the filter vectors follow from the rebuilt state space and not from the bytes, so
  // a mismatch is found before the filter steps on them.
  const std::size_t r = static_cast<std::size_t>(pr.ss_.dim());
  pr.filter_.a = in.f64_vector(r);
  pr.filter_.P = in.f64_vector(r * r);
  pr.filter_.K = in.f64_vector(r);
  pr.filter_.steady = in.boolean();
  if (pr.filter_.a.size() != r || pr.filter_.P.size() != r * r || pr.filter_.K.size() != r)
    bad("ARIMA filter state has the wrong size");
  if (!finite(pr.filter_.a) || !finite(pr.filter_.P) || !finite(pr.filter_.K))
    bad("ARIMA filter state is not finite");
  // One value for each lag of the differencing polynomial: d = 1, D = 1 and m = 12 need 13. The
  // length must match exactly because predict_next and take index the tail without a check.
  const std::size_t tail = static_cast<std::size_t>(d + std::int64_t{s.m} * s.D);
  pr.u_tail_ = in.f64_vector(static_cast<std::size_t>(kMaxDifference + kMaxSeason));
  if (pr.u_tail_.size() != tail || !finite(pr.u_tail_)) bad("ARIMA differencing state");
  if (s.D > 0) pr.delta_ = differencing_polynomial(s.d, s.D, s.m);
  pr.last_fitted_ = in.f64();
  return pr;
}

}  // namespace qtz::engine::arima
