#pragma once
// A fitted ARIMA(p, d, q) process with optional regression on exogenous columns, and
// its online state. Shared by the ARIMA/ARMA models (arima.hpp) and the ARIMAX family
// (arimax.hpp).
//
// Model: u_t = y_t - x_t' beta (x: the exogenous row, beta: its coefficients) follows
// ARIMA(p, d, q) with a constant c on the differenced scale:
//   (1 - B)^d u_t = c + eta_t,  eta_t ~ ARMA(p, q)   (c: mean for d = 0, drift for d = 1)
// Forecast h steps ahead with the exogenous row x of that step:
//   yhat_{T+h} = x' beta + uhat_{T+h}, uhat integrated from c + etahat (Kalman state).
// Forecast variance: sigma2 * sum_{j<h} psi_j^2 (psi weights of the ARIMA polynomial).
// State: the parameters, the Kalman filter of eta (O(r^2)) and the last d values of u:
// O(model), never the history.
//
// Seasonal form (m >= 2): (1 - B)^d (1 - B^m)^D u_t = c + eta_t with eta_t a seasonal
// ARMA(p, q)(P, Q)_m (arima_core.hpp); the state keeps the last d + mD values of u,
// and c is allowed only when d + D <= 1. Forecasts undo both differences.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "qtz/engine/arima_core.hpp"

namespace qtz::engine {

class ByteWriter;
class ByteReader;

namespace arima {

// How the process is estimated.
struct FitOptions {
  int d = -1;  // < 0: chosen by the unit-root test on y (0..2)
  SearchBounds bounds;
  // true: beta estimated jointly with the ARMA errors (profiled GLS inside the exact
  // likelihood); false: beta by ordinary least squares first, then the ARMA model of
  // the regression residual.
  bool joint = true;
  // ARIMAX differencing rule (used when d < 0 and `exog_rule` is set):
  //   disable_difference: d = 0;
  //   otherwise d = ndiffs(y) when difference_all_data (else 0), raised to
  //   ndiffs(residual of y regressed on x) when diff_eta.
  bool exog_rule = false;
  bool difference_all_data = true, disable_difference = false, diff_eta = true;
  // Season of the seasonal search (m >= 2; otherwise none): D seasonal differences
  // (< 0: by the seasonal-strength test, nsdiffs), then d (< 0: KPSS on the seasonally
  // differenced series, at most 2 - D), and seasonal orders up to P_max, Q_max.
  int season = 0;
  int D = -1;
  int P_max = kMaxSeasonalOrder, Q_max = kMaxSeasonalOrder;
};

struct ProcessSpec {
  int p = 0, d = 0, q = 0;
  bool constant = false;
  std::vector<double> phi, theta;
  double c = 0;
  std::vector<double> beta;  // one per exogenous column
  double sigma2 = 0, loglik = 0, aicc = 0;
  bool forced = false;  // the fallback model, not a fitted one
  // seasonal part: m >= 2 when P, D or Q is positive, else all 0
  int P = 0, D = 0, Q = 0, m = 0;
  std::vector<double> sphi, stheta;
};

class ArimaProcess {
 public:
  // Fits on y (n values; non-finite values filled linearly for fitting) and x (n rows
  // of k values, row-major; may be null when k == 0). Nothing when no model fits.
  // A differenced series that the regression (with the constant where allowed)
  // explains exactly, a constant series above all, has no innovations to model: it
  // gets ARIMA(0, d, 0) with those coefficients and sigma2 = 0 (loglik, aicc NaN), so
  // that a constant forecasts its constant.
  static std::optional<ArimaProcess> fit(const std::vector<double>& y, const std::vector<double>& x,
                                         int k, const FitOptions& options);
  // The fallback model: ARIMA(0, d, 0) (d = 0: the mean; otherwise a random walk,
  // without drift) with beta by least squares; nothing for an empty series.
  static std::optional<ArimaProcess> fallback(const std::vector<double>& y,
                                              const std::vector<double>& x, int k, int d);

  const ProcessSpec& spec() const { return spec_; }
  int exog_count() const { return static_cast<int>(spec_.beta.size()); }

  // One-step prediction of the next value, for exogenous row x (k values; ignored
  // when the process has no exogenous columns).
  double predict_next(const double* x) const;
  // Takes the next observation (y NaN or infinite: its one-step prediction is used).
  // The filter and differencing state stay finite: an observation so far out that
  // taking it would overflow them is taken as missing (its prediction), and if even
  // that overflows, the state is kept as it was.
  void observe(double y, const double* x);
  // h >= 1 steps ahead with exogenous row x for that step.
  double forecast(std::int64_t h, const double* x) const;
  double forecast_variance(std::int64_t h) const;
  // One-step prediction that the fitted model made for the last training observation.
  double last_fitted() const { return last_fitted_; }

  bool seasonal() const { return spec_.m >= 2; }
  // The seasonal layout holds the seasonal fields after aicc and a tail of d + mD
  // values; a seasonal process can only be written in it.
  void write(ByteWriter& out, bool seasonal_layout = false) const;
  static ArimaProcess read(ByteReader& in, bool seasonal_layout = false);

 private:
  ArimaProcess() : ss_(std::vector<double>{}, std::vector<double>{}) {}
  // The process of a differenced series w that its regressors Z (and the constant,
  // when allowed) explain exactly, as a constant series is by its mean: ARIMA(0, d, 0)
  // (seasonal differences D at lag m when D > 0) with sigma2 = 0 and the regression's
  // coefficients. Nothing when a residual is above rounding or w is too short to tell.
  static std::optional<ArimaProcess> exact_regression(const std::vector<double>& y,
                                                      const std::vector<double>& x,
                                                      const std::vector<double>& w,
                                                      const Eigen::MatrixXd& Z, int d,
                                                      bool constant, int D, int m);
  void init_filter(const std::vector<double>& y, const std::vector<double>& x);
  double xbeta(const double* x) const;
  void take(double y, const double* x);
  bool state_finite(bool with_covariance) const;

  ProcessSpec spec_;
  ArmaStateSpace ss_;
  ArmaFilter filter_;
  std::vector<double> u_tail_;  // last d (+ mD) values of u, oldest first
  std::vector<double> delta_;   // differencing polynomial of the seasonal form
  double last_fitted_ = 0;
};

}  // namespace arima
}  // namespace qtz::engine
